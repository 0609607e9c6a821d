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

using llm::provider_http_error_from_response;
using llm::provider_http_error_from_status;

/// Logs (target "vornex::content", WARN) that a provider file of `source` cannot be sent to
/// `target` and that the `kind` content ("image", "audio", "video", "file", "document") is
/// left out of the request.
void warn_provider_file_rehost(llm::ProviderId target, llm::ProviderId source,
                               std::string_view file_id, std::string_view kind);

}  // namespace vornex::providers
