// The MessagePack form of WorkflowCheckpoint: a one-pass writer and a reader that fills the record
// directly.
#include <fmt/format.h>

#include <algorithm>
#include <new>

#include "base/utf8.h"
#include "core/msgpack_doc.h"
#include "core/snapshot.h"
#include "persist/checkpoint.h"

namespace vornex::persist {
namespace {

using core::msgpack::fail;
using core::msgpack::invalid_type;
using core::msgpack::Item;
using core::msgpack::Kind;

// Turns a WorkflowCheckpoint into MessagePack and back. The writer emits a map of six named
// entries in one pass; the reader pulls items one after another, so each nested value must be
// consumed in full before the next key is read. Both sides share these name tables, and an entry's
// position is also the field number in the reader's callbacks, so reordering a table means
// changing the callbacks too. Failures travel as DocFail exceptions and become error strings in
// the two public functions at the end.
constexpr std::string_view kFields[] = {"workflow_name", "run_id",         "timestamp",
                                        "state",         "pending_events", "metadata"};
// Position 0 or 1 here is what the callback in event() tests.
constexpr std::string_view kEventFields[] = {"event_type", "data"};

// ----------------------------------------------------------------------------------------------
// writing

class CheckpointWriter : public core::msgpack::DocWriter {
 public:
  using DocWriter::DocWriter;

  void json_map(const JsonMap& m) {
    map(m.size());
    // Sorted, so that equal records give equal bytes within one build.
    for (const auto* entry : core::sorted_entries(m)) {
      // Key and value alternate, and map() has already announced the number of pairs, so both
      // calls must run for every entry.
      str(entry->first);
      json(entry->second, 3);
    }
  }

  void checkpoint(const WorkflowCheckpoint& c) {
    // The count goes out ahead of the entries, so it must equal the number of key and value pairs
    // written below.
    map(6);
    str(kFields[0]);
    str(c.workflow_name);
    str(kFields[1]);
    // Written as a byte string because run_id() in the reader refuses the text form.
    bin(c.run_id.bytes);
    str(kFields[2]);
    str(serde::to_rfc3339(c.timestamp));
    str(kFields[3]);
    json_map(c.state);
    str(kFields[4]);
    array(c.pending_events.size());
    for (const auto& e : c.pending_events) {
      map(2);
      str(kEventFields[0]);
      str(e.event_type);
      str(kEventFields[1]);
      // Event data lies one level deeper than a state value: record, array, event, data make 4,
      // where record, map, value make 3.
      json(e.data, 4);
    }
    str(kFields[5]);
    json_map(c.metadata);
  }
};

// ----------------------------------------------------------------------------------------------
// reading

class CheckpointReader : public core::msgpack::DocReader {
 public:
  explicit CheckpointReader(std::span<const std::uint8_t> in) : DocReader(in, JsonKeys::Strings) {}

  // A name: a string item, or a byte string holding UTF-8.
  std::string name(const Item& it) {
    if (it.kind != Kind::Str && it.kind != Kind::Bin) invalid_type(it, "a string");
    if (auto fault = base::utf8::find_fault(it.data))
      fail("string found to be invalid utf8: " + fault->message());
    return std::string(it.data);
  }

  Uuid run_id(const Item& it) {
    // Bytes only: a 16-byte string that is not UTF-8 is such bytes too; the text form is refused.
    const bool bytes =
        it.kind == Kind::Bin || (it.kind == Kind::Str && base::utf8::find_fault(it.data));
    if (!bytes) invalid_type(it, "16 UUID bytes");
    // This must come before the copy, which writes as many bytes as the item holds into a 16-byte
    // id.
    if (it.data.size() != 16)
      fail(fmt::format("invalid length: expected 16 UUID bytes, found {}", it.data.size()));
    Uuid u;
    std::copy(it.data.begin(), it.data.end(), u.bytes.begin());
    return u;
  }

  Timestamp timestamp(const Item& it) {
    if (it.kind != Kind::Str) invalid_type(it, "an RFC 3339 formatted date and time string");
    if (auto fault = base::utf8::find_fault(it.data))
      fail("string found to be invalid utf8: " + fault->message());
    auto ts = parse_checkpoint_timestamp(it.data);
    if (!ts) fail(ts.error().message());
    return *ts;
  }

  void json_map(const Item& it, JsonMap& out) {
    if (it.kind != Kind::Map) invalid_type(it, "a map");
    enter();
    // The length is only the input's claim, so the reservation goes through bounded() instead of
    // using it directly.
    out.reserve(bounded(it.length, 2));
    for (std::uint32_t k = 0; k < it.length; ++k) {
      // The key gets its own statement because each next() moves through the input; as two
      // arguments of one call, key and value could be read in either order.
      std::string key = name(next());
      // A repeated key is accepted and the last value wins, unlike a repeated field in record().
      out.insert_or_assign(std::move(key), json(next()));
    }
    leave();
  }

