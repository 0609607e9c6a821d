// Small enumeration classes: members are class attributes made once, compare with members and integers,
// convert to int, and are not hashable.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nanobind/stl/string.h>

#include "py/class_glue.h"

namespace vornex::py {

/// One member's value; `Names` gives the class name and member names in value order.
template <typename Names>
struct PyEnumMember {
  // Index into `Names::members`. It must stay below the array's size, because `__repr__` reads the
  // array without a check.
  std::uint8_t value = 0;
};

/// Declares the members and slots of an enumeration class.
template <typename Names>
void declare_enum(nb::class_<PyEnumMember<Names>>& cls) {
  using M = PyEnumMember<Names>;
  // Members are instances of the class they hang on, so they are made here, once `cls` exists. The
  // value is the position in the array: `WaitAll` is 0 and `FirstCompletes` is 1, and reordering
  // the names changes the integers Python sees.
  for (std::size_t i = 0; i < Names::members.size(); ++i) {
    cls.attr(Names::members[i]) = new_class_object(M{static_cast<std::uint8_t>(i)}, cls);
  }
  cls.def("__repr__", [](const M& m) { return std::string(Names::name) + "." + std::string(Names::members[m.value]); });
  cls.def("__int__", [](const M& m) { return static_cast<int>(m.value); });
  // Serves both operators: `other` is reduced to an integer and the result is flipped for
  // `__ne__`. For `FirstCompletes != 0`, `0 == 1` is false and `equal` is false, so the answer is
  // True.
  auto compare = [](const M& m, nb::handle other, bool equal) -> nb::object {
    long long value = 0;
    PyObject* type = lazy_type_object<M>();
    if (type != nullptr && PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
      value = nb::inst_ptr<M>(other)->value;
    } else {
      // A failed type lookup may have left a Python error set; it is cleared so that the integer
      // path can go on.
      PyErr_Clear();
      // NotImplemented lets Python try the other operand and then fall back to identity, so
      // `member == 1.0` is False. Members have `__int__` but no `__index__`, so members of two
      // different enums also end here and are unequal.
      if (PyFloat_Check(other.ptr()) || !PyIndex_Check(other.ptr())) return nb::borrow(Py_NotImplemented);
      value = PyLong_AsLongLong(other.ptr());
      // -1 is also a valid conversion result, so the error state decides. An integer too large for
      // `long long` becomes NotImplemented instead of an OverflowError.
      if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return nb::borrow(Py_NotImplemented);
      }
    }
    return nb::bool_((value == m.value) == equal);
  };
  cls.def("__eq__", [compare](const M& m, nb::handle other) { return compare(m, other, true); });
  cls.def("__ne__", [compare](const M& m, nb::handle other) { return compare(m, other, false); });
  // Adding `__eq__` to a finished class does not remove the inherited hash, so it is switched off
  // explicitly.
  cls.attr("__hash__") = nb::none();
}

/// The cached member object of `value`.
template <typename Names>
nb::object enum_member(std::uint8_t value) {
  PyObject* type = lazy_type_object<PyEnumMember<Names>>();
  if (type == nullptr) throw nb::python_error();
  // Reads the attribute that `declare_enum` set, so no new member is made. `value` must be below
  // the number of names.
  return nb::borrow(type).attr(Names::members[value]);
}

// The order of the names fixes the integers, from 0 for `PickleOrError` to 3 for `HardError`.
struct SessionPausePolicyNames {
  static constexpr const char* name = "SessionPausePolicy";
  static constexpr std::array<const char*, 4> members{"PickleOrError", "PickleOrSerialize", "WarnDrop", "HardError"};
};
struct PauseReasonNames {
  static constexpr const char* name = "PauseReason";
  static constexpr std::array<const char*, 2> members{"Manual", "InputRequired"};
};
struct JoinStrategyNames {
  static constexpr const char* name = "JoinStrategy";
  static constexpr std::array<const char*, 2> members{"WaitAll", "FirstCompletes"};
};

using PySessionPausePolicy = PyEnumMember<SessionPausePolicyNames>;
using PyPauseReason = PyEnumMember<PauseReasonNames>;
using PyJoinStrategy = PyEnumMember<JoinStrategyNames>;

template <>
struct PyClass<PySessionPausePolicy> {
  static constexpr const char* name = "SessionPausePolicy";
  static constexpr const char* doc = "What a pause or snapshot does with live session references.";
  static void declare(nb::class_<PySessionPausePolicy>& cls) { declare_enum(cls); }
};
template <>
struct PyClass<PyPauseReason> {
  static constexpr const char* name = "PauseReason";
  static constexpr const char* doc = "Reason a workflow was paused.";
  static void declare(nb::class_<PyPauseReason>& cls) { declare_enum(cls); }
};
template <>
struct PyClass<PyJoinStrategy> {
  static constexpr const char* name = "JoinStrategy";
  static constexpr const char* doc = "How to join the results of parallel branches.";
  static void declare(nb::class_<PyJoinStrategy>& cls) { declare_enum(cls); }
};

}  // namespace vornex::py
