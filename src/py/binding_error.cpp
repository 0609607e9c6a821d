// Texts of the binding error: display prefixes, kind names and debug forms.
#include "py/binding_error.h"

#include <array>

#include "py/debug_form.h"

namespace vornex::py {
namespace {

// Turns an error's kind and message into text for display or debugging. Both forms use the kind's
// numeric value to index one constant table, then combine the text found there with the stored
// message. Cache strategy names come from a separate, bounds-checked table.
struct KindText {
  std::string_view name;
  std::string_view prefix;
};

// Rows must keep the declaration order of Kind, because the lookups index without a check: Timeout
// has value 2 and reads the third row.
constexpr std::array<KindText, 6> kKinds = {{
    {"Workflow", "Workflow error: "},
    {"Llm", "LLM error: "},
    {"Timeout", "Timeout: "},
    {"InvalidArgument", "Invalid argument: "},
    {"Event", "Event error: "},
    {"Serialization", "Serialization error: "},
}};

}  // namespace

std::string_view BindingError::prefix(Kind kind) { return kKinds[static_cast<size_t>(kind)].prefix; }
std::string_view BindingError::kind_name(Kind kind) { return kKinds[static_cast<size_t>(kind)].name; }

std::string BindingError::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

std::string BindingError::debug(bool pretty) const {
  return debug_tuple_variant(kind_name(kind_), message_, pretty);
}

std::string_view cache_strategy_debug_name(std::uint8_t value) {
  constexpr std::array<std::string_view, 4> kNames = {"None", "ContentHash", "AnthropicEphemeral",
                                                      "Auto"};
  // Takes a raw byte, so the range is tested first: 3 gives "Auto", 4 gives "<invalid>".
  return value < kNames.size() ? kNames[value] : std::string_view("<invalid>");
}

}  // namespace vornex::py
