// Reading records and free JSON values from Python objects.
#include "py/py_source.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>

#include "py/class_glue.h"
#include "py/gil_once.h"

namespace vornex::py {
namespace {

using serde::Error;
using serde::Result;
using serde::Unexpected;

/// A module attribute imported once and kept (borrowed).
PyObject* cached_attr(GilOnce& once, PyObject*& slot, const char* module, const char* name) {
  // Callers treat a null slot as a pending Python error: `is_mapping` and `is_sequence` clear it,
  // and `record_items` captures it. On success the slot keeps the new reference from
  // `PyObject_GetAttrString`, so later calls can borrow it.
  once.run([&] {
    nb::object m = nb::steal(PyImport_ImportModule(module));
    if (!m.is_valid()) return false;
    slot = PyObject_GetAttrString(m.ptr(), name);
    return slot != nullptr;
  });
  return slot;
}

// Answers 1 for yes, 0 for no and -1 for an error, which comes either from the import behind a
// null `abc` or from the check itself. The check can run Python code through `__instancecheck__`,
// so the caller must handle a pending exception on -1.
int isinstance_abc(nb::handle obj, PyObject* abc) {
  if (abc == nullptr) return -1;
  return PyObject_IsInstance(obj.ptr(), abc);
}

bool is_dataclass_instance(nb::handle obj) {
  if (PyType_Check(obj.ptr())) return false;  // the class itself is not a record
  int has = PyObject_HasAttrString(obj.ptr(), "__dataclass_fields__");
  return has == 1;
}

std::string py_str(nb::handle obj) {
  nb::object text = nb::steal(PyObject_Str(obj.ptr()));
  if (!text.is_valid()) {
    // The text is only used inside error messages, so a failing `__str__` is cleared and replaced
    // by a fixed word; otherwise a second exception would be pending while the first is reported.
    PyErr_Clear();
    return "<unprintable>";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

}  // namespace

bool is_mapping(nb::handle obj) {
  static GilOnce once;
  static PyObject* abc = nullptr;
  int r = isinstance_abc(obj, cached_attr(once, abc, "collections.abc", "Mapping"));
  // A failed import or check counts as "not a mapping". Clearing the error keeps a stale exception
  // from being taken for the failure of a later call.
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// `str`, `bytes` and `range` objects also pass this test, so code that treats text or bytes
// differently has to check for them first.
bool is_sequence(nb::handle obj) {
  static GilOnce once;
  static PyObject* abc = nullptr;
  int r = isinstance_abc(obj, cached_attr(once, abc, "collections.abc", "Sequence"));
  if (r < 0) PyErr_Clear();
  return r == 1;
}

Error foreign_python_error() {
  // The exception is fetched before anything else because `py_str` runs Python code and clears
  // errors, which must not happen while the original is still pending. The payload keeps the
  // exception object itself, so `serde_error_to_pending` can give Python the original instead of
  // its text.
  nb::python_error captured = fetch_python_error();
  Error error(Error::Kind::Foreign, py_str(captured.value()));
  error.payload = std::make_shared<nb::python_error>(std::move(captured));
  return error;
}

Error wrong_type_error(nb::handle obj, std::string_view cls) {
  // None is passed as an empty type name and not as its class name.
  return Error::wrong_type(obj.is_none() ? std::string() : type_qualname(obj), cls);
}

Error key_type_error() { return Error::key_type(); }

// Describes a value for an error message. `scratch` belongs to the caller and receives the string
// or type name that the result is built from, so keep it alive as long as the result is in use.
Unexpected unexpected_of_py(nb::handle obj, std::string& scratch) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return Unexpected::of(Unexpected::Kind::Unit);
  // Tested before int because `bool` is a subclass of `int` in Python; the other way round, True
  // would be reported as the number 1.
  if (PyBool_Check(o)) return Unexpected::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0 && !PyErr_Occurred()) return v < 0 ? Unexpected::signed_int(v) : Unexpected::unsigned_int(static_cast<std::uint64_t>(v));
    PyErr_Clear();
    // Integers from 2**63 to 2**64 - 1 overflow the signed read but fit the unsigned one. An
    // integer outside both ranges, such as 2**64, falls through to the end and is described by its
    // type name.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!PyErr_Occurred()) return Unexpected::unsigned_int(u);
      PyErr_Clear();
    }
  }
  if (PyFloat_Check(o)) return Unexpected::floating(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 != nullptr) {
      scratch.assign(utf8, static_cast<size_t>(size));
      return Unexpected::str(scratch);
    }
    PyErr_Clear();
  }
  if (PyBytes_Check(o) || PyByteArray_Check(o)) return Unexpected::of(Unexpected::Kind::Bytes);
  if (PyDict_Check(o) || is_mapping(obj) || is_dataclass_instance(obj)) return Unexpected::of(Unexpected::Kind::Map);
  // Sets are listed separately because `collections.abc.Sequence` doesn't cover them.
  if (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o) || is_sequence(obj)) {
    return Unexpected::of(Unexpected::Kind::Seq);
  }
  scratch = type_qualname(obj);
  Unexpected other = Unexpected::of(Unexpected::Kind::Other);
  other.text = scratch;
  return other;
}

