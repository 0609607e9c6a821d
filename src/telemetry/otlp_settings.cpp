// The OTLP export's settings: the endpoint URI, headers, time-outs, batching, sampler and limits
// from the caller and the standard OTEL_* variables.
#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "base/url.h"
#include "telemetry/otlp.h"

namespace vornex::telemetry {
namespace {

// Compares against ASCII ranges directly, so the answer does not depend on the process locale and
// bytes above 0x7f are never letters.
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

struct Uri {
  std::string scheme;
  // Parsing strips the brackets so that the host can be compared as a plain name or address;
  // `otlp_settings` puts them back when it builds the gRPC target.
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};

// An absolute http(s) URI with an authority; the path, if any, is ignored (gRPC names the method).
std::expected<Uri, std::string> parse_uri(std::string_view text) {
  if (text.empty()) return std::unexpected("empty string");
  // The cast to unsigned keeps bytes above 0x7f out of the control-character test where char is
  // signed; such bytes pass this check.
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' ||
        c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}')
      return std::unexpected("invalid uri character");
  // With a colon position above zero the text has a first character, so `text[0]` must be the
  // scheme's opening letter.
  std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return std::unexpected("invalid format: an absolute URI with a scheme and a host is required");
  Uri uri;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected("invalid scheme");
    uri.scheme.push_back(lower(c));
  }
  if (uri.scheme != "http" && uri.scheme != "https")
    return std::unexpected("unsupported scheme '" + uri.scheme + "': expected http or https");
  std::string_view rest = text.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected("invalid authority: user information");
  std::string_view port_text;
  // A bracketed host may contain colons, so the port is looked for only after the closing bracket:
  // "[::1]:4317" gives host "::1" and port text "4317".
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid authority");
    uri.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port_text = after.substr(1);
    }
  } else {
    std::size_t c = authority.rfind(':');
    uri.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port_text = authority.substr(c + 1);
  }
  if (uri.host.empty()) return std::unexpected("invalid authority: no host");
  uri.port = uri.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    // Parsed into a type wider than the port, so 70000 is read in full and refused by the range
    // check instead of wrapping to 4464. Comparing `end` refuses trailing text such as "4317x".
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535)
      return std::unexpected("invalid port");
    uri.port = static_cast<std::uint16_t>(value);
  }
  return uri;
}

// Being set is what decides: `b` is read only when `a` is unset, whatever `a` contains.
std::optional<std::string> first_set(const EnvLookup& env, const char* a, const char* b) {
  if (auto v = env(a)) return v;
  return env(b);
}

