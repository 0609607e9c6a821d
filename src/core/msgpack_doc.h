// Records in MessagePack: a writer of checked strings, containers and JSON values that refuses
// whatever the reader would refuse, and a reader bounded in depth and in what it reserves. The
// snapshot and checkpoint forms build their records on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgpack.h"
#include "serde/json_value.h"

namespace vornex::core::msgpack {

/// The reader fails on a container at this nesting level or deeper; the writer refuses the same.
inline constexpr std::size_t kMaxDepth = 1023;

/// Why a record could not be written or read; thrown by both classes, caught by each form's
/// entry point.
struct DocFail {
  std::string message;
};

[[noreturn]] void fail(std::string message);
/// What an item is, in the serialisation engine's words ("integer `5`", "map", ...).
std::string describe(const Item& it);
[[noreturn]] void invalid_type(const Item& it, std::string_view expected);

/// Writes items in their shortest forms; throws DocFail for invalid UTF-8, lengths past the
/// 32-bit forms and JSON nested past kMaxDepth.
class DocWriter {
 public:
  explicit DocWriter(std::vector<std::uint8_t>& out) : w_(out) {}
  void nil() { w_.nil(); }
  void uint(std::uint64_t v) { w_.uint(v); }
  void str(std::string_view s);
  void bin(std::span<const std::uint8_t> b);
  /// Container headers; the caller knows these levels are within the limit.
  void array(std::size_t n);
  void map(std::size_t n);
  /// A JSON value whose container, if it is one, opens nesting level `level`.
  void json(const json::Value& v, std::size_t level);

 private:
  Writer w_;
};

/// Reads items, counting the nesting levels entered; throws DocFail.
class DocReader {
 public:
  /// Which items name the members of a JSON object: strings only, or also byte strings after the
  /// first member.
  enum class JsonKeys : std::uint8_t { Strings, LaterBytesToo };

  DocReader(std::span<const std::uint8_t> in, JsonKeys keys) : r_(in), keys_(keys) {}

  std::size_t remaining() const { return r_.remaining(); }
  Item next();
  /// Opens a container level; fails on the one that would pass kMaxDepth.
  void enter();
  void leave();
  /// Room to reserve for `n` items of `item_size` bytes in the level just entered: every item
  /// takes at least one byte of input, and the room promised to the open levels counts against
  /// the input left, so nested headers claiming huge lengths reserve no more items in total than
  /// the bytes present can fill.
  std::size_t bounded(std::uint32_t n, std::size_t item_size);
  /// Skips an item and everything inside it.
  void skip(const Item& it);
  /// A string item's text, checked as UTF-8.
  std::string text(const Item& it);
  json::Value json(const Item& it);

  /// Which field a key names: its position, kUnknown to skip it, or a failure for a key that is
  /// neither a string nor an index.
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  template <std::size_t N>
  std::size_t field_of(const Item& key, const std::string_view (&names)[N]) {
    if (key.kind == Kind::Str || key.kind == Kind::Bin) {
      for (std::size_t k = 0; k < N; ++k)
        if (key.data == names[k]) return k;
      return kUnknown;
    }
    if (key.kind == Kind::UInt) return key.u < N ? key.u : kUnknown;
    invalid_type(key, "field identifier");
  }

 private:
  Reader r_;
  JsonKeys keys_;
  std::size_t depth_ = 0;
  std::size_t promised_ = 0;                    // room reserved by the open levels
  std::vector<std::size_t> promised_by_level_;  // each open level's share of it
};

}  // namespace vornex::core::msgpack
