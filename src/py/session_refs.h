// The Python side of session references: the registry a conversion uses, the context
// variable that carries it into step code, and the step helper that sets it.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/usage_scope.h"
#include "py/class_glue.h"
#include "py/py_ref.h"
#include "runtime/log.h"

namespace vornex::py {

/// A registry key: a UUID's 16 bytes.
using RegistryKeyBytes = std::array<std::uint8_t, 16>;

/// The 36-character lower-case hyphenated text of a key.
std::string key_text(const RegistryKeyBytes& key);

/// Reads a key from 32 digits, the hyphenated form, that form in braces or after
/// "urn:uuid:", digits of either case; the error is the UUID reader's description.
std::expected<RegistryKeyBytes, std::string> parse_key_text(std::string_view text);

/// What the value conversion needs of one run's session-reference registry. The engine's
/// registry is reached through an adapter implementing it; every call is one registry
/// operation and may wait for the registry's locks (never for the interpreter lock).
class SessionRegistryPort {
 public:
  virtual ~SessionRegistryPort() = default;

  /// Keeps a live Python object (lifetime UntilContextDrop); the error is the registry's
  /// message (for example its capacity error).
  virtual std::expected<RegistryKeyBytes, std::string> insert(PyRef object) = 0;
  /// Keeps an object with the bytes its `__vornex_serialize__` returned and its type tag.
  virtual std::expected<RegistryKeyBytes, std::string> insert_serializable(
      PyRef object, std::vector<std::uint8_t> bytes, std::string type_tag) = 0;

  enum class Found { Python, Foreign, Missing };
  struct Entry {
    Found found = Found::Missing;
    PyRef object;  // set when found is Python
  };
  /// The main map's entry under `key`.
  virtual Entry get(const RegistryKeyBytes& key) = 0;
  /// The Python object of a serialisable entry under `key`, if there is one.
  virtual std::optional<PyRef> get_serializable(const RegistryKeyBytes& key) = 0;
  /// The origin node of a remote reference under `key`, if it is one.
  virtual std::optional<std::string> get_remote_node(const RegistryKeyBytes& key) = 0;
};

/// The opaque Python class `_SessionRegistryHandle`: a shared handle to one run's registry, and
/// the span of the step call that made it and its run's usage recorder. Those two are held weakly:
/// a Python context that outlives the step must not keep its span open nor its run's stream.
struct SessionRegistryHandle {
  std::shared_ptr<SessionRegistryPort> registry;
  std::weak_ptr<const log::detail::SpanState> step_span;
  std::weak_ptr<engine::UsageRecorder> usage;
};

template <>
struct PyClass<SessionRegistryHandle> {
  static constexpr const char* name = "_SessionRegistryHandle";
  static constexpr const char* doc = "Opaque handle to a workflow run's session-reference registry.";
  static void declare(nb::class_<SessionRegistryHandle>&) {}
};

/// A new `_SessionRegistryHandle` holding `registry` (and the span of the step call, if any).
nb::object new_session_registry_handle(std::shared_ptr<SessionRegistryPort> registry,
                                       std::weak_ptr<const log::detail::SpanState> step_span = {},
                                       std::weak_ptr<engine::UsageRecorder> usage = {});

/// The span of the step whose Python code is calling, when it is still open: engine work started
/// by an awaitable method runs inside it, so model calls made in a step are that step's children.
/// Call with the interpreter lock held.
std::shared_ptr<const log::detail::SpanState> current_step_span();

/// The usage recorder of the run of the step whose Python code is calling, while the run lasts.
/// Call with the interpreter lock held.
std::shared_ptr<engine::UsageRecorder> current_step_usage();

/// The registry installed in the current engine task, if any; set once by the engine side.
using TaskRegistryLookup = std::shared_ptr<SessionRegistryPort> (*)();
void set_task_registry_lookup(TaskRegistryLookup lookup);

/// The registry current for a conversion: the context variable's handle, else the
/// current engine task's registry, else none. Takes the interpreter lock if needed.
std::shared_ptr<SessionRegistryPort> current_session_registry();

/// The process-wide `contextvars.ContextVar("_vornex_session_registry", default=None)`
/// (borrowed), created on first request; null with the exception on failure.
PyObject* init_session_registry_contextvar();

/// The compiled coroutine function `_vornex_run_step(handle, coro)` (borrowed), created
/// on first request; null with the exception on failure.
PyObject* compile_run_step_helper();

/// The texts of `keys`, in order, skipping those in `handled`.
class UnhandledKeyTexts {
 public:
  UnhandledKeyTexts(const std::vector<RegistryKeyBytes>& keys,
                    const std::unordered_set<std::string>& handled)
      : keys_(keys), handled_(handled) {}
  /// The next text, or none at the end.
  std::optional<std::string> next();

 private:
  const std::vector<RegistryKeyBytes>& keys_;
  const std::unordered_set<std::string>& handled_;
  std::size_t index_ = 0;
};

/// The snapshot walk's key filter.
inline UnhandledKeyTexts format_uuid_list(const std::vector<RegistryKeyBytes>& keys,
                                          const std::unordered_set<std::string>& handled) {
  return UnhandledKeyTexts(keys, handled);
}

}  // namespace vornex::py
