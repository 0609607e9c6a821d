// Scalar, byte and tuple rules of argument extraction.
#include "py/extract.h"

#include <fmt/format.h>

namespace vornex::py {

std::string extract_str(nb::handle h) {
  // The check comes first because the UTF-8 call below works only on str objects.
  if (!PyUnicode_Check(h.ptr())) raise_type_error(h, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
  if (text == nullptr) throw nb::python_error();
  // The buffer belongs to the str object, so the text is copied out. Passing the size keeps
  // embedded NUL characters. A lone surrogate has no UTF-8 form and has already thrown above.
  return std::string(text, static_cast<size_t>(size));
}

bool is_numpy_bool(nb::handle h) {
  PyTypeObject* type = Py_TYPE(h.ptr());
  // A static extension type's name carries its module: "numpy.bool_" (NumPy 1) or "numpy.bool"
  // (NumPy 2).
  const std::string_view name = type->tp_name;
  return name == "numpy.bool_" || name == "numpy.bool";
}

bool extract_bool(nb::handle h) {
  // True and False are singletons and bool cannot be subclassed, so comparing identity finds every
  // Python bool.
  if (h.ptr() == Py_True) return true;
  if (h.ptr() == Py_False) return false;
  if (!is_numpy_bool(h)) raise_type_error(h, "bool");
  PyNumberMethods* number = Py_TYPE(h.ptr())->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) {
    raise_py(PyExc_TypeError,
             fmt::format("object of type '{}' does not define a '__bool__' conversion",
                         type_qualname(h)));
  }
  // Calling the slot directly gives 1, 0, or -1 with a Python error set.
  const int truth = number->nb_bool(h.ptr());
  if (truth < 0) throw nb::python_error();
  return truth == 1;
}

namespace {
[[noreturn]] void raise_out_of_range() {
  raise_py(PyExc_OverflowError, "out of range integral type conversion attempted");
}
}  // namespace

std::int64_t extract_int(nb::handle h, std::int64_t lo, std::int64_t hi) {
  long long value = PyLong_AsLongLong(h.ptr());
  // -1 is also a valid integer, so only a pending error marks failure. Values beyond 64 bits fail
  // here with the interpreter's own OverflowError; the range test below handles those that fit,
  // such as 300 for a range of 0 to 255.
  if (value == -1 && PyErr_Occurred()) throw nb::python_error();
  if (value < lo || value > hi) raise_out_of_range();
  return value;
}

std::uint64_t extract_u64(nb::handle h) {
  // The unsigned conversion below accepts only real int objects, so `__index__` is applied first.
  // A negative value then fails in that conversion with OverflowError.
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
  return value;
}

U128Arg Extract<U128Arg>::load(nb::handle h) {
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index.is_valid()) throw nb::python_error();
  // The sign must be tested before the width: `bit_length` ignores it, and the masking conversions
  // would turn -1 into the largest 128-bit value.
  const int negative = PyObject_RichCompareBool(index.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  if (negative == 1) raise_py(PyExc_ValueError, "can't convert negative int to unsigned");
  nb::object bits = nb::steal(PyObject_CallMethod(index.ptr(), "bit_length", nullptr));
  if (!bits.is_valid()) throw nb::python_error();
  const long long width = PyLong_AsLongLong(bits.ptr());
  if (width == -1 && PyErr_Occurred()) throw nb::python_error();
  // 2^128 - 1 has 128 bits and passes; 2^128 has 129 and is refused.
  if (width > 128) raise_py(PyExc_OverflowError, "Python int larger than 128 bits");
  // For 2^64 + 5 the shift leaves 1 as the high half, while masking the unshifted number gives 5
  // as the low half.
  nb::object high = nb::steal(PyNumber_Rshift(index.ptr(), nb::int_(64).ptr()));
  if (!high.is_valid()) throw nb::python_error();
  // Both halves fit 64 bits now, so the masking conversions lose nothing.
  const unsigned long long hi = PyLong_AsUnsignedLongLongMask(high.ptr());
  const unsigned long long lo = PyLong_AsUnsignedLongLongMask(index.ptr());
  if (PyErr_Occurred()) throw nb::python_error();
  return {(static_cast<unsigned __int128>(hi) << 64) | lo};
}

double extract_double(nb::handle h) {
  double value = PyFloat_AsDouble(h.ptr());
  // -1.0 is a legitimate result too, so the error indicator decides.
  if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return value;
}

namespace detail {

void raise_str_into_list() {
  raise_py(PyExc_TypeError, "Can't extract `str` to `Vec`");
}

void raise_not_sequence(nb::handle h) { raise_type_error(h, "Sequence"); }

std::size_t sequence_length_or_zero(nb::handle h) {
  Py_ssize_t length = PySequence_Size(h.ptr());
  // A pending error left here would be taken for a failed iteration by the check that ends
  // `for_each_sequence_item`.
  if (length < 0) {
    PyErr_Clear();  // a failing length only costs the reservation
    return 0;
  }
  return static_cast<std::size_t>(length);
}

}  // namespace detail

std::vector<std::uint8_t> extract_bytes(nb::handle h) {
  // bytes and bytearray are copied as one block, which avoids creating and range-checking an int
  // object per byte.
  if (PyBytes_Check(h.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(h.ptr()));
    return {data, data + PyBytes_GET_SIZE(h.ptr())};
  }
  if (PyByteArray_Check(h.ptr())) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(h.ptr()));
    return {data, data + PyByteArray_GET_SIZE(h.ptr())};
  }
  std::vector<std::uint8_t> out;
  std::size_t hint = 0;
  for_each_sequence_item(
      h,
      [&](nb::handle item) {
        // The walk fills `hint` before the first item arrives, so the reservation is made here,
        // once. An empty sequence allocates nothing.
        if (out.capacity() == 0 && hint != 0) out.reserve(hint);
        // An item such as 256 or -1 throws OverflowError, which ends the walk and discards the
        // bytes gathered so far.
        out.push_back(static_cast<std::uint8_t>(extract_int(item, 0, 255)));
      },
      &hint);
  return out;
}

std::pair<std::string, std::string> Extract<std::pair<std::string, std::string>>::load(nb::handle h) {
  // The owned tuple keeps its items alive while the borrowed item pointers below are read. A list
  // of two strings is a type error here, not a length error.
  nb::tuple tuple = downcast_tuple(h);
  Py_ssize_t n = PyTuple_GET_SIZE(tuple.ptr());
  if (n != 2) {
    raise_py(PyExc_ValueError, fmt::format("expected tuple of length 2, but got tuple of length {}", n));
  }
  return {extract_str(PyTuple_GET_ITEM(tuple.ptr(), 0)), extract_str(PyTuple_GET_ITEM(tuple.ptr(), 1))};
}

FsPathArg Extract<FsPathArg>::load(nb::handle h) {
  PyObject* converted = nullptr;
  // On success the converter stores a new bytes reference, which `bytes` takes over so that it is
  // released after the path is built.
  if (PyUnicode_FSConverter(h.ptr(), &converted) == 0) throw nb::python_error();
  nb::object bytes = nb::steal(converted);
  return {std::filesystem::path(std::string(
      PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted))))};
}

nb::tuple downcast_tuple(nb::handle h) {
  if (!PyTuple_Check(h.ptr())) raise_type_error(h, "tuple");
  // Adds a reference of its own, so the result stays valid independently of the caller's handle.
  return nb::borrow<nb::tuple>(h);
}

}  // namespace vornex::py
