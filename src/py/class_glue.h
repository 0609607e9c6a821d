// Type objects of the module's classes: one per class and process, created on first use.
//
// A class is declared by specialising `PyClass<T>` for its C++ type:
//
//   template <> struct PyClass<RegistryKey> {
//     static constexpr const char* name = "RegistryKey";
//     static constexpr const char* doc = "RegistryKey(text)\n--\n\n";
//     using Base = void;                      // or the C++ type of a bound base class
//     static void declare(nb::class_<RegistryKey>& cls);  // methods, getters, constructor
//   };
//
// Every class is final: defining a Python subclass raises TypeError at class creation. A base
// meant to be implemented in Python opts in with `static constexpr bool subclassable = true;`,
// as must any class that another class of the module names as its `Base`. The `__init__` of such
// a base tells its parameters to `inspect.signature` (`adopt_argument_errors`), for the subclasses
// that keep it.
//
// The type objects live in a private holder module named "vornex" (never in
// sys.modules), so `__module__` is "vornex" and every import of the real module
// receives the same objects through its table getters.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "py/arg_errors.h"
#include "py/gil_once.h"
#include "py/pyerr.h"

namespace vornex::py {

namespace nb = nanobind;

template <typename T>
struct PyClass;

/// The holder module of every type object (borrowed; lives for the process). Registered
/// with nanobind on first use; returns null with a Python error set on failure.
PyObject* holder_module();

// ---------------------------------------------------------------------------
// Borrow state of mutable classes.

/// Base of a class's C++ type when its instances carry a borrow state; classes that do
/// not derive from it are immutable and read without borrowing. Copies start unborrowed.
class Borrowable {
 public:
  Borrowable() = default;
  Borrowable(const Borrowable&) noexcept {}
  Borrowable& operator=(const Borrowable&) noexcept { return *this; }

