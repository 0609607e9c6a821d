// LiveObject: the engine's opaque view of an in-process value kept by a context or a session registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serde/json_value.h"

namespace vornex::core {

/// The host binding (Python) implements this for the objects it hands to the engine; the engine never looks
/// inside beyond these hooks.
class LiveObject {
 public:
  virtual ~LiveObject() = default;
  /// The host-side type name, for messages and logs.
  virtual std::string_view type_name() const = 0;
  /// A JSON form with a type tag, when the host can give one.
  virtual std::optional<json::Value> to_tagged_json() const { return std::nullopt; }
  /// The host's own serialisation (a pickle for Python), when it has one.
  virtual std::optional<std::vector<std::uint8_t>> pickle() const { return std::nullopt; }
};

}  // namespace vornex::core
