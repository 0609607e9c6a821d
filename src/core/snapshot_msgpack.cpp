// The MessagePack form of WorkflowSnapshot: a streaming writer and a reader that fills the record directly.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf8.h"
#include "core/msgpack_doc.h"
#include "core/snapshot.h"
#include "serde/error.h"

namespace vornex::core {
namespace {

using msgpack::fail;
using msgpack::invalid_type;
using msgpack::Item;
using msgpack::Kind;

// The writer, field_of(), the seen array, read_field() and the array form all rely on this order,
// so an entry cannot move on its own.
constexpr std::string_view kFields[] = {"version",          "workflow_name",  "run_id",  "timestamp", "context_state",
                                        "collected_events", "pending_events", "metadata"};
// The first two are required when an event is read from a map; source_step may be absent.
constexpr std::string_view kEventFields[] = {"event_type", "data", "source_step"};

// ---------------------------------------------------------------------------------------------- writing

class SnapshotWriter : public msgpack::DocWriter {
 public:
  using DocWriter::DocWriter;

  // A map or array header states its count up front and nothing closes it, so the number of items
  // written after it must match exactly. Adding a field means raising the 8 here as well as
  // extending kFields.
  void snapshot(const WorkflowSnapshot& s) {
    map(8);
    str(kFields[0]);
    uint(s.version);
    str(kFields[1]);
    str(s.workflow_name);
    str(kFields[2]);
    // The id is written as raw bytes, not as text as in the JSON form; run_id() on the reading
    // side accepts both.
    bin(s.run_id.bytes);
    str(kFields[3]);
    str(serde::to_rfc3339(s.timestamp));
    str(kFields[4]);
    map(s.context_state.size());
    for (const auto* entry : sorted_entries(s.context_state)) {
      const auto& [k, v] = *entry;
      str(k);
      map(1);  // the kind map is not a nesting level for the reader
      str(state_kind_name(v.kind));
      // The second argument is the nesting level at which the value starts: the snapshot is 1,
      // context_state is 2, and the value is 3 because the kind map does not count.
      if (v.kind == StateValue::Kind::Json) json(v.json, 3);
      else bin(v.bytes);
    }
    str(kFields[5]);
    map(s.collected_events.size());
    for (const auto* entry : sorted_entries(s.collected_events)) {
      const auto& [k, list] = *entry;
      str(k);
      array(list.size());
      // One level deeper than a context value, since the list counts too: snapshot 1,
      // collected_events 2, list 3, event 4.
      for (const auto& e : list) json(e, 4);
    }
    str(kFields[6]);
    array(s.pending_events.size());
    for (const auto& e : s.pending_events) {
      map(3);
      str(kEventFields[0]);
      str(e.event_type);
      str(kEventFields[1]);
      // Level 4 again: snapshot 1, pending_events 2, the event's map 3, its data 4.
      json(e.data, 4);
      str(kEventFields[2]);
      // An absent step is written as nil instead of being left out, which keeps the announced
      // count of 3 true.
      if (e.source_step) str(*e.source_step);
      else
        nil();
    }
    str(kFields[7]);
    map(s.metadata.size());
    for (const auto* entry : sorted_entries(s.metadata)) {
      const auto& [k, v] = *entry;
      str(k);
      json(v, 3);
    }
  }
};

// ---------------------------------------------------------------------------------------------- reading

class SnapshotReader : public msgpack::DocReader {
 public:
  explicit SnapshotReader(std::span<const std::uint8_t> in)
      : DocReader(in, JsonKeys::LaterBytesToo) {}

  // Binary items are accepted as strings if they hold valid UTF-8. There is no return after
  // invalid_type because it leaves by throwing, as fail does; the other readers here rely on this
  // too.
  std::string string(const Item& it, std::string_view expected = "a string") {
    if (it.kind == Kind::Str) return text(it);
    if (it.kind == Kind::Bin) {
      if (base::utf8::find_fault(it.data))
        fail(fmt::format("invalid value: byte array, expected {}", expected));
      return std::string(it.data);
    }
    invalid_type(it, expected);
  }

  // An integer can arrive as either the unsigned or the signed kind, so both are range-checked
  // before the cast. A signed 200 is accepted, while -1 and 256 are errors that quote the value.
  std::uint8_t byte(const Item& it) {
    if (it.kind == Kind::UInt && it.u <= 255) return static_cast<std::uint8_t>(it.u);
    if (it.kind == Kind::SInt && it.i >= 0 && it.i <= 255) return static_cast<std::uint8_t>(it.i);
    if (it.kind == Kind::UInt) fail(fmt::format("invalid value: integer `{}`, expected u8", it.u));
    if (it.kind == Kind::SInt) fail(fmt::format("invalid value: integer `{}`, expected u8", it.i));
    invalid_type(it, "u8");
  }

