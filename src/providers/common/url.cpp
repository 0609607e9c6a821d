// Host labels, percent-encoding and the plaintext-credential check.
#include "providers/common/url.h"

#include "runtime/log.h"

namespace vornex::providers {

bool is_host_label(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string_view strip_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

namespace {

// The host of an absolute URL, without port or brackets; empty when there is none.
std::string_view url_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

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

bool is_loopback_url(std::string_view url) {
  const std::string_view host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  for (char c : host) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

void warn_if_plaintext_credential(std::string_view provider, std::string_view url) {
  if (!starts_with_nocase(url, "http://") || is_loopback_url(url)) return;
  const log::Subscriber* s = log::current();
  if (s == nullptr || !s->enabled(log::Level::Warn, "vornex::providers")) return;
  s->event(log::Level::Warn, "vornex::providers",
           "API key will be sent without TLS to a non-loopback host",
           {{"provider", std::string(provider)}, {"url", std::string(strip_query(url))}});
}

}  // namespace vornex::providers
