// The JSON form of WorkflowCheckpoint, read only: a reader filling the record straight from the
// text reader.
#include <array>

#include "persist/checkpoint.h"
#include "serde/serde.h"
#include "serde/string_map.h"

namespace vornex::persist {

namespace {

using serde::Error;
using serde::Result;
using serde::TextSource;

// Fills a WorkflowCheckpoint from JSON text in one pass, without building a document tree for the
// record first. checkpoint_decode_json hands a CheckpointVisitor to the text reader; object
// members go through key and value, array items through element, and end_map or end_seq then
// checks that nothing is missing. Queued events follow the same scheme with EventVisitor. A name's
// position in this table is also its case in CheckpointVisitor::value, its bit in `seen` and its
// place in the array form, so reordering the table means changing the switch and alters which
// arrays are accepted.
constexpr std::array<std::string_view, 6> kFields = {"workflow_name", "run_id",         "timestamp",
                                                     "state",         "pending_events", "metadata"};
// Positions matter here as well: EventVisitor::value reads slot 0 as the type and slot 1 as the
// data.
constexpr std::array<std::string_view, 2> kEventFields = {"event_type", "data"};

// Skips one value, only checking that it is well-formed JSON: a member that names no field counts
// no nesting levels, however deep it goes. Iterative, with an explicit stack of the open brackets.
Result<void> skip_any_depth(TextSource& src) {
  std::string scratch;
  // Stands in for the call stack, so deep nesting costs one character per level. For [1,{"a":2}]
  // it grows to "[", then "[{" after the 1, and shrinks back to empty as the brackets close.
  std::string open;  // '[' or '{' per open level
  for (;;) {
    const int c = src.peek_ws();
    if (c == -1) return std::unexpected(src.peek_error(serde::Syntax::EofWhileParsingValue));
    bool entered = false;
    if (c == '[' || c == '{') {
      src.eat();
      open.push_back(static_cast<char>(c));
      bool first = true;
      if (c == '[') {
        auto more = src.has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        entered = *more;
      } else {
        auto more = src.has_next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          // Steps over the opening quote, which has_next_key leaves unread; the key's text lands
          // in `scratch` and is not used.
          src.eat();
          if (auto k = src.parse_str(scratch); !k) return std::unexpected(std::move(k.error()));
          if (auto r = src.parse_colon(); !r) return r;
          entered = true;
        }
      }
      // The reader now stands before the first child, which the next round of the outer loop
      // handles like any other value.
      if (entered) continue;
      src.eat();  // an empty container
      open.pop_back();
    } else if (auto v = src.read_value(); !v) {  // a scalar
      return std::unexpected(std::move(v.error()));
    }
    // After a value: go on in the enclosing containers or close them.
    for (;;) {
      // No bracket is left open, so the value that just ended was the one to skip. A lone scalar
      // returns here at once.
      if (open.empty()) return {};
      bool first = false;
      if (open.back() == '[') {
        auto more = src.has_next_element(first);
        if (!more) return std::unexpected(std::move(more.error()));
        // Leaves the inner loop only; the outer one then reads the next element.
        if (*more) break;
      } else {
        auto more = src.has_next_key(first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more) {
          src.eat();
          if (auto k = src.parse_str(scratch); !k) return std::unexpected(std::move(k.error()));
          if (auto r = src.parse_colon(); !r) return r;
          break;
        }
      }
      // Consumes the closing bracket. The closed container now counts as a finished value of its
      // parent, so the loop repeats one level up.
      src.eat();
      open.pop_back();
    }
  }
}

// The slot of a member to skip: past the record's fields, so that the visitor skips it without a
// depth limit.
template <std::size_t N>
Result<std::size_t> field_slot(std::string_view k, const std::array<std::string_view, N>& names,
                               unsigned& seen) {
  for (std::size_t f = 0; f < N; ++f) {
    if (k != names[f]) continue;
    // Bit f of `seen` stands for names[f]: "timestamp" in kFields is slot 2 and sets bit value 4,
    // and a second "timestamp" is then refused as a duplicate.
    if (seen & (1u << f)) return std::unexpected(Error::duplicate_field(names[f]));
    seen |= 1u << f;
    return f;
  }
  // Unknown names leave `seen` alone, so they may repeat without an error.
  return N;
}

// A queued event: an object with "event_type" and "data" (both required) or a two-element array.
struct EventVisitor {
  static constexpr bool kTagged = false;
  SerializedEvent& out;
  unsigned seen = 0;

