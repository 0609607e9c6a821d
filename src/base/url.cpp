// Host parsing, the loopback test and the shown forms of a URL.
#include "base/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace vornex::base {

namespace {

// Where the authority of `url` starts and ends; npos start when there is no "://".
std::pair<std::size_t, std::size_t> authority(std::string_view url) {
  // The whole text is searched, so the first "://" decides; the three characters it spans are
  // skipped to reach the authority.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {std::string_view::npos, 0};
  const std::size_t begin = scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return {begin, end};
}

}  // namespace

std::string_view url_host(std::string_view url) {
  const auto [begin, end] = authority(url);
  if (begin == std::string_view::npos) return {};
  std::string_view rest = url.substr(begin, end - begin);
  // The last "@" ends the user information, so "u@x@h" gives "h". This has to come before the
  // search for ":", or "user:pw@h" would be cut to "user".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address has colons of its own, so brackets are handled before the port is cut:
  // "[::1]:80" gives "::1". An unclosed bracket gives an empty host.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    return close == std::string_view::npos ? std::string_view{} : rest.substr(1, close - 1);
  }
  return rest.substr(0, rest.find(':'));
}

bool is_loopback_host(std::string_view host) {
  // url_host has already dropped the brackets; this serves callers that pass a bracketed host
  // directly.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string h;
  h.reserve(host.size());
  for (char c : host) h.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // The dot in the suffix matters: "a.localhost" passes, "notlocalhost" does not.
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  // inet_pton takes only the four-part dotted decimal form ("127.1" and "127.evil.example" fail).
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_loopback_url(std::string_view url) {
  return is_loopback_host(url_host(url));
}

bool is_plaintext_remote_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  // Keeps url[i] in range in the loop below.
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kScheme[i]) return false;
  }
  return !is_loopback_url(url);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte must be unsigned: as a negative char, c >> 4 would index before kHex. Byte 0x2F gives
  // "%2F".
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

std::expected<std::string, std::string> percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text, and a bad first digit makes lo negative as well, so
    // the one test of lo covers every case. "%4" is refused at offset 0.
    const int hi = i + 2 < text.size() ? hex(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex(text[i + 2]) : -1;
    if (lo < 0)
      return std::unexpected("bad percent escape at offset " + std::to_string(i) +
                             ": \"%\" must be followed by two hexadecimal digits");
    // "%2F" gives 2 * 16 + 15 = 47, the slash. Skipping two here and one in the loop header passes
    // the whole escape.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string out;
  out.reserve(base.size() + 1 + path.size());
  out += base;
  out += '/';
  out += path;
  return out;
}

// The result points into `url`, so it is valid only as long as that text is.
std::string_view strip_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

std::string strip_user_info(std::string_view url) {
  const auto [begin, end] = authority(url);
  if (begin == std::string_view::npos) return std::string(url);
  const std::string_view auth = url.substr(begin, end - begin);
  const auto at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, begin));
  out += url.substr(begin + at + 1);
  return out;
}

std::string display_url(std::string_view url) {
  return strip_user_info(strip_query(url));
}

}  // namespace vornex::base
