// Provider HTTP errors with the endpoint's query left out, and the rehost warning.
#include "providers/common/http_error.h"

#include "base/url.h"
#include "runtime/log.h"

namespace vornex::providers {

llm::VornexError provider_http_error_from_response(std::string provider, std::string_view url,
                                                   std::uint16_t status,
                                                   const llm::HttpHeaders& headers,
                                                   std::string_view body) {
  return llm::provider_http_error_from_response(
      std::move(provider), base::display_url(url), status, headers, body);
}

llm::VornexError provider_http_error_from_status(std::string provider, std::string_view url,
                                                 std::uint16_t status,
                                                 const llm::HttpHeaders& headers) {
  return llm::provider_http_error_from_status(std::move(provider),
                                              base::display_url(url), status, headers);
}

void warn_provider_file_rehost(llm::ProviderId target, llm::ProviderId source,
                               std::string_view file_id, std::string_view kind) {
  const log::Subscriber* s = log::current();
  if (s == nullptr || !s->enabled(log::Level::Warn, "vornex::content")) return;
  s->event(log::Level::Warn, "vornex::content",
           "ProviderFile from a different provider requires a wired ContentStore to rehost; " +
               std::string(kind) + " content dropped.",
           {{"target_provider", std::string(llm::provider_id_variant_name(target))},
            {"source_provider", std::string(llm::provider_id_variant_name(source))},
            {"file_id", std::string(file_id)},
            {"kind", std::string(kind)}});
}

}  // namespace vornex::providers
