// The Python-object reading route of the serialisation engine: records, variants and free
// JSON values read straight from Python objects (dicts, mappings, dataclass instances,
// sequences), with the same rules and messages as the JSON routes.
//
//   serde::Result<llm::ToolCall> call = from_py<llm::ToolCall>(obj);
//
// A Python exception raised while an object is read (a failing `keys()`, an int
// conversion) ends the read as a Foreign error that carries the exception unchanged;
// `serde_error_to_pending` raises it again as it was.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/usage.h"
#include "py/pyerr.h"
#include "serde/serde.h"

namespace vornex::py {

namespace nb = nanobind;

/// The current Python exception as a Foreign read error (message: its str()).
serde::Error foreign_python_error();
/// "unexpected type: '{type}' object is not an instance of '{class}'" (None: "'None' is
/// not an instance of '{class}'").
serde::Error wrong_type_error(nb::handle obj, std::string_view cls);
/// "dict keys must have type str".
serde::Error key_type_error();
/// How a Python value is named in messages: None is "unit value".
serde::Unexpected unexpected_of_py(nb::handle obj, std::string& scratch);

/// `collections.abc.Mapping` / `Sequence` instance tests (the ABCs imported once).
bool is_mapping(nb::handle obj);
bool is_sequence(nb::handle obj);

/// The (key, value) pairs of a record-like object: a dataclass instance's real fields
/// (ClassVar and InitVar pseudo-fields excluded; slots work), or a mapping's items in its
/// own order. Fails with the wrong-type error for "Mapping" otherwise.
serde::Result<std::vector<std::pair<nb::object, nb::object>>> record_items(nb::handle obj);

class PySource {
 public:
  explicit PySource(nb::handle obj, int depth = serde::kDepthBudget) : obj_(obj), depth_(depth) {}

  static constexpr bool kPositions = false;
  serde::Unexpected::Kind null_kind() const { return serde::Unexpected::Kind::Unit; }
  serde::Error locate(serde::Error e) const { return e; }

  bool next_is_null() { return obj_.is_none(); }
  serde::Result<void> read_null();
  serde::Result<bool> read_bool();
  serde::Result<std::uint64_t> read_unsigned(std::string_view expected, std::uint64_t max);
  serde::Result<std::int64_t> read_signed(std::string_view expected, std::int64_t min, std::int64_t max);
  serde::Result<double> read_float(std::string_view expected);
  serde::Result<std::string_view> read_string(std::string_view expected);
  serde::Result<json::Value> read_value();
  serde::Result<void> skip() { return {}; }
  serde::Result<serde::Content> read_content();
  serde::Result<serde::Identifier> read_identifier();
  serde::Result<void> read_unit_content() { return read_null(); }

  template <class F>
  serde::Result<void> read_seq(std::string_view, F&& element) {
    auto items = sequence_items(obj_);
    if (!items) return std::unexpected(std::move(items.error()));
    if (auto r = enter(); !r) return r;
    for (const nb::object& item : *items) {
      PySource sub(item, depth_ - 1);
      if (auto r = element(sub); !r) return r;
    }
    return {};
  }

  template <class F>
  serde::Result<void> read_map(std::string_view, F&& entry) {
    if (!PyDict_Check(obj_.ptr()) && !is_mapping(obj_)) return std::unexpected(wrong_type_error(obj_, "Mapping"));
    auto items = record_items(obj_);
    if (!items) return std::unexpected(std::move(items.error()));
    if (auto r = enter(); !r) return r;
    for (const auto& [key, value] : *items) {
      auto text = key_text(key);
      if (!text) return std::unexpected(std::move(text.error()));
      PySource sub(value, depth_ - 1);
      if (auto r = entry(*text, sub); !r) return r;
    }
    return {};
  }