  // Binary and string items give their raw bytes, with no UTF-8 check, and an array gives one byte
  // per integer. Only the array counts as a nesting level, hence enter() and leave() on that path
  // alone.
  Bytes byte_payload(const Item& it) {
    if (it.kind == Kind::Bin || it.kind == Kind::Str) return Bytes(it.data.begin(), it.data.end());
    if (it.kind != Kind::Array) invalid_type(it, "a byte array");
    enter();
    Bytes out;
    // The length is whatever the input claims, so the reservation goes through bounded() instead
    // of using it directly; push_back still grows the buffer if needed.
    out.reserve(bounded(it.length, 1));
    for (std::uint32_t k = 0; k < it.length; ++k) out.push_back(byte(next()));
    leave();
    return out;
  }

  // Works like byte() with the 32-bit limit: 4294967295 is accepted, and 4294967296 fails instead
  // of being cut to 0.
  std::uint32_t version(const Item& it) {
    if (it.kind == Kind::UInt && it.u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(it.u);
    if (it.kind == Kind::SInt && it.i >= 0 && it.i <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(it.i);
    if (it.kind == Kind::UInt) fail(fmt::format("invalid value: integer `{}`, expected u32", it.u));
    if (it.kind == Kind::SInt) fail(fmt::format("invalid value: integer `{}`, expected u32", it.i));
    invalid_type(it, "u32");
  }

  // Three encodings are accepted: 16 raw bytes, UUID text, or an array of 16 integers.
  Uuid run_id(const Item& it) {
    auto from_bytes = [](std::string_view b) {
      if (b.size() != 16)
        fail(fmt::format("UUID parsing failed: invalid length: expected 16 bytes, found {}", b.size()));
      Uuid u;
      std::copy(b.begin(), b.end(), u.bytes.begin());
      return u;
    };
    if (it.kind == Kind::Bin) return from_bytes(it.data);
    if (it.kind == Kind::Str) {
      // A string item that is not valid UTF-8 cannot be UUID text, so it is taken as raw bytes and
      // must be 16 long. Valid UTF-8 is parsed as text even if it happens to be 16 bytes.
      if (base::utf8::find_fault(it.data)) return from_bytes(it.data);
      auto u = Uuid::parse(it.data);
      if (!u) fail(u.error().message());
      return *u;
    }
    if (it.kind == Kind::Array) {
      enter();
      Uuid u;
      // The loop stops at 16 to stay inside u.bytes. Lengths are judged afterwards, so a bad
      // element is reported ahead of a wrong count.
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(it.length, 16); ++k) u.bytes[k] = byte(next());
      if (it.length < 16) fail(fmt::format("invalid length {}, expected a formatted UUID string", it.length));
      if (it.length > 16) fail("array had incorrect length, expected 16");
      leave();
      return u;
    }
    invalid_type(it, "a UUID string");
  }

  Timestamp timestamp(const Item& it) {
    if (it.kind != Kind::Str) invalid_type(it, "a RFC 3339 formatted date and time string");
    // The string must outlive the view trimmed below. The local named text hides the reader's
    // text() method from the next line on, so the call has to come first.
    const std::string whole = text(it);
    std::string_view text = whole;
    // Whitespace after the date and time is allowed here.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
      text.remove_suffix(1);
    auto t = Timestamp::parse_rfc3339(text);
    if (!t) fail(t.error().message());
    return *t;
  }

  // Expects a map with one entry, kind to payload. It calls no enter(), which is why the writer
  // leaves the kind map out of its levels.
  StateValue state_value(const Item& it) {
    static constexpr std::string_view kKinds[] = {"Json", "Bytes", "Native"};
    // Names are compared as bytes, so a string or a binary key will do. An unsigned index also
    // works, with 2 meaning Native.
    auto kind_of = [](const Item& key) -> std::size_t {
      if (key.kind == Kind::Str || key.kind == Kind::Bin) {
        for (std::size_t k = 0; k < 3; ++k)
          if (key.data == kKinds[k]) return k;
        fail(fmt::format("unknown variant `{}`, expected one of `Json`, `Bytes`, `Native`", key.data));
      }
      if (key.kind == Kind::UInt) {
        if (key.u < 3) return key.u;
        fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < 3", key.u));
      }
      invalid_type(key, "variant identifier");
    };
    if (it.kind != Kind::Map) {
      // Called only for its errors: the string "Foo" is reported as an unknown variant, while a
      // plain "Json" passes and fails on the next line for lacking a payload.
      kind_of(it);
      fail("invalid type: unit variant, expected newtype variant");
    }
    if (it.length != 1) fail(fmt::format("array had incorrect length, expected {}", it.length));
    // next() advances through the input, so the key must be taken before the payload.
    const auto kind = static_cast<StateValue::Kind>(kind_of(next()));
    const Item payload = next();
    if (kind == StateValue::Kind::Json) return StateValue::of_json(json(payload));
    return StateValue{kind, nullptr, byte_payload(payload)};
  }

  // Reads a map of string keys into `out`; a later entry with the same key replaces the earlier.
  template <typename Map, typename ReadValue> void string_map(const Item& it, Map& out, ReadValue read_value) {
    if (it.kind != Kind::Map) invalid_type(it, "a map");
    enter();
    out.reserve(bounded(it.length, 2));
    for (std::uint32_t k = 0; k < it.length; ++k) {
      // The key is read in its own statement because function arguments have no fixed evaluation
      // order; two next() calls inside insert_or_assign could swap key and value.
      std::string key = string(next());
      out.insert_or_assign(std::move(key), read_value(next()));
    }
    leave();
  }

  std::vector<json::Value> collected_list(const Item& it) {
    std::vector<json::Value> out;
    if (it.kind == Kind::Bin) {
      // A binary item stands for a list of integers: bytes 1 and 200 become the events 1 and 200.
      // The unsigned char keeps 200 from turning negative.
      for (unsigned char c : it.data) out.emplace_back(static_cast<std::uint64_t>(c));
      return out;
    }
    if (it.kind != Kind::Array) invalid_type(it, "a sequence");
    enter();
    out.reserve(bounded(it.length, sizeof(json::Value)));
    for (std::uint32_t k = 0; k < it.length; ++k) out.push_back(json(next()));
    leave();
    return out;
  }

  SerializedEvent event(const Item& it) {
    SerializedEvent e;
    if (it.kind == Kind::Map) {
      enter();
      bool seen[3] = {};
      for (std::uint32_t k = 0; k < it.length; ++k) {
        // The value is taken even when the field is unknown, and skip() then passes over its
        // contents, so that the next item read is a key again.
        const std::size_t f = field_of(next(), kEventFields);
        const Item v = next();
        if (f == kUnknown) {
          skip(v);
          continue;
        }
        if (seen[f]) fail(fmt::format("duplicate field `{}`", kEventFields[f]));
        seen[f] = true;
        read_event_field(e, f, v);
      }
      // Stops before source_step, which stays empty when the map does not have it.
      for (std::size_t f = 0; f < 2; ++f)
        if (!seen[f]) fail(fmt::format("missing field `{}`", kEventFields[f]));
      leave();
      return e;
    }
    if (it.kind == Kind::Array) {
      enter();
      // Position selects the field, and at most three are read, so f stays a valid index for
      // read_event_field().
      for (std::uint32_t f = 0; f < std::min<std::uint32_t>(it.length, 3); ++f) read_event_field(e, f, next());
      if (it.length < 3)
        fail(fmt::format("invalid length {}, expected struct SerializedEvent with 3 elements", it.length));
      if (it.length > 3) fail("array had incorrect length, expected 3");
      leave();
      return e;
    }
    invalid_type(it, "struct SerializedEvent");
  }

  // Expects f to be 0, 1 or 2, as the last two branches take anything else as source_step. Nil
  // clears the step; for event_type it is a type error.
  void read_event_field(SerializedEvent& e, std::size_t f, const Item& v) {
    if (f == 0) e.event_type = string(v);
    else if (f == 1) e.data = json(v);
    else if (v.kind == Kind::Nil) e.source_step.reset();
    else e.source_step = string(v);
  }

  std::vector<SerializedEvent> pending(const Item& it) {
    std::vector<SerializedEvent> out;
    if (it.kind == Kind::Bin) {
      // A binary item counts as a list of integers here too. Empty means no events; otherwise its
      // first byte is reported, since an integer cannot be an event.
      if (!it.data.empty())
        fail(fmt::format("invalid type: integer `{}`, expected struct SerializedEvent",
                         static_cast<unsigned char>(it.data[0])));
      return out;
    }
    if (it.kind != Kind::Array) invalid_type(it, "a sequence");
    enter();
    out.reserve(bounded(it.length, sizeof(SerializedEvent)));
    for (std::uint32_t k = 0; k < it.length; ++k) out.push_back(event(next()));
    leave();
    return out;
  }

  // For a container, v holds only the header, so the chosen reader must consume the contents
  // before the caller asks for the next item.
  void read_field(WorkflowSnapshot& s, std::size_t f, const Item& v) {
    switch (f) {
      case 0: s.version = version(v); break;
      case 1: s.workflow_name = string(v); break;
      case 2: s.run_id = run_id(v); break;
      case 3: s.timestamp = timestamp(v); break;
      case 4: string_map(v, s.context_state, [&](const Item& i) { return state_value(i); }); break;
      case 5: string_map(v, s.collected_events, [&](const Item& i) { return collected_list(i); }); break;
      case 6: s.pending_events = pending(v); break;
      default: string_map(v, s.metadata, [&](const Item& i) { return json(i); }); break;
    }
  }

  WorkflowSnapshot snapshot() {
    WorkflowSnapshot s;
    const Item top = next();
    if (top.kind == Kind::Map) {
      enter();
      bool seen[8] = {};
      for (std::uint32_t k = 0; k < top.length; ++k) {
        const std::size_t f = field_of(next(), kFields);
        const Item v = next();
        if (f == kUnknown) {
          skip(v);
          continue;
        }
        if (seen[f]) fail(fmt::format("duplicate field `{}`", kFields[f]));
        seen[f] = true;
        read_field(s, f, v);
      }
      // Only version may be absent from the map form; the other seven are required and checked in
      // kFields order.
      if (!seen[0]) s.version = 1;
      for (std::size_t f = 1; f < 8; ++f)
        if (!seen[f]) fail(fmt::format("missing field `{}`", kFields[f]));
      leave();
      return s;
    }
    if (top.kind == Kind::Array) {
      enter();
      const std::uint32_t n = top.length;
      // A missing first value reads as version 1 before the next value is looked for.
      const std::uint32_t first_missing = n == 0 ? 1 : n;
      for (std::uint32_t f = 0; f < std::min<std::uint32_t>(n, 8); ++f) read_field(s, f, next());
      // Values present are read first, so a bad one is reported ahead of the short length. Five
      // values report length 5, an empty array length 1.
      if (n < 8) fail(fmt::format("invalid length {}, expected struct WorkflowSnapshot with 8 elements", first_missing));
      if (n > 8) fail("array had incorrect length, expected 8");
      leave();
      return s;
    }
    if (top.kind == Kind::Bin) {
      // Read as a sequence of integers: the second value is never a string.
      if (top.data.size() < 2)
        fail("invalid length 1, expected struct WorkflowSnapshot with 8 elements");
      fail(fmt::format("invalid type: integer `{}`, expected a string", static_cast<unsigned char>(top.data[1])));
    }
    invalid_type(top, "struct WorkflowSnapshot");
  }
};

}  // namespace

// Writer failures travel as exceptions up to this point and become error values here, with the
// partly filled buffer discarded.
std::expected<Bytes, WorkflowError> workflow_snapshot_to_msgpack(const WorkflowSnapshot& snapshot) {
  Bytes out;
  out.reserve(256);
  try {
    SnapshotWriter(out).snapshot(snapshot);
  } catch (const msgpack::DocFail& f) {
    return std::unexpected(WorkflowError::BinarySerialization{f.message});
  } catch (const std::bad_alloc&) {
    return std::unexpected(WorkflowError::BinarySerialization{"out of memory"});
  }
  return out;
}

std::expected<WorkflowSnapshot, WorkflowError> workflow_snapshot_from_msgpack(std::span<const std::uint8_t> bytes) {
  WorkflowSnapshot s;
  try {
    SnapshotReader reader(bytes);
    s = reader.snapshot();
    // As the text reader refuses characters after the document, bytes after the snapshot are
    // refused.
    if (reader.remaining() > 0)
      fail(fmt::format("trailing bytes after the snapshot ({} bytes)", reader.remaining()));
  } catch (const msgpack::DocFail& f) {
    return std::unexpected(WorkflowError::BinarySerialization{f.message});
  }
  // Runs after the whole input has been read, so malformed or trailing bytes are reported ahead of
  // a version that is too new.
  if (s.version > SNAPSHOT_VERSION)
    return std::unexpected(WorkflowError::SnapshotVersionMismatch{s.version, SNAPSHOT_VERSION});
  return s;
}

}  // namespace vornex::core
