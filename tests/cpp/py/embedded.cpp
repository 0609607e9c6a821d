// The test binary's entry: starts the interpreter once, runs every test with the lock held.
#include "embedded.h"

#include "py/module.h"
#include "support/build_paths.h"

namespace vornex::py::test {

Snippet::Snippet() {
  globals_ = nb::dict();
  globals_["__name__"] = "__main__";
  globals_["__builtins__"] = nb::module_::import_("builtins");
  globals_["vornex"] = nb::module_::import_("vornex");
}

Snippet& Snippet::with(const char* name, nb::handle value) {
  globals_[name] = value;
  return *this;
}

void Snippet::run(const std::string& code) {
  PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals_.ptr(), globals_.ptr());
  if (result == nullptr) {
    nb::python_error error;
    ADD_FAILURE() << "snippet raised " << describe(error) << "\n" << code;
    return;
  }
  Py_DECREF(result);
}

nb::object Snippet::eval(const std::string& expr) {
  PyObject* result = PyRun_String(expr.c_str(), Py_eval_input, globals_.ptr(), globals_.ptr());
  if (result == nullptr) {
    nb::python_error error;
    ADD_FAILURE() << "expression raised " << describe(error) << "\n" << expr;
    return nb::none();
  }
  return nb::steal(result);
}

std::string Snippet::raises(const std::string& code) {
  PyObject* result = PyRun_String(code.c_str(), Py_file_input, globals_.ptr(), globals_.ptr());
  if (result != nullptr) {
    Py_DECREF(result);
    ADD_FAILURE() << "snippet did not raise\n" << code;
    return "";
  }
  return describe(nb::python_error());
}

std::string describe(const nb::python_error& error) {
  nb::handle value = error.value();
  nb::object type_name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__name__"));
  nb::object text = nb::steal(PyObject_Str(value.ptr()));
  return std::string(PyUnicode_AsUTF8(type_name.ptr())) + ": " + PyUnicode_AsUTF8(text.ptr());
}

}  // namespace vornex::py::test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  PyImport_AppendInittab("vornex", &vornex::py::module_init_function);
  // Started as the project's interpreter, so that its environment's packages (pytest, numpy) are
  // found as they are by the Python tests, whatever the system's own interpreter holds.
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;
  PyConfig_SetBytesString(&config, &config.program_name, vornex::build_paths::python);
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  // Importing the module registers nanobind's internals before any test uses them.
  if (PyImport_ImportModule("vornex") == nullptr) {
    PyErr_Print();
    return 1;
  }
  int result = RUN_ALL_TESTS();
  // The interpreter is left running: runtime threads may still hold references.
  return result;
}
