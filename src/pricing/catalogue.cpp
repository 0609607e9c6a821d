// Catalogue fetches: one GET each on a client of their own, then a parse, then the registrations.
#include "pricing/catalogue.h"

#include <map>
#include <unordered_set>

#include "http/platform_client.h"
#include "serde/serde.h"

namespace vornex::pricing {

namespace serde = vornex::serde;

namespace {

// Gives typed entries, but the map sorts its keys and so loses the document's order;
// PricingFileOrder supplies that from a second read of the same text.
struct PricingFile {
  std::map<std::string, PricingEntry> models;
};
/// The same document with the models kept as read, for their order.
struct PricingFileOrder {
  serde::Content models;
};

constexpr auto serde_schema(serde::tag_t<PricingFile>) {
  return serde::record<PricingFile>("PricingFile", serde::field("models", &PricingFile::models));
}
constexpr auto serde_schema(serde::tag_t<PricingFileOrder>) {
  // Carries the same record name as the typed form, so both reads describe the document alike.
  return serde::record<PricingFileOrder>("PricingFile", serde::field("models", &PricingFileOrder::models));
}

llm::VornexError status_error(std::string_view url, std::uint16_t status) {
  return llm::CompletionFailure{llm::CompletionFailure::Kind::InvalidResponse,
                                "pricing fetch from " + std::string(url) + " returned HTTP " + std::to_string(status)};
}

/// One GET on a client built for this call alone.
rt::awaitable<PricingResult<http::HttpResponse>> get(std::string url) {
  auto client = http::build_platform_http_client(http::HttpClientConfig{});
  http::HttpRequest request;
  request.method = http::HttpMethod::Get;
  request.url = std::move(url);
  http::HttpResult<http::HttpResponse> sent = co_await client->send(std::move(request));
  // Only a failed send is an error here. A response with any status is handed back, which lets the
  // callers treat 404 and other codes differently.
  if (!sent) co_return std::unexpected(llm::VornexError::request(std::move(sent.error().text)));
  co_return std::move(*sent);
}

// The view borrows the response's body, so the response must stay alive until parsing is done.
std::string_view body_text(const http::HttpResponse& response) {
  return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

}  // namespace

PricingResult<std::vector<std::pair<std::string, PricingEntry>>> parse_pricing_catalogue(std::string_view body) {
  auto file = serde::from_json_text<PricingFile>(body);
  if (!file) return std::unexpected(llm::VornexError::serialization(file.error().text()));
  auto order = serde::from_json_text<PricingFileOrder>(body);
  if (!order) return std::unexpected(llm::VornexError::serialization(order.error().text()));
  std::vector<std::pair<std::string, PricingEntry>> out;
  out.reserve(file->models.size());
  std::unordered_set<std::string> seen;
  // Walks the keys as the document lists them and takes each value from the typed map. For keys a,
  // b, a the result is a, b: the repeat fails the insert into `seen`, and a carries the value the
  // map kept.
  for (const auto& [key, value] : order->models.entries) {
    (void)value;
    if (!seen.insert(key.s).second) continue;
    const auto it = file->models.find(key.s);
    if (it != file->models.end()) out.emplace_back(key.s, it->second);
  }
  return out;
}

PricingResult<PricingEntry> parse_pricing_entry(std::string_view body) {
  auto entry = serde::from_json_text<PricingEntry>(body);
  if (!entry) return std::unexpected(llm::VornexError::serialization(entry.error().text()));
  return *entry;
}

// No separator is put between the base and the id, so the base must bring its own trailing slash.
// With base "p/" and id "acme/x 1" the result is "p/acme/x%201".
PricingResult<std::string> model_pricing_url(std::string_view url_base, std::string_view model_id) {
  // "/" in an id is a path separator (vendor/model); every other reserved character is escaped,
  // and a segment that would move up or vanish in the path is refused.
  std::string url(url_base);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string_view rest = model_id;
  for (bool first = true;; first = false) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // This also catches an empty id, a leading slash, a doubled one and a trailing one: "acme/"
    // leaves an empty rest after its slash, which the next pass refuses.
    if (segment.empty() || segment == "." || segment == "..") {
      return std::unexpected(llm::VornexError::validation(
          "model id \"" + std::string(model_id) + "\" has an empty, \".\" or \"..\" path segment"));
    }
    if (!first) url.push_back('/');
    for (const char ch : segment) {
      // The cast matters for bytes from 0x80 up: as a negative char the shift below would give a
      // negative index into kHex. Byte 0xC3 becomes "%C3", so multi-byte characters are escaped
      // byte by byte.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        url.push_back(ch);
      } else {
        url.push_back('%');
        url.push_back(kHex[c >> 4]);
        url.push_back(kHex[c & 15]);
      }
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return url;
}

rt::awaitable<PricingResult<std::uint64_t>> refresh_default_with_url(std::string url) {
  // The URL is passed as a copy because status_error still needs it below.
  auto response = co_await get(url);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) co_return std::unexpected(status_error(url, response->status));
  auto entries = parse_pricing_catalogue(body_text(*response));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // All registrations happen here, with no wait between them: a cancelled refresh registers
  // all or nothing.
  for (const auto& [id, entry] : *entries) register_model_pricing(id, entry);
  co_return static_cast<std::uint64_t>(entries->size());
}

rt::awaitable<PricingResult<std::uint64_t>> refresh_default() {
  co_return co_await refresh_default_with_url(std::string(kDefaultPricingUrl));
}

rt::awaitable<PricingResult<std::optional<PricingEntry>>> fetch_one_default_with_url_base(std::string url_base,
                                                                                          std::string model_id) {
  // The id is checked before the request, so a refused one causes no network traffic.
  auto url = model_pricing_url(url_base, model_id);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto response = co_await get(*url);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Must come before the range check, which would turn an unknown model into an error instead of
  // an empty result.
  if (response->status == 404) co_return std::nullopt;
  if (response->status < 200 || response->status > 299) co_return std::unexpected(status_error(*url, response->status));
  auto entry = parse_pricing_entry(body_text(*response));
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Registered under the id as the caller gave it, not its percent-encoded form, so lookups use
  // the plain id.
  register_model_pricing(model_id, *entry);
  co_return *entry;
}

rt::awaitable<PricingResult<std::optional<PricingEntry>>> fetch_one_default(std::string model_id) {
  co_return co_await fetch_one_default_with_url_base(std::string(kDefaultModelPricingUrlBase), std::move(model_id));
}

}  // namespace vornex::pricing
