// Reading an object into a map keyed by text, for records whose maps are hash maps.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "serde/codec.h"

namespace vornex::serde {

/// Reads an object into `out`, each value through `read_value(sub, value)`; a repeated key keeps
/// the later value.
template <class S, class Map, class ReadValue>
Result<void> read_string_map(S& src, Map& out, ReadValue read_value) {
  return src.read_map("a map", [&](std::string_view key, auto& sub) -> Result<void> {
    typename Map::mapped_type v{};
    if (auto r = read_value(sub, v); !r) return r;
    out.insert_or_assign(std::string(key), std::move(v));
    return {};
  });
}

}  // namespace vornex::serde
