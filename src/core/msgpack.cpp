// MessagePack item forms: the writer's shortest-form choice and the reader's marker decoding.
#include "core/msgpack.h"

#include <bit>
#include <cstring>
#include <limits>

namespace vornex::core::msgpack {

// Big-endian: be(0x1234, 2) appends 0x12, then 0x34. Bytes above the requested width are dropped,
// which sint() relies on when it passes a sign-extended negative number.
void Writer::be(std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Each branch takes the narrowest form that holds the value: 127 is the single byte 7f, 200
// becomes cc c8, and 256 becomes cd 01 00.
void Writer::uint(std::uint64_t v) {
  if (v <= 0x7f) out_.push_back(static_cast<std::uint8_t>(v));
  else if (v <= 0xff) { out_.push_back(0xcc); be(v, 1); }
  else if (v <= 0xffff) { out_.push_back(0xcd); be(v, 2); }
  else if (v <= 0xffffffffULL) { out_.push_back(0xce); be(v, 4); }
  else { out_.push_back(0xcf); be(v, 8); }
}

// Non-negative values go through uint(), so a number has the same bytes whichever method wrote it.
// From -32 to -1 the low byte is itself the marker (-1 is ff, -32 is e0); -33 needs a width byte
// and becomes d0 df.
void Writer::sint(std::int64_t v) {
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  const auto u = static_cast<std::uint64_t>(v);
  if (v >= -32) out_.push_back(static_cast<std::uint8_t>(v));
  else if (v >= -128) { out_.push_back(0xd0); be(u, 1); }
  else if (v >= -32768) { out_.push_back(0xd1); be(u, 2); }
  else if (v >= -2147483648LL) { out_.push_back(0xd2); be(u, 4); }
  else { out_.push_back(0xd3); be(u, 8); }
}

void Writer::f64(double v) {
  out_.push_back(0xcb);
  be(std::bit_cast<std::uint64_t>(v), 8);
}

// The length counts bytes, not characters, and a 40-byte string starts d9 28. An oversized string
// is refused before anything is appended, so the output is unchanged on false. UTF-8 is not
// checked at this level; DocWriter::str does that first.
bool Writer::str(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32) out_.push_back(static_cast<std::uint8_t>(0xa0 | n));
  else if (n <= 0xff) { out_.push_back(0xd9); be(n, 1); }
  else if (n <= 0xffff) { out_.push_back(0xda); be(n, 2); }
  else if (n <= 0xffffffffULL) { out_.push_back(0xdb); be(n, 4); }
  else return false;
  out_.insert(out_.end(), s.begin(), s.end());
  return true;
}

// Byte strings have no form with the length inside the marker, so even an empty one takes two
// bytes, c4 00.
bool Writer::bin(std::span<const std::uint8_t> b) {
  const std::size_t n = b.size();
  if (n <= 0xff) { out_.push_back(0xc4); be(n, 1); }
  else if (n <= 0xffff) { out_.push_back(0xc5); be(n, 2); }
  else if (n <= 0xffffffffULL) { out_.push_back(0xc6); be(n, 4); }
  else return false;
  out_.insert(out_.end(), b.begin(), b.end());
  return true;
}

// Writes the count only. The caller must follow it with exactly `n` items, or whatever comes next
// will be read as elements.
bool Writer::array_header(std::size_t n) {
  if (n < 16) out_.push_back(static_cast<std::uint8_t>(0x90 | n));
  else if (n <= 0xffff) { out_.push_back(0xdc); be(n, 2); }
  else if (n <= 0xffffffffULL) { out_.push_back(0xdd); be(n, 4); }
  else return false;
  return true;
}

// `n` counts entries, so 2 * n items must follow, each key directly before its value.
bool Writer::map_header(std::size_t n) {
  if (n < 16) out_.push_back(static_cast<std::uint8_t>(0x80 | n));
  else if (n <= 0xffff) { out_.push_back(0xde); be(n, 2); }
  else if (n <= 0xffffffffULL) { out_.push_back(0xdf); be(n, 4); }
  else return false;
  return true;
}

std::string_view read_error_message(ReadError e) {
  switch (e) {
    case ReadError::MarkerEof: return "IO error while reading marker: failed to fill whole buffer";
    case ReadError::DataEof: return "IO error while reading data: failed to fill whole buffer";
    case ReadError::PayloadEof: return "IO error while reading data: unexpected end of file";
    case ReadError::Reserved: return "wrong msgpack marker Reserved";
  }
  return "";
}

// The length test comes before any read, so a short input leaves pos_ where it was.
std::expected<std::uint64_t, ReadError> Reader::be(int bytes) {
  if (remaining() < static_cast<std::size_t>(bytes)) return std::unexpected(ReadError::DataEof);
  std::uint64_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | in_[pos_++];
  return v;
}

// The returned view points into the input span, so the underlying bytes must outlive every Item
// that carries it. Comparing with remaining() avoids an addition that could overflow.
std::expected<std::string_view, ReadError> Reader::payload(std::uint32_t n) {
  if (remaining() < n) return std::unexpected(ReadError::PayloadEof);
  std::string_view v(reinterpret_cast<const char*>(in_.data() + pos_), n);
  pos_ += n;
  return v;
}

// Consumes the marker first and does not put it back on failure, so after an error the position is
// no longer at the start of an item. Arrays and maps yield just their header; the caller fetches
// the contents with further calls.
std::expected<Item, ReadError> Reader::next() {
  if (remaining() == 0) return std::unexpected(ReadError::MarkerEof);
  const std::uint8_t m = in_[pos_++];
  Item it;
  // Strings and byte strings take their payload along: d9 03 61 62 63 gives length 3 and data
  // "abc". For arrays and maps the count is passed on without comparing it to the bytes left, so
  // callers must not allocate from it directly.
  auto sized = [&](Kind kind, int len_bytes) -> std::expected<Item, ReadError> {
    auto n = be(len_bytes);
    if (!n) return std::unexpected(n.error());
    it.kind = kind;
    it.length = static_cast<std::uint32_t>(*n);
    if (kind == Kind::Str || kind == Kind::Bin) {
      auto p = payload(it.length);
      if (!p) return std::unexpected(p.error());
      it.data = *p;
    }
    return it;
  };
  // The length, when there is one, comes before the type byte. A `len_bytes` of 0 means the marker
  // itself fixed the size, given in `fixed`. The signed type number is returned in `i`.
  auto ext = [&](int len_bytes, std::uint32_t fixed) -> std::expected<Item, ReadError> {
    std::uint32_t n = fixed;
    if (len_bytes) {
      auto l = be(len_bytes);
      if (!l) return std::unexpected(l.error());
      n = static_cast<std::uint32_t>(*l);
    }
    auto type = be(1);
    if (!type) return std::unexpected(type.error());
    auto p = payload(n);
    if (!p) return std::unexpected(p.error());
    it.kind = Kind::Ext;
    it.i = static_cast<std::int8_t>(*type);
    it.length = n;
    it.data = *p;
    return it;
  };
  auto unsigned_of = [&](int bytes) -> std::expected<Item, ReadError> {
    auto v = be(bytes);
    if (!v) return std::unexpected(v.error());
    it.kind = Kind::UInt;
    it.u = *v;
    return it;
  };
  auto signed_of = [&](int bytes) -> std::expected<Item, ReadError> {
    auto v = be(bytes);
    if (!v) return std::unexpected(v.error());
    // Moves the value's sign bit to bit 63, then shifts back arithmetically to copy it down. For
    // one byte the shift is 56, and df comes out as -33.
    const int shift = 64 - 8 * bytes;
    it.kind = Kind::SInt;
    it.i = static_cast<std::int64_t>(*v << shift) >> shift;
    return it;
  };
  // These tests take the markers that carry a value or length in their own bits, such as 85 for a
  // map of five entries. What remains for the switch is exactly c0 to df.
  if (m <= 0x7f) { it.kind = Kind::UInt; it.u = m; return it; }
  if (m >= 0xe0) { it.kind = Kind::SInt; it.i = static_cast<std::int8_t>(m); return it; }
  if ((m & 0xf0) == 0x80) { it.kind = Kind::Map; it.length = m & 0x0f; return it; }
  if ((m & 0xf0) == 0x90) { it.kind = Kind::Array; it.length = m & 0x0f; return it; }
  if ((m & 0xe0) == 0xa0) {
    auto p = payload(m & 0x1f);
    if (!p) return std::unexpected(p.error());
    it.kind = Kind::Str;
    it.length = m & 0x1f;
    it.data = *p;
    return it;
  }
  switch (m) {
    case 0xc0: it.kind = Kind::Nil; return it;
    case 0xc1: return std::unexpected(ReadError::Reserved);
    case 0xc2: case 0xc3: it.kind = Kind::Bool; it.b = m == 0xc3; return it;
    case 0xc4: return sized(Kind::Bin, 1);
    case 0xc5: return sized(Kind::Bin, 2);
    case 0xc6: return sized(Kind::Bin, 4);
    case 0xc7: return ext(1, 0);
    case 0xc8: return ext(2, 0);
    case 0xc9: return ext(4, 0);
    case 0xca: {
      auto v = be(4);
      if (!v) return std::unexpected(v.error());
      it.kind = Kind::Float32;
      // Widening to double is exact; the kind still records that the input held 32 bits.
      it.f = std::bit_cast<float>(static_cast<std::uint32_t>(*v));
      return it;
    }
    case 0xcb: {
      auto v = be(8);
      if (!v) return std::unexpected(v.error());
      it.kind = Kind::Float64;
      it.f = std::bit_cast<double>(*v);
      return it;
    }
    case 0xcc: return unsigned_of(1);
    case 0xcd: return unsigned_of(2);
    case 0xce: return unsigned_of(4);
    case 0xcf: return unsigned_of(8);
    case 0xd0: return signed_of(1);
    case 0xd1: return signed_of(2);
    case 0xd2: return signed_of(4);
    case 0xd3: return signed_of(8);
    case 0xd4: return ext(0, 1);
    case 0xd5: return ext(0, 2);
    case 0xd6: return ext(0, 4);
    case 0xd7: return ext(0, 8);
    case 0xd8: return ext(0, 16);
    case 0xd9: return sized(Kind::Str, 1);
    case 0xda: return sized(Kind::Str, 2);
    case 0xdb: return sized(Kind::Str, 4);
    case 0xdc: return sized(Kind::Array, 2);
    case 0xdd: return sized(Kind::Array, 4);
    case 0xde: return sized(Kind::Map, 2);
    default: return sized(Kind::Map, 4);  // 0xdf
  }
}

}  // namespace vornex::core::msgpack
