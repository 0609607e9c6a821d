// Argument-binding errors in the interpreter's own words: a call whose arguments do not fit
// the parameters ("Workflow.__new__() missing 1 required positional argument: 'steps'") is
// reported by name instead of with the binding library's overload listing.
//
// Nothing is checked on the way in: a call that fails with TypeError is measured against the
// function's parameters afterwards, and only a call that does not fit them gets the new text
// (a TypeError raised by the function itself passes unchanged). So successful calls cost
// nothing.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::py {

/// The parameters of one callable, its receiver left out.
struct ArgShape {
  std::string display;  // "WorkflowHistory.push()", "Workflow.__new__()", "intern_event_type()"
  std::vector<std::string> names;
  std::vector<bool> required;
  std::size_t positional = 0;  // names before this index may be given by position
  std::size_t positional_only = 0;  // names before this index may not be given by keyword
  bool var_positional = false;
  bool var_keyword = false;
};

/// The shape described by a binding signature text "def f(self, a: T, *, b: T = 1) -> R";
/// a first parameter named `self` is left out. False when the text cannot be read.
bool shape_from_signature(std::string_view signature, ArgShape& out);

/// Sets the interpreter-style TypeError and returns false when `nargs` positional arguments
/// and the keywords (a tuple of names, or a dict, or null) do not fit the shape.
bool arguments_fit(const ArgShape& shape, Py_ssize_t nargs, PyObject* keywords);

/// After a binding-library function (one with `__nb_signature__`, living for the process)
/// failed: when a TypeError is set and `nargs` positional arguments (the receiver not
/// counted) and the keywords do not fit its parameters, replaces the error with the
/// interpreter-style one. `display` overrides the name shown ("Class.__new__()").
void explain_failed_call(PyObject* callable, Py_ssize_t nargs, PyObject* keywords, const char* display = nullptr);

/// Puts the interpreter-style errors on every constructor and plain method of a class
/// made by the binding library: the constructor through the type's call, the methods by
/// wrapping each in a forwarding method object, which also gives the method the
/// interpreter's text signature (so `inspect.signature` works) and the docstring without it.
/// Dunder methods other than the constructor are left as they are. The `__init__` of a class
/// that Python code may subclass becomes such a method too, so that `inspect.signature` reads
/// the parameters of a subclass that inherits it.
void adopt_argument_errors(PyObject* type, const char* class_name, bool subclassable = false);

/// A docstring that opens with the text signature of `name` ("name($self, a)\n--\n\n..."):
/// sets `signature` to "($self, a)" and `rest` to what follows, and returns true. False, with
/// `rest` the whole text, when it does not open so.
bool split_text_signature(std::string_view doc, std::string_view name, std::string_view& signature,
                          std::string_view& rest);

/// The interpreter's text signature "($self, a, b=None, *, c=...)" of a binding signature
/// "def f(self, a: T, b: T = \\0, *, c: T = \\1) -> R", the defaults read from `defaults` (a
/// tuple); a default without a literal form shows as "...". Empty when the text cannot be read.
std::string text_signature_of(std::string_view signature, bool is_method, PyObject* defaults);

}  // namespace vornex::py
