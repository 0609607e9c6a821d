// Host labels, percent-encoding and the plaintext-credential check.
#include "providers/common/url.h"

#include "base/url.h"
#include "runtime/log.h"

namespace vornex::providers {

bool is_host_label(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void warn_if_plaintext_credential(std::string_view provider, std::string_view url) {
  if (!starts_with_nocase(url, "http://") || base::is_loopback_url(url)) return;
  VX_EVENT(Warn, "vornex::providers", "API key will be sent without TLS to a non-loopback host",
           {{"provider", std::string(provider)}, {"url", base::display_url(url)}});
}

}  // namespace vornex::providers
