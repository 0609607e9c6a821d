// A small MessagePack writer (shortest forms) and a bounds-checked reader of item headers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::core::msgpack {

/// Appends items in their shortest forms; never writes float 32 or extension items.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void nil() { out_.push_back(0xc0); }
  void boolean(bool b) { out_.push_back(b ? 0xc3 : 0xc2); }
  void uint(std::uint64_t v);
  void sint(std::int64_t v);
  void f64(double v);
  /// False when the length does not fit the 32-bit forms.
  bool str(std::string_view s);
  bool bin(std::span<const std::uint8_t> b);
  bool array_header(std::size_t n);
  bool map_header(std::size_t n);

 private:
  void be(std::uint64_t v, int bytes);
  std::vector<std::uint8_t>& out_;
};

enum class Kind : std::uint8_t { Nil, Bool, UInt, SInt, Float32, Float64, Str, Bin, Array, Map, Ext };

/// One item's header. For strings, byte strings and extension items `data` is the payload; for arrays and
/// maps `length` is the element or entry count and the elements follow in the input.
struct Item {
  Kind kind = Kind::Nil;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::uint32_t length = 0;
  std::string_view data;
};

/// Why an item could not be read: the input ended (where the marker, a length or number, or a payload should
/// stand) or the marker is the reserved byte 0xc1.
enum class ReadError : std::uint8_t { MarkerEof, DataEof, PayloadEof, Reserved };

/// The reader's message for `e`.
std::string_view read_error_message(ReadError e);

/// Reads item headers from a byte span without copying it.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  std::expected<Item, ReadError> next();
  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  std::expected<std::uint64_t, ReadError> be(int bytes);
  std::expected<std::string_view, ReadError> payload(std::uint32_t n);
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace vornex::core::msgpack
