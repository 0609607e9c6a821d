// The JSON form of WorkflowCheckpoint, read only: a reader filling the record straight from the
// text reader.
#include <array>

#include "persist/checkpoint.h"
#include "serde/serde.h"

namespace vornex::persist {

// A queued event: an object with "event_type" and "data" (both required) or a two-element array.
constexpr auto serde_schema(serde::tag_t<SerializedEvent>) {
  return serde::record<SerializedEvent>("SerializedEvent",
                                        serde::field("event_type", &SerializedEvent::event_type),
                                        serde::field("data", &SerializedEvent::data));
}

namespace {

using serde::Error;
using serde::Result;
using serde::TextSource;

constexpr std::array<std::string_view, 6> kFields = {"workflow_name", "run_id",         "timestamp",
                                                     "state",         "pending_events", "metadata"};

// Reads a JSON object into a map; a repeated key keeps the later value.
Result<void> read_map(TextSource& src, JsonMap& out) {
  return src.read_map("a map", [&](std::string_view key, TextSource& sub) -> Result<void> {
    json::Value v;
    if (auto r = serde::read_into(sub, v); !r) return r;
    out.insert_or_assign(std::string(key), std::move(v));
    return {};
  });
}

struct CheckpointVisitor {
  static constexpr bool kTagged = false;
  WorkflowCheckpoint& out;
  unsigned seen = 0;

  std::string_view expected() const { return "struct WorkflowCheckpoint"; }
  std::size_t max_elements() const { return kFields.size(); }

  Result<std::size_t> key(std::string_view k) {
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (k != kFields[f]) continue;
      if (seen & (1u << f)) return std::unexpected(Error::duplicate_field(kFields[f]));
      seen |= 1u << f;
      return f;
    }
    return serde::kSkip;
  }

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
        if (!t) return std::unexpected(src.locate(std::move(t.error())));
        out.timestamp = *t;
        return {};
      }
      case 3:
        return read_map(src, out.state);
      case 4:
        return serde::read_into(src, out.pending_events);
      default:
        return read_map(src, out.metadata);
    }
  }

  Result<void> element(std::size_t index, TextSource& src) {
    seen |= 1u << index;
    return value(index, src);
  }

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
  if (r) r = src.finish();
  if (!r) return std::unexpected(src.locate(std::move(r.error())));
  return c;
}

}  // namespace vornex::persist
