// Session-reference keys, the registry lookup of conversions, the context variable and
// the compiled step helper.
#include "py/session_refs.h"

#include <fmt/format.h>

#include <atomic>

namespace vornex::py {

std::string key_text(const RegistryKeyBytes& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[key[i] >> 4]);
    out.push_back(kHex[key[i] & 0xf]);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<RegistryKeyBytes, std::string> parse_key_text(std::string_view text) {
  std::string_view body = text;
  std::size_t offset = 0;  // position of body within text, for error positions
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
    offset = 9;
  } else if (body.starts_with("{") && body.ends_with("}") && body.size() >= 2) {
    body = body.substr(1, body.size() - 2);
    offset = 1;
  }
  std::string digits;
  if (body.size() == 32) {
    digits = body;
  } else if (body.size() == 36) {
    static constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (std::size_t g = 0; g < 5; ++g) {
      std::size_t end = body.find('-', pos);
      if (g == 4) end = body.size();
      if (end == std::string_view::npos) {
        return std::unexpected(fmt::format("invalid group count: expected 5, found {}", g + 1));
      }
      if (end - pos != kGroupLengths[g]) {
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g,
                                           kGroupLengths[g], end - pos));
      }
      digits += body.substr(pos, end - pos);
      pos = end + 1;
    }
  } else {
    return std::unexpected(
        fmt::format("invalid length: expected length 32 for simple format or 36 for hyphenated "
                    "format, found {}",
                    body.size()));
  }
  RegistryKeyBytes key{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) {
      // Report the character's position in the original text.
      std::size_t seen = 0;
      for (std::size_t j = 0; j < body.size(); ++j) {
        if (body[j] == '-') continue;
        if (seen++ == i) {
          return std::unexpected(fmt::format("invalid character: expected an optional prefix of "
                                             "`urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
                                             body[j], offset + j + 1));
        }
      }
    }
    key[i / 2] = static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : key[i / 2] | v);
  }
  return key;
}

nb::object new_session_registry_handle(std::shared_ptr<SessionRegistryPort> registry) {
  return new_class_object(SessionRegistryHandle{std::move(registry)});
}

namespace {
std::atomic<TaskRegistryLookup> g_task_lookup{nullptr};
}  // namespace

void set_task_registry_lookup(TaskRegistryLookup lookup) { g_task_lookup.store(lookup); }

std::shared_ptr<SessionRegistryPort> current_session_registry() {
  PyGILState_STATE gil = PyGILState_Ensure();
  std::shared_ptr<SessionRegistryPort> found;
  if (PyObject* var = init_session_registry_contextvar()) {
    PyObject* value = PyObject_CallMethod(var, "get", nullptr);
    if (value != nullptr) {
      PyObject* type = lazy_type_object<SessionRegistryHandle>();
      if (type != nullptr && value != Py_None &&
          PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)) && nb::inst_ready(value)) {
        found = nb::inst_ptr<SessionRegistryHandle>(value)->registry;
      }
      Py_DECREF(value);
    }
  }
  PyErr_Clear();  // a failing lookup falls through to the task's registry
  if (!found) {
    if (TaskRegistryLookup lookup = g_task_lookup.load()) found = lookup();
  }
  PyGILState_Release(gil);
  return found;
}

PyObject* init_session_registry_contextvar() {
  static GilOnce once;
  static PyObject* var = nullptr;
  once.run([] {
    nb::object module = nb::steal(PyImport_ImportModule("contextvars"));
    if (!module.is_valid()) return false;
    nb::object cls = nb::steal(PyObject_GetAttrString(module.ptr(), "ContextVar"));
    if (!cls.is_valid()) return false;
    nb::object args = nb::steal(Py_BuildValue("(s)", "_vornex_session_registry"));
    nb::object kwargs = nb::steal(Py_BuildValue("{sO}", "default", Py_None));
    if (!args.is_valid() || !kwargs.is_valid()) return false;
    PyObject* created = PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr());
    if (created == nullptr) return false;
    var = created;  // kept for the life of the process
    return true;
  });
  return var;
}

PyObject* compile_run_step_helper() {
  static GilOnce once;
  static PyObject* helper = nullptr;
  once.run([] {
    PyObject* var = init_session_registry_contextvar();
    if (var == nullptr) return false;
    static constexpr const char* kSource =
        "async def _vornex_run_step(handle, coro):\n"
        "    _vornex_session_registry.set(handle)\n"
        "    return await coro\n";
    nb::object globals = nb::steal(PyDict_New());
    nb::object locals = nb::steal(PyDict_New());
    if (!globals.is_valid() || !locals.is_valid()) fatal("could not create the step helper's namespaces");
    if (PyDict_SetItemString(globals.ptr(), "_vornex_session_registry", var) < 0) return false;
    nb::object code = nb::steal(Py_CompileString(kSource, "<string>", Py_file_input));
    if (!code.is_valid()) return false;
    if (PyDict_GetItemString(globals.ptr(), "__builtins__") == nullptr &&
        PyDict_SetItemString(globals.ptr(), "__builtins__", PyEval_GetBuiltins()) < 0) {
      return false;
    }
    nb::object result = nb::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
    if (!result.is_valid()) return false;
    PyObject* fn = PyDict_GetItemWithError(locals.ptr(), nb::str("_vornex_run_step").ptr());
    if (fn == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "failed to compile _vornex_run_step helper");
      return false;
    }
    helper = Py_NewRef(fn);
    return true;
  });
  return helper;
}

std::optional<std::string> UnhandledKeyTexts::next() {
  while (index_ < keys_.size()) {
    std::string text = key_text(keys_[index_++]);
    if (!handled_.contains(text)) return text;
  }
  return std::nullopt;
}

}  // namespace vornex::py
