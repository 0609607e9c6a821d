// Request preparation: header checks and query encoding, before anything touches the network.
#include "http/request_build.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "serde/debug_text.h"

namespace vornex::http::detail {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Space, colon and control bytes are not token characters, so an accepted name cannot end early or
// break its header line.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Lets unique_ptr free the URL handle on every return path, the early error returns included.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string builder_error(std::string_view what) { return "builder error: " + std::string(what); }

}  // namespace

void append_form_urlencoded(std::string& out, std::string_view text) {
  // The byte must be unsigned: as a negative char, anything from 0x80 up would make `c >> 4` a
  // negative index into kHex.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: byte 0xE9 splits into 14 and 9 and is written as "%E9".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_request_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Carriage return and line feed fall through to the failure, so a value cannot start a header
    // line of its own. An empty value passes, as the loop never runs.
    if (c == '\t' || c >= 0x80 || (c >= 0x20 && c != 0x7F)) continue;
    return false;
  }
  return true;
}

bool is_plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t' || (c >= 0x20 && c <= 0x7E)) continue;
    return false;
  }
  return true;
}

// Stops at the first header that fails. Repeated names are kept as separate lines in the caller's
// order.
std::expected<PreparedRequest, std::string> prepare_request(const HttpRequest& request) {
  PreparedRequest out;
  out.header_lines.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name))
      return std::unexpected(
          builder_error("invalid HTTP header name " + serde::debug_quoted(name)));
    // The value is left out of the message: it may be a credential.
    if (!is_request_header_value(value)) {
      return std::unexpected(
          builder_error("invalid HTTP header value for " + serde::debug_quoted(name)));
    }
    std::string line;
    line.reserve(name.size() + value.size() + 2);
    for (unsigned char c : name) line += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    // Compared while `line` holds just the lower-cased name, so "Content-Type" matches too; once
    // the value is appended, these tests would fail.
    if (line == "content-type") out.has_content_type = true;
    if (line == "expect") out.has_expect = true;
    // libcurl reads "name:" as "drop this header" and "name;" as "send it empty".
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    out.header_lines.push_back(std::move(line));
  }

  if (request.query.empty()) {
    // libcurl parses the URL when the transfer starts; a bad one fails the send there.
    out.url = request.url;
    return out;
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected(builder_error("out of memory"));
  // The parsed handle serves only as a check that the URL is well formed; the result is built from
  // the caller's text below.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(builder_error(curl_url_strerror(rc)));
  }
  std::string query;
  for (const auto& [key, value] : request.query) {
    // Each pair adds at least its "=", so a non-empty `query` reliably means that a pair came
    // before, even one with an empty key and value.
    if (!query.empty()) query += '&';
    append_form_urlencoded(query, key);
    query += '=';
    append_form_urlencoded(query, value);
  }
  // Spliced into the caller's text rather than re-serialised by libcurl, which would rewrite
  // the percent-encodings already there.
  const std::string& text = request.url;
  // Without a "#", find gives npos, the largest size_t, and min turns that into the end of the
  // text.
  const std::size_t fragment = std::min(text.find('#'), text.size());
  const std::size_t mark = text.find('?');
  out.url.reserve(text.size() + query.size() + 1);
  out.url.append(text, 0, fragment);
  // A "?" that is absent (npos) or lies inside the fragment does not start a query, so one is
  // added. Adding k=v, "p#f" becomes "p?k=v#f" and "p?a=1#f" becomes "p?a=1&k=v#f"; "p?#f" needs
  // no separator and becomes "p?k=v#f".
  if (mark >= fragment) {
    out.url += '?';
  } else if (mark + 1 < fragment) {
    out.url += '&';
  }
  out.url += query;
  // Puts the fragment back behind the query; with no fragment the position equals the size, and
  // nothing is appended.
  out.url.append(text, fragment);
  return out;
}

}  // namespace vornex::http::detail
