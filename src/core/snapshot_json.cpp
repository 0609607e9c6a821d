// The JSON text form of WorkflowSnapshot: writers streaming into the serialisation engine's text sink, and a
// reader filling the record straight from its text reader.
#include <fmt/format.h>

#include <array>

#include "core/snapshot.h"
#include "serde/debug_text.h"
#include "serde/serde.h"
#include "serde/string_map.h"

namespace vornex::core {

// Queued events are a plain declared record: object or three-element array, "source_step" null or absent
// for none.
constexpr auto serde_schema(serde::tag_t<SerializedEvent>) {
  // Pending events go through this record in both directions: write_snapshot passes them to
  // write_into one at a time and SnapshotVisitor::value reads the list back with read_into, so a
  // change here alters both.
  return serde::record<SerializedEvent>("SerializedEvent", serde::field("event_type", &SerializedEvent::event_type),
                                        serde::field("data", &SerializedEvent::data),
                                        serde::field("source_step", &SerializedEvent::source_step).null_when_none());
}

namespace {

using serde::Error;
using serde::Result;
using serde::TextSource;

// The order is part of the format: an index here is the bit in SnapshotVisitor::seen, the case
// number in value() and the position in the array form. Index 0 is the one field end_map lets be
// absent.
constexpr std::array<std::string_view, 8> kFields = {"version",          "workflow_name",  "run_id",
                                                     "timestamp",        "context_state",  "collected_events",
                                                     "pending_events",   "metadata"};
// Positions must equal the numeric values of StateValue::Kind, because content() casts an index to
// the enum and state_kind_name() casts the enum back to an index.
constexpr std::array<std::string_view, 3> kKinds = {"Json", "Bytes", "Native"};

// ---------------------------------------------------------------------------------------------- writing

// Writes the snapshot; a value the sink refuses is named in `where` (the first one only).
void write_snapshot(serde::TextSink& sink, const WorkflowSnapshot& s, std::string& where) {
  // The description is passed as a callable so that it is formatted only once the sink has failed;
  // the empty check keeps later entries from replacing the first name.
  auto name_failure = [&](auto&& describe) {
    if (where.empty() && sink.failed()) where = describe();
  };
  sink.begin_object();
  sink.key("version");
  sink.unsigned_int(s.version);
  sink.key("workflow_name");
  sink.string(s.workflow_name);
  sink.key("run_id");
  sink.string(s.run_id.to_string());
  sink.key("timestamp");
  sink.string(serde::to_rfc3339(s.timestamp));

  sink.key("context_state");
  sink.begin_object();
  for (const auto* entry : sorted_entries(s.context_state)) {
    const auto& [key, v] = *entry;
    sink.key(key);
    sink.begin_object();
    // The value sits in an object with a single key, its kind, which StateVisitor uses to choose
    // how to read the payload. Bytes 1 and 255 under "k" come out as "k":{"Bytes":[1,255]}, and
    // Native takes the same number-array path.
    sink.key(state_kind_name(v.kind));
    if (v.kind == StateValue::Kind::Json) {
      sink.value(v.json);
    } else {
      sink.begin_array();
      for (auto b : v.bytes) sink.unsigned_int(b);
      sink.end_array();
    }
    sink.end_object();
    name_failure([&] { return fmt::format("context state key {}", serde::debug_quoted(key)); });
  }
  sink.end_object();

  sink.key("collected_events");
  sink.begin_object();
  for (const auto* entry : sorted_entries(s.collected_events)) {
    const auto& [key, list] = *entry;
    sink.key(key);
    sink.begin_array();
    for (const auto& v : list) sink.value(v);
    sink.end_array();
    name_failure(
        [&] { return fmt::format("collected event of type {}", serde::debug_quoted(key)); });
  }
  sink.end_object();

  sink.key("pending_events");
  sink.begin_array();
  for (const auto& e : s.pending_events) {
    serde::write_into(sink, e);
    name_failure(
        [&] { return fmt::format("pending event of type {}", serde::debug_quoted(e.event_type)); });
  }
  sink.end_array();

  sink.key("metadata");
  sink.begin_object();
  for (const auto* entry : sorted_entries(s.metadata)) {
    const auto& [key, v] = *entry;
    sink.key(key);
    sink.value(v);
    name_failure([&] { return fmt::format("metadata key {}", serde::debug_quoted(key)); });
  }
  sink.end_object();
  sink.end_object();
}

std::expected<std::string, WorkflowError> write(const WorkflowSnapshot& s, serde::Style style) {
  std::string out;
  out.reserve(128);
  serde::TextSink sink(out, style);
  std::string where;
  // Writing does not stop at a refusal, so failure is checked once afterwards and the partial text
  // in out is then dropped.
  write_snapshot(sink, s, where);
  // The sink refuses what the reader would reject (invalid UTF-8, nesting past 127 levels): say
  // which value.
  if (sink.failed()) {
    Error error = std::move(*sink.error());
    if (!where.empty()) {
      // Excess nesting is recognised by comparing rendered texts, so it gets its own wording;
      // other errors keep their text after the name. With no name recorded, the sink's error is
      // passed on unchanged.
      std::string text = error.text() == Error::syntax(serde::Syntax::RecursionLimitExceeded).text()
                             ? where + " is nested deeper than the JSON form allows"
                             : where + ": " + error.text();
      error = Error::custom(std::move(text));
    }
    return std::unexpected(WorkflowError::Serialization{std::move(error)});
  }
  return out;
}

// ---------------------------------------------------------------------------------------------- reading

// One state value: {"Json": value}, {"Bytes": [..] or "text"}, {"Native": ...}.
struct StateVisitor {
  StateValue& out;

