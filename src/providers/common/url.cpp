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

void warn_if_plaintext_credential(std::string_view provider, std::string_view url) {
  if (!base::is_plaintext_remote_url(url)) return;
  VX_EVENT(Warn, "vornex::providers", "API key will be sent without TLS to a non-loopback host",
           {{"provider", std::string(provider)}, {"url", base::display_url(url)}});
}

}  // namespace vornex::providers
