// Argument extraction: how one Python argument becomes the engine value a parameter takes.
//
// `Extract<P>` is the rule for a parameter of C++ type P. `load` turns the Python object
// into a stored form that lives until the call returns (a value, or a borrow of an
// instance), `pass` hands the parameter to the function, and `stub` names the Python type
// for the type stubs. Errors are thrown as `nb::python_error`; the dispatcher prefixes
// them with the parameter's name (`argument_error`).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/class_glue.h"

namespace vornex::py {

template <typename T>
concept BoundClass = requires { PyClass<T>::name; };

/// A new reference to a Python object that passed the type test of class T, read later.
template <typename T>
struct ObjectRef {
  nb::object object;
  T& get() const { return *nb::inst_ptr<T>(object); }
};

template <typename P, typename = void>
struct Extract;

/// Whether a ValueError of the rule for P means a value out of range, and so names the parameter
/// as a TypeError or an OverflowError does.
template <typename P>
constexpr bool names_value_error() {
  if constexpr (requires { Extract<P>::names_value_error; })
    return Extract<P>::names_value_error;
  else
    return false;
}

/// The stub names of a parameter or result type.
template <typename P>
std::string stub_name() {
  return Extract<P>::stub();
}

// --- any object ----------------------------------------------------------------
template <>
struct Extract<nb::handle> {
  static nb::handle load(nb::handle h) { return h; }
  static nb::handle pass(nb::handle h) { return h; }
  static std::string stub() { return "object"; }
};
template <>
struct Extract<nb::object> {
  static nb::object load(nb::handle h) { return nb::borrow(h); }
  static nb::object pass(nb::object& o) { return o; }
  static std::string stub() { return "object"; }
};

// --- scalars -------------------------------------------------------------------
/// The text of a str (subclasses included), or the type error with target "str".
std::string extract_str(nb::handle h);
/// True or False, or a NumPy boolean scalar by its truth value; anything else (None and int
/// included) is the type error with target "bool". The one boolean reader of the module.
bool extract_bool(nb::handle h);
/// Whether the object is a NumPy boolean scalar: its type is named "bool_" or "bool" in the
/// module "numpy". NumPy is never imported to find out.
bool is_numpy_bool(nb::handle h);
/// An integer through the interpreter's 64-bit conversion (integer-index objects
/// accepted), narrowed to [lo, hi] or OverflowError.
std::int64_t extract_int(nb::handle h, std::int64_t lo, std::int64_t hi);
std::uint64_t extract_u64(nb::handle h);
double extract_double(nb::handle h);

template <>
struct Extract<std::string> {
  static std::string load(nb::handle h) { return extract_str(h); }
  static std::string pass(std::string& s) { return std::move(s); }
  static std::string stub() { return "str"; }
};
template <>
struct Extract<bool> {
  static bool load(nb::handle h) { return extract_bool(h); }
  static bool pass(bool b) { return b; }
  static std::string stub() { return "bool"; }
};
template <typename I>
struct Extract<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I load(nb::handle h) {
    if constexpr (std::is_same_v<I, std::uint64_t>) {
      return extract_u64(h);
    } else {
      return static_cast<I>(extract_int(h, std::numeric_limits<I>::min(), std::numeric_limits<I>::max()));
    }
  }
  static I pass(I v) { return v; }
  static std::string stub() { return "int"; }
};
/// An unsigned 128-bit integer (integer-index objects accepted): ValueError for a negative value,
/// OverflowError "Python int larger than 128 bits" from 2^128 on. Both name the parameter.
struct U128Arg {
  unsigned __int128 value = 0;
};
template <>
struct Extract<U128Arg> {
  static constexpr bool names_value_error = true;
  static U128Arg load(nb::handle h);
  static U128Arg pass(U128Arg v) { return v; }
  static std::string stub() { return "int"; }
};
template <>
struct Extract<double> {
  static double load(nb::handle h) { return extract_double(h); }
  static double pass(double v) { return v; }
  static std::string stub() { return "float"; }
};

/// A float read as a double and rounded to the nearest float; beyond its range it becomes an
/// infinity.
template <>
struct Extract<float> {
  static float load(nb::handle h) {
    double v = extract_double(h);
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
  }
  static float pass(float v) { return v; }
  static std::string stub() { return "float"; }
};

// --- optional: None is absent, nothing else is tested ---------------------------
template <typename T>
struct Extract<std::optional<T>> {
  static constexpr bool names_value_error = py::names_value_error<T>();
  using Stored = std::optional<decltype(Extract<T>::load(nb::handle()))>;
  static Stored load(nb::handle h) {
    if (!h.is_valid() || h.is_none()) return std::nullopt;
    return Extract<T>::load(h);
  }
  static std::optional<T> pass(Stored& s) {
    if (!s) return std::nullopt;
    return std::optional<T>(Extract<T>::pass(*s));
  }
  static std::string stub() { return stub_name<T>() + " | None"; }
};

