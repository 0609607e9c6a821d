// The module's exception classes: created once per process, on first request.
#pragma once

#include <Python.h>

namespace vornex::py {

/// Every exception class of the module, in the order of its table (bases first).
enum class Exc {
  VornexException,
  AuthError,
  RateLimitError,
  VornexTimeoutError,
  ValidationError,
  ContentPolicyError,
  ProviderError,
  UnsupportedError,
  ComputeError,
  MediaError,
  LlamaCppError,
  CandleLlmError,
  CandleEmbedError,
  MistralRsError,
  WhisperError,
  PiperError,
  DiffusionError,
  TractError,
  PipelineException,
  PersistException,
  PeerException,
  CacheException,
  MemoryException,
  PromptException,
  Count,
};

/// The class object (borrowed; it lives for the rest of the process). Creates it and
/// its bases on the first request; failing to create one stops the process.
PyObject* exception_type(Exc exc);

/// New reference to the class object, in the shape of a module-table getter.
template <Exc E>
PyObject* exception_getter() {
  return Py_NewRef(exception_type(E));
}

}  // namespace vornex::py
