/*
 * Recognises marker objects by shape alone and searches nested JSON for them, giving up with a
 * positive answer once the nesting reaches the reader's depth budget.
 */
#include "core/markers.h"

#include "serde/text_source.h"

namespace vornex::core {
namespace {

// `depth` counts the arrays and objects open around `value`, as the JSON reader does.
bool holds_marker_at(const json::Value& value, int depth) {
  if (!value.is_array() && !value.is_object()) return false;
  // Scalars have already returned, so only containers use up depth. Testing before the loop also
  // bounds the recursion.
  if (depth + 1 >= serde::kDepthBudget) return true;
  if (is_marker_shaped(value)) return true;
  for (const auto& item : value)
    if (holds_marker_at(item, depth + 1)) return true;
  return false;
}

}  // namespace

bool is_marker_shaped(const json::Value& value) {
  return value.is_object() && value.size() == 1 && is_marker_key(value.begin().key());
}

const std::string* marker_text(const json::Value& value, std::string_view key) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  auto it = value.begin();
  if (it.key() != key || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool holds_marker(const json::Value& value) {
  return holds_marker_at(value, 0);
}

}  // namespace vornex::core
