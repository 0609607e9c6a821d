// The record writer and reader shared by the MessagePack forms of snapshots and checkpoints.
#include "core/msgpack_doc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.h"
#include "serde/error.h"

namespace vornex::core::msgpack {
namespace {

// Up-front room for a collection is bounded; it grows as entries are really read.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

}  // namespace

// Leaves by exception, and callers depend on that: DocReader::next, for one, dereferences its
// result right after the failure branch.
void fail(std::string message) {
  throw DocFail{std::move(message)};
}

// Renders the item as the "found" half of a type error. A string that is not valid UTF-8 is
// described as bytes, so broken text does not get into the message.
std::string describe(const Item& it) {
  using serde::Unexpected;
  switch (it.kind) {
    case Kind::Nil:
      return Unexpected::of(Unexpected::Kind::Unit).render();
    case Kind::Bool:
      return Unexpected::boolean(it.b).render();
    case Kind::UInt:
      return Unexpected::unsigned_int(it.u).render();
    case Kind::SInt:
      return Unexpected::signed_int(it.i).render();
    case Kind::Float32:
    case Kind::Float64:
      return Unexpected::floating(it.f).render();
    case Kind::Str:
      if (!base::utf8::find_fault(it.data)) return Unexpected::str(it.data).render();
      return Unexpected::of(Unexpected::Kind::Bytes).render();
    case Kind::Bin:
      return Unexpected::of(Unexpected::Kind::Bytes).render();
    case Kind::Array:
      return Unexpected::of(Unexpected::Kind::Seq).render();
    case Kind::Map:
      return Unexpected::of(Unexpected::Kind::Map).render();
    case Kind::Ext:
      return Unexpected::of(Unexpected::Kind::NewtypeStruct).render();
  }
  return Unexpected::of(Unexpected::Kind::Other).render();
}

void invalid_type(const Item& it, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", describe(it), expected));
}

// ----------------------------------------------------------------------------------------------
// writing

void DocWriter::str(std::string_view s) {
  // Checked before the header goes out, so a rejected string adds nothing to the output.
  if (auto fault = base::utf8::find_fault(s))
    fail("string found to be invalid utf8: " + fault->message());
  if (!w_.str(s)) fail("string longer than 4294967295 bytes");
}

void DocWriter::bin(std::span<const std::uint8_t> b) {
  if (!w_.bin(b)) fail("byte string longer than 4294967295 bytes");
}

void DocWriter::array(std::size_t n) {
  if (!w_.array_header(n)) fail("array longer than 4294967295 elements");
}

void DocWriter::map(std::size_t n) {
  if (!w_.map_header(n)) fail("map longer than 4294967295 entries");
}

// Recurses once per nested container, and the level test bounds that recursion; scalars are
// accepted at any level. A failure deep inside leaves the bytes already written in the output, so
// the caller has to discard them.
void DocWriter::json(const json::Value& v, std::size_t level) {
  switch (v.type()) {
    case json::Value::value_t::null:
      w_.nil();
      return;
    case json::Value::value_t::boolean:
      w_.boolean(v.get<bool>());
      return;
    case json::Value::value_t::number_unsigned:
      w_.uint(v.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_integer:
      w_.sint(v.get<std::int64_t>());
      return;
    case json::Value::value_t::number_float:
      w_.f64(v.get<double>());
      return;
    case json::Value::value_t::string:
      str(v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::array:
      if (level > kMaxDepth) fail("depth limit exceeded");
      array(v.size());
      for (const auto& e : v) json(e, level + 1);
      return;
    case json::Value::value_t::object:
      if (level > kMaxDepth) fail("depth limit exceeded");
      map(v.size());
      for (const auto& [k, e] : v.items()) {  // members in ascending key order
        str(k);
        json(e, level + 1);
      }
      return;
    default:
      fail("invalid type: byte array, expected any valid JSON value");
  }
}

// ----------------------------------------------------------------------------------------------
// reading

Item DocReader::next() {
  auto it = r_.next();
  if (!it) fail(std::string(read_error_message(it.error())));
  return *it;
}

// Opens a container level and its reservation tally. Each successful call needs a matching
// leave(). When the limit is hit, the depth has already been raised but no tally pushed, so the
// reader should not be used further after the exception.
void DocReader::enter() {
  if (++depth_ > kMaxDepth) fail("depth limit exceeded");
  promised_by_level_.push_back(0);
}

// Gives back all the room this level had promised, so that sibling containers can reserve again.
void DocReader::leave() {
  --depth_;
  promised_ -= promised_by_level_.back();
  promised_by_level_.pop_back();
}

// Limits a reservation to what the input could still hold, since every element takes at least one
// byte. With 100 bytes left and 60 promised to open levels, a claimed count of 1000 yields at most
// 40. Without the running total, each nested header could claim the same bytes again. The result
// is only a capacity hint and may be 0. Call it after enter(), because it writes to the innermost
// tally.
std::size_t DocReader::bounded(std::uint32_t n, std::size_t item_size) {
  const std::size_t left = r_.remaining() > promised_ ? r_.remaining() - promised_ : 0;
  const std::size_t room =
      std::min({static_cast<std::size_t>(n), left, kMaxReserveBytes / item_size});
  promised_ += room;
  promised_by_level_.back() += room;
  return room;
}

// Expects the item next() has just returned. Scalars, strings and byte strings are already
// consumed in full, so only containers need more reading.
void DocReader::skip(const Item& it) {
  if (it.kind == Kind::Array || it.kind == Kind::Map) {
    enter();
    // Doubled in 64 bits, because a map's 32-bit entry count could overflow when keys and values
    // are counted separately.
    const std::uint64_t n = it.kind == Kind::Map ? 2ULL * it.length : it.length;
    for (std::uint64_t k = 0; k < n; ++k) skip(next());
    leave();
  } else if (it.kind == Kind::Ext) {
    // The payload is already behind the reader; the pair only makes an extension item count as one
    // level against the depth limit.
    enter();
    leave();
  }
}

std::string DocReader::text(const Item& it) {
  if (it.kind != Kind::Str) invalid_type(it, "a string");
  if (auto fault = base::utf8::find_fault(it.data))
    fail("string found to be invalid utf8: " + fault->message());
  return std::string(it.data);
}

json::Value DocReader::json(const Item& it) {
  switch (it.kind) {
    case Kind::Nil:
      return nullptr;
    case Kind::Bool:
      return it.b;
    case Kind::UInt:
      return it.u;
    case Kind::SInt:
      // A non-negative number in a signed form, such as d0 05, is stored as unsigned, giving the
      // same JSON value as the plain byte 05.
      return it.i >= 0 ? json::Value(static_cast<std::uint64_t>(it.i)) : json::Value(it.i);
    case Kind::Float32:
    case Kind::Float64:
      // JSON cannot express NaN or infinity, so they turn into null instead of failing the read.
      return std::isfinite(it.f) ? json::Value(it.f) : json::Value(nullptr);
    case Kind::Str:
      return text(it);
    case Kind::Array: {
      enter();
      json::Value arr = json::Value::array();
      arr.get_ref<json::Value::array_t&>().reserve(bounded(it.length, sizeof(json::Value)));
      for (std::uint32_t k = 0; k < it.length; ++k) arr.push_back(json(next()));
      leave();
      return arr;
    }
    case Kind::Map: {
      enter();
      json::Value obj = json::Value::object();
      for (std::uint32_t k = 0; k < it.length; ++k) {
        const Item key = next();
        std::string name;
        // A byte-string key is accepted only from the second entry on, and only in the
        // LaterBytesToo mode; the first key must be a string in either case.
        if (key.kind == Kind::Bin && k > 0 && keys_ == JsonKeys::LaterBytesToo) {
          if (base::utf8::find_fault(key.data))
            fail("invalid value: byte array, expected a string");
          name.assign(key.data);
        } else if (key.kind == Kind::Str) {
          name = text(key);
        } else {
          invalid_type(key, "a string key");
        }
        // A repeated key overwrites the earlier value, so the last one wins.
        obj[std::move(name)] = json(next());
      }
      leave();
      return obj;
    }
    // Byte strings and extension items end up here, having no JSON counterpart.
    default:
      invalid_type(it, "any valid JSON value");
  }
}

}  // namespace vornex::core::msgpack
