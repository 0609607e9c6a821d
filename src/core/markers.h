// The markers the Python layer writes into JSON values for what JSON cannot hold: an object whose
// only key is one of two reserved names. The engine side names them here too (the peer server
// refuses them in remote input), so that one definition of the shape serves both.
#pragma once

#include <string>
#include <string_view>

#include "serde/json_value.h"

namespace vornex::core {

/// `{"__vornex_pickled__": "<base64 of a pickle>"}`: a Python value kept as its pickle.
inline constexpr char kPickledMarkerKey[] = "__vornex_pickled__";
/// `{"__vornex_session_ref__": "<uuid>"}`: a live value kept in a session-reference registry.
inline constexpr char kSessionRefMarkerKey[] = "__vornex_session_ref__";

inline constexpr bool is_marker_key(std::string_view key) {
  return key == kPickledMarkerKey || key == kSessionRefMarkerKey;
}

/// Whether `value` is an object whose only key is a marker key, whatever that key holds.
bool is_marker_shaped(const json::Value& value);

/// The text of the marker `key` when `value` is an object whose only member is `key` holding a
/// string; null otherwise.
const std::string* marker_text(const json::Value& value, std::string_view key);

/// Whether `value` is, or holds at any depth, a marker-shaped object. A value nested deeper than
/// the JSON reader reads counts as holding one: no outside text can carry it, and it cannot be
/// vouched for without walking it all.
bool holds_marker(const json::Value& value);

}  // namespace vornex::core