// Returns the fields or entries as owned references, so the result stays valid if the source
// object changes later. Dataclasses are tested first, so one that also acts as a mapping is read
// by its fields.
Result<std::vector<std::pair<nb::object, nb::object>>> record_items(nb::handle obj) {
  std::vector<std::pair<nb::object, nb::object>> items;
  PyObject* o = obj.ptr();
  if (is_dataclass_instance(obj)) {
    // The real fields only: `dataclasses.fields` leaves out ClassVar and InitVar
    // pseudo-fields; values through getattr, so slotted dataclasses work too.
    static GilOnce once;
    static PyObject* fields_fn = nullptr;
    PyObject* fields = cached_attr(once, fields_fn, "dataclasses", "fields");
    if (fields == nullptr) return std::unexpected(foreign_python_error());
    nb::object declared = nb::steal(PyObject_CallOneArg(fields, o));
    if (!declared.is_valid()) return std::unexpected(foreign_python_error());
    nb::object iterator = nb::steal(PyObject_GetIter(declared.ptr()));
    if (!iterator.is_valid()) return std::unexpected(foreign_python_error());
    while (PyObject* field = PyIter_Next(iterator.ptr())) {
      // `PyIter_Next` gives a new reference; owning it here releases the field on the early
      // returns too.
      nb::object owned = nb::steal(field);
      nb::object name = nb::steal(PyObject_GetAttrString(field, "name"));
      if (!name.is_valid()) return std::unexpected(foreign_python_error());
      nb::object value = nb::steal(PyObject_GetAttr(o, name.ptr()));
      if (!value.is_valid()) {
        // A declared field without a value fails as a KeyError naming it.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(foreign_python_error());
        PyErr_Clear();
        PyErr_SetObject(PyExc_KeyError, name.ptr());
        return std::unexpected(foreign_python_error());
      }
      items.emplace_back(std::move(name), std::move(value));
    }
    // `PyIter_Next` returns null both at the end and on an error, so only this check tells a
    // complete list from a broken one.
    if (PyErr_Occurred()) return std::unexpected(foreign_python_error());
    return items;
  }
  // Only an exact dict is walked directly. A subclass may override `keys()` or `values()`, so it
  // takes the general path below, which honours them.
  if (PyDict_CheckExact(o)) {
    items.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(o, &pos, &key, &value)) items.emplace_back(nb::borrow(key), nb::borrow(value));
    return items;
  }
  if (!PyDict_Check(o) && !is_mapping(obj)) return std::unexpected(wrong_type_error(obj, "Mapping"));
  // Any other mapping: through its own keys(), values() and len().
  nb::object keys = nb::steal(PyObject_CallMethod(o, "keys", nullptr));
  if (!keys.is_valid()) return std::unexpected(foreign_python_error());
  nb::object values = nb::steal(PyObject_CallMethod(o, "values", nullptr));
  if (!values.is_valid()) return std::unexpected(foreign_python_error());
  Py_ssize_t length = PyObject_Length(o);
  if (length < 0) return std::unexpected(foreign_python_error());
  nb::object key_list = nb::steal(PySequence_List(keys.ptr()));
  // The values are listed only if the keys were, so the first exception is still the one pending
  // when the next line captures it.
  nb::object value_list = key_list.is_valid() ? nb::steal(PySequence_List(values.ptr())) : nb::object();
  if (!key_list.is_valid() || !value_list.is_valid()) return std::unexpected(foreign_python_error());
  // A custom mapping can report lengths that disagree. With `len()` 3, two keys and three values,
  // two pairs are made, and the unchecked `PyList_GET_ITEM` calls stay inside both lists.
  Py_ssize_t n = std::min({length, PyList_GET_SIZE(key_list.ptr()), PyList_GET_SIZE(value_list.ptr())});
  items.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    items.emplace_back(nb::borrow(PyList_GET_ITEM(key_list.ptr(), i)), nb::borrow(PyList_GET_ITEM(value_list.ptr(), i)));
  }
  return items;
}

