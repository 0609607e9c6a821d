// Creation of the 24 exception classes: one slot per class, filled once per process.
#include "py/exceptions.h"

#include <array>
#include <atomic>
#include <mutex>

#include "py/fatal.h"
#include "py/gil.h"

namespace vornex::py {
namespace {

struct ExceptionRow {
  const char* dotted_name;
  int base;  // index into the table, or -1 for the built-in Exception
};

constexpr int kRoot = static_cast<int>(Exc::VornexException);
constexpr int kProvider = static_cast<int>(Exc::ProviderError);

constexpr std::array<ExceptionRow, static_cast<size_t>(Exc::Count)> kRows = {{
    {"vornex.VornexException", -1},
    {"vornex.AuthError", kRoot},
    {"vornex.RateLimitError", kRoot},
    {"vornex.VornexTimeoutError", kRoot},
    {"vornex.ValidationError", kRoot},
    {"vornex.ContentPolicyError", kRoot},
    {"vornex.ProviderError", kRoot},
    {"vornex.UnsupportedError", kRoot},
    {"vornex.ComputeError", kRoot},
    {"vornex.MediaError", kRoot},
    {"vornex.LlamaCppError", kProvider},
    {"vornex.CandleLlmError", kProvider},
    {"vornex.CandleEmbedError", kProvider},
    {"vornex.MistralRsError", kProvider},
    {"vornex.WhisperError", kProvider},
    {"vornex.PiperError", kProvider},
    {"vornex.DiffusionError", kProvider},
    {"vornex.TractError", kProvider},
    {"vornex.PipelineException", kRoot},
    {"vornex.PersistException", kRoot},
    {"vornex.PeerException", kRoot},
    {"vornex.CacheException", kRoot},
    {"vornex.MemoryException", kRoot},
    {"vornex.PromptException", kRoot},
}};

struct Slot {
  std::once_flag once;
  std::atomic<PyObject*> type{nullptr};
};

std::array<Slot, static_cast<size_t>(Exc::Count)> g_slots;

}  // namespace

PyObject* exception_type(Exc exc) {
  Slot& slot = g_slots[static_cast<size_t>(exc)];
  if (PyObject* type = slot.type.load(std::memory_order_acquire)) return type;

  const ExceptionRow& row = kRows[static_cast<size_t>(exc)];
  // The base is created first, with the interpreter lock held as usual.
  PyObject* base = row.base < 0 ? PyExc_Exception : exception_type(static_cast<Exc>(row.base));

  // Wait for a concurrent creation without holding the interpreter lock, so the
  // creating thread can take it; the creation itself takes the lock again.
  Py_BEGIN_ALLOW_THREADS
  std::call_once(slot.once, [&] {
    GilScope gil;
    PyObject* type = PyErr_NewExceptionWithDoc(row.dotted_name, nullptr, base, nullptr);
    if (type == nullptr) fatal("Failed to initialize new exception type.");
    slot.type.store(type, std::memory_order_release);
  });
  Py_END_ALLOW_THREADS
  return slot.type.load(std::memory_order_acquire);
}

}  // namespace vornex::py