  // Reads a record of `N` fields in map or array form into `read_field`.
  template <std::size_t N, class ReadField>
  void record(const Item& it, const std::string_view (&names)[N], std::string_view what,
              ReadField read_field) {
    // Map form: fields may come in any order, and unknown ones are passed over.
    if (it.kind == Kind::Map) {
      enter();
      bool seen[N] = {};
      for (std::uint32_t k = 0; k < it.length; ++k) {
        const std::size_t f = field_of(next(), names);
        const Item v = next();
        if (f == kUnknown) {
          // The value must still be consumed, or the next round would take its contents for a key.
          skip(v);
          continue;
        }
        if (seen[f]) fail(fmt::format("duplicate field `{}`", names[f]));
        seen[f] = true;
        read_field(f, v);
      }
      // Fields are tested in table order, so the first absent name in the table is the one
      // reported.
      for (std::size_t f = 0; f < N; ++f)
        if (!seen[f]) fail(fmt::format("missing field `{}`", names[f]));
      leave();
      return;
    }
    if (it.kind == Kind::Array) {
      // Array form carries no names: position alone decides the field, so the length has to match
      // exactly.
      if (it.length != N)
        fail(fmt::format("invalid length {}, expected {} with {} elements", it.length, what, N));
      enter();
      for (std::size_t f = 0; f < N; ++f) read_field(f, next());
      leave();
      return;
    }
    invalid_type(it, what);
  }

  SerializedEvent event(const Item& it) {
    SerializedEvent e;
    record(it, kEventFields, "struct SerializedEvent", [&](std::size_t f, const Item& v) {
      if (f == 0)
        e.event_type = name(v);
      else
        e.data = json(v);
    });
    return e;
  }

  WorkflowCheckpoint checkpoint() {
    WorkflowCheckpoint c;
    const Item top = next();
    record(top, kFields, "struct WorkflowCheckpoint", [&](std::size_t f, const Item& v) {
      switch (f) {
        case 0:
          c.workflow_name = name(v);
          break;
        case 1:
          c.run_id = run_id(v);
          break;
        case 2:
          c.timestamp = timestamp(v);
          break;
        case 3:
          json_map(v, c.state);
          break;
        case 4: {
          if (v.kind != Kind::Array) invalid_type(v, "a sequence");
          enter();
          c.pending_events.reserve(bounded(v.length, sizeof(SerializedEvent)));
          for (std::uint32_t k = 0; k < v.length; ++k) c.pending_events.push_back(event(next()));
          leave();
          break;
        }
        default:
          json_map(v, c.metadata);
          break;
      }
    });
    return c;
  }
};

}  // namespace

// Accepts white space after the text and before the offset, which the RFC 3339 parser is not
// given. For a 19-byte date and time, one space and +02:00, the text has 26 bytes: offset stops at
// 20, time_end falls to 19, and the joined text has 25 bytes.
serde::Result<Timestamp> parse_checkpoint_timestamp(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // White space between the time and the offset: drop it. The first 19 bytes hold the date, its
  // separator (which may itself be a space) and the time.
  std::size_t offset = text.size();
  while (offset > 19 && !is_space(text[offset - 1])) --offset;
  // No white space was found past byte 19, or the text is no longer than that, so it is parsed as
  // it stands.
  if (offset <= 19) return Timestamp::parse_rfc3339(text);
  std::size_t time_end = offset;
  while (time_end > 19 && is_space(text[time_end - 1])) --time_end;
  std::string joined(text.substr(0, time_end));
  joined.append(text.substr(offset));
  return Timestamp::parse_rfc3339(joined);
}

std::expected<Bytes, std::string> checkpoint_encode_binary(const WorkflowCheckpoint& checkpoint) {
  Bytes out;
  out.reserve(8);
  try {
    // If this throws, the partly written buffer is dropped and only the error is returned.
    CheckpointWriter(out).checkpoint(checkpoint);
  } catch (const core::msgpack::DocFail& f) {
    return std::unexpected(f.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  return out;
}

std::expected<WorkflowCheckpoint, std::string> checkpoint_decode_binary(
    std::span<const std::uint8_t> bytes) {
  try {
    CheckpointReader reader(bytes);
    return reader.checkpoint();
  } catch (const core::msgpack::DocFail& f) {
    return std::unexpected(f.message);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

}  // namespace vornex::persist