  // A kind may arrive as a number or a name: index 1 and "Bytes" both give 1, while index 3 is
  // refused. The result must stay below 3, since content() casts it to the enum without a check.
  Result<std::size_t> lookup(const serde::Identifier& id) {
    if (id.index) {
      if (*id.index < kKinds.size()) return static_cast<std::size_t>(*id.index);
      return std::unexpected(Error::invalid_value(serde::Unexpected::unsigned_int(*id.index), "variant index 0 <= i < 3"));
    }
    for (std::size_t k = 0; k < kKinds.size(); ++k)
      if (id.name == kKinds[k]) return k;
    return std::unexpected(Error::unknown_variant(id.name, kKinds));
  }
  // A bare kind name with no payload is an error for all three kinds, so the index is ignored.
  Result<void> unit(std::size_t) {
    return std::unexpected(Error::invalid_type(serde::Unexpected::of(serde::Unexpected::Kind::UnitVariant),
                                               "newtype variant"));
  }
  Result<void> content(std::size_t kind, TextSource& src) {
    out.kind = static_cast<StateValue::Kind>(kind);
    if (out.kind == StateValue::Kind::Json) return serde::read_into(src, out.json);
    // The array branch below appends, so bytes left from before must go first.
    out.bytes.clear();
    if (src.peek_ws() == '"') {
      // A string's bytes, after unescaping, are the payload.
      auto text = src.read_string("a byte array");
      if (!text) return std::unexpected(std::move(text.error()));
      // "AB" gives the bytes 65 and 66, the same as [65,66]; no base64 or hex decoding takes
      // place.
      out.bytes.assign(text->begin(), text->end());
      return {};
    }
    return src.read_seq("a byte array", [&](TextSource& sub) -> Result<void> {
      // The bound of 255 keeps the cast below lossless: 256 is an error instead of wrapping to 0.
      auto b = sub.read_unsigned("u8", 255);
      if (!b) return std::unexpected(std::move(b.error()));
      out.bytes.push_back(static_cast<std::uint8_t>(*b));
      return {};
    });
  }
};

// Values of a string map read by their own codec.
constexpr auto by_codec = [](TextSource& sub, auto& v) { return serde::read_into(sub, v); };

struct SnapshotVisitor {
  static constexpr bool kTagged = false;
  WorkflowSnapshot& out;
  // Bit f is set once kFields[f] has been met; version and run_id alone give binary 101, or 5.
  unsigned seen = 0;

  std::string_view expected() const { return "struct WorkflowSnapshot"; }
  std::size_t max_elements() const { return kFields.size(); }

