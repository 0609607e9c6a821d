// Results into Python objects: every conversion creates new objects, nothing is shared
// with the owner.
//
// `ToPy<R>::convert` turns a function's result into a new reference, raising engine
// errors carried in `std::expected`; `stub` names the Python type for the type stubs.
// An engine error type E becomes a Python exception through `ErrorToPy<E>`.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "py/class_glue.h"
#include "py/extract.h"

namespace vornex::py {

template <typename R, typename = void>
struct ToPy;

/// How an engine error type becomes a pending Python exception; specialised per error.
template <typename E>
struct ErrorToPy;
template <>
struct ErrorToPy<PendingError> {
  static PendingError convert(PendingError e) { return e; }
};
template <>
struct ErrorToPy<BindingError> {
  static PendingError convert(BindingError e) { return error_to_py_err(std::move(e)); }
};

/// Converts `value` to a new Python object (throws nb::python_error on failure).
template <typename R>
nb::object to_py(R&& value) {
  return ToPy<std::remove_cvref_t<R>>::convert(std::forward<R>(value));
}

template <>
struct ToPy<nb::object> {
  static nb::object convert(nb::object o) { return o; }
  static std::string stub() { return "object"; }
};
template <>
struct ToPy<bool> {
  static nb::object convert(bool b) { return nb::bool_(b); }
  static std::string stub() { return "bool"; }
};
template <typename I>
struct ToPy<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static nb::object convert(I v) {
    if constexpr (std::is_signed_v<I>) return nb::steal(PyLong_FromLongLong(v));
    else return nb::steal(PyLong_FromUnsignedLongLong(v));
  }
  static std::string stub() { return "int"; }
};
template <typename F>
struct ToPy<F, std::enable_if_t<std::is_floating_point_v<F>>> {
  /// Single precision widens to double precision.
  static nb::object convert(F v) { return nb::steal(PyFloat_FromDouble(static_cast<double>(v))); }
  static std::string stub() { return "float"; }
};
template <>
struct ToPy<std::string> {
  static nb::object convert(const std::string& s) { return nb::str(s.data(), s.size()); }
  static std::string stub() { return "str"; }
};
template <>
struct ToPy<std::string_view> {
  static nb::object convert(std::string_view s) { return nb::str(s.data(), s.size()); }
  static std::string stub() { return "str"; }
};

/// A path as a str, decoded as Python's own `os` functions decode one (the file-system
/// encoding with surrogate escapes), so the str names the same file.
nb::object fs_path_str(const std::filesystem::path& path);
/// None, or a `pathlib.Path` of the path's str form.
nb::object pathbuf_into_pathlib(const std::optional<std::filesystem::path>& path);

/// A path returned as a str rather than a `pathlib.Path`.
struct FsPathText {
  std::filesystem::path path;
};
template <>
struct ToPy<FsPathText> {
  static nb::object convert(const FsPathText& p) { return fs_path_str(p.path); }
  static std::string stub() { return "str"; }
};

/// A path a record keeps as text, returned as Python's `os.fsdecode` gives it (the counterpart of
/// `path_string`).
inline std::optional<FsPathText> path_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return FsPathText{std::filesystem::path(*text)};
}

template <>
struct ToPy<std::filesystem::path> {
  static nb::object convert(const std::filesystem::path& p) { return pathbuf_into_pathlib(p); }
  static std::string stub() { return "pathlib.Path"; }
};

template <typename T>
struct ToPy<std::optional<T>> {
  template <typename O>
  static nb::object convert(O&& o) {
    if (!o) return nb::none();
    return to_py(*std::forward<O>(o));
  }
  static std::string stub() { return ToPy<T>::stub() + " | None"; }
};

/// A new list of exactly the source's length; element i is the conversion of element i.
template <typename T, typename Convert>
nb::object vec_into_pylist(std::vector<T>&& source, Convert&& convert) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(source.size())));
  if (!list.is_valid()) fatal("could not allocate a list");
  for (std::size_t i = 0; i < source.size(); ++i) {
    nb::object item = convert(std::move(source[i]));
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
  }
  return list;
}

template <typename T>
struct ToPy<std::vector<T>> {
  template <typename V>
  static nb::object convert(V&& v) {
    std::vector<T> owned(std::forward<V>(v));
    return vec_into_pylist(std::move(owned), [](T&& item) { return to_py(std::move(item)); });
  }
  static std::string stub() { return "list[" + ToPy<T>::stub() + "]"; }
};

template <typename A, typename B>
struct ToPy<std::pair<A, B>> {
  template <typename P>
  static nb::object convert(P&& p) {
    nb::object first = to_py(std::forward<P>(p).first);
    nb::object second = to_py(std::forward<P>(p).second);
    return nb::steal(PyTuple_Pack(2, first.ptr(), second.ptr()));
  }
  static std::string stub() { return "tuple[" + ToPy<A>::stub() + ", " + ToPy<B>::stub() + "]"; }
};

template <BoundClass T>
struct ToPy<T> {
  template <typename V>
  static nb::object convert(V&& v) { return new_class_object(T(std::forward<V>(v))); }
  static std::string stub() { return stub_class_name<T>(); }
};

/// An instance of T made elsewhere (a factory's new object, or the receiver handed back): passed
/// on as it is, and named T in the stubs.
template <BoundClass T>
struct ToPy<ObjectRef<T>> {
  static nb::object convert(ObjectRef<T> r) { return std::move(r.object); }
  static std::string stub() { return stub_class_name<T>(); }
};

/// An object that the function itself checks or makes, whose stub type is `Stub::text`
/// ("Sequence[CompletionModel]", ...): taken and returned as it is.
template <typename Stub>
struct Typed {
  nb::object object;
};
template <typename Stub>
struct ToPy<Typed<Stub>> {
  static nb::object convert(Typed<Stub> t) { return std::move(t.object); }
  static std::string stub() { return Stub::text; }
};
template <typename Stub>
struct Extract<Typed<Stub>> {
  static Typed<Stub> load(nb::handle h) { return {nb::borrow(h)}; }
  static Typed<Stub> pass(Typed<Stub>& t) { return std::move(t); }
  static std::string stub() { return Stub::text; }
};

template <typename T, typename E>
struct ToPy<std::expected<T, E>> {
  template <typename X>
  static nb::object convert(X&& result) {
    if (!result) ErrorToPy<E>::convert(std::forward<X>(result).error()).raise();
    if constexpr (std::is_void_v<T>) {
      return nb::none();
    } else {
      return to_py(*std::forward<X>(result));
    }
  }
  static std::string stub() {
    if constexpr (std::is_void_v<T>) return "None";
    else return ToPy<T>::stub();
  }
};

}  // namespace vornex::py
