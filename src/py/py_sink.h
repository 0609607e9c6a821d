// The Python-object writing route of the serialisation engine: a record written as a
// dict with its fields in declaration order (lists for arrays; JSON values inside a
// record by the plain mapping, which knows no markers).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/pyerr.h"
#include "serde/serde.h"

namespace vornex::py {

namespace nb = nanobind;

class PySink {
 public:
  void null() { put(nb::none()); }
  void boolean(bool v) { put(nb::bool_(v)); }
  void unsigned_int(std::uint64_t v) { put(nb::steal(PyLong_FromUnsignedLongLong(v))); }
  void signed_int(std::int64_t v) { put(nb::steal(PyLong_FromLongLong(v))); }
  /// Non-finite numbers become None, as in JSON.
  void f64(double v);
  void f32(float v) { f64(static_cast<double>(v)); }
  void string(std::string_view v) { put(nb::str(v.data(), v.size())); }
  void value(const json::Value& v);
  void begin_object() { open(nb::steal(PyDict_New())); }
  void key(std::string_view k) { key_ = nb::str(k.data(), k.size()); }
  void end_object() { stack_.pop_back(); }
  void begin_array() { open(nb::steal(PyList_New(0))); }
  void end_array() { stack_.pop_back(); }

  void fail(serde::Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool failed() const { return error_.has_value(); }
  std::optional<serde::Error>& error() { return error_; }
  nb::object result() { return root_; }

 private:
  void put(nb::object v);
  void open(nb::object container);

  nb::object root_;
  std::vector<nb::object> stack_;
  nb::object key_;
  std::optional<serde::Error> error_;
};

/// A record as a new Python dict (or list, or scalar, as its form is).
template <class T>
serde::Result<nb::object> record_to_py(const T& value) {
  PySink sink;
  if (auto r = serde::write(sink, value); !r) return std::unexpected(std::move(r.error()));
  return sink.result();
}

}  // namespace vornex::py
