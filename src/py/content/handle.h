// ContentHandle for Python: one immutable engine handle.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <string>

#include "llm/content_handle.h"
#include "py/class_glue.h"

namespace vornex::py {

// Holds an engine handle by value for Python and supplies the name, docstring and binding hook
// that the class glue needs to build the type.
struct PyContentHandle {
  llm::ContentHandle value;
};

/// "ContentHandle(id='..', kind=image, mime_type=Some(\"image/png\"), byte_size=None, ...)".
std::string content_handle_repr(const llm::ContentHandle& handle);

template <>
struct PyClass<PyContentHandle> {
  static constexpr const char* name = "ContentHandle";
  // The first line, closed by `--` and a blank line, follows CPython's convention for a signature
  // inside a docstring. Keep it in step with the constructor's arguments.
  static constexpr const char* doc =
      "ContentHandle(id, kind, *, mime_type=None, byte_size=None, display_name=None)\n--\n\n"
      "A stable reference to content registered with a `ContentStore`.\n\n"
      "`id` is opaque (store-defined, e.g. ``\"vornex_3f2a9c1b0d4e5f67\"``); the other fields\n"
      "are metadata captured at `put` time and can be used for routing without dereferencing.";
  static void declare(nb::class_<PyContentHandle>& cls);
};

}  // namespace vornex::py