// Counts bytes and bytearray as scalars, although `sequence_items` would split them into integers.
bool PySource::is_plain_scalar(nb::handle obj) {
  PyObject* o = obj.ptr();
  return o == Py_None || PyBool_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) ||
         PyBytes_Check(o) || PyByteArray_Check(o);
}

std::string PySource::type_name_of(nb::handle obj) { return type_qualname(obj); }

// The dict check comes first because it is a cheap type test, while `is_mapping` goes through a
// Python instance check.
bool PySource::is_record_like(nb::handle obj) {
  return PyDict_Check(obj.ptr()) || is_dataclass_instance(obj) || is_mapping(obj);
}

Result<std::vector<nb::object>> PySource::sequence_items(nb::handle obj) {
  PyObject* o = obj.ptr();
  std::vector<nb::object> items;
  if (PyList_Check(o) || PyTuple_Check(o)) {
    nb::object fast = nb::steal(PySequence_Fast(o, ""));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    items.reserve(static_cast<size_t>(n));
    // Each item gets its own reference, so the vector doesn't depend on the list staying
    // unchanged.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
    return items;
  }
  // The length is read once. If the sequence shrinks during the loop, the exception from
  // `PySequence_GetItem` is returned and the partial list dropped. A str also ends up here: "hi"
  // gives "h" and "i".
  if (is_sequence(obj)) {
    Py_ssize_t n = PySequence_Length(o);
    if (n < 0) return std::unexpected(foreign_python_error());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_GetItem(o, i);
      if (item == nullptr) return std::unexpected(foreign_python_error());
      items.push_back(nb::steal(item));
    }
    return items;
  }
  // Sets can't be indexed, so they are iterated, and the items come in the set's own order.
  if (PyAnySet_Check(o)) {
    nb::object iterator = nb::steal(PyObject_GetIter(o));
    if (!iterator.is_valid()) return std::unexpected(foreign_python_error());
    while (PyObject* item = PyIter_Next(iterator.ptr())) items.push_back(nb::steal(item));
    if (PyErr_Occurred()) return std::unexpected(foreign_python_error());
    return items;
  }
  return std::unexpected(wrong_type_error(obj, "Sequence"));
}

Result<std::string_view> PySource::key_text(const nb::object& key) {
  if (!PyUnicode_Check(key.ptr())) return std::unexpected(key_type_error());
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
  if (utf8 == nullptr) return std::unexpected(foreign_python_error());
  // The view points into UTF-8 data cached by the str object, so it is valid only while `key` is
  // alive.
  return std::string_view(utf8, static_cast<size_t>(size));
}

Result<void> PySource::read_null() {
  if (obj_.is_none()) return {};
  return std::unexpected(Error::invalid_type(unexpected(), "unit"));
}

Result<bool> PySource::read_bool() {
  // Uses Python truth testing, not a bool check: an empty list reads as false, and the string "no"
  // as true. An exception raised by `__bool__` is returned as the error.
  int truth = PyObject_IsTrue(obj_.ptr());
  if (truth < 0) return std::unexpected(foreign_python_error());
  return truth == 1;
}

