// The display texts of PersistError.
#include "persist/error.h"

namespace vornex::persist {

// Builds the display text of a PersistError by visiting its variant: each overload puts a fixed
// prefix before the value that kind holds. A kind added to the variant needs an overload here, or
// the std::visit call does not compile.
std::string PersistError::message() const {
  struct Visitor {
    std::string operator()(const Storage& e) const { return "storage error: " + e.value; }
    std::string operator()(const Serialization& e) const {
      return "serialization error: " + e.value.text();
    }
    std::string operator()(const NotFound& e) const {
      return "checkpoint not found: " + e.run_id.to_string();
    }
    std::string operator()(const Database& e) const { return "database error: " + e.value; }
    std::string operator()(const BinarySerialization& e) const {
      return "binary serialization error: " + e.value;
    }
    std::string operator()(const Redis& e) const { return "redis error: " + e.value; }
  };
  return std::visit(Visitor{}, v_);
}

}  // namespace vornex::persist