  std::string_view expected() const { return "struct SerializedEvent"; }
  std::size_t max_elements() const { return kEventFields.size(); }
  Result<std::size_t> key(std::string_view k) { return field_slot(k, kEventFields, seen); }
  Result<void> value(std::size_t f, TextSource& src) {
    if (f == 0) return serde::read_into(src, out.event_type);
    if (f == 1) return serde::read_into(src, out.data);
    return skip_any_depth(src);
  }
  // Array items have no names, so the position picks the slot and marks it as seen.
  Result<void> element(std::size_t index, TextSource& src) {
    seen |= 1u << index;
    return value(index, src);
  }
  // Reports the first absent field in table order: {"data":1} fails for "event_type".
  Result<void> end_map() {
    for (std::size_t f = 0; f < kEventFields.size(); ++f)
      if (!(seen & (1u << f))) return std::unexpected(Error::missing_field(kEventFields[f]));
    return {};
  }
  Result<void> end_seq(std::size_t count) {
    // An array with one item fails here with an invalid length of 1.
    if (count >= kEventFields.size()) return {};
    return std::unexpected(Error::invalid_length(
        count, serde::with_elements("struct SerializedEvent", kEventFields.size())));
  }
};

Result<void> read_events(TextSource& src, std::vector<SerializedEvent>& out) {
  return src.read_seq("a sequence", [&](TextSource& sub) -> Result<void> {
    // The event is filled in place. The reference stays valid because `out` does not grow again
    // until this event has been read.
    SerializedEvent& e = out.emplace_back();
    // A new visitor for each event, so that `seen` starts at zero and one event's fields do not
    // count as duplicates in the next.
    EventVisitor visitor{e};
    return sub.read_record(visitor);
  });
}

Result<void> read_map(TextSource& src, JsonMap& out) {
  return serde::read_string_map(
      src, out, [](TextSource& sub, json::Value& v) { return serde::read_into(sub, v); });
}

// Applies the EventVisitor scheme to the record itself. It writes through `out`, so the checkpoint
// must outlive it, and one visitor serves one record because `seen` is not reset.
struct CheckpointVisitor {
  static constexpr bool kTagged = false;
  WorkflowCheckpoint& out;
  unsigned seen = 0;

  std::string_view expected() const { return "struct WorkflowCheckpoint"; }
  std::size_t max_elements() const { return kFields.size(); }

  Result<std::size_t> key(std::string_view k) { return field_slot(k, kFields, seen); }

  Result<void> value(std::size_t f, TextSource& src) {
    switch (f) {
      case 0:
        return serde::read_into(src, out.workflow_name);
      case 1:
        return serde::read_into(src, out.run_id);
      case 2: {
        auto text = src.read_string("an RFC 3339 formatted date and time string");
        if (!text) return std::unexpected(std::move(text.error()));
        auto t = parse_checkpoint_timestamp(*text);
        // The timestamp parser sees just the string, so the source adds the position to its error.
        if (!t) return std::unexpected(src.locate(std::move(t.error())));
        out.timestamp = *t;
        return {};
      }
      case 3:
        return read_map(src, out.state);
      case 4:
        return read_events(src, out.pending_events);
      case 5:
        return read_map(src, out.metadata);
      // Reached with kFields.size(), the slot field_slot gives to an unknown name.
      default:
        return skip_any_depth(src);
    }
  }

  Result<void> element(std::size_t index, TextSource& src) {
    seen |= 1u << index;
    return value(index, src);
  }

  // All six members are required in the object form, even when `state`, `pending_events` or
  // `metadata` would be empty.
  Result<void> end_map() {
    for (std::size_t f = 0; f < kFields.size(); ++f)
      if (!(seen & (1u << f))) return std::unexpected(Error::missing_field(kFields[f]));
    return {};
  }

  Result<void> end_seq(std::size_t count) {
    if (count >= kFields.size()) return {};
    return std::unexpected(Error::invalid_length(
        count, serde::with_elements("struct WorkflowCheckpoint", kFields.size())));
  }
};

}  // namespace

std::expected<WorkflowCheckpoint, serde::Error> checkpoint_decode_json(
    std::span<const std::uint8_t> bytes) {
  WorkflowCheckpoint c;
  TextSource src(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  CheckpointVisitor visitor{c};
  auto r = src.read_record(visitor);
  // Runs only after the record was read, so an earlier error is not overwritten.
  if (r) r = src.finish();
  // Errors made without a position, such as a missing field, get theirs here. The partly filled
  // record is discarded.
  if (!r) return std::unexpected(src.locate(std::move(r.error())));
  return c;
}

}  // namespace vornex::persist
