// The module's exception classes: created once per process, on first request.
#pragma once

#include <Python.h>

namespace vornex::py {

/// The module's exception classes, the one list of them: (class name, module attribute, base),
/// bases first; `Exception` is the built-in. The enum, the classes and their module attributes
/// all come from here; the module's order list places the attributes.
#define VORNEX_PY_EXCEPTIONS(X)                            \
  X(VornexException,    VornexError,        Exception)       \
  X(AuthError,          AuthError,          VornexException) \
  X(RateLimitError,     RateLimitError,     VornexException) \
  X(VornexTimeoutError, TimeoutError,       VornexException) \
  X(ValidationError,    ValidationError,    VornexException) \
  X(ContentPolicyError, ContentPolicyError, VornexException) \
  X(ProviderError,      ProviderError,      VornexException) \
  X(UnsupportedError,   UnsupportedError,   VornexException) \
  X(ComputeError,       ComputeError,       VornexException) \
  X(MediaError,         MediaError,         VornexException) \
  X(LlamaCppError,      LlamaCppError,      ProviderError)   \
  X(CandleLlmError,     CandleLlmError,     ProviderError)   \
  X(CandleEmbedError,   CandleEmbedError,   ProviderError)   \
  X(MistralRsError,     MistralRsError,     ProviderError)   \
  X(WhisperError,       WhisperError,       ProviderError)   \
  X(PiperError,         PiperError,         ProviderError)   \
  X(DiffusionError,     DiffusionError,     ProviderError)   \
  X(TractError,         TractError,         ProviderError)   \
  X(PipelineException,  PipelineError,      VornexException) \
  X(PersistException,   PersistError,       VornexException) \
  X(PeerException,      PeerError,          VornexException) \
  X(CacheException,     CacheError,         VornexException) \
  X(MemoryException,    MemoryError,        VornexException) \
  X(PromptException,    PromptError,        VornexException)

enum class Exc {
#define VORNEX_PY_EXCEPTION_ENUMERATOR(cls, attribute, base) cls,
  VORNEX_PY_EXCEPTIONS(VORNEX_PY_EXCEPTION_ENUMERATOR)
#undef VORNEX_PY_EXCEPTION_ENUMERATOR
  Count,
};

/// The class object (borrowed; it lives for the rest of the process). Creates it and
/// its bases on the first request; failing to create one stops the process.
PyObject* exception_type(Exc exc);

/// New reference to the class object, in the shape of an addition's getter.
template <Exc E>
PyObject* exception_getter() {
  return Py_NewRef(exception_type(E));
}

}  // namespace vornex::py
