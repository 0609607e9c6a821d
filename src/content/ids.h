// Handle ids, multipart boundaries and the Retry-After delay of the file services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "llm/error.h"

namespace vornex::content {

/// "vornex_" and the first 16 hexadecimal digits of a random UUID v4 (23 characters).
std::string new_content_id();
/// "----vornex-gemini-" and the 32 digits of a random UUID.
std::string gemini_boundary();
/// "----vornex-boundary-" and the 32 digits of a random UUID.
std::string multipart_boundary();
/// "----VornexBoundary" and the 32 digits of a random UUID.
std::string openai_boundary();

/// The delay the first "retry-after" header announces, in whole milliseconds (saturating); none
/// when absent, unreadable, negative or not finite.
std::optional<std::uint64_t> file_api_retry_after_ms(const llm::HttpHeaders& headers);

}  // namespace vornex::content