  /// Takes a shared borrow; false while an exclusive one is active.
  bool try_share() const noexcept;
  void unshare() const noexcept { state_.fetch_sub(1, std::memory_order_release); }
  /// Takes an exclusive borrow; false while any borrow is active.
  bool try_exclusive() const noexcept;
  void unexclusive() const noexcept { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::intptr_t kExclusive = -1;
  mutable std::atomic<std::intptr_t> state_{0};
};

template <typename T>
constexpr bool kHasBorrow = std::is_base_of_v<Borrowable, T>;

/// RuntimeError "Already mutably borrowed" / "Already borrowed".
[[noreturn]] void raise_borrow_error(bool wanted_exclusive);

/// Shared access for the duration of a call; releases on destruction.
template <typename T>
class SharedRef {
 public:
  explicit SharedRef(const T& value) : value_(&value) {
    if constexpr (kHasBorrow<T>) {
      if (!value.try_share()) raise_borrow_error(false);
    }
  }
  SharedRef(SharedRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  SharedRef(const SharedRef&) = delete;
  ~SharedRef() {
    if constexpr (kHasBorrow<T>) {
      if (value_ != nullptr) value_->unshare();
    }
  }
  const T& get() const { return *value_; }

 private:
  const T* value_;
};

/// Exclusive access for the duration of a call; releases on destruction.
template <typename T>
class ExclusiveRef {
 public:
  explicit ExclusiveRef(T& value) : value_(&value) {
    if constexpr (kHasBorrow<T>) {
      if (!value.try_exclusive()) raise_borrow_error(true);
    }
  }
  ExclusiveRef(ExclusiveRef&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  ExclusiveRef(const ExclusiveRef&) = delete;
  ~ExclusiveRef() {
    if constexpr (kHasBorrow<T>) {
      if (value_ != nullptr) value_->unexclusive();
    }
  }
  T& get() const { return *value_; }

 private:
  T* value_;
};

// ---------------------------------------------------------------------------
// Type errors.

/// The `__qualname__` of an object's type, or "<failed to extract type name>".
std::string type_qualname(nb::handle obj);

/// TypeError "'{type}' object is not an instance of '{target}'" ("'None' is not an
/// instance of '{target}'" for None), set and thrown.
[[noreturn]] void raise_type_error(nb::handle obj, std::string_view target);

/// Exactly TypeError or OverflowError (not a subclass), or exactly ValueError when
/// `value_error` is set: a new exception of the same class "argument '{name}': {text}" with
/// the original's cause. Any other exception comes back unchanged.
nb::python_error argument_error(nb::python_error error, std::string_view name,
                                bool value_error = false);

// ---------------------------------------------------------------------------
// Type objects.

namespace detail {

template <typename T, typename = void>
struct BaseOf {
  using type = void;
};
template <typename T>
struct BaseOf<T, std::void_t<typename PyClass<T>::Base>> {
  using type = typename PyClass<T>::Base;
};

/// Reports a failed creation as unraisable and sets the internal error naming the class.
void type_creation_failed(const char* class_name);

template <typename T>
constexpr bool kSubclassable = requires {
  requires PyClass<T>::subclassable;
};

/// Clears the base-type flag, so the interpreter refuses the class as a base.
void make_final(PyObject* type);

template <typename T>
struct TypeSlot {
  static inline GilOnce once;
  static inline PyObject* type = nullptr;
};

}  // namespace detail

/// The class's type object (borrowed), created on the first request in the process;
/// null with a Python exception set when it cannot be created.
template <typename T>
PyObject* lazy_type_object() {
  using Slot = detail::TypeSlot<T>;
  if (Slot::once.done()) return Slot::type;
  bool ok = Slot::once.run([] {
    try {
      using Base = typename detail::BaseOf<T>::type;
      if constexpr (!std::is_void_v<Base>) {
        if (lazy_type_object<Base>() == nullptr) throw nb::python_error();
      }
      PyObject* holder = holder_module();
      if (holder == nullptr) throw nb::python_error();
      nb::handle scope(holder);
      // A class whose instances can hold Python objects that refer back to them gives type slots
      // (`tp_traverse`, `tp_clear`) for the cycle collector.
      auto make = [&](auto* tag) {
        using C = std::remove_pointer_t<decltype(tag)>;
        if constexpr (requires { PyClass<T>::type_slots(); }) {
          return C(scope, PyClass<T>::name, PyClass<T>::doc,
                   nb::type_slots(PyClass<T>::type_slots()));
        } else {
          return C(scope, PyClass<T>::name, PyClass<T>::doc);
        }
      };
      if constexpr (std::is_void_v<Base>) {
        nb::class_<T> cls = make(static_cast<nb::class_<T>*>(nullptr));
        PyClass<T>::declare(cls);
        Slot::type = cls.ptr();
      } else {
        nb::class_<T, Base> cls = make(static_cast<nb::class_<T, Base>*>(nullptr));
        PyClass<T>::declare(cls);
        Slot::type = cls.ptr();
      }
      if constexpr (!detail::kSubclassable<T>) detail::make_final(Slot::type);
      adopt_argument_errors(Slot::type, PyClass<T>::name, detail::kSubclassable<T>);
      return true;
    } catch (nb::python_error& e) {
      e.restore();
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    detail::type_creation_failed(PyClass<T>::name);
    return false;
  });
  return ok ? Slot::type : nullptr;
}

/// The type object, for places where it must already exist; failure stops the process.
template <typename T>
PyObject* lazy_type_object_or_die() {
  PyObject* type = lazy_type_object<T>();
  if (type == nullptr) fatal(PyClass<T>::name);
  return type;
}

namespace detail {
/// Records that a type stub names the class `name`, whose type object `make` creates.
void note_stub_class(const char* name, PyObject* (*make)());
}  // namespace detail

/// The name under which type stubs write class T. Notes the class, so that a stub writer can
/// describe it even when the module has no attribute for it.
template <typename T>
const char* stub_class_name() {
  detail::note_stub_class(PyClass<T>::name, &lazy_type_object<T>);
  return PyClass<T>::name;
}

/// A module-table getter: a new reference to the class's type object.
template <typename T>
PyObject* class_getter() {
  return Py_XNewRef(lazy_type_object<T>());
}

/// The object as an instance of the class (subclasses accepted), or the type error
/// naming the class. No borrow is taken.
template <typename T>
T& downcast_class(nb::handle obj) {
  PyObject* type = lazy_type_object<T>();
  if (type == nullptr) throw nb::python_error();
  if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(type) &&
      !PyType_IsSubtype(Py_TYPE(obj.ptr()), reinterpret_cast<PyTypeObject*>(type))) {
    raise_type_error(obj, PyClass<T>::name);
  }
  if (!nb::inst_ready(obj)) raise_py(PyExc_RuntimeError, std::string(PyClass<T>::name) + " is not initialized");
  return *nb::inst_ptr<T>(obj);
}

/// Shared borrow of an instance, released when the holder is dropped.
template <typename T>
SharedRef<T> extract_pyref(nb::handle obj) {
  return SharedRef<T>(downcast_class<T>(obj));
}

/// A copy of the instance's value, taken under a shared borrow.
template <typename T>
T clone_class_value(nb::handle obj) {
  SharedRef<T> ref(downcast_class<T>(obj));
  return T(ref.get());
}

/// Wraps an engine value in a new instance of `type` (the class itself when null, or a
/// Python subclass of it). The value is moved in; the borrow state starts clear.
template <typename T>
nb::object new_class_object(T&& value, nb::handle type = {}) {
  using V = std::remove_cvref_t<T>;
  if (!type.is_valid()) {
    PyObject* own = lazy_type_object<V>();
    if (own == nullptr) throw nb::python_error();
    type = own;
  }
  nb::object inst = nb::inst_alloc(type);
  new (nb::inst_ptr<V>(inst)) V(std::forward<T>(value));
  nb::inst_mark_ready(inst);
  return inst;
}

}  // namespace vornex::py
