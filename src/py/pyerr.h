// Python exceptions as values: built on any thread, raised later on the caller's thread.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "py/binding_error.h"
#include "py/exceptions.h"

namespace vornex::py {

namespace nb = nanobind;

/// A new str for an error text: bytes that are not UTF-8 show escaped ("\\xff"), so no text can
/// fail to become a message. Lock held; null only when memory runs out.
PyObject* message_text(std::string_view message);

/// A Python exception that is not raised yet. Building one needs no interpreter lock
/// (except the provider form, which takes it itself); `restore` raises it.
class PendingError {
 public:
  /// An instance of a built-in class (PyExc_ValueError, ...) with `message` as its argument.
  static PendingError builtin(PyObject* type, std::string message);
  /// An instance of one of the module's exception classes, created on first use.
  static PendingError of(Exc cls, std::string message);
  /// The exception currently set in the interpreter (lock held); a failure without an
  /// exception becomes SystemError "attempted to fetch exception but none was set".
  static PendingError fetch();
  /// An exception already captured by nanobind.
  static PendingError captured(nb::python_error error);

  /// Sets the interpreter's error indicator (lock held). The value is spent.
  void restore() &&;
  /// Raises it as a C++ exception that nanobind turns back into the Python one.
  [[noreturn]] void raise() &&;
  /// The message given at construction (empty for a captured exception).
  const std::string& message() const;

 private:
  struct Deferred {
    std::variant<PyObject*, Exc> type;
    std::string message;
  };
  explicit PendingError(Deferred d) : value_(std::move(d)) {}
  explicit PendingError(nb::python_error e) : value_(std::move(e)) {}
  std::variant<Deferred, nb::python_error> value_;
};

/// The result of a call into Python: a new reference, or the exception it raised.
template <typename T = nb::object>
using PyResult = std::expected<T, PendingError>;

/// "QualName: message" for the exception, or "QualName: <exception str() failed>".
std::string exception_text(nb::handle exception);

/// `exception_text` of the exception currently set, which is cleared (lock held).
std::string current_exception_text();

/// `str()` of the exception currently set, which is cleared: "unknown error" when none is set,
/// "<exception str() failed>" when `str()` raises (lock held).
std::string current_exception_message();

/// Sets the error indicator if it is unset, then captures it (lock held).
nb::python_error fetch_python_error();

/// Binding error -> built-in exception: Timeout -> TimeoutError and InvalidArgument ->
/// ValueError with the bare message; every other kind -> RuntimeError with the display text.
PendingError error_to_py_err(BindingError error);

/// A feature-area error (cache, peer, memory, prompt, pipeline, persist) -> its class,
/// with the error's display text as the message.
PendingError feature_error_to_py_err(Exc cls, std::string display_text);

/// The attributes a provider failure carries into its ProviderError instance.
struct ProviderErrorFields {
  std::string message;  // the error's display text
  std::string provider;
  std::optional<std::uint16_t> status;
  std::optional<std::string> endpoint;
  std::optional<std::string> request_id;
  std::optional<std::string> detail;
  std::optional<std::string> raw_body;
  std::optional<std::uint64_t> retry_after_ms;
};

/// Builds the ProviderError instance with its attributes; takes the interpreter lock
/// itself. An attribute that cannot be set is left unset.
PendingError provider_error_to_exception(ProviderErrorFields fields);

/// What the conversions need of an LLM error (the kinds numbered as the data model
/// numbers them: 0 authentication, 1 rate limit, 2 time-out, 3 provider, 4 provider HTTP,
/// 5 invalid input, 6 content policy, 7 unsupported, 8 serialisation, 9 request,
/// 10 completion, 11 compute, 12 media, 13 tool).
struct LlmErrorView {
  std::uint16_t kind = 0;
  std::string inner_message;  // the kind's own text, for kinds that carry one
  std::string display_text;   // the error's full display text
  std::optional<ProviderErrorFields> provider;  // kinds 3 and 4 (message = display text)
};

/// An LLM error -> the module's class for its kind: authentication, content policy and
/// unsupported carry the inner message; the provider kinds become a ProviderError with
/// attributes; every other kind carries the display text.
PendingError llm_error_to_py_err(LlmErrorView error);

/// An LLM error reported through the binding error: authentication and invalid input ->
/// InvalidArgument, time-out -> Timeout, every other kind -> Llm; the display text.
BindingError binding_error_from_llm_error(const LlmErrorView& error);

/// Sets `type` with `message` and returns a C++ exception for nanobind to translate.
[[noreturn]] void raise_py(PyObject* type, const std::string& message);

}  // namespace vornex::py
