// Shared handles to Python objects that engine code may drop on any thread.
//
// Dropping a Python reference can run arbitrary Python code (a finaliser). If that
// happened while an engine lock is held, the finaliser could wait for the same lock and
// deadlock. So a handle gives its reference back at once only on a thread that holds the
// interpreter lock outside any engine wait; otherwise the object is queued and released
// after the wait ends, or by the interpreter's next pending-call check.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <memory>

namespace vornex::py {

namespace nb = nanobind;

/// A reference-counted handle holding one strong reference to a Python object.
class PyRef {
 public:
  PyRef() = default;
  /// Takes a new strong reference to `obj` (interpreter lock held).
  explicit PyRef(nb::handle obj);

  /// The object (borrowed; valid while this handle lives).
  nb::handle get() const { return held_ ? nb::handle(held_->object) : nb::handle(); }
  /// A new reference to the object (interpreter lock held).
  nb::object object() const { return nb::borrow(get()); }
  explicit operator bool() const { return static_cast<bool>(held_); }

 private:
  struct Held {
    explicit Held(PyObject* o) : object(o) {}
    ~Held();
    PyObject* object;
  };
  std::shared_ptr<Held> held_;
};

/// Marks the current thread as waiting on engine work (engine locks may be held) for one
/// scope; handles dropped meanwhile are released when the outermost scope ends.
class EngineWaitScope {
 public:
  EngineWaitScope() noexcept;
  ~EngineWaitScope();
  EngineWaitScope(const EngineWaitScope&) = delete;
  EngineWaitScope& operator=(const EngineWaitScope&) = delete;
};

/// Releases every queued object now (interpreter lock held, no engine lock held).
void release_deferred_objects();

/// How many objects wait in the release queue (for tests).
std::size_t deferred_object_count();

}  // namespace vornex::py
