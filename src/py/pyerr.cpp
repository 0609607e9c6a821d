// Pending Python exceptions and the conversions of binding and feature-area errors.
#include "py/pyerr.h"

#include "py/class_glue.h"
#include "py/fatal.h"
#include "py/gil.h"

namespace vornex::py {

// Carries Python exceptions as values between the place where an error is found and the place
// where it is raised. A pending error holds either a class with a text, which involves no Python
// object creation until it is restored, or an exception already captured from the interpreter. The
// conversions below map binding, feature-area and LLM errors to such values, and restoring one
// sets the interpreter's error indicator. The text helpers at the end turn exceptions back into
// plain strings, replacing a failed str() with a fixed text.
PyObject* message_text(std::string_view message) {
  // Error texts quote input, which may hold bytes that are not UTF-8: they show escaped.
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
}

PendingError PendingError::builtin(PyObject* type, std::string message) {
  return PendingError(Deferred{type, std::move(message)});
}

PendingError PendingError::of(Exc cls, std::string message) {
  return PendingError(Deferred{cls, std::move(message)});
}

PendingError PendingError::fetch() { return PendingError(fetch_python_error()); }

PendingError PendingError::captured(nb::python_error error) { return PendingError(std::move(error)); }

void PendingError::restore() && {
  if (auto* deferred = std::get_if<Deferred>(&value_)) {
    // A module class is looked up only here, not at construction, because the lookup belongs under
    // the lock that restoring already requires.
    PyObject* type = std::holds_alternative<PyObject*>(deferred->type)
                         ? std::get<PyObject*>(deferred->type)
                         : exception_type(std::get<Exc>(deferred->type));
    PyObject* text = message_text(deferred->message);
    if (text == nullptr) fatal("could not create an exception message");
    PyErr_SetObject(type, text);
    // The error indicator holds its own reference to the text, so the one created here must be
    // released.
    Py_DECREF(text);
    return;
  }
  std::get<nb::python_error>(value_).restore();
}

void PendingError::raise() && {
  // The order matters: the nanobind exception constructed next takes over whatever the indicator
  // holds, so it must be set first.
  std::move(*this).restore();
  throw nb::python_error();
}

const std::string& PendingError::message() const {
  static const std::string kEmpty;
  if (auto* deferred = std::get_if<Deferred>(&value_)) return deferred->message;
  return kEmpty;
}

nb::python_error fetch_python_error() {
  // nanobind's exception object can only be built from a set indicator, so a failure that left
  // none gets a SystemError first.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return nb::python_error();
}

PendingError error_to_py_err(BindingError error) {
  switch (error.kind()) {
    case BindingError::Kind::Timeout:
      return PendingError::builtin(PyExc_TimeoutError, error.message());
    case BindingError::Kind::InvalidArgument:
      return PendingError::builtin(PyExc_ValueError, error.message());
    default:
      return PendingError::builtin(PyExc_RuntimeError, error.display());
  }
}

PendingError feature_error_to_py_err(Exc cls, std::string display_text) {
  return PendingError::of(cls, std::move(display_text));
}

namespace {

PyObject* optional_str(const std::optional<std::string>& text) {
  if (!text) return Py_NewRef(Py_None);
  return message_text(*text);
}

template <typename T>
PyObject* optional_int(const std::optional<T>& value) {
  if (!value) return Py_NewRef(Py_None);
  // Both a 16-bit status and a 64-bit delay widen to unsigned long long without loss.
  return PyLong_FromUnsignedLongLong(*value);
}

}  // namespace

PendingError provider_error_to_exception(ProviderErrorFields fields) {
  GilScope gil;
  PyObject* type = exception_type(Exc::ProviderError);
  nb::object message = nb::steal(message_text(fields.message));
  if (!message.is_valid()) return PendingError::fetch();
  PyObject* instance = PyObject_CallOneArg(type, message.ptr());
  if (instance == nullptr) return PendingError::fetch();
  // Each value is a new reference or null if its conversion failed; the loop below releases them
  // all.
  const std::pair<const char*, PyObject*> attributes[] = {
      {"provider", message_text(fields.provider)},
      {"status", optional_int(fields.status)},
      {"endpoint", optional_str(fields.endpoint)},
      {"request_id", optional_str(fields.request_id)},
      {"detail", optional_str(fields.detail)},
      {"raw_body", optional_str(fields.raw_body)},
      {"retry_after_ms", optional_int(fields.retry_after_ms)},
  };
  for (const auto& [name, value] : attributes) {
    // A failed conversion or assignment is cleared so that the remaining attributes are still
    // tried with no stale exception set.
    if (value == nullptr || PyObject_SetAttrString(instance, name, value) < 0) PyErr_Clear();
    Py_XDECREF(value);
  }
  // Setting and then fetching turns the finished instance, attributes included, into a captured
  // exception, so message() on the result is empty.
  PyErr_SetObject(type, instance);
  Py_DECREF(instance);
  return PendingError::fetch();
}

PendingError llm_error_to_py_err(LlmErrorView error) {
  struct KindRule {
    Exc cls;
    bool inner;  // the inner message instead of the display text
  };
  // Indexed by error kind, so the order of the entries must follow the kind numbers 0 to 13.
  static constexpr KindRule kRules[] = {
      {Exc::AuthError, true},          {Exc::RateLimitError, false},     {Exc::VornexTimeoutError, false},
      {Exc::ProviderError, false},     {Exc::ProviderError, false},      {Exc::ValidationError, false},
      {Exc::ContentPolicyError, true}, {Exc::UnsupportedError, true},    {Exc::VornexException, false},
      {Exc::VornexException, false},   {Exc::VornexException, false},    {Exc::ComputeError, false},
      {Exc::MediaError, false},        {Exc::VornexException, false},
  };
  // A provider kind that comes without its fields falls through to the table and becomes a
  // ProviderError with the display text and no attributes.
  if ((error.kind == 3 || error.kind == 4) && error.provider) {
    return provider_error_to_exception(std::move(*error.provider));
  }
  // Kind 6 gives ContentPolicyError with the inner message; an unknown kind such as 20 uses entry
  // 8, VornexException with the display text.
  const KindRule& rule = kRules[error.kind < std::size(kRules) ? error.kind : 8];
  return PendingError::of(rule.cls, rule.inner ? std::move(error.inner_message) : std::move(error.display_text));
}

BindingError binding_error_from_llm_error(const LlmErrorView& error) {
  switch (error.kind) {
    case 0:
    case 5:
      return BindingError::invalid_argument(error.display_text);
    case 2:
      return BindingError::timeout(error.display_text);
    default:
      return BindingError::llm(error.display_text);
  }
}

void raise_py(PyObject* type, const std::string& message) {
  PendingError::builtin(type, message).raise();
}

std::string exception_text(nb::handle exception) {
  std::string name = type_qualname(exception);
  PyObject* text = PyObject_Str(exception.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  std::string out = name + ": ";
  // Conversion can fail even when str() worked, for example on a lone surrogate, which UTF-8
  // cannot encode.
  if (data == nullptr) {
    PyErr_Clear();
    out += "<exception str() failed>";
  } else {
    out.append(data, static_cast<std::size_t>(size));
  }
  Py_DECREF(text);
  return out;
}

std::string current_exception_text() {
  // Capturing clears the indicator and needs an exception to be set; current_exception_message
  // also copes with none.
  nb::python_error error;
  return exception_text(error.value());
}

std::string current_exception_message() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // The fetched value may not yet be an instance of its class; normalising makes it one, so str()
  // runs on the real exception.
  PyErr_NormalizeException(&type, &value, &trace);
  nb::object v = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(trace);
  if (!v.is_valid()) return "unknown error";
  nb::object text = nb::steal(PyObject_Str(v.ptr()));
  const char* utf8 = text.is_valid() ? PyUnicode_AsUTF8(text.ptr()) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  // The characters belong to the str object, so they are copied into the result before it is
  // released.
  return utf8;
}

}  // namespace vornex::py
