// The pricing catalogue: fills the registry from the remote catalogue, whole or one model at a
// time, over the platform HTTP client. Keeps no state; neither retries nor caches.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/error.h"
#include "pricing/registry.h"
#include "runtime/rt.h"

namespace vornex::pricing {

/// The catalogue service; only the paths are fixed, the host is this build's setting.
inline constexpr std::string_view kDefaultPricingUrl = "https://pricing.vornex.dev/api/pricing.json";
inline constexpr std::string_view kDefaultModelPricingUrlBase = "https://pricing.vornex.dev/api/pricing/model/";

template <typename T>
using PricingResult = std::expected<T, llm::VornexError>;

/// Fetches the catalogue at `url` (exactly as given) and registers every entry, in document order;
/// gives the number of distinct ids in it. Nothing is registered when the fetch or the parse fails.
rt::awaitable<PricingResult<std::uint64_t>> refresh_default_with_url(std::string url);
/// As above, from kDefaultPricingUrl.
rt::awaitable<PricingResult<std::uint64_t>> refresh_default();

/// Fetches one model's prices from `url_base` followed directly by the id (its "/"-separated
/// segments percent-encoded) and registers them under the id; none when the service answers 404.
rt::awaitable<PricingResult<std::optional<PricingEntry>>> fetch_one_default_with_url_base(std::string url_base,
                                                                                          std::string model_id);
/// As above, with kDefaultModelPricingUrlBase.
rt::awaitable<PricingResult<std::optional<PricingEntry>>> fetch_one_default(std::string model_id);

/// The entries of a catalogue document in document order; a repeated id keeps its first place and
/// its last value. The serialisation kind with the reader's message and position on failure.
PricingResult<std::vector<std::pair<std::string, PricingEntry>>> parse_pricing_catalogue(std::string_view body);

/// One pricing object (or the array of its four values).
PricingResult<PricingEntry> parse_pricing_entry(std::string_view body);

/// The per-model URL: the base as given, then the id's "/"-separated segments, each
/// percent-encoded. An empty, "." or ".." segment is refused (invalid input).
PricingResult<std::string> model_pricing_url(std::string_view url_base, std::string_view model_id);

}  // namespace vornex::pricing
