// Checkpoints of workflow runs: the engine's capture after a step as a checkpoint record, and back.
#include <string>

#include "base/text.h"
#include "core/markers.h"
#include "py/convert.h"
#include "py/persist/checkpoint.h"

namespace vornex::py {

namespace {

// The pickle of a `bytes` object (protocol 3: SHORT_BINBYTES or BINBYTES, then STOP), which
// unpickles without naming any class.
std::string pickle_of_bytes(const core::Bytes& data) {
  // 0x80 0x03 is the protocol header. The three bytes "abc" become 80 03, 'C', 03, "abc", '.',
  // eight bytes in all.
  std::string out("\x80\x03", 2);
  // 'C' has a single length byte, so 255 is its limit; 256 bytes take 'B' with the length 00 01 00
  // 00, low byte first.
  if (data.size() < 256) {
    out.push_back('C');
    out.push_back(static_cast<char>(data.size()));
  } else {
    out.push_back('B');
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<char>((data.size() >> shift) & 0xff));
  }
  out.append(data.begin(), data.end());
  out.push_back('.');
  return out;
}

// The bytes of a pickle that `pickle_of_bytes` wrote, or none for any other pickle.
std::optional<core::Bytes> bytes_of_pickle(std::string_view p) {
  // Five bytes is the pickle of an empty value, and the least that keeps the reads of `p[2]` and
  // `p[3]` in range.
  if (p.size() < 5 || p.substr(0, 2) != std::string_view("\x80\x03", 2) || p.back() != '.')
    return std::nullopt;
  std::size_t length = 0;
  std::size_t header = 0;
  if (p[2] == 'C') {
    length = static_cast<unsigned char>(p[3]);
    header = 4;
  } else if (p[2] == 'B' && p.size() >= 8) {
    // The cast to unsigned char stops a length byte of 0x80 or more from being sign-extended into
    // the higher bytes.
    for (int k = 0; k < 4; ++k)
      length |= static_cast<std::size_t>(static_cast<unsigned char>(p[3 + k])) << (8 * k);
    header = 7;
  } else {
    return std::nullopt;
  }
  // The length must account for every byte. Python's own protocol 3 pickle of b"abc" adds a
  // two-byte memo step, so it has 10 bytes against 4 + 3 + 1 = 8 and is refused.
  if (header + length + 1 != p.size()) return std::nullopt;
  return core::Bytes(p.begin() + header, p.end() - 1);
}

// Base64, because a JSON string cannot carry arbitrary bytes.
json::Value pickled_marker(std::string_view pickle) {
  json::Value marker = json::Value::object();
  marker[core::kPickledMarkerKey] = base::base64_encode(pickle);
  return marker;
}

}  // namespace

persist::WorkflowCheckpoint checkpoint_of_capture(core::WorkflowSnapshot capture) {
  persist::WorkflowCheckpoint c;
  c.workflow_name = std::move(capture.workflow_name);
  c.run_id = capture.run_id;
  c.timestamp = capture.timestamp;
  c.state.reserve(capture.context_state.size());
  for (auto& [key, value] : capture.context_state) {
    switch (value.kind) {
      case core::StateValue::Kind::Json:
        c.state.emplace(key, std::move(value.json));
        break;
      // A native value's bytes already are a pickle and go in unchanged.
      case core::StateValue::Kind::Native:
        c.state.emplace(key, pickled_marker({reinterpret_cast<const char*>(value.bytes.data()),
                                             value.bytes.size()}));
        break;
      // Plain bytes share the marker of native values; `snapshot_of_checkpoint` tells them apart
      // by the exact form of the pickle.
      case core::StateValue::Kind::Bytes:
        c.state.emplace(key, pickled_marker(pickle_of_bytes(value.bytes)));
        break;
    }
  }
  c.pending_events.reserve(capture.pending_events.size());
  for (auto& e : capture.pending_events)
    c.pending_events.push_back({std::move(e.event_type), std::move(e.data)});
  c.metadata = persist::JsonMap(std::make_move_iterator(capture.metadata.begin()),
                                std::make_move_iterator(capture.metadata.end()));
  return c;
}

core::WorkflowSnapshot snapshot_of_checkpoint(const persist::WorkflowCheckpoint& c) {
  core::WorkflowSnapshot s;
  s.workflow_name = c.workflow_name;
  s.run_id = c.run_id;
  s.timestamp = c.timestamp;
  for (const auto& [key, value] : c.state) {
    // The plain JSON reading stands unless the value is a marker whose text decodes, so a marker
    // with broken base64 comes back as ordinary JSON.
    core::StateValue restored = core::StateValue::of_json(value);
    if (const std::string* marker = core::marker_text(value, core::kPickledMarkerKey)) {
      if (auto pickle = base::base64_decode(*marker)) {
        if (auto bytes = bytes_of_pickle(*pickle))
          restored = core::StateValue::of_bytes(std::move(*bytes));
        else
          restored = core::StateValue::of_native(core::Bytes(pickle->begin(), pickle->end()));
      }
    }
    s.context_state.emplace(key, std::move(restored));
  }
  for (const auto& e : c.pending_events)
    s.pending_events.push_back({e.event_type, e.data, std::nullopt});
  s.metadata = core::MetadataMap(c.metadata.begin(), c.metadata.end());
  return s;
}

}  // namespace vornex::py
