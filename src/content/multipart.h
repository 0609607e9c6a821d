// Multipart request bodies for the file services, and the checks that keep caller text from
// changing their structure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "content/store.h"

namespace vornex::content {

/// Refuses a file name with a control character (CR and LF included): it would end the
/// header line and let the name add headers or parts. `store` prefixes the message.
Result<void> check_file_name(std::string_view store, std::string_view name);
/// Refuses a media type that is not "type/subtype" (tokens), optionally with parameters.
Result<void> check_media_type(std::string_view store, std::string_view media_type);

/// A file name for a quoted header parameter: each backslash doubled, then each double quote
/// preceded by a backslash.
std::string escape_quoted(std::string_view name);

/// Appends text or bytes to a body buffer.
void append(Bytes& out, std::string_view text);

}  // namespace vornex::content
