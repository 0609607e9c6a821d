// Mapping failure statuses of the Anthropic and Gemini services onto error kinds.
#include "providers/common/status_error.h"

#include <variant>

#include "base/utf8.h"
#include "providers/common/error_detail.h"

namespace vornex::providers {

llm::VornexError hosted_status_error(std::string_view provider, std::string_view endpoint,
                                     std::uint16_t status, const llm::HttpHeaders& headers,
                                     std::optional<std::string_view> body,
                                     std::string_view stream_not_found) {
  switch (status) {
    case 401:
    case 403:
      return llm::VornexError::auth("authentication failed");
    case 404:
      return llm::CompletionFailure{
          llm::CompletionFailure::Kind::ModelNotFound,
          body ? base::utf8::decode_lossy(*body) : std::string(stream_not_found)};
    case 429:
      return llm::VornexError::rate_limit(llm::parse_retry_after_header(headers));
    default:
      break;
  }
  if (!body) {
    return llm::provider_http_error_from_status(std::string(provider), std::string(endpoint),
                                                status, headers);
  }
  llm::VornexError error = llm::provider_http_error_from_response(
      std::string(provider), std::string(endpoint), status, headers, *body);
  // The detail follows the error-body rules of this layer (a "detail" that is not text means
  // the body has none).
  llm::ProviderHttpError record = *error.provider_http();
  record.detail = extract_error_detail(base::utf8::decode_lossy(*body));
  return llm::VornexError::provider_http(std::move(record));
}

}  // namespace vornex::providers
