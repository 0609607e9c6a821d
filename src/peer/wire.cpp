// The compact binary encoding of the peer messages.
#include "peer/wire.h"

#include <fmt/format.h>

#include <string>

#include "base/utf8.h"

namespace vornex::peer {
namespace {

// Turns the peer messages into bytes and back. Each encode overload builds a local Writer, appends
// the fields in a fixed order and takes the buffer; the matching decode walks the input once with
// a Reader and must ask for the same fields in the same order, because the bytes carry no names or
// tags to resynchronise on. The first fault stops decoding: VX_TRY returns it from the decode
// function, and the half-filled message is dropped. A change to one side's field order or types
// therefore has to be made on the other side too.
class Writer {
 public:
  // Emits seven bits per byte, low bits first, with the top bit set while more follow. 300 becomes
  // 0xAC 0x02: the first byte keeps the low seven bits (0x2C) plus the flag, and the shift leaves
  // 2. Zero still takes one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  // The length goes first so that Reader::raw knows where the data ends; an empty span is a single
  // zero byte.
  void bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void str(std::string_view s) {
    bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  }
  void boolean(bool b) { out_.push_back(b ? 1 : 0); }
  // Goes out with a length prefix like other byte strings, so Reader::uuid has to read a length of
  // 16 before the data.
  void uuid(const serde::Uuid& u) { bytes(u.bytes); }
  // One tag byte, 1 or 0, then the value when there is one. `write` must append exactly what the
  // decoder reads after a tag of 1.
  template <typename T, typename F>
  void optional(const std::optional<T>& v, F write) {
    out_.push_back(v ? 1 : 0);
    if (v) write(*v);
  }
  void descriptor(const RemoteRefDescriptor& d) {
    str(d.origin_node_id);
    str(d.type_tag);
    varint(d.created_at_epoch_ms);
  }
  // Moves the buffer out, so the writer is finished afterwards.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// A cursor over bytes it does not own: the input must outlive the reader. `pos_` never passes the
// end of `in_`, which keeps the subtraction `in_.size() - pos_` in raw and uuid from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  // `last_max` is the largest value the final permitted byte may have, since only some of its bits
  // still fit the target type. A continuation bit there also exceeds it, so the loop ends by
  // `max_bytes` at the latest and the shift stays below 64.
  Decoded<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_max) {
    std::uint64_t v = 0;
    for (unsigned i = 0;; ++i) {
      if (pos_ >= in_.size()) return std::unexpected(DecodeFault::UnexpectedEnd);
      const std::uint8_t b = in_[pos_++];
      if (i + 1 == max_bytes && b > last_max) return std::unexpected(DecodeFault::BadVarint);
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) return v;
    }
  }
  Decoded<std::uint32_t> u32() {
    // Four bytes supply 28 bits, leaving four for the fifth, hence 0x0F; the narrowing cast below
    // loses nothing.
    auto v = varint(5, 0x0F);
    if (!v) return std::unexpected(v.error());
    return static_cast<std::uint32_t>(*v);
  }
  // Nine bytes supply 63 bits, so the tenth may add just one.
  Decoded<std::uint64_t> u64() { return varint(10, 0x01); }
  Decoded<std::span<const std::uint8_t>> raw() {
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    // Compares with what is left instead of adding to `pos_`, because a length near the 64-bit
    // maximum would overflow the sum and pass the check.
    if (*n > in_.size() - pos_) return std::unexpected(DecodeFault::UnexpectedEnd);
    // The span points into the input; bytes and str copy from it before handing data out.
    auto s = in_.subspan(pos_, *n);
    pos_ += *n;
    return s;
  }
  Decoded<std::vector<std::uint8_t>> bytes() {
    auto s = raw();
    if (!s) return std::unexpected(s.error());
    return std::vector<std::uint8_t>(s->begin(), s->end());
  }
  Decoded<std::string> str() {
    auto s = raw();
    if (!s) return std::unexpected(s.error());
    std::string text(reinterpret_cast<const char*>(s->data()), s->size());
    if (!base::utf8::valid(text)) return std::unexpected(DecodeFault::BadUtf8);
    return text;
  }
  Decoded<std::uint8_t> byte() {
    if (pos_ >= in_.size()) return std::unexpected(DecodeFault::UnexpectedEnd);
    return in_[pos_++];
  }
  Decoded<bool> boolean() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(DecodeFault::BadBool);
    return *b == 1;
  }
  // Same test as boolean, but with its own fault so that the error text tells a bad option tag
  // from a bad bool.
  Decoded<bool> option_tag() {
    auto b = byte();
    if (!b) return std::unexpected(b.error());
    if (*b > 1) return std::unexpected(DecodeFault::BadOption);
    return *b == 1;
  }
  Decoded<serde::Uuid> uuid() {
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    // The length is judged before the remaining size, so a wrong length reports Custom even when
    // the input is also too short.
    if (*n != 16) return std::unexpected(DecodeFault::Custom);
    if (in_.size() - pos_ < 16) return std::unexpected(DecodeFault::UnexpectedEnd);
    serde::Uuid u;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), 16, u.bytes.begin());
    pos_ += 16;
    return u;
  }
  Decoded<RemoteRefDescriptor> descriptor() {
    RemoteRefDescriptor d;
    auto origin = str();
    if (!origin) return std::unexpected(origin.error());
    auto tag = str();
    if (!tag) return std::unexpected(tag.error());
    auto at = u64();
    if (!at) return std::unexpected(at.error());
    return RemoteRefDescriptor{std::move(*origin), std::move(*tag), *at};
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Unwraps a decoded value into `out` or returns its fault from the enclosing function.
#define VX_TRY(out, expr)                            \
  do {                                               \
    auto vx_v = (expr);                              \
    if (!vx_v) return std::unexpected(vx_v.error()); \
    out = std::move(*vx_v);                          \
  } while (false)

// DerefRequest and ReleaseRequest share one layout, a version followed by a UUID, so one body
// serves both. The version is stored as read and not compared with kEnvelopeVersion here.
template <typename T>
Decoded<T> decode_ref_request(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  T m;
  VX_TRY(m.envelope_version, r.u32());
  VX_TRY(m.ref_uuid, r.uuid());
  return m;
}

}  // namespace

