// Class lookup for stored data: sys.modules only, never an import.
#include "py/context/class_lookup.h"

#include <fmt/format.h>

#include "py/pyerr.h"

namespace vornex::py {
namespace {

/// The module `name` from sys.modules (borrowed), or null; raises nothing.
PyObject* loaded_module(std::string_view name) {
  // This is the interpreter's own module table and is only read here, so looking up a name cannot
  // start an import.
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  nb::object key = nb::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key.is_valid()) {
    PyErr_Clear();
    return nullptr;
  }
  // The result is borrowed from the table. Callers pass it straight to `walk`, whose first step
  // takes a reference of its own.
  PyObject* module = PyDict_GetItemWithError(modules, key.ptr());
  if (module == nullptr) PyErr_Clear();
  // Python lets a None entry in `sys.modules` block an import of that name, so None counts as not
  // loaded.
  return module == Py_None ? nullptr : module;
}

/// The attribute `name` of `obj`. A module's come from its own dict only: a module-level
/// `__getattr__` is often a lazy import, which a name from data must not set off.
nb::object attribute(nb::handle obj, const std::string& name) {
  if (!PyModule_Check(obj.ptr())) return nb::steal(PyObject_GetAttrString(obj.ptr(), name.c_str()));
  PyObject* found = PyDict_GetItemString(PyModule_GetDict(obj.ptr()), name.c_str());  // borrowed
  // Borrowing adds a reference, so both kinds of object give the caller an owned result.
  if (found != nullptr) return nb::borrow(found);
  nb::object module_name = nb::steal(PyModule_GetNameObject(obj.ptr()));
  if (!module_name.is_valid()) return {};
  // The error is set by hand because the dict lookup leaves none, and `walk` builds its message
  // from the pending exception.
  PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%s'", module_name.ptr(),
               name.c_str());
  return {};
}

// Follows the name one part at a time: `Outer.Inner` looks up `Outer` on `start`, then `Inner` on
// the result. `current` owns each object it reaches, so a parent can be released once its child is
// held.
std::expected<nb::object, std::string> walk(nb::handle start, std::string_view qualname) {
  nb::object current = nb::borrow(start);
  std::size_t from = 0;
  while (true) {
    std::size_t dot = qualname.find('.', from);
    // A copy is needed because the C API calls in `attribute` expect a terminated string, which a
    // slice of `qualname` is not.
    std::string part(qualname.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    nb::object next = attribute(current, part);
    if (!next.is_valid())
      return std::unexpected(
          fmt::format("cannot find `{}`: {}", part, current_exception_message()));
    current = std::move(next);
    if (dot == std::string_view::npos) return current;
    from = dot + 1;
  }
}

std::string not_imported(std::string_view module_name) {
  return fmt::format("module `{}` is not imported; import the module that defines the class first", module_name);
}

}  // namespace

// An empty part fails, so an empty name, `.a`, `a.` and `a..b` are all refused. For `a.`, `from`
// becomes 2, the length of the name, where `substr` still validly gives an empty part. Bytes that
// are not valid UTF-8 also give false, with the decoding error cleared.
bool is_dotted_identifier(std::string_view name) {
  std::size_t from = 0;
  while (true) {
    std::size_t dot = name.find('.', from);
    std::string_view part = name.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (part.empty()) return false;
    nb::object text = nb::steal(PyUnicode_DecodeUTF8(part.data(), static_cast<Py_ssize_t>(part.size()), "strict"));
    if (!text.is_valid()) {
      PyErr_Clear();
      return false;
    }
    if (PyUnicode_IsIdentifier(text.ptr()) != 1) return false;
    if (dot == std::string_view::npos) return true;
    from = dot + 1;
  }
}

std::expected<nb::object, std::string> find_loaded_attribute(std::string_view module_name, std::string_view qualname) {
  // Both names are checked before any lookup, so malformed text never reaches `sys.modules` or an
  // attribute.
  if (!is_dotted_identifier(module_name) || !is_dotted_identifier(qualname)) {
    return std::unexpected(fmt::format("`{}.{}` is not a dotted name of identifiers", module_name, qualname));
  }
  PyObject* module = loaded_module(module_name);
  if (module == nullptr) return std::unexpected(not_imported(module_name));
  return walk(module, qualname);
}

std::expected<nb::object, std::string> find_loaded_attribute(std::string_view path) {
  if (!is_dotted_identifier(path)) return std::unexpected(fmt::format("`{}` is not a dotted name of identifiers", path));
  // Nested classes put dots after the module's name too: the longest imported prefix is the module.
  for (std::size_t split = path.rfind('.'); split != std::string_view::npos && split > 0;
       split = path.rfind('.', split - 1)) {
    // For `pkg.mod.Outer.Inner` the prefixes tried are `pkg.mod.Outer`, then `pkg.mod`; if the
    // latter is loaded, `Outer.Inner` is walked from it. The first loaded prefix decides: when its
    // walk fails, that error is returned and no shorter prefix is tried.
    if (PyObject* module = loaded_module(path.substr(0, split))) return walk(module, path.substr(split + 1));
    if (split == 0) break;
  }
  std::size_t first = path.find('.');
  // A path without dots never enters the loop and is reported whole; otherwise the message names
  // everything before the last dot.
  return std::unexpected(not_imported(first == std::string_view::npos ? path : path.substr(0, path.rfind('.'))));
}

}  // namespace vornex::py
