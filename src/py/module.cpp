// The module's entry: its multi-phase definition and the execution that fills it.
#include "py/module.h"

#include <Python.h>

#include "llm/model.h"
#include "providers/common/cost.h"
#include "py/additions.h"
#include "py/class_glue.h"
#include "py/engine_registry.h"
#include "py/gil.h"
#include "runtime/log.h"

namespace vornex::py {
namespace {

// The project version, set by CMake from project(VERSION) at the top of CMakeLists.txt.
PyObject* version() {
  return PyUnicode_FromString(VORNEX_VERSION);
}

const bool registered = register_additions({{"__version__", &version}});

/// Fills the module: logging first, then every built addition in its fixed order.
/// Stops at the first failure and leaves that exception set.
bool module_init(PyObject* module) {
  log::init_from_env();
  // nanobind's internals live with the private holder of the type objects.
  if (holder_module() == nullptr) return false;
  install_task_registry_lookup();
  // A streamed answer that counts in a run is priced from the pricing registry.
  llm::set_stream_pricer(&providers::completion_cost);
  if (!install_exit_guard()) return false;
  return add_in_order(module, module_order(), registered_additions());
}

int module_exec_slot(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "vornex: the execution slot expects a module");
    return -1;
  }
  return module_init(module) ? 0 : -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec_slot)},
#ifdef Py_mod_gil
    // The module keeps no per-interpreter state and guards its own shared state.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "vornex",
    "The top-level Python module for `Vornex`.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* module_init_function() { return PyModuleDef_Init(&g_module_def); }

}  // namespace vornex::py
