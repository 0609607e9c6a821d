// Finding a class that stored data names (typed state records, serialised session references):
// only in modules the program has already imported, so that data never chooses what is imported.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <expected>
#include <string>
#include <string_view>

namespace vornex::py {

namespace nb = nanobind;

/// Whether `name` is one or more Python identifiers joined by single dots.
bool is_dotted_identifier(std::string_view name);

/// The attribute at the dotted `qualname` of the imported module `module_name`; the reason as
/// text when a name is not dotted identifiers, the module is not imported, or an attribute is
/// missing. Interpreter lock held; raises nothing.
std::expected<nb::object, std::string> find_loaded_attribute(std::string_view module_name, std::string_view qualname);

/// The same for one full dotted path, split after the longest prefix that names an imported module.
std::expected<nb::object, std::string> find_loaded_attribute(std::string_view path);

}  // namespace vornex::py
