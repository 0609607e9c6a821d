// Host labels, percent-encoding and the plaintext-credential check.
#include "providers/common/url.h"

#include "base/url.h"
#include "llm/json.h"
#include "runtime/log.h"

namespace vornex::providers {

// Screens the text that providers put into URLs and warns about keys sent in clear. Both checks
// compare single bytes against ASCII ranges, so any non-ASCII text fails them; the warning only
// logs and never stops its caller.
bool is_host_label(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::expected<void, llm::VornexError> check_path_id(std::string_view what, std::string_view id) {
  // The id is quoted as JSON with the replace handler, so invalid UTF-8 shows as a replacement
  // character instead of making dump throw.
  auto refuse = [&] {
    return std::unexpected(llm::VornexError::validation(
        std::string(what) + " " +
        json::Value(std::string(id)).dump(-1, ' ', false, json::Value::error_handler_t::replace) +
        " may hold only letters, digits, \".\", \"_\", \"/\" and \"-\", with no empty, \".\" or "
        "\"..\" segment"));
  };
  if (id.empty()) return refuse();
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return refuse();
  }
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "a/" start becomes 2, equal to the
  // size, and the last segment is empty. For "a" start becomes 2, past the size of 1, and the loop
  // ends.
  while (start <= id.size()) {
    std::size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    std::string_view segment = id.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    start = end + 1;
  }
  return {};
}

void warn_if_plaintext_credential(std::string_view provider, std::string_view url) {
  if (!base::is_plaintext_remote_url(url)) return;
  VX_EVENT(Warn, "vornex::providers", "API key will be sent without TLS to a non-loopback host",
           {{"provider", std::string(provider)}, {"url", base::display_url(url)}});
}

}  // namespace vornex::providers
