// The JSON value of the whole system: objects keep their members sorted by key bytes;
// numbers are unsigned, signed or float.
#pragma once

#include <nlohmann/json.hpp>

namespace vornex::json {

// nlohmann's default object is a std::map<std::string, ...>, ordered by key bytes.
using Value = nlohmann::json;

}  // namespace vornex::json
