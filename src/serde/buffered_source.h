// The buffered reading route: reads a record from the buffered copy of a value (the
// payload of an internally tagged or untagged enumeration). No positions.
#pragma once

#include <string_view>

#include "serde/content.h"
#include "serde/error.h"
#include "serde/json_value.h"
#include "serde/source.h"

namespace vornex::serde {

/// How a buffered value is named in messages; `null_kind` names the unit value.
Unexpected unexpected_of(const Content& c, Unexpected::Kind null_kind);
/// The JSON value of a buffered value; fails for kinds JSON cannot hold.
Result<json::Value> value_of(const Content& c);

// Reads values out of a Content tree already in memory, through the calls the generic readers make
// on any route. One object stands for one value and never moves on: lists, maps and records are
// walked by making a fresh BufferedSource for each child and handing it to the callback or
// visitor. The first failure ends the walk and is returned as it is. The tree is only borrowed, so
// it must outlive the source, and reading changes nothing in it, which lets the same content be
// read again.
class BufferedSource {
 public:
  /// `null_kind` is how the route the value came from names null ("null" on the JSON
  /// routes, "unit value" on the Python route).
  explicit BufferedSource(const Content& c, Unexpected::Kind null_kind = Unexpected::Kind::Null)
      : c_(&unwrap(c)), null_kind_(null_kind) {}

  static constexpr bool kPositions = false;
  Unexpected::Kind null_kind() const { return null_kind_; }

  // A buffered value has no position to add, so the error passes through unchanged.
  Error locate(Error e) const { return e; }
  bool next_is_null() { return c_->kind == Content::Kind::Unit || c_->kind == Content::Kind::None; }
  Result<void> read_null();
  Result<bool> read_bool();
  Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  Result<double> read_float(std::string_view expected);
  Result<std::string_view> read_string(std::string_view expected);
  Result<json::Value> read_value() { return value_of(*c_); }
  // Nothing to step over: the parent's loop moves on by itself.
  Result<void> skip() { return {}; }
  Result<Content> read_content() { return *c_; }
  Result<Identifier> read_identifier();
  Result<void> read_unit_content();

  template <class F>
  Result<void> read_seq(std::string_view expected, F&& element) {
    if (c_->kind != Content::Kind::Seq) return std::unexpected(type_error(expected));
    for (const auto& item : c_->items) {
      BufferedSource sub(item, null_kind_);
      if (auto r = element(sub); !r) return r;
    }
    return {};
  }

  template <class F>
  Result<void> read_map(std::string_view expected, F&& entry) {
    if (c_->kind != Content::Kind::Map) return std::unexpected(type_error(expected));
    for (const auto& [key, item] : c_->entries) {
      auto k = key_text(key);
      if (!k) return std::unexpected(std::move(k.error()));
      BufferedSource sub(item, null_kind_);
      if (auto r = entry(*k, sub); !r) return r;
    }
    return {};
  }

  // A map is matched by key and a list by position; the visitor's end_map or end_seq then settles
  // what was absent.
  template <class V>
  Result<void> read_record(V& visitor) {
    if (c_->kind == Content::Kind::Map) {
      for (const auto& [key, item] : c_->entries) {
        auto k = key_text(key);
        if (!k) return std::unexpected(std::move(k.error()));
        auto slot = visitor.key(*k);
        if (!slot) return std::unexpected(std::move(slot.error()));
        // The value is left unread, so an unknown key may hold content of any kind.
        if (*slot == kSkip) continue;
        BufferedSource sub(item, null_kind_);
        if (auto r = visitor.value(*slot, sub); !r) return r;
      }
      return visitor.end_map();
    }
    if (c_->kind == Content::Kind::Seq) {
      const auto& items = c_->items;
      const std::size_t max = visitor.max_elements();
      std::size_t count = 0;
      // Stops at the visitor's limit; elements past it are not read, only noticed below.
      for (; count < items.size() && count < max; ++count) {
        BufferedSource sub(items[count], null_kind_);
        if (auto r = visitor.element(count, sub); !r) return r;
      }
      // The visitor judges a short list before any surplus is looked at. With 3 items and a limit
      // of 2, count ends at 2, end_seq(2) passes, and the error then gives length 3 against 2
      // elements in sequence.
      if (auto r = visitor.end_seq(count); !r) return r;
      if (count < items.size()) {
        std::string expected = std::to_string(count);
        expected.append(count == 1 ? " element in sequence" : " elements in sequence");
        return std::unexpected(Error::invalid_length(items.size(), expected));
      }
      return {};
    }
    return std::unexpected(type_error(visitor.expected()));
  }

  template <class V>
  Result<void> read_external(V& visitor) {
    // Only these unsigned kinds count as a position; another kind of number falls through to the
    // type error at the end.
    if (c_->kind == Content::Kind::U64 || c_->kind == Content::Kind::U32 ||
        c_->kind == Content::Kind::U16 || c_->kind == Content::Kind::U8) {
      // A buffered whole number names the variant by its position.
      auto index = visitor.lookup(Identifier{{}, c_->u});
      if (!index) return std::unexpected(std::move(index.error()));
      return visitor.unit(*index);
    }
    if (c_->kind == Content::Kind::String || c_->kind == Content::Kind::Bytes) {
      auto index = visitor.lookup(Identifier{c_->s, std::nullopt});
      if (!index) return std::unexpected(std::move(index.error()));
      return visitor.unit(*index);
    }
    if (c_->kind == Content::Kind::Map) {
      // The one key names the variant and its value is the content, as in {"circle": 5}. The size
      // check also makes front() below valid.
      if (c_->entries.size() != 1)
        return std::unexpected(
            Error::invalid_value(Unexpected::of(Unexpected::Kind::Map), "map with a single key"));
      const auto& [key, item] = c_->entries.front();
      auto id = BufferedSource(key, null_kind_).read_identifier();
      if (!id) return std::unexpected(std::move(id.error()));
      auto index = visitor.lookup(*id);
      if (!index) return std::unexpected(std::move(index.error()));
      BufferedSource sub(item, null_kind_);
      return visitor.content(*index, sub);
    }
    return std::unexpected(type_error("string or map"));
  }

 private:
  // Strips nested optional and newtype layers, so that Some(Newtype(5)) reads as plain 5. A layer
  // without an item is returned as it stands, which keeps front() off an empty list.
  static const Content& unwrap(const Content& c) {
    const Content* p = &c;
    while ((p->kind == Content::Kind::Some || p->kind == Content::Kind::Newtype) &&
           !p->items.empty())
      p = &p->items.front();
    return *p;
  }
  Error type_error(std::string_view expected) const {
    return Error::invalid_type(unexpected_of(*c_, null_kind_), expected);
  }
  Result<std::string_view> key_text(const Content& key) const;

  // Points past any wrappers at a value owned elsewhere; never null, as it is taken from a
  // reference.
  const Content* c_;
  Unexpected::Kind null_kind_;
};

}  // namespace vornex::serde