  template <class V>
  serde::Result<void> read_record(V& visitor) {
    if constexpr (V::kTagged) {
      // Internally tagged variants are also read from any sequence or set whose first
      // element is the variant name.
      if (!is_record_like(obj_)) {
        // A bare name (a str is a Sequence too) is not the sequence form.
        if (PyUnicode_Check(obj_.ptr()) || PyBytes_Check(obj_.ptr())) {
          return std::unexpected(serde::Error::invalid_type(unexpected(), visitor.expected()));
        }
        auto items = sequence_items(obj_);
        if (!items) {
          // Plain values are of the wrong kind; objects of other classes cannot be read at all.
          if (is_plain_scalar(obj_)) return std::unexpected(serde::Error::invalid_type(unexpected(), visitor.expected()));
          return std::unexpected(serde::Error::unsupported_type(type_name_of(obj_)));
        }
        if (auto r = enter(); !r) return r;
        std::size_t count = 0;
        for (; count < items->size() && count < visitor.max_elements(); ++count) {
          PySource sub((*items)[count], depth_ - 1);
          if (auto r = visitor.element(count, sub); !r) return r;
        }
        return visitor.end_seq(count);
      }
    }
    auto items = record_items(obj_);
    if (!items) return std::unexpected(std::move(items.error()));
    if (auto r = enter(); !r) return r;
    for (const auto& [key, value] : *items) {
      auto text = key_text(key);
      if (!text) return std::unexpected(std::move(text.error()));
      auto slot = visitor.key(*text);
      if (!slot) return std::unexpected(std::move(slot.error()));
      if (*slot == serde::kSkip) continue;
      PySource sub(value, depth_ - 1);
      if (auto r = visitor.value(*slot, sub); !r) return r;
    }
    return visitor.end_map();
  }

  template <class V>
  serde::Result<void> read_external(V& visitor) {
    if (PyUnicode_Check(obj_.ptr())) {
      auto name = read_string("variant identifier");
      if (!name) return std::unexpected(std::move(name.error()));
      auto index = visitor.lookup(serde::Identifier{*name, std::nullopt});
      if (!index) return std::unexpected(std::move(index.error()));
      return visitor.unit(*index);
    }
    if (PyDict_Check(obj_.ptr()) || is_mapping(obj_)) {
      auto items = record_items(obj_);
      if (!items) return std::unexpected(std::move(items.error()));
      if (items->size() != 1) {
        return std::unexpected(serde::Error::invalid_value(serde::Unexpected::of(serde::Unexpected::Kind::Map),
                                                           "map with a single key"));
      }
      auto text = key_text(items->front().first);
      if (!text) return std::unexpected(std::move(text.error()));
      auto index = visitor.lookup(serde::Identifier{*text, std::nullopt});
      if (!index) return std::unexpected(std::move(index.error()));
      if (auto r = enter(); !r) return r;
      PySource sub(items->front().second, depth_ - 1);
      return visitor.content(*index, sub);
    }
    return std::unexpected(serde::Error::invalid_type(unexpected(), "string or map"));
  }

  /// The items of a list, tuple, other Sequence, set or frozenset; the wrong-type error
  /// for "Sequence" otherwise.
  static serde::Result<std::vector<nb::object>> sequence_items(nb::handle obj);

 private:
  static bool is_record_like(nb::handle obj);
  /// None, bool, int, float, str, bytes or bytearray.
  static bool is_plain_scalar(nb::handle obj);
  static std::string type_name_of(nb::handle obj);
  /// A key's text (valid while the key lives), or the key-type error.
  serde::Result<std::string_view> key_text(const nb::object& key);
  serde::Unexpected unexpected() { return unexpected_of_py(obj_, scratch_); }
  serde::Result<void> enter() const {
    if (depth_ <= 1) return std::unexpected(serde::Error::syntax(serde::Syntax::RecursionLimitExceeded));
    return {};
  }

  nb::handle obj_;
  int depth_;
  std::string scratch_;
};

/// Reads a T from a Python object.
template <class T>
serde::Result<T> from_py(nb::handle obj) {
  PySource src(obj);
  return serde::read<T>(src);
}

/// A free JSON value from any Python object, by the fixed table of Python types.
serde::Result<json::Value> json_value_from_py(nb::handle obj);

/// The `timing` of a response returned by Python code: None gives no timing, anything
/// else is read as a RequestTiming record.
serde::Result<std::optional<llm::RequestTiming>> request_timing_from_py(nb::handle obj);

/// One embedding vector: a sequence (or set) of numbers, narrowed to 32 bits.
serde::Result<std::vector<float>> float_list_from_py(nb::handle obj);

/// A read error as a pending exception: a Foreign error raises its Python exception
/// again unchanged; any other becomes `type` with `prefix` and the message.
PendingError serde_error_to_pending(serde::Error error, PyObject* type, std::string_view prefix = {});

}  // namespace vornex::py
