// Module functions over the pricing registry and its catalogue: media costs and refreshes.
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pricing/catalogue.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/llm/model_info.h"
#include "py/pyerr.h"

namespace vornex::py {
namespace {

/// Registers both token prices and the optional ones; a missing token price is refused (a
/// registration that silently did nothing would leave the caller's model without a cost).
void register_pricing(std::string model_id, PyModelPricing pricing) {
  const llm::ModelPricing& p = pricing.value;
  // Input is checked before output, so when both are missing the error names input_per_million.
  // The pairs hold pointers to the optionals, which lets one loop both test a field and name it;
  // another mandatory price would be one more pair.
  for (const auto& [price, name] : {std::pair{&p.input_per_million, "input_per_million"},
                                    std::pair{&p.output_per_million, "output_per_million"}}) {
    if (!price->has_value()) {
      // Raising leaves the function here, and the two dereferences below depend on that: they read
      // the optionals without a further check.
      raise_py(PyExc_ValueError, std::string("register_pricing: pricing has no ") + name);
    }
  }
  // The entry is filled by position: input, output, per image, per second. The last two stay
  // optional, so a model registered without a per-image price later gives None from
  // compute_image_cost rather than a cost of zero.
  pricing::register_model_pricing(
      model_id, {*p.input_per_million, *p.output_per_million, p.per_image, p.per_second});
}

std::optional<PyModelPricing> lookup_pricing(std::string model_id) {
  const auto entry = pricing::lookup_model_pricing(model_id);
  // An unknown model is an ordinary answer, not an error, and reaches Python as None.
  if (!entry) return std::nullopt;
  return PyModelPricing{llm::model_pricing_from_entry(*entry)};
}

// More lenient than register_pricing: a missing token price does not raise. The test below looks
// at whether a price is present, not at its size, so an explicit 0.0 counts and is registered.
void register_from_model_info(PyModelInfo info) {
  const auto& p = info.value.pricing;
  // With no pricing block, or with all four prices absent, nothing is registered and no error is
  // raised. Without this return, such a model would get an entry with zero token prices and look
  // free instead of unknown.
  if (!p || (!p->input_per_million && !p->output_per_million && !p->per_image && !p->per_second))
    return;
  // A model with only a per-image price of 0.04 is stored as 0.0, 0.0, 0.04 and no per-second
  // price. compute_image_cost for 3 images then gives 0.12, while compute_seconds_cost still gives
  // None.
  pricing::register_model_pricing(
      info.value.id, {p->input_per_million.value_or(0.0), p->output_per_million.value_or(0.0),
                      p->per_image, p->per_second});
}

/// The fetched entry as a `ModelPricing`, none on 404; failures as RuntimeError with the text.
rt::awaitable<std::expected<std::optional<PyModelPricing>, PendingError>> fetch_one(
    std::string url_base, std::string model_id) {
  // Both strings are taken by value, so they live in the coroutine frame while the request is
  // suspended; reference parameters could outlive the caller's arguments.
  auto entry =
      co_await pricing::fetch_one_default_with_url_base(std::move(url_base), std::move(model_id));
  if (!entry)
    co_return std::unexpected(PendingError::builtin(PyExc_RuntimeError, entry.error().message()));
  // Two layers are unwrapped: the outer expected tells success from failure, the inner optional
  // tells a found model from a 404. Only after both tests is the double dereference below valid.
  if (!*entry) co_return std::nullopt;
  co_return PyModelPricing{llm::model_pricing_from_entry(**entry)};
}

Awaitable<std::expected<std::optional<PyModelPricing>, PendingError>> fetch_one_default(
    std::string model_id) {
  // Shares fetch_one with the variant that takes a base, so both treat a 404 and a failure alike.
  // The constant is copied into a string that the coroutine owns.
  return {fetch_one(std::string(pricing::kDefaultModelPricingUrlBase), std::move(model_id))};
}
Awaitable<std::expected<std::optional<PyModelPricing>, PendingError>>
fetch_one_default_with_url_base(std::string url_base, std::string model_id) {
  return {fetch_one(std::move(url_base), std::move(model_id))};
}

std::optional<double> compute_image_cost(std::string model_id, std::uint32_t image_count) {
  const auto entry = pricing::lookup_model_pricing(model_id);
  // An unknown model and a model without a per-image price both give None, so a caller cannot tell
  // them apart here; lookup_pricing can.
  if (!entry || !entry->per_image) return std::nullopt;
  // A known price with an image count of 0 gives 0.0, not None. Four images at 0.05 each give 0.2.
  // Every 32-bit count is exact as a double.
  return static_cast<double>(image_count) * *entry->per_image;
}

// Serves both compute_video_cost and compute_audio_cost. An entry has a single per-second price,
// so for one model and duration the two Python functions return the same figure: 90 seconds at
// 0.01 cost 0.9.
std::optional<double> compute_seconds_cost(std::string model_id, double seconds) {
  const auto entry = pricing::lookup_model_pricing(model_id);
  if (!entry || !entry->per_second) return std::nullopt;
  return seconds * *entry->per_second;
}

/// A failed refresh reaches Python as RuntimeError with the engine error's display text.
rt::awaitable<std::expected<std::uint64_t, PendingError>> refresh(std::string url) {
  // All three refresh functions end up here, so they report failures in the same way. The URL is
  // owned by the coroutine frame and can be moved on.
  auto count = co_await pricing::refresh_default_with_url(std::move(url));
  if (!count) co_return std::unexpected(PendingError::builtin(PyExc_RuntimeError, count.error().message()));
  co_return *count;
}

Awaitable<std::expected<std::uint64_t, PendingError>> refresh_pricing(std::optional<std::string> url) {
  // Only None selects the default; a string given by the caller is passed on as it is.
  return {refresh(url.value_or(std::string(pricing::kDefaultPricingUrl)))};
}
// Does the same as refresh_pricing called without a URL, but offers no argument to override it.
Awaitable<std::expected<std::uint64_t, PendingError>> refresh_default() {
  return {refresh(std::string(pricing::kDefaultPricingUrl))};
}
Awaitable<std::expected<std::uint64_t, PendingError>> refresh_default_with_url(std::string url) {
  return {refresh(std::move(url))};
}

// Each make_ function builds the Python object for one function, with its argument names and help
// text. The argument names are part of the Python interface, as callers may pass them as keywords,
// so renaming one breaks those calls.
nb::object make_register_pricing() {
  return bind::function<&register_pricing>(
      "register_pricing", nb::arg("model_id"), nb::arg("pricing"),
      "Register pricing for a model ID.\n\n"
      "model_id: the model's id, for instance \"my-custom-model\"; it is normalised as every\n"
      "look-up is.\n"
      "pricing: a ``ModelPricing`` with at least ``input_per_million`` and\n"
      "``output_per_million`` set.\n\n"
      "Example::\n\n"
      "    register_pricing(\"my-model\", ModelPricing(input_per_million=1.0, "
      "output_per_million=2.0))\n");
}
nb::object make_lookup_pricing() {
  return bind::function<&lookup_pricing>("lookup_pricing", nb::arg("model_id"),
                                         "Look up pricing for a model ID.\n\n"
                                         "Returns None for an unknown model.\n\n"
                                         "Example::\n\n"
                                         "    pricing = lookup_pricing(\"gpt-4o\")\n"
                                         "    if pricing is not None:\n"
                                         "        print(pricing.input_per_million)\n");
}
nb::object make_register_from_model_info() {
  return bind::function<&register_from_model_info>(
      "register_from_model_info", nb::arg("info"),
      "Register pricing in the global pricing registry from a [`ModelInfo`].\n\n"
      "Registers as soon as any of the four prices is present; a missing per-million price\n"
      "counts as 0.0.");
}
nb::object make_fetch_one_default() {
  return bind::function<&fetch_one_default>(
      "fetch_one_default", nb::arg("model_id"),
      "Fetch a single model's pricing from ``DEFAULT_MODEL_PRICING_URL_BASE``\n"
      "using the platform-default HTTP client and register it.\n\n"
      "Returns the registered pricing, or None on a 404, so that callers can tell\n"
      "\"no such model\" from a transport failure.");
}
nb::object make_fetch_one_default_with_url_base() {
  return bind::function<&fetch_one_default_with_url_base>(
      "fetch_one_default_with_url_base", nb::arg("url_base"), nb::arg("model_id"),
      "Fetch a single model's pricing from ``{url_base}{model_id}`` using the\n"
      "platform-default HTTP client and register it.\n\n"
      "The model id is sent as one percent-encoded path segment after exactly one \"/\".\n"
      "Returns None on a 404.");
}
nb::object make_compute_image_cost() {
  return bind::function<&compute_image_cost>(
      "compute_image_cost", nb::arg("model_id"), nb::arg("image_count"),
      "Compute USD cost of an image-generation request.\n\n"
      "Looks up the registered per-image price of the model and multiplies it by the\n"
      "image count. Returns None when the model is unknown or has no per-image price.");
}
// The Python name differs from the C++ one: this and make_compute_audio_cost bind the same
// function and differ in name and help text. A change to compute_seconds_cost therefore affects
// both.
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
  // The argument accepts None and also defaults to it, so refresh_pricing() and
  // refresh_pricing(None) behave alike.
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

// Initialising this constant registers the table during static initialisation. The rows hold the
// addresses of getters, not finished objects, so the make_ functions do not run here. A function
// without a row is not offered to Python by this table, even if its make_ function exists.
const bool registered = register_additions({
    {"register_pricing", &bind::function_getter<&make_register_pricing>},
    {"lookup_pricing", &bind::function_getter<&make_lookup_pricing>},
    {"register_from_model_info", &bind::function_getter<&make_register_from_model_info>},
    {"fetch_one_default", &bind::function_getter<&make_fetch_one_default>},
    {"fetch_one_default_with_url_base",
     &bind::function_getter<&make_fetch_one_default_with_url_base>},
    {"compute_image_cost", &bind::function_getter<&make_compute_image_cost>},
    {"compute_audio_cost", &bind::function_getter<&make_compute_audio_cost>},
    {"compute_video_cost", &bind::function_getter<&make_compute_video_cost>},
    {"refresh_pricing", &bind::function_getter<&make_refresh_pricing>},
    {"refresh_default", &bind::function_getter<&make_refresh_default>},
    {"refresh_default_with_url", &bind::function_getter<&make_refresh_default_with_url>},
});

}  // namespace
}  // namespace vornex::py