Result<std::uint64_t> PySource::read_unsigned(std::string_view, std::uint64_t max) {
  // `PyLong_AsUnsignedLongLong` accepts only int objects, so `__index__` is applied first to admit
  // integer-like types. A float has no `__index__` and fails with a TypeError, and a negative
  // integer fails in the conversion that follows.
  nb::object index = nb::steal(PyNumber_Index(obj_.ptr()));
  if (!index.is_valid()) return std::unexpected(foreign_python_error());
  unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  // The value -1 cast to unsigned is also 2**64 - 1, a valid result, so a pending exception has to
  // confirm the failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(foreign_python_error());
  // Applies the limit of the narrower target type: 300 read with a `max` of 255 raises
  // OverflowError instead of being cut down to 44.
  if (value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::unexpected(foreign_python_error());
  }
  return value;
}

Result<std::int64_t> PySource::read_signed(std::string_view, std::int64_t min, std::int64_t max) {
  long long value = PyLong_AsLongLong(obj_.ptr());
  if (value == -1 && PyErr_Occurred()) return std::unexpected(foreign_python_error());
  if (value < min || value > max) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return std::unexpected(foreign_python_error());
  }
  return value;
}

Result<double> PySource::read_float(std::string_view) {
  if (PyFloat_CheckExact(obj_.ptr())) return PyFloat_AS_DOUBLE(obj_.ptr());
  double value = PyFloat_AsDouble(obj_.ptr());
  // A real -1.0 is a valid result, so it counts as a failure only with an exception pending.
  if (value == -1.0 && PyErr_Occurred()) return std::unexpected(foreign_python_error());
  return value;
}

Result<std::string_view> PySource::read_string(std::string_view) {
  if (!PyUnicode_Check(obj_.ptr())) return std::unexpected(wrong_type_error(obj_, "str"));
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj_.ptr(), &size);
  if (utf8 == nullptr) return std::unexpected(foreign_python_error());
  // Borrows the str object's own UTF-8 buffer, so the view must not outlive that object.
  return std::string_view(utf8, static_cast<size_t>(size));
}

// Starts again with the full depth budget, unlike `read_content`, which passes on this reader's
// `depth_`.
Result<json::Value> PySource::read_value() { return json_value_from_py(obj_); }

Result<serde::Identifier> PySource::read_identifier() {
  // Checked here so that a non-string gives the key-type error and not the "str" type error of
  // `read_string`.
  if (!PyUnicode_Check(obj_.ptr())) return std::unexpected(key_type_error());
  auto name = read_string("variant identifier");
  if (!name) return std::unexpected(std::move(name.error()));
  return serde::Identifier{*name, std::nullopt};
}

