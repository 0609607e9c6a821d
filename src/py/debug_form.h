// Debug forms of engine values: one-line texts that name a type and show its contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::py {

/// Appends `text` between double quotes, escaping quotes, backslashes and control characters.
void append_debug_quoted(std::string& out, std::string_view text);

/// Builds "Name { a: 1, b: \"x\" }" field by field; a record without fields prints as "Name".
class DebugRecord {
 public:
  explicit DebugRecord(std::string_view type_name) : out_(type_name) {}

  /// Adds a field whose debug form is already written.
  DebugRecord& raw(std::string_view name, std::string_view debug_form);
  DebugRecord& field(std::string_view name, std::uint64_t value) {
    return raw(name, std::to_string(value));
  }
  DebugRecord& field(std::string_view name, std::int64_t value) {
    return raw(name, std::to_string(value));
  }
  DebugRecord& text(std::string_view name, std::string_view value);
  DebugRecord& optional_text(std::string_view name, const std::optional<std::string>& value);

  /// The finished form.
  std::string finish() const;

 private:
  std::string out_;
  bool any_ = false;
};

/// "Name(\"message\")", or in the alternate form the message on its own indented line.
std::string debug_tuple_variant(std::string_view name, std::string_view message, bool pretty = false);

}  // namespace vornex::py
