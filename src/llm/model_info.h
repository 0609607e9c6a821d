// What a model costs and what it can do: the pricing records and the model description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "serde/schema.h"

namespace vornex::llm {

/// The prices of one model in US dollars; each none when unknown.
struct ModelPricing {
  std::optional<double> input_per_million;   // per million input tokens
  std::optional<double> output_per_million;  // per million output tokens
  std::optional<double> per_image;
  std::optional<double> per_second;  // per second of compute
  bool operator==(const ModelPricing&) const = default;
};

/// The record the pricing registry keeps for a model: both token prices are always known.
struct PricingEntry {
  double input_per_million = 0;
  double output_per_million = 0;
  std::optional<double> per_image;
  std::optional<double> per_second;
  bool operator==(const PricingEntry&) const = default;
};

/// An entry as a pricing: both token prices present, the others as they are.
inline ModelPricing model_pricing_from_entry(const PricingEntry& entry) {
  return {entry.input_per_million, entry.output_per_million, entry.per_image, entry.per_second};
}

struct ModelCapabilities {
  bool chat = false;
  bool streaming = false;
  bool tool_use = false;
  bool structured_output = false;
  bool vision = false;
  bool image_generation = false;
  bool embeddings = false;
  bool video_generation = false;
  bool text_to_speech = false;
  bool speech_to_text = false;
  bool audio_generation = false;
  bool three_d_generation = false;
  bool operator==(const ModelCapabilities&) const = default;
};

/// One model a provider offers.
struct ModelInfo {
  std::string id;
  std::string provider;
  std::optional<std::string> name;              // display name
  std::optional<std::uint64_t> context_length;  // tokens
  std::optional<ModelPricing> pricing;
  ModelCapabilities capabilities;
  bool operator==(const ModelInfo&) const = default;
};

// ---- JSON forms -----------------------------------------------------------------------

/// The catalogue's entry: both token prices required, the others a number, null or absent.
constexpr auto serde_schema(serde::tag_t<PricingEntry>) {
  using T = PricingEntry;
  return serde::record<T>("PricingEntry", serde::field("input_per_million", &T::input_per_million),
                          serde::field("output_per_million", &T::output_per_million),
                          serde::field("per_image", &T::per_image).defaulted(),
                          serde::field("per_second", &T::per_second).defaulted());
}

}  // namespace vornex::llm
