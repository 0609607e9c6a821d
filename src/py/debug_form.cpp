// Debug-form writers shared by every engine value the binding layer shows.
#include "py/debug_form.h"

#include <fmt/format.h>

namespace vornex::py {

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

DebugRecord& DebugRecord::raw(std::string_view name, std::string_view debug_form) {
  out_ += any_ ? ", " : " { ";
  any_ = true;
  out_ += name;
  out_ += ": ";
  out_ += debug_form;
  return *this;
}

DebugRecord& DebugRecord::text(std::string_view name, std::string_view value) {
  std::string quoted;
  append_debug_quoted(quoted, value);
  return raw(name, quoted);
}

DebugRecord& DebugRecord::optional_text(std::string_view name,
                                        const std::optional<std::string>& value) {
  if (!value) return raw(name, "None");
  std::string form = "Some(";
  append_debug_quoted(form, *value);
  form += ")";
  return raw(name, form);
}

std::string DebugRecord::finish() const { return any_ ? out_ + " }" : out_; }

std::string debug_tuple_variant(std::string_view name, std::string_view message, bool pretty) {
  std::string out(name);
  out += pretty ? "(\n    " : "(";
  append_debug_quoted(out, message);
  out += pretty ? ",\n)" : ")";
  return out;
}

}  // namespace vornex::py