namespace {

Result<serde::Content> content_of_py(nb::handle obj, int depth) {
  using serde::Content;
  // Runs before the type tests, so scalars need budget too. Starting from 3, `[[]]` is accepted,
  // but in `[[1]]` the number is reached with a budget of 1 and fails.
  if (depth <= 1) return std::unexpected(Error::syntax(serde::Syntax::RecursionLimitExceeded));
  PyObject* o = obj.ptr();
  if (o == Py_None) return Content::unit();
  if (PyBool_Check(o)) return Content::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) return v < 0 ? Content::signed_int(v) : Content::unsigned_int(static_cast<std::uint64_t>(v));
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!PyErr_Occurred()) return Content::unsigned_int(u);
      PyErr_Clear();
    }
    // A held integer is at most 64 bits wide; a wider one is named as the 128-bit value
    // it was read as.
    bool negative = _PyLong_Sign(o) < 0;
    // The bit count is that of the magnitude, so a negative value is allowed 127 bits, leaving one
    // for the sign. For example, 2**100 has 101 bits and is reported as an integer "as u128",
    // while 2**128 has 129 and raises OverflowError.
    std::size_t bits = _PyLong_NumBits(o);
    if ((!negative && bits <= 128) || (negative && bits <= 127)) {
      std::string text = "integer `" + py_str(obj) + (negative ? "` as i128" : "` as u128");
      Unexpected found = Unexpected::of(Unexpected::Kind::Other);
      found.text = text;
      return std::unexpected(Error::invalid_type(found, "any value"));
    }
    PyErr_SetString(PyExc_OverflowError, "Python int larger than 128 bits");
    return std::unexpected(foreign_python_error());
  }
  if (PyFloat_Check(o)) return Content::floating(PyFloat_AS_DOUBLE(o));
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) return std::unexpected(foreign_python_error());
    return Content::string(std::string(utf8, static_cast<size_t>(size)));
  }
  if (PyBytes_Check(o)) return Content::bytes(std::string(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o))));
  // Comes before the sequence reading below, so a record type that also behaves as a sequence
  // becomes a map.
  if (PyDict_Check(o) || is_dataclass_instance(obj) || is_mapping(obj)) {
    auto items = record_items(obj);
    if (!items) return std::unexpected(std::move(items.error()));
    Content map = Content::map();
    for (const auto& [key, value] : *items) {
      // Keys are converted like any other value and may be of other types than str, whereas
      // `json_of_py` requires str keys.
      auto k = content_of_py(key, depth - 1);
      if (!k) return k;
      auto v = content_of_py(value, depth - 1);
      if (!v) return v;
      map.entries.emplace_back(std::move(*k), std::move(*v));
    }
    return map;
  }
  // What is left is read as a sequence. A bytearray has no branch of its own above, so it becomes
  // a sequence of integers: `bytearray(b"ab")` gives 97 and 98.
  auto items = PySource::sequence_items(obj);
  if (!items) {
    std::string scratch;
    return std::unexpected(Error::invalid_type(unexpected_of_py(obj, scratch), "any value"));
  }
  Content seq = Content::seq();
  for (const nb::object& item : *items) {
    auto c = content_of_py(item, depth - 1);
    if (!c) return c;
    seq.items.push_back(std::move(*c));
  }
  return seq;
}

Result<json::Value> json_of_py(nb::handle obj, int depth) {
  PyObject* o = obj.ptr();
  if (o == Py_None) return json::Value(nullptr);
  if (PyBool_Check(o)) return json::Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v < 0) return json::Value(static_cast<std::int64_t>(v));
      // Non-negative integers are stored as unsigned, so 5 has the same form whether it came
      // through this branch or the unsigned read below.
      return json::Value(static_cast<std::uint64_t>(v));
    }
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!PyErr_Occurred()) return json::Value(static_cast<std::uint64_t>(u));
      PyErr_Clear();
    }
    // Within 128 bits the number simply has no JSON form; beyond, the reader overflows.
    std::size_t bits = _PyLong_NumBits(o);
    bool negative = _PyLong_Sign(o) < 0;
    // A value such as 2**100 fits 128 bits and gives the number-range error, while 2**128 raises
    // OverflowError.
    if ((!negative && bits <= 128) || (negative && bits <= 127)) return std::unexpected(Error::number_range());
    PyErr_SetString(PyExc_OverflowError, "Python int larger than 128 bits");
    return std::unexpected(foreign_python_error());
  }
  // Placed after None, bool and int, which are therefore read at a budget of 1; a str, float or
  // even an empty list fails there. Starting from 3, `[[1]]` is accepted and `[["a"]]` is not.
  if (depth <= 1) return std::unexpected(Error::syntax(serde::Syntax::RecursionLimitExceeded));
  auto array_of = [&]() -> Result<json::Value> {
    auto items = PySource::sequence_items(obj);
    if (!items) return std::unexpected(std::move(items.error()));
    json::Value array = json::Value::array();
    for (const nb::object& item : *items) {
      auto v = json_of_py(item, depth - 1);
      if (!v) return v;
      array.push_back(std::move(*v));
    }
    return array;
  };
  if (PyList_Check(o) || PyTuple_Check(o)) return array_of();
  auto object_of = [&](nb::handle mapping) -> Result<json::Value> {
    auto items = record_items(mapping);
    if (!items) return std::unexpected(std::move(items.error()));
    json::Value out = json::Value::object();
    for (const auto& [key, value] : *items) {
      // JSON objects have text keys, so `{1: "a"}` is refused with a type error instead of having
      // its key turned into "1".
      if (!PyUnicode_Check(key.ptr())) return std::unexpected(wrong_type_error(key, "str"));
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
      if (utf8 == nullptr) return std::unexpected(foreign_python_error());
      auto v = json_of_py(value, depth - 1);
      if (!v) return v;
      out[std::string(utf8, static_cast<size_t>(size))] = std::move(*v);
    }
    return out;
  };
  if (PyDict_Check(o)) return object_of(obj);
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
    if (utf8 == nullptr) return std::unexpected(foreign_python_error());
    return json::Value(std::string(utf8, static_cast<size_t>(size)));
  }
  // Bytes and bytearray are refused before the `is_sequence` test below, which would accept them
  // and produce an array of integers.
  if (PyBytes_Check(o)) {
    return std::unexpected(Error::invalid_type(Unexpected::of(Unexpected::Kind::Bytes), "any valid JSON value"));
  }
  if (PyByteArray_Check(o)) return std::unexpected(wrong_type_error(obj, "bytes"));
  if (PyFloat_Check(o)) {
    double v = PyFloat_AS_DOUBLE(o);
    // NaN and the infinities have no JSON form and become null, matching what `PySink::f64` does
    // when writing.
    if (!std::isfinite(v)) return json::Value(nullptr);
    return json::Value(v);
  }
  // The sequence test precedes the mapping and dataclass tests, so a dataclass that implements
  // `Sequence` becomes an array here, although `content_of_py` reads it as a map.
  if (PyAnySet_Check(o) || is_sequence(obj)) return array_of();
  if (is_mapping(obj) || is_dataclass_instance(obj)) return object_of(obj);
  return std::unexpected(Error::unsupported_type(type_qualname(obj)));
}

}  // namespace

