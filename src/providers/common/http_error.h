// Structured errors of failed provider HTTP answers, and the warning for provider files that
// cannot be sent to another provider.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "llm/error.h"
#include "llm/usage.h"

namespace vornex::providers {

using llm::extract_request_id;
using llm::parse_retry_after_header;

/// The ProviderHttp error of a failed answer whose body was read: detail from the JSON error
/// body, request id and Retry-After from the headers, the body kept up to 4096 bytes. The
/// endpoint is `url` without its query, which can carry a key.
llm::VornexError provider_http_error_from_response(std::string provider, std::string_view url,
                                                   std::uint16_t status,
                                                   const llm::HttpHeaders& headers,
                                                   std::string_view body);

/// The same for a streamed answer whose body is not read: no detail, empty raw body.
llm::VornexError provider_http_error_from_status(std::string provider, std::string_view url,
                                                 std::uint16_t status,
                                                 const llm::HttpHeaders& headers);

/// Logs (target "vornex::content", WARN) that a provider file of `source` cannot be sent to
/// `target` and that the `kind` content ("image", "audio", "video", "file", "document") is
/// left out of the request.
void warn_provider_file_rehost(llm::ProviderId target, llm::ProviderId source,
                               std::string_view file_id, std::string_view kind);

}  // namespace vornex::providers
