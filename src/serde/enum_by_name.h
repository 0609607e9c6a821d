// Small local rules on top of the serialisation engine for enumerations whose stored forms refuse
// what the engine's generic enumeration reader accepts.
#pragma once

#include <string_view>
#include <type_traits>

#include "serde/buffered_source.h"
#include "serde/codec.h"

namespace vornex::serde {

/// Reads an enumeration by name only. On the buffered route the engine also takes a whole
/// number as the variant's index; content kinds and pause reasons refuse it with
/// "invalid type: integer `n`, expected string or map".
template <class E, class S>
Result<void> read_enum_by_name(S& src, E& out, std::string_view expecting) {
  if constexpr (std::is_same_v<S, BufferedSource>) {
    using K = Content::Kind;
    auto c = src.read_content();
    if (c && (c->kind == K::U8 || c->kind == K::U16 || c->kind == K::U32 || c->kind == K::U64)) {
      return std::unexpected(
          Error::invalid_type(Unexpected::unsigned_int(c->u), "string or map"));
    }
  }
  return ::vornex::serde::read_into(src, out, expecting);  // qualified: no ADL back into the caller
}

}  // namespace vornex::serde