// --- class instances -------------------------------------------------------------
/// By copy: an independent copy of the instance's value.
template <BoundClass T>
struct Extract<T> {
  static T load(nb::handle h) { return clone_class_value<T>(h); }
  static T pass(T& v) { return std::move(v); }
  static std::string stub() { return stub_class_name<T>(); }
};
/// By shared reference: the live value, borrowed until the call returns.
template <BoundClass T>
struct Extract<const T&> {
  static SharedRef<T> load(nb::handle h) { return extract_pyref<T>(h); }
  static const T& pass(SharedRef<T>& r) { return r.get(); }
  static std::string stub() { return stub_class_name<T>(); }
};
/// By exclusive reference: the receiver of mutating methods and setters.
template <BoundClass T>
struct Extract<T&> {
  static ExclusiveRef<T> load(nb::handle h) { return ExclusiveRef<T>(downcast_class<T>(h)); }
  static T& pass(ExclusiveRef<T>& r) { return r.get(); }
  static std::string stub() { return stub_class_name<T>(); }
};
/// By object reference: the type test only; the value is read later.
template <BoundClass T>
struct Extract<ObjectRef<T>> {
  static ObjectRef<T> load(nb::handle h) {
    downcast_class<T>(h);
    return ObjectRef<T>{nb::borrow(h)};
  }
  static ObjectRef<T> pass(ObjectRef<T>& r) { return std::move(r); }
  static std::string stub() { return stub_class_name<T>(); }
};

// --- sequences ---------------------------------------------------------------------
/// Walks a sequence argument: rejects str, requires the sequence protocol (target
/// "Sequence"), reserves by the length when it can be read, and calls `each` per item
/// in iteration order; the first failure ends the walk.
template <typename Each>
void for_each_sequence_item(nb::handle h, Each&& each, std::size_t* length_hint = nullptr);

/// Bytes of a bytes/bytearray (copied at once) or of a sequence of integers 0..255.
std::vector<std::uint8_t> extract_bytes(nb::handle h);

namespace detail {
[[noreturn]] void raise_str_into_list();
[[noreturn]] void raise_not_sequence(nb::handle h);
std::size_t sequence_length_or_zero(nb::handle h);
}  // namespace detail

template <typename Each>
void for_each_sequence_item(nb::handle h, Each&& each, std::size_t* length_hint) {
  if (PyUnicode_Check(h.ptr())) detail::raise_str_into_list();
  if (!PySequence_Check(h.ptr())) detail::raise_not_sequence(h);
  std::size_t length = detail::sequence_length_or_zero(h);
  if (length_hint != nullptr) *length_hint = length;
  nb::object iterator = nb::steal(PyObject_GetIter(h.ptr()));
  if (!iterator.is_valid()) throw nb::python_error();
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    nb::object owned = nb::steal(item);
    each(nb::handle(item));
  }
  if (PyErr_Occurred()) throw nb::python_error();
}

template <typename T>
struct Extract<std::vector<T>> {
  using Element = decltype(Extract<T>::load(nb::handle()));
  static std::vector<T> load(nb::handle h) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return extract_bytes(h);
    } else {
      std::vector<T> out;
      std::size_t hint = 0;
      for_each_sequence_item(
          h,
          [&](nb::handle item) {
            if (out.capacity() == 0 && hint != 0) out.reserve(hint);
            Element stored = Extract<T>::load(item);
            out.push_back(Extract<T>::pass(stored));
          },
          &hint);
      return out;
    }
  }
  static std::vector<T> pass(std::vector<T>& v) { return std::move(v); }
  static std::string stub() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "bytes";
    return "Sequence[" + stub_name<T>() + "]";
  }
};

/// Sequences of borrowed instances keep every borrow until the call returns.
template <BoundClass T>
struct Extract<std::vector<SharedRef<T>>> {
  static std::vector<SharedRef<T>> load(nb::handle h) {
    std::vector<SharedRef<T>> out;
    for_each_sequence_item(h, [&](nb::handle item) { out.push_back(extract_pyref<T>(item)); });
    return out;
  }
  static std::vector<SharedRef<T>>& pass(std::vector<SharedRef<T>>& v) { return v; }
  static std::string stub() { return std::string("Sequence[") + stub_class_name<T>() + "]"; }
};

/// A pair of texts: a tuple of exactly two str.
template <>
struct Extract<std::pair<std::string, std::string>> {
  static std::pair<std::string, std::string> load(nb::handle h);
  static std::pair<std::string, std::string> pass(std::pair<std::string, std::string>& p) {
    return std::move(p);
  }
  static std::string stub() { return "tuple[str, str]"; }
};

/// A file-system path argument, read as Python's own `os` functions read one: a str (encoded
/// with the file-system encoding and its surrogate escapes, so a name `os.listdir` gave back
/// names the same file), bytes as they are, or an `os.PathLike` giving either. Anything else is
/// the interpreter's TypeError; a NUL byte its ValueError.
struct FsPathArg {
  std::filesystem::path path;
};
template <>
struct Extract<FsPathArg> {
  static FsPathArg load(nb::handle h);
  static FsPathArg pass(FsPathArg& p) { return std::move(p); }
  static std::string stub() { return "str | bytes | os.PathLike[str] | os.PathLike[bytes]"; }
};

/// A path argument that a record keeps as text: the bytes Python's `os.fsencode` gives for it, so
/// the engine opens the file the caller named.
inline std::optional<std::string> path_string(const std::optional<FsPathArg>& p) {
  if (!p) return std::nullopt;
  return p->path.native();
}

/// The object as a tuple (subclasses included), or the type error with target "tuple".
nb::tuple downcast_tuple(nb::handle h);

}  // namespace vornex::py