std::string_view fault_text(DecodeFault fault) {
  switch (fault) {
    case DecodeFault::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeFault::BadVarint:
      return "Varint did not terminate within its maximum length";
    case DecodeFault::BadBool:
      return "Found a bool that wasn't 0 or 1";
    case DecodeFault::BadUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeFault::BadOption:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeFault::Custom:
      return "Deserialization failed: a UUID must be 16 bytes";
    case DecodeFault::TooManyRefs: {
      // Static because the function returns a view: a local string would be gone when the caller
      // reads it. It is formatted once, on first use.
      static const std::string text =
          fmt::format("the answer carries more than {} remote references", kMaxRemoteRefs);
      return text;
    }
  }
  return "unknown fault";
}

std::vector<std::uint8_t> encode(const SubWorkflowRequest& m) {
  Writer w;
  w.varint(m.envelope_version);
  w.str(m.workflow_name);
  // The count precedes the items, as nothing marks the end of the list.
  w.varint(m.step_ids.size());
  for (const auto& id : m.step_ids) w.str(id);
  w.bytes(m.input_json);
  w.optional(m.timeout_secs, [&](std::uint64_t t) { w.varint(t); });
  return w.take();
}

// References are written without a limit check, but decode refuses a response that announces more
// than kMaxRemoteRefs of them.
std::vector<std::uint8_t> encode(const SubWorkflowResponse& m) {
  Writer w;
  w.varint(m.envelope_version);
  w.varint(m.state_json.size());
  for (const auto& [k, v] : m.state_json) {
    w.str(k);
    w.bytes(v);
  }
  w.optional(m.result_json, [&](const std::vector<std::uint8_t>& b) { w.bytes(b); });
  w.varint(m.remote_refs.size());
  for (const auto& [k, d] : m.remote_refs) {
    w.uuid(k);
    w.descriptor(d);
  }
  w.optional(m.error, [&](const std::string& e) { w.str(e); });
  return w.take();
}

