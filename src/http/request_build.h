// Turning an `HttpRequest` into what the transfer needs: checked header lines and the final URL.
#pragma once

#include "http/client.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::http::detail {

/// The application/x-www-form-urlencoded byte serializer: ASCII letters, digits and "*-._" stay,
/// a space becomes "+", every other byte is percent-encoded with upper-case hex digits.
void append_form_urlencoded(std::string& out, std::string_view text);

/// A header name is a non-empty run of token characters.
bool is_header_name(std::string_view name);

/// A request header value may hold tab, 0x20..0x7E and bytes from 0x80; nothing else (no line
/// breaks, no NUL, no DEL).
bool is_request_header_value(std::string_view value);

/// A response header value is kept only when every byte is a tab or in 0x20..0x7E.
bool is_plain_header_value(std::string_view value);

/// What a transfer is built from.
struct PreparedRequest {
  std::string url;                        // the request URL with the query pairs appended
  std::vector<std::string> header_lines;  // "name: value" with the name in lower case
  bool has_content_type = false;
  bool has_expect = false;
};

/// Checks the headers and appends the query; the error is the text of the failure ("builder
/// error: ..."), which never shows a header value.
std::expected<PreparedRequest, std::string> prepare_request(const HttpRequest& request);

}  // namespace vornex::http::detail
