// The JSON text form of WorkflowSnapshot: compact and pretty writers streaming from the record.
#include <algorithm>

#include <fmt/format.h>

#include "core/snapshot.h"
#include "core/utf8.h"

namespace vornex::core {
namespace {

// The JSON text reader reads 127 nesting levels; the writer refuses deeper values so that everything it
// writes reads back.
constexpr std::size_t kMaxDepth = 127;

struct WriteFail {
  std::string message;
};

// Levels of arrays and objects in `v` (0 for a scalar), stopping early once past `limit`.
std::size_t depth_of(const json::Value& v, std::size_t limit) {
  if (!v.is_array() && !v.is_object()) return 0;
  if (limit == 0) return 1;
  std::size_t deepest = 0;
  for (const auto& e : v) {
    deepest = std::max(deepest, depth_of(e, limit - 1));
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

class JsonWriter {
 public:
  JsonWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void string(std::string_view s) {
    if (auto fault = find_utf8_fault(s)) throw WriteFail{fmt::format("invalid UTF-8 in string: {}", fault->message())};
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xf];
          } else {
            out_ += static_cast<char>(c);
          }
      }
    }
    out_ += '"';
  }

  // A JSON value opening nesting level `level` when it is a container.
  void value(const json::Value& v, std::size_t level) {
    if (level + depth_of(v, kMaxDepth) - 1 > kMaxDepth) throw WriteFail{"recursion limit exceeded"};
    std::string text;
    try {
      text = pretty_ ? v.dump(2, ' ', false, json::Value::error_handler_t::strict)
                     : v.dump(-1, ' ', false, json::Value::error_handler_t::strict);
    } catch (const json::Value::exception& e) {
      throw WriteFail{e.what()};
    }
    if (!pretty_ || indent_ == 0) {
      out_ += text;
      return;
    }
    // Raw line breaks in a dump are only structural (breaks inside strings are escaped), so re-indenting
    // each line places a nested value at the writer's current level.
    for (char c : text) {
      out_ += c;
      if (c == '\n') out_.append(indent_, ' ');
    }
  }

  void begin(char open, std::size_t count) {
    out_ += open;
    if (pretty_ && count) indent_ += 2;
    first_ = true;
  }
  void end(char close, std::size_t count) {
    if (pretty_ && count) {
      indent_ -= 2;
      newline();
    }
    out_ += close;
    first_ = false;  // the closed container was an element of the enclosing one
  }
  // Starts the next element of the current container.
  void element() {
    if (!first_) out_ += ',';
    first_ = false;
    if (pretty_) newline();
  }
  void key(std::string_view k) {
    element();
    string(k);
    out_ += pretty_ ? ": " : ":";
  }

  void snapshot(const WorkflowSnapshot& s) {
    begin('{', 8);
    key("version");
    out_ += std::to_string(s.version);
    key("workflow_name");
    string(s.workflow_name);
    key("run_id");
    out_ += '"';
    out_ += s.run_id.to_string();
    out_ += '"';
    key("timestamp");
    out_ += '"';
    out_ += s.timestamp.to_rfc3339();
    out_ += '"';

    key("context_state");
    begin('{', s.context_state.size());
    for (const auto& [k, v] : s.context_state) {
      key(k);
      begin('{', 1);
      key(state_kind_name(v.kind));
      if (v.kind == StateValue::Kind::Json) {
        value(v.json, 4);
      } else {
        begin('[', v.bytes.size());
        for (auto b : v.bytes) {
          element();
          out_ += std::to_string(b);
        }
        end(']', v.bytes.size());
      }
      end('}', 1);
    }
    end('}', s.context_state.size());

    key("collected_events");
    begin('{', s.collected_events.size());
    for (const auto& [k, list] : s.collected_events) {
      key(k);
      begin('[', list.size());
      for (const auto& e : list) {
        element();
        value(e, 4);
      }
      end(']', list.size());
    }
    end('}', s.collected_events.size());

    key("pending_events");
    begin('[', s.pending_events.size());
    for (const auto& e : s.pending_events) {
      element();
      begin('{', 3);
      key("event_type");
      string(e.event_type);
      key("data");
      value(e.data, 4);
      key("source_step");
      if (e.source_step) string(*e.source_step);
      else out_ += "null";
      end('}', 3);
    }
    end(']', s.pending_events.size());

    key("metadata");
    begin('{', s.metadata.size());
    for (const auto& [k, v] : s.metadata) {
      key(k);
      value(v, 3);
    }
    end('}', s.metadata.size());
    end('}', 8);
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(indent_, ' ');
  }

  std::string& out_;
  bool pretty_;
  std::size_t indent_ = 0;
  bool first_ = true;
};

std::expected<std::string, WorkflowError> write(const WorkflowSnapshot& s, bool pretty) {
  std::string out;
  out.reserve(128);
  try {
    JsonWriter(out, pretty).snapshot(s);
  } catch (const WriteFail& f) {
    return std::unexpected(WorkflowError::Serialization{JsonError{f.message}});
  }
  return out;
}

}  // namespace

std::string_view state_kind_name(StateValue::Kind kind) {
  static constexpr std::string_view kNames[] = {"Json", "Bytes", "Native"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::expected<std::string, WorkflowError> workflow_snapshot_to_json(const WorkflowSnapshot& snapshot) {
  return write(snapshot, false);
}

std::expected<std::string, WorkflowError> workflow_snapshot_to_json_pretty(const WorkflowSnapshot& snapshot) {
  return write(snapshot, true);
}

}  // namespace vornex::core
