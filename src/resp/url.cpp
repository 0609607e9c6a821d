// Connection settings from a Redis URL.
#include "base/url.h"

#include <fmt/format.h>

#include <charconv>

#include "resp/client.h"

namespace vornex::resp {

namespace {

constexpr std::string_view kDidNotParse = "Redis URL did not parse";

std::unexpected<Error> did_not_parse() {
  return std::unexpected(Error{std::string(kDidNotParse)});
}

// Succeeds on empty text without touching `db`, so the caller's value stays. Otherwise the whole
// text must be a number: "7x" fails because `end` stops at the x, and "-1" parses but fails the
// `db >= 0` test.
bool parse_db(std::string_view text, std::int64_t& db) {
  if (text.empty()) return true;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
  return ec == std::errc() && end == text.data() + text.size() && db >= 0;
}

}  // namespace

std::string ConnectionInfo::address() const {
  if (transport == Transport::Unix) return path;
  // A colon in the host means an IPv6 literal, stored without brackets by `parse_url`; they are
  // put back so the port stays distinguishable: "::1" and 6379 give "[::1]:6379".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<ConnectionInfo> parse_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return did_not_parse();
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 3);
  ConnectionInfo info;
  if (scheme == "redis" || scheme == "valkey") {
  } else if (scheme == "rediss" || scheme == "valkeys") {
    info.tls = true;
  } else if (scheme == "unix" || scheme == "redis+unix" || scheme == "valkey+unix") {
    info.transport = ConnectionInfo::Transport::Unix;
  } else {
    return did_not_parse();
  }
  // Checks the raw bytes, before percent-decoding. Without the cast, bytes from 0x80 up would be
  // negative where `char` is signed and would be refused as control characters.
  for (char c : rest)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return did_not_parse();

  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);

  // user info
  const std::size_t slash = rest.find('/');
  // The search for '@' ends at the first slash, so one in a path is not taken for user info. The
  // last '@' counts: "u:p@ss@host" has the user info "u:p@ss".
  const std::string_view authority_end = rest.substr(0, slash);
  if (auto at = authority_end.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    bool has_pass = false;
    // Split before decoding, at the first colon, so a password may hold further colons and an
    // escaped colon in the user name does not split it. `has_pass` tells "user:@", which sets an
    // empty password, from "user@", which sets none.
    if (auto c = userinfo.find(':'); c != std::string_view::npos) {
      user = userinfo.substr(0, c);
      pass = userinfo.substr(c + 1);
      has_pass = true;
    }
    auto u = base::percent_decode(user);
    auto p = base::percent_decode(pass);
    if (!u || !p) return did_not_parse();
    if (!u->empty()) info.username = std::move(*u);
    if (has_pass) info.password = std::move(*p);
  }

  std::string_view path;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    // Keeps the leading slash: a socket path needs it, and the database number below skips it.
    path = rest.substr(s);
    rest = rest.substr(0, s);
  }

  if (info.transport == ConnectionInfo::Transport::Unix) {
    if (!rest.empty() || path.empty()) return did_not_parse();
    auto p = base::percent_decode(path);
    if (!p) return did_not_parse();
    info.path = std::move(*p);
  } else {
    std::string_view host = rest, port;
    if (!host.empty() && host.front() == '[') {
      const std::size_t close = host.find(']');
      if (close == std::string_view::npos) return did_not_parse();
      const std::string_view after = host.substr(close + 1);
      // For "[::1]:6380", `close` is 4, so the host is the 3 characters "::1" and `after` is
      // ":6380".
      host = host.substr(1, close - 1);
      if (!after.empty()) {
        if (after.front() != ':') return did_not_parse();
        port = after.substr(1);
      }
    } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (host.empty() || host.find_first_of("[]@") != std::string_view::npos) return did_not_parse();
    // An empty port, as in "host:", keeps the default of `info.port`.
    if (!port.empty()) {
      unsigned value = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      // The range is checked on the wider `unsigned`, before the cast to 16 bits could wrap 65537
      // to 1.
      if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
        return did_not_parse();
      info.port = static_cast<std::uint16_t>(value);
    }
    info.host = std::string(host);
    if (info.host == "0.0.0.0" || info.host == "::" || info.host == "0:0:0:0:0:0:0:0")
      return std::unexpected(Error{"Cannot connect to a wildcard address (0.0.0.0 or ::)"});
    if (!path.empty() && path != "/") {
      if (!parse_db(path.substr(1), info.db))
        return std::unexpected(Error{"invalid database number"});
    }
  }

  // Query: db and password (the forms a socket URL needs); other keys are ignored.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    // Decoded before the key is looked at, so a value that fails to decode refuses the URL even
    // under an ignored key.
    auto value = base::percent_decode(pair.substr(eq + 1));
    if (!value) return did_not_parse();
    if (key == "db") {
      if (!parse_db(*value, info.db)) return std::unexpected(Error{"invalid database number"});
    } else if (key == "password") {
      info.password = std::move(*value);
    } else if (key == "user" || key == "username") {
      info.username = std::move(*value);
    }
  }
  return info;
}

}  // namespace vornex::resp
