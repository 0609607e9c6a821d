// Module functions over the pricing registry and its catalogue: media costs and refreshes.
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pricing/catalogue.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/pyerr.h"

namespace vornex::py {
namespace {

std::optional<double> compute_image_cost(std::string model_id, std::uint32_t image_count) {
  const auto entry = pricing::lookup_model_pricing(model_id);
  if (!entry || !entry->per_image) return std::nullopt;
  return static_cast<double>(image_count) * *entry->per_image;
}

std::optional<double> compute_seconds_cost(std::string model_id, double seconds) {
  const auto entry = pricing::lookup_model_pricing(model_id);
  if (!entry || !entry->per_second) return std::nullopt;
  return seconds * *entry->per_second;
}

/// A failed refresh reaches Python as RuntimeError with the engine error's display text.
rt::awaitable<std::expected<std::uint64_t, PendingError>> refresh(std::string url) {
  auto count = co_await pricing::refresh_default_with_url(std::move(url));
  if (!count) co_return std::unexpected(PendingError::builtin(PyExc_RuntimeError, count.error().message()));
  co_return *count;
}

Awaitable<std::expected<std::uint64_t, PendingError>> refresh_pricing(std::optional<std::string> url) {
  return {refresh(url.value_or(std::string(pricing::kDefaultPricingUrl)))};
}
Awaitable<std::expected<std::uint64_t, PendingError>> refresh_default() {
  return {refresh(std::string(pricing::kDefaultPricingUrl))};
}
Awaitable<std::expected<std::uint64_t, PendingError>> refresh_default_with_url(std::string url) {
  return {refresh(std::move(url))};
}

nb::object make_compute_image_cost() {
  return bind::function<&compute_image_cost>(
      "compute_image_cost", nb::arg("model_id"), nb::arg("image_count"),
      "Compute USD cost of an image-generation request.\n\n"
      "Looks up the registered per-image price of the model and multiplies it by the\n"
      "image count. Returns None when the model is unknown or has no per-image price.");
}
nb::object make_compute_video_cost() {
  return bind::function<&compute_seconds_cost>(
      "compute_video_cost", nb::arg("model_id"), nb::arg("seconds"),
      "Compute USD cost of a video-generation request.\n\n"
      "Looks up the registered per-second price of the model and multiplies it by the\n"
      "seconds. Returns None when the model is unknown or has no per-second price.");
}
nb::object make_compute_audio_cost() {
  return bind::function<&compute_seconds_cost>(
      "compute_audio_cost", nb::arg("model_id"), nb::arg("seconds"),
      "Compute USD cost of an audio request (TTS or STT).\n\n"
      "Looks up the registered per-second price of the model and multiplies it by the\n"
      "seconds. Returns None when the model is unknown or has no per-second price.");
}
nb::object make_refresh_pricing() {
  return bind::function<&refresh_pricing>(
      "refresh_pricing", nb::arg("url").none() = nb::none(),
      "Refresh the pricing registry from a remote catalog (by default a daily-updated mirror of\n"
      "public model price lists).\n\n"
      "Call it once at application start-up to add pricing for the many models the built-in\n"
      "baseline does not carry. Returns the number of entries registered. Models still missing\n"
      "give no cost. It does not retry or cache beyond the global registry.\n\n"
      "url: overrides the bulk endpoint; defaults to ``DEFAULT_PRICING_URL``.\n\n"
      "Example::\n\n"
      "    count = await refresh_pricing()\n"
      "    print(f\"loaded {count} pricing entries\")\n");
}
nb::object make_refresh_default() {
  return bind::function<&refresh_default>(
      "refresh_default",
      "Bulk refresh the pricing registry from ``DEFAULT_PRICING_URL`` using the platform-default\n"
      "HTTP client, in parity with the engine operation of the same name.\n\n"
      "Returns the number of pricing entries registered.");
}
nb::object make_refresh_default_with_url() {
  return bind::function<&refresh_default_with_url>(
      "refresh_default_with_url", nb::arg("url"),
      "Bulk refresh the pricing registry from ``url`` using the platform-default\n"
      "HTTP client.\n\n"
      "Returns the number of pricing entries registered.");
}

const bool registered = register_additions({
    {"compute_image_cost", &bind::function_getter<&make_compute_image_cost>},
    {"compute_audio_cost", &bind::function_getter<&make_compute_audio_cost>},
    {"compute_video_cost", &bind::function_getter<&make_compute_video_cost>},
    {"refresh_pricing", &bind::function_getter<&make_refresh_pricing>},
    {"refresh_default", &bind::function_getter<&make_refresh_default>},
    {"refresh_default_with_url", &bind::function_getter<&make_refresh_default_with_url>},
});

}  // namespace
}  // namespace vornex::py
