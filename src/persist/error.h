// PersistError: the error of every checkpoint store, six kinds with fixed message prefixes.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "core/uuid.h"
#include "serde/error.h"

namespace vornex::persist {

class PersistError {
 public:
  struct Storage {
    std::string value;
  };
  struct Serialization {
    serde::Error value;
  };  // the JSON reader's error
  struct NotFound {
    core::Uuid run_id;
  };
  struct Database {
    std::string value;
  };
  struct BinarySerialization {
    std::string value;
  };
  struct Redis {
    std::string value;
  };
  using Variant =
      std::variant<Storage, Serialization, NotFound, Database, BinarySerialization, Redis>;

  template <class K>
  requires(std::is_constructible_v<Variant, K&&> &&
           !std::is_same_v<std::remove_cvref_t<K>, PersistError>) PersistError(K&& kind)
      : v_(std::forward<K>(kind)) {}

  const Variant& variant() const { return v_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  /// The display text: the kind's prefix, then its value.
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace vornex::persist
