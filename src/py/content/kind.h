// ContentKind for Python: eleven shared member objects, compared by value and with integers.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include "llm/content_handle.h"
#include "py/class_glue.h"

namespace vornex::py {

struct PyContentKind {
  llm::ContentKind value = llm::ContentKind::Other;
};

/// The shared member object of `kind` (a new reference).
nb::object content_kind_member(llm::ContentKind kind);

template <>
struct PyClass<PyContentKind> {
  static constexpr const char* name = "ContentKind";
  static constexpr const char* doc =
      "Taxonomy of multimodal content kinds.\n\n"
      "Members: ``Image``, ``Audio``, ``Video``, ``Document``, ``ThreeDModel``, ``Cad``,\n"
      "``Archive``, ``Font``, ``Code``, ``Data``, ``Other``. Each member is one shared object,\n"
      "so ``is`` comparison works; ``str`` gives the short wire name (``\"three_d_model\"``).";
  static void declare(nb::class_<PyContentKind>& cls);
};

}  // namespace vornex::py