std::vector<std::uint8_t> encode(const DerefRequest& m) {
  Writer w;
  w.varint(m.envelope_version);
  w.uuid(m.ref_uuid);
  return w.take();
}
std::vector<std::uint8_t> encode(const ReleaseRequest& m) {
  Writer w;
  w.varint(m.envelope_version);
  w.uuid(m.ref_uuid);
  return w.take();
}
std::vector<std::uint8_t> encode(const DerefResponse& m) {
  Writer w;
  w.varint(m.envelope_version);
  w.bytes(m.payload);
  return w.take();
}
std::vector<std::uint8_t> encode(const ReleaseResponse& m) {
  Writer w;
  w.varint(m.envelope_version);
  w.boolean(m.released);
  return w.take();
}

template <>
Decoded<SubWorkflowRequest> decode<SubWorkflowRequest>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  SubWorkflowRequest m;
  VX_TRY(m.envelope_version, r.u32());
  VX_TRY(m.workflow_name, r.str());
  std::uint64_t n = 0;
  VX_TRY(n, r.u64());
  // Nothing is reserved from `n`, which is still unchecked input. Each id takes at least its
  // length byte, so an inflated count runs into UnexpectedEnd once the bytes are used up.
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string id;
    VX_TRY(id, r.str());
    m.step_ids.push_back(std::move(id));
  }
  VX_TRY(m.input_json, r.bytes());
  bool present = false;
  VX_TRY(present, r.option_tag());
  // With a tag of 0 no value follows, and the field keeps its default.
  if (present) VX_TRY(m.timeout_secs, r.u64());
  return m;
}

template <>
Decoded<SubWorkflowResponse> decode<SubWorkflowResponse>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  SubWorkflowResponse m;
  VX_TRY(m.envelope_version, r.u32());
  std::uint64_t n = 0;
  VX_TRY(n, r.u64());
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string k;
    VX_TRY(k, r.str());
    std::vector<std::uint8_t> v;
    VX_TRY(v, r.bytes());
    // A repeated key replaces the earlier value, so the map can end up smaller than the count
    // read.
    m.state_json.insert_or_assign(std::move(k), std::move(v));
  }
  bool present = false;
  VX_TRY(present, r.option_tag());
  if (present) VX_TRY(m.result_json, r.bytes());
  VX_TRY(n, r.u64());
  // Checked before the first reference is read. Exactly kMaxRemoteRefs passes, and the limit
  // applies to the announced count, repeated UUIDs included.
  if (n > kMaxRemoteRefs) return std::unexpected(DecodeFault::TooManyRefs);
  for (std::uint64_t i = 0; i < n; ++i) {
    serde::Uuid k;
    VX_TRY(k, r.uuid());
    RemoteRefDescriptor d;
    VX_TRY(d, r.descriptor());
    m.remote_refs.insert_or_assign(k, std::move(d));
  }
  VX_TRY(present, r.option_tag());
  if (present) VX_TRY(m.error, r.str());
  return m;
}

template <>
Decoded<DerefRequest> decode<DerefRequest>(std::span<const std::uint8_t> bytes) {
  return decode_ref_request<DerefRequest>(bytes);
}
template <>
Decoded<ReleaseRequest> decode<ReleaseRequest>(std::span<const std::uint8_t> bytes) {
  return decode_ref_request<ReleaseRequest>(bytes);
}

template <>
Decoded<DerefResponse> decode<DerefResponse>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  DerefResponse m;
  VX_TRY(m.envelope_version, r.u32());
  // The payload is copied as raw bytes, with no UTF-8 check or interpretation.
  VX_TRY(m.payload, r.bytes());
  return m;
}

template <>
Decoded<ReleaseResponse> decode<ReleaseResponse>(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  ReleaseResponse m;
  VX_TRY(m.envelope_version, r.u32());
  VX_TRY(m.released, r.boolean());
  return m;
}

}  // namespace vornex::peer
