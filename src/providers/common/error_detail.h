// The human-readable detail inside a hosted provider's HTTP error body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serde/json_value.h"
#include "serde/schema.h"

namespace vornex::providers {

/// The places where services put the text of a failed call: a top-level "detail" or
/// "message" string, an "error" string, or an "error" object with its own "message".
struct ProviderErrorBody {
  std::optional<std::string> message;
  std::optional<json::Value> error;
  std::optional<std::string> detail;
};

constexpr auto serde_schema(serde::tag_t<ProviderErrorBody>) {
  using T = ProviderErrorBody;
  return serde::record<T>("ProviderErrorBody", serde::field("message", &T::message),
                          serde::field("error", &T::error), serde::field("detail", &T::detail));
}

/// The detail of an error body: "detail", else "message", else "error" when it is a string,
/// else the string "message" of an "error" object. A body that does not read as the record
/// (not JSON, not an object, "detail" or "message" not a string, trailing text) has none.
std::optional<std::string> extract_error_detail(std::string_view body);

}  // namespace vornex::providers