// A non-negative integer from a variable; none when unset or not such a number.
std::optional<std::uint64_t> env_uint(const EnvLookup& env, const char* name) {
  auto text = env(name);
  if (!text) return std::nullopt;
  std::string_view t = base::trim_ascii_space(*text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // Signs, units ("5s") and values that overflow 64 bits all give none, so callers keep the
  // default they already hold.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// gRPC requires lowercase metadata keys and reserves the "grpc-" prefix. Uppercase is refused
// here, which is why `parse_headers` lowers the key first.
bool valid_metadata_key(std::string_view key) {
  if (key.empty() || key.starts_with("grpc-")) return false;
  for (char c : key)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

bool valid_metadata_value(std::string_view value) {
  // Only printable ASCII passes. A byte above 0x7f fails either way: it is negative where char is
  // signed and above 0x7e where it is not. An empty value is accepted.
  for (char c : value)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// "key=value,key2=value2" with percent-encoded values; items that do not make valid gRPC metadata
// are left out rather than failing every export.
std::vector<std::pair<std::string, std::string>> parse_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  // Items are split at commas before decoding, so an encoded comma stays in its value:
  // "Api-Key=a%2Cb,junk" yields the one pair "api-key" and "a,b", as "junk" has no equals sign.
  // Repeated keys are all kept, in order.
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Only the first equals sign separates, so a value may contain more of them, such as base64
    // padding.
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const auto raw_key = base::percent_decode(base::trim_ascii_space(item.substr(0, eq)));
    const auto raw_value = base::percent_decode(base::trim_ascii_space(item.substr(eq + 1)));
    if (!raw_key || !raw_value) continue;  // a bad escape: the item cannot be read as it was meant
    std::string key;
    // Trimmed a second time because decoding can itself produce spaces at the ends, from "%20" for
    // example.
    for (char c : base::trim_ascii_space(*raw_key)) key.push_back(lower(c));
    std::string value(base::trim_ascii_space(*raw_value));
    if (valid_metadata_key(key) && valid_metadata_value(value))
      headers.emplace_back(std::move(key), std::move(value));
  }
  return headers;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, since the storage behind getenv may change when the environment is modified
    // later.
    return std::string(v);
  };
}

std::expected<OtlpSettings, std::string> otlp_settings(const std::string& endpoint,
                                                       std::string service_name,
                                                       const EnvLookup& env) {
  OtlpSettings s;
  s.service_name = std::move(service_name);
  // `make_otlp_layer` relies on this flag: headers bound for a non-loopback host without TLS are
  // sent only if the caller named the endpoint, and are cleared otherwise.
  s.explicit_endpoint = !endpoint.empty();
  if (!endpoint.empty()) {
    s.endpoint = endpoint;
  } else if (auto v = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                                "OTEL_EXPORTER_OTLP_ENDPOINT")) {
    s.endpoint = *v;
  } else {
    s.endpoint = "http://localhost:4317";
  }
  auto uri = parse_uri(s.endpoint);
  if (!uri) return std::unexpected("invalid URI " + s.endpoint + ". Reason " + uri.error());
  s.tls = uri->scheme == "https";
  s.host = uri->host;
  // A colon in the host means an IPv6 address, which needs its brackets again to be told apart
  // from the port: "::1" and 4317 become "[::1]:4317".
  s.authority = (uri->host.find(':') != std::string::npos ? "[" + uri->host + "]" : uri->host) +
                ":" + std::to_string(uri->port);

  // The channel is created without any compression option, so a requested algorithm ends the
  // set-up with an error rather than being silently ignored.
  if (auto compression = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
                                   "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    if (*compression == "gzip" || *compression == "zstd")
      return std::unexpected(
          "feature '" +
          std::string(*compression == "gzip" ? "gzip-compression" : "zstd-compression") +
          "' is required to use the compression algorithm '" + *compression + "'");
    return std::unexpected("unsupported compression algorithm '" + *compression + "'");
  }

  // Unlike `first_set`, a trace-specific value that is not a number falls through to the general
  // variable. The deadline of each export is the smaller of this time-out and `batch_timeout`.
  if (auto ms = env_uint(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")) {
    s.export_timeout = std::chrono::milliseconds(*ms);
  } else if (auto ms2 = env_uint(env, "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    s.export_timeout = std::chrono::milliseconds(*ms2);
  }
  if (auto h = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"))
    s.headers = parse_headers(*h);

  // Zero is ignored for both sizes: a queue of none would drop every span, and a batch of none
  // would keep the batch thread looping without ever emptying its queue.
  if (auto v = env_uint(env, "OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) s.max_queue = *v;
  if (auto v = env_uint(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) s.max_batch = *v;
  // The batch thread is woken when the queue reaches `max_batch`, a size it could never reach if
  // the queue's limit were lower. A queue limit of 100 therefore cuts the default batch of 512 to
  // 100.
  s.max_batch = std::min(s.max_batch, s.max_queue);
  if (auto v = env_uint(env, "OTEL_BSP_SCHEDULE_DELAY"))
    s.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = env_uint(env, "OTEL_BSP_EXPORT_TIMEOUT"))
    s.batch_timeout = std::chrono::milliseconds(*v);

  // Sampler: parent-based always-on unless the variables say otherwise; an unknown name keeps it.
  if (auto name = env("OTEL_TRACES_SAMPLER")) {
    std::string_view n = base::trim_ascii_space(*name);
    auto ratio_arg = [&] {
      double r = 1.0;
      if (auto arg = env("OTEL_TRACES_SAMPLER_ARG")) {
        std::string_view a = base::trim_ascii_space(*arg);
        double v = 0;
        auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
        // The range test also refuses "nan", which from_chars accepts. A missing, malformed or
        // out-of-range argument leaves the ratio at 1.0.
        if (!a.empty() && ec == std::errc() && end == a.data() + a.size() && v >= 0.0 && v <= 1.0)
          r = v;
      }
      return r;
    };
    if (n == "always_on") {
      // The plain samplers clear `parent_based`, so child spans are decided on their own. The
      // "parentbased_" branches below leave its default of true, and children then follow their
      // parent's decision.
      s.sampler = SamplerKind::AlwaysOn, s.parent_based = false;
    } else if (n == "always_off") {
      s.sampler = SamplerKind::AlwaysOff, s.parent_based = false;
    } else if (n == "traceidratio") {
      s.sampler = SamplerKind::Ratio, s.parent_based = false, s.ratio = ratio_arg();
    } else if (n == "parentbased_always_off") {
      s.sampler = SamplerKind::AlwaysOff;
    } else if (n == "parentbased_traceidratio") {
      s.sampler = SamplerKind::Ratio, s.ratio = ratio_arg();
    }
  }
  // Here zero is a valid limit: every attribute or event is then left out and only counted as
  // dropped in the exported span.
  if (auto v = env_uint(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT")) s.attribute_limit = *v;
  if (auto v = env_uint(env, "OTEL_SPAN_EVENT_COUNT_LIMIT")) s.event_limit = *v;

  // The filter: the log variable parsed as a whole, "info" when unset or invalid.
  std::optional<log::Filter> filter;
  // Text that does not parse leaves `filter` empty and so selects the fallback; a bad log variable
  // never fails the set-up.
  if (auto text = env("VORNEX_LOG")) filter = log::Filter::parse(*text);
  s.filter = filter ? std::move(*filter) : log::Filter({log::Directive{"", log::Level::Info}});
  return s;
}

}  // namespace vornex::telemetry
