// Small live objects standing in for the host binding's values.
#pragma once

#include <string>

#include "core/session_ref.h"
#include "runtime/runtime.h"

namespace vornex::core::testing {

/// Runs an asynchronous operation to completion for the test's thread.
template <typename T> T run(rt::awaitable<T> op) { return rt::block_on(std::move(op)); }

struct PlainObject final : LiveObject {
  std::string name;
  explicit PlainObject(std::string n = "plain") : name(std::move(n)) {}
  std::string_view type_name() const override { return "PlainObject"; }
};

struct OtherObject final : LiveObject {
  std::string_view type_name() const override { return "OtherObject"; }
};

/// A serialisable value whose bytes and failure are chosen by the test.
struct SerializableObject final : SessionRefSerializable {
  std::string tag;
  std::vector<std::uint8_t> bytes;
  bool fails = false;
  SerializableObject(std::string t, std::vector<std::uint8_t> b, bool f = false)
      : tag(std::move(t)), bytes(std::move(b)), fails(f) {}
  std::string_view type_name() const override { return "SerializableObject"; }
  std::expected<std::vector<std::uint8_t>, SessionRefError> serialize() const override {
    if (fails) return std::unexpected(SessionRefError::SerializationFailed{BoxedError("cannot"), tag});
    return bytes;
  }
  std::string_view vornex_type_tag() const override { return tag; }
};

}  // namespace vornex::core::testing
