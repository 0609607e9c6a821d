// The error of a failed answer of the Anthropic and Gemini services, by its status.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "llm/error.h"

namespace vornex::providers {

/// 401 and 403: authentication; 404: model not found, carrying the body as text (or, for a
/// streamed answer whose body is not read, `stream_not_found`); 429: rate limited with the
/// Retry-After delay in milliseconds; anything else: the provider-HTTP error naming the endpoint,
/// with the detail of the error body. `body` is none for a streamed answer.
llm::VornexError hosted_status_error(std::string_view provider, std::string_view endpoint,
                                     std::uint16_t status, const llm::HttpHeaders& headers,
                                     std::optional<std::string_view> body,
                                     std::string_view stream_not_found);

}  // namespace vornex::providers
