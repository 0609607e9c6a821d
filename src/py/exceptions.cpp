// Creation of the exception classes: one slot per class, filled once per process.
#include "py/exceptions.h"

#include <array>
#include <atomic>
#include <mutex>

#include "py/additions.h"
#include "py/fatal.h"
#include "py/gil.h"

namespace vornex::py {
namespace {

struct ExceptionRow {
  const char* dotted_name;
  int base;  // index into the table, or -1 for the built-in Exception
};

// Each class's index in the table, for the base column; the built-in Exception is -1.
namespace base_index {
constexpr int Exception = -1;
#define VORNEX_PY_EXCEPTION_INDEX(cls, attribute, base) constexpr int cls = static_cast<int>(Exc::cls);
VORNEX_PY_EXCEPTIONS(VORNEX_PY_EXCEPTION_INDEX)
#undef VORNEX_PY_EXCEPTION_INDEX
}  // namespace base_index

#define VORNEX_PY_EXCEPTION_BASE_FIRST(cls, attribute, base) \
  static_assert(base_index::base < base_index::cls, "an exception's base is listed before it");
VORNEX_PY_EXCEPTIONS(VORNEX_PY_EXCEPTION_BASE_FIRST)
#undef VORNEX_PY_EXCEPTION_BASE_FIRST

constexpr std::array<ExceptionRow, static_cast<size_t>(Exc::Count)> kRows = {{
#define VORNEX_PY_EXCEPTION_ROW(cls, attribute, base) {"vornex." #cls, base_index::base},
    VORNEX_PY_EXCEPTIONS(VORNEX_PY_EXCEPTION_ROW)
#undef VORNEX_PY_EXCEPTION_ROW
}};

const bool registered = register_additions({
#define VORNEX_PY_EXCEPTION_ADDITION(cls, attribute, base) {#attribute, &exception_getter<Exc::cls>},
    VORNEX_PY_EXCEPTIONS(VORNEX_PY_EXCEPTION_ADDITION)
#undef VORNEX_PY_EXCEPTION_ADDITION
});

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
