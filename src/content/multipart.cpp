// Multipart pieces and their checks.
#include "content/multipart.h"

namespace vornex::content {

namespace {

// The set leaves out "/", ";", "=", the double quote and space, so token() stops at the separators
// check_media_type then tests for.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Consumes a token at `i`; false when there is none.
bool token(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && is_tchar(s[i])) ++i;
  return i > start;
}

void skip_ows(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

}  // namespace

Result<void> check_file_name(std::string_view store, std::string_view name) {
  // Read as unsigned so that bytes of 0x80 and up, such as those of UTF-8 names, do not turn
  // negative and count as control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(VornexError::validation(
          std::string(store) + ": file name must not contain control characters (CR, LF, ...)"));
  }
  return {};
}

Result<void> check_media_type(std::string_view store, std::string_view mt) {
  auto bad = [&] {
    return std::unexpected(VornexError::validation(std::string(store) + ": media type '" +
                                                   std::string(mt) +
                                                   "' is not of the form type/subtype"));
  };
  // Runs before the parse because the quoted-value loop below steps over bytes without looking at
  // them. It also refuses tabs, so only spaces reach skip_ows.
  for (unsigned char c : mt)
    if (c < 0x20 || c == 0x7F)
      return std::unexpected(VornexError::validation(
          std::string(store) + ": media type must not contain control characters (CR, LF, ...)"));
  std::size_t i = 0;
  if (!token(mt, i) || i >= mt.size() || mt[i] != '/') return bad();
  ++i;
  if (!token(mt, i)) return bad();
  // One parameter per pass. "text/plain; charset=utf-8" stops at ";", reads "charset", "=" and
  // "utf-8", and the next pass returns at the end. A trailing ";" fails, since a name must follow.
  for (;;) {
    skip_ows(mt, i);
    if (i == mt.size()) return {};
    if (mt[i] != ';') return bad();
    ++i;
    skip_ows(mt, i);
    if (!token(mt, i) || i >= mt.size() || mt[i] != '=') return bad();
    ++i;
    if (i < mt.size() && mt[i] == '"') {
      ++i;
      while (i < mt.size() && mt[i] != '"') {
        // Steps over the escaped character too, so an escaped quote does not close the value. A
        // final lone backslash takes i past the end, hence ">=" below.
        if (mt[i] == '\\') ++i;
        ++i;
      }
      if (i >= mt.size()) return bad();
      ++i;
    } else if (!token(mt, i)) {
      return bad();
    }
  }
}

std::string escape_quoted(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // A single pass, so added backslashes are not escaped again.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace vornex::content