Result<serde::Content> PySource::read_content() { return content_of_py(obj_, depth_); }

Result<json::Value> json_value_from_py(nb::handle obj) { return json_of_py(obj, serde::kDepthBudget); }

Result<std::optional<llm::RequestTiming>> request_timing_from_py(nb::handle obj) {
  // None is a success with an empty optional, so callers can tell a missing timing from one that
  // failed to convert.
  if (obj.is_none()) return std::nullopt;
  auto timing = from_py<llm::RequestTiming>(obj);
  if (!timing) return std::unexpected(std::move(timing.error()));
  return std::optional<llm::RequestTiming>(std::move(*timing));
}

Result<std::vector<float>> float_list_from_py(nb::handle obj) {
  auto items = PySource::sequence_items(obj);
  if (!items) return std::unexpected(std::move(items.error()));
  std::vector<float> out;
  out.reserve(items->size());
  for (const nb::object& item : *items) {
    // Exact floats skip the general conversion. A str passed as the list is split into characters
    // and fails here with a TypeError on the first one.
    double v = PyFloat_CheckExact(item.ptr()) ? PyFloat_AS_DOUBLE(item.ptr()) : PyFloat_AsDouble(item.ptr());
    if (v == -1.0 && PyErr_Occurred()) return std::unexpected(foreign_python_error());
    out.push_back(static_cast<float>(v));
  }
  return out;
}

PendingError serde_error_to_pending(serde::Error error, PyObject* type, std::string_view prefix) {
  // The cast relies on a rule: the payload of a `Foreign` error is an `nb::python_error`, as set
  // by `foreign_python_error` and `PySink::value`. A different payload type under that kind would
  // make it invalid. The original exception goes back as it was, and `type` and `prefix` are used
  // only for errors that didn't start in Python.
  if (error.kind() == serde::Error::Kind::Foreign && error.payload) {
    return PendingError::captured(*std::static_pointer_cast<nb::python_error>(error.payload));
  }
  return PendingError::builtin(type, std::string(prefix) + error.text());
}

}  // namespace vornex::py
