// Field-by-field JSON writers for records whose writer streams its fields straight into
// a byte buffer (history records, pipeline snapshots, peer request bodies).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serde/codec.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/sink.h"
#include "serde/timestamp.h"
#include "serde/uuid.h"

namespace vornex::serde {

/// Writes compact JSON objects one field at a time; keeps one "first field still to
/// come" flag per open object.
class FieldWriter {
 public:
  explicit FieldWriter(std::string& out) : out_(out) {}

  void begin_object() {
    out_.push_back('{');
    first_.push_back(true);
  }
  void end_object() {
    out_.push_back('}');
    first_.pop_back();
  }

  /// A text field: "key":"value".
  void text(std::string_view key, std::string_view value) {
    start(key);
    append_json_string(out_, value);
  }
  /// An object field; entries in the map's own order, values by the general writer.
  template <class Map>
  Result<void> object(std::string_view key, const Map& map) {
    start(key);
    out_.push_back('{');
    bool first = true;
    for (const auto& [k, v] : map) {
      if (!first) out_.push_back(',');
      first = false;
      append_json_string(out_, k);
      out_.push_back(':');
      TextSink sink(out_);
      sink.value(v);
      if (sink.failed()) return std::unexpected(std::move(*sink.error()));
    }
    out_.push_back('}');
    return {};
  }
  /// The variant tag: "type":"value".
  void type_tag(std::string_view value) { text("type", value); }
  /// A UUID field, 36 lower-case characters.
  void uuid(std::string_view key, const Uuid& value) {
    start(key);
    out_.push_back('"');
    value.append_to(out_);
    out_.push_back('"');
  }
  /// An optional text field: null for none.
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
    } else {
      start(key);
      out_.append("null");
    }
  }
  /// The "timestamp" field in RFC 3339 UTC form.
  Result<void> timestamp(const Timestamp& value) {
    start("timestamp");
    out_.push_back('"');
    datetime_to_rfc3339(value, out_);
    out_.push_back('"');
    return {};
  }
  /// Any declared or supported value, by the general writer.
  template <class T>
  Result<void> value(std::string_view key, const T& v) {
    start(key);
    TextSink sink(out_);
    write_into(sink, v);
    if (sink.failed()) return std::unexpected(std::move(*sink.error()));
    return {};
  }

 private:
  void start(std::string_view key) {
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
    }
    append_json_string(out_, key);
    out_.push_back(':');
  }

  std::string& out_;
  std::vector<bool> first_;
};

}  // namespace vornex::serde
