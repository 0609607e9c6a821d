// UUIDs in the core component: the serialisation engine's UUID, with a hash for keyed maps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serde/uuid.h"

namespace vornex::core {

using Uuid = serde::Uuid;

struct UuidHash {
  std::size_t operator()(const Uuid& u) const noexcept {
    std::uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) a = (a << 8) | u.bytes[i];
    for (int i = 8; i < 16; ++i) b = (b << 8) | u.bytes[i];
    return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

}  // namespace vornex::core
