// Small values that the Anthropic and Gemini request builders share.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "serde/json_value.h"

namespace vornex::providers {

/// A single-precision setting as JSON: the double of that float (0.7 is 0.699999988079071),
/// null when it is not finite.
inline json::Value json_float(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

/// True when a response format asks for structured output; {"type": "text"} asks for none.
inline bool wants_structured_output(const json::Value& response_format) {
  if (!response_format.is_object()) return true;
  auto type = response_format.find("type");
  return !(type != response_format.end() && type->is_string() && *type == "text");
}

}  // namespace vornex::providers
