// The JSON-value reading route: reads records from an in-memory JSON value, meeting
// object members in the value's sorted key order. Its errors carry no position.
#pragma once

#include <string_view>

#include "serde/content.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/source.h"
#include "serde/text_source.h"

namespace vornex::serde {

/// How a JSON value is named in messages ("integer `7`", "map", ...).
Unexpected unexpected_of(const json::Value& v);
/// Deep copy of a JSON value into a buffered value.
Content content_of(const json::Value& v);

// A light cursor on one JSON value. Scalars are read straight from it; the container readers make
// a child source for each item and pass it to a callback or visitor, stopping at the first error.
// The value is borrowed and must outlive the source.
class ValueSource {
 public:
  // `depth` is the remaining nesting budget, and each child source gets one less than its parent.
  explicit ValueSource(const json::Value& v, int depth = kDepthBudget) : v_(&v), depth_(depth) {}

  static constexpr bool kPositions = false;
  Unexpected::Kind null_kind() const { return Unexpected::Kind::Null; }

  // Returns the error unchanged, because an in-memory value has no line or column to add.
  Error locate(Error e) const { return e; }
  bool next_is_null() { return v_->is_null(); }
  Result<void> read_null();
  Result<bool> read_bool();
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  Result<double> read_float(std::string_view expected);
  Result<std::string_view> read_string(std::string_view expected);
  Result<json::Value> read_value();
  // Nothing has to be consumed: moving past a value is the job of the parent's loop.
  Result<void> skip() { return {}; }
  Result<Content> read_content();
  Result<Identifier> read_identifier();
  Result<void> read_unit_content();

  template <class F>
  Result<void> read_seq(std::string_view expected, F&& element) {
    // The type is checked before the depth, so a wrong type is reported as such even when the
    // budget is used up.
    if (!v_->is_array()) return std::unexpected(type_error(expected));
    if (auto r = enter(); !r) return r;
    for (const auto& item : *v_) {
      ValueSource sub(item, depth_ - 1);
      if (auto r = element(sub); !r) return r;
    }
    return {};
  }

  template <class F>
  Result<void> read_map(std::string_view expected, F&& entry) {
    if (!v_->is_object()) return std::unexpected(type_error(expected));
    if (auto r = enter(); !r) return r;
    for (const auto& [key, item] : v_->get_ref<const json::Value::object_t&>()) {
      ValueSource sub(item, depth_ - 1);
      if (auto r = entry(std::string_view(key), sub); !r) return r;
    }
    return {};
  }

  // Reads a record from an object by key or from an array by position. The visitor maps keys to
  // slots, reads the values, and gets one closing call, `end_map` or `end_seq`, if nothing failed
  // before it.
  template <class V>
  Result<void> read_record(V& visitor) {
    if (v_->is_object()) {
      if (auto r = enter(); !r) return r;
      for (const auto& [key, item] : v_->get_ref<const json::Value::object_t&>()) {
        auto slot = visitor.key(key);
        if (!slot) return std::unexpected(std::move(slot.error()));
        // A skipped member is passed over without being read, so its type and nesting depth do not
        // matter.
        if (*slot == kSkip) continue;
        ValueSource sub(item, depth_ - 1);
        if (auto r = visitor.value(*slot, sub); !r) return r;
      }
      return visitor.end_map();
    }
    if (v_->is_array()) {
      if (auto r = enter(); !r) return r;
      const auto& items = v_->get_ref<const json::Value::array_t&>();
      const std::size_t max = visitor.max_elements();
      std::size_t count = 0;
      for (; count < items.size() && count < max; ++count) {
        ValueSource sub(items[count], depth_ - 1);
        if (auto r = visitor.element(count, sub); !r) return r;
      }
      // `end_seq` learns how many elements were read and runs before the surplus check, so its
      // error comes first. With a maximum of 3 and 5 items, it gets 3, and then the length error
      // reports 5.
      if (auto r = visitor.end_seq(count); !r) return r;
      if (count < items.size())
        return std::unexpected(Error::invalid_length(items.size(), "fewer elements in array"));
      return {};
    }
    return std::unexpected(type_error(visitor.expected()));
  }

  // A plain string selects a variant without content; an object with one member names the variant
  // by its key and holds the content as its value.
  template <class V>
  Result<void> read_external(V& visitor) {
    if (v_->is_string()) {
      auto index = visitor.lookup(Identifier{v_->get_ref<const std::string&>(), std::nullopt});
      if (!index) return std::unexpected(std::move(index.error()));
      return visitor.unit(*index);
    }
    if (v_->is_object()) {
      // Exactly one member is required, which also makes dereferencing `begin()` below valid.
      if (v_->size() != 1)
        return std::unexpected(
            Error::invalid_value(Unexpected::of(Unexpected::Kind::Map), "map with a single key"));
      if (auto r = enter(); !r) return r;
      const auto& [key, item] = *v_->get_ref<const json::Value::object_t&>().begin();
      auto index = visitor.lookup(Identifier{key, std::nullopt});
      if (!index) return std::unexpected(std::move(index.error()));
      ValueSource sub(item, depth_ - 1);
      return visitor.content(*index, sub);
    }
    return std::unexpected(type_error("string or map"));
  }

 private:
  Error type_error(std::string_view expected) const {
    return Error::invalid_type(unexpected_of(*v_), expected);
  }
  Result<void> enter() const {
    // A container needs a budget of at least 2, so its children get at least 1. Starting from 3,
    // two nested containers are entered and a third is refused, while scalars are still readable
    // at 1.
    if (depth_ <= 1) return std::unexpected(Error::syntax(Syntax::RecursionLimitExceeded));
    return {};
  }

  const json::Value* v_;
  int depth_;
};

}  // namespace vornex::serde
