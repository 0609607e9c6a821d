// Signature texts of bound functions, kept for the life of the process.
#include "py/bind.h"

#include <deque>
#include <mutex>

namespace vornex::py::bind {

nb::handle function_scope() {
  PyObject* holder = holder_module();
  if (holder == nullptr) throw nb::python_error();
  return holder;
}

namespace detail {

std::string default_repr(nb::handle value) {
  if (!value.is_valid()) return "...";
  nb::object text = nb::steal(PyObject_Repr(value.ptr()));
  if (!text.is_valid()) {
    PyErr_Clear();
    return "...";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "...";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

const char* keep(std::string text) {
  static std::mutex mutex;
  static std::deque<std::string> texts;
  std::lock_guard lock(mutex);
  return texts.emplace_back(std::move(text)).c_str();
}

std::string signature(const char* name, bool is_method, const ParamInfo& info,
                      const std::vector<std::string>& stubs, const std::string& ret) {
  std::string out = "def ";
  out += name;
  out += "(";
  bool first = true;
  auto sep = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (is_method) {
    sep();
    out += "self";
  }
  for (std::size_t i = 0; i < stubs.size(); ++i) {
    if (i == info.kw_only_at) {
      sep();
      out += "*";
    }
    sep();
    out += i < info.names.size() ? info.names[i] : "arg";
    out += ": ";
    out += stubs[i];
    if (i < info.defaults.size() && !info.defaults[i].empty()) {
      out += " = ";
      out += info.defaults[i];
    }
  }
  out += ") -> ";
  out += ret;
  return out;
}

}  // namespace detail
}  // namespace vornex::py::bind