  // Returns the field number that value() switches on. Unknown names yield kSkip, so extra fields
  // are tolerated, while a repeated known field is an error.
  Result<std::size_t> key(std::string_view k) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (k != kFields[f]) continue;
      if (seen & (1u << f)) return std::unexpected(Error::duplicate_field(kFields[f]));
      seen |= 1u << f;
      return f;
    }
    return serde::kSkip;
  }

  // Case numbers are indexes into kFields, with metadata as the default; reordering one without
  // the other would put values in the wrong members.
  Result<void> value(std::size_t f, TextSource& src) {
    switch (f) {
      case 0: return serde::read_into(src, out.version);
      case 1: return serde::read_into(src, out.workflow_name);
      case 2: return serde::read_into(src, out.run_id);
      case 3: return serde::read_into(src, out.timestamp);
      case 4:
        return serde::read_string_map(src, out.context_state, [](TextSource& sub, StateValue& v) {
          StateVisitor visitor{v};
          return sub.read_external(visitor);
        });
      case 5:
        return serde::read_string_map(src, out.collected_events, by_codec);
      case 6: return serde::read_into(src, out.pending_events);
      default:
        return serde::read_string_map(src, out.metadata, by_codec);
    }
  }

  // In the array form the position is the field number, so values must come in kFields order.
  Result<void> element(std::size_t index, TextSource& src) {
    seen |= 1u << index;
    return value(index, src);
  }

  Result<void> end_map() {
    // Only version has a default. The loop starts at 1 and reports the first absent field in
    // kFields order, not in input order.
    if (!(seen & 1u)) out.version = 1;
    for (std::size_t f = 1; f < kFields.size(); ++f)
      if (!(seen & (1u << f))) return std::unexpected(Error::missing_field(kFields[f]));
    return {};
  }

  Result<void> end_seq(std::size_t count) {
    // A short array is an error even when only the last value is absent: seven values report
    // length 7, and none at all report length 1.
    if (count >= kFields.size()) return {};
    // A missing version reads as 1 before the next value is looked for, so the first missing position
    // reported is at least 1.
    if (count == 0) out.version = 1;
    return std::unexpected(Error::invalid_length(std::max<std::size_t>(count, 1),
                                                 serde::with_elements("struct WorkflowSnapshot", kFields.size())));
  }
};

}  // namespace

// Reads just the record: it neither calls finish() nor compares the version with SNAPSHOT_VERSION,
// as workflow_snapshot_from_json does. Fields are filled in place, so on an error out may hold
// some of the new values.
serde::Result<void> read_workflow_snapshot(TextSource& src, WorkflowSnapshot& out) {
  SnapshotVisitor visitor{out};
  return src.read_record(visitor);
}

// The name of the refused value is discarded here; a caller learns of a failure from the sink
// itself.
void write_workflow_snapshot(serde::TextSink& sink, const WorkflowSnapshot& snapshot) {
  std::string where;
  write_snapshot(sink, snapshot, where);
}

std::expected<std::string, WorkflowError> workflow_snapshot_to_json(const WorkflowSnapshot& snapshot) {
  return write(snapshot, serde::Style::Compact);
}

std::expected<std::string, WorkflowError> workflow_snapshot_to_json_pretty(const WorkflowSnapshot& snapshot) {
  return write(snapshot, serde::Style::Pretty);
}

std::expected<WorkflowSnapshot, WorkflowError> workflow_snapshot_from_json(std::string_view text) {
  WorkflowSnapshot s;
  TextSource src(text);
  SnapshotVisitor visitor{s};
  auto r = src.read_record(visitor);
  // Trailing text is checked only after a good record, so the record's own error is kept. Either
  // error then passes through locate().
  if (r) r = src.finish();
  if (!r) return std::unexpected(WorkflowError::Serialization{src.locate(std::move(r.error()))});
  // Only newer versions are refused; lower ones are returned with their version as read. The check
  // needs a complete parse, so malformed text is reported as such first.
  if (s.version > SNAPSHOT_VERSION)
    return std::unexpected(WorkflowError::SnapshotVersionMismatch{s.version, SNAPSHOT_VERSION});
  return s;
}

// There is no range check, so the kind must be one of the three enumerators.
std::string_view state_kind_name(StateValue::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace vornex::core
