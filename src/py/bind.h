// The one generic dispatcher: a C++ function with typed parameters becomes a Python
// method, function, constructor or property, with the argument rules of the class glue
// and the signature the type stubs need, from one declaration.
//
//   static std::string greet(const Greeter& self, std::string name, std::optional<int> times);
//   bind::method<&greet>(cls, "greet", nb::arg("name"), nb::kw_only(), nb::arg("times") = nb::none(),
//                        "Say hello.");
//
// Every parameter is received as a plain object and extracted by `Extract<P>`; a failure
// raises with the prefix "argument '{name}': " (the receiver's errors carry no prefix).
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "py/extract.h"
#include "py/to_py.h"

namespace vornex::py::bind {

namespace detail {

template <typename F>
struct FnTraits;
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

/// A parameter as nanobind hands it over: any object, None included (the class glue
/// decides what None means).
struct AnyArg {
  PyObject* ptr = nullptr;
  operator nb::handle() const { return nb::handle(ptr); }
};

template <std::size_t>
using Handle = AnyArg;

/// Names, defaults and the keyword-only position gathered from the annotations.
struct ParamInfo {
  std::vector<const char*> names;
  std::vector<std::string> defaults;  // "" when the parameter has none
  std::size_t kw_only_at = static_cast<std::size_t>(-1);
};

std::string default_repr(nb::handle value);

template <typename Extra>
void gather(ParamInfo& info, const Extra& extra) {
  using E = std::remove_cvref_t<Extra>;
  if constexpr (requires { extra.name_; extra.value; }) {
    info.names.push_back(extra.name_);
    info.defaults.push_back(default_repr(extra.value));
  } else if constexpr (requires { extra.name_; }) {
    info.names.push_back(extra.name_);
    info.defaults.emplace_back();
  } else if constexpr (std::is_same_v<E, nb::kw_only>) {
    info.kw_only_at = info.names.size();
  }
}

/// Keeps a signature text alive for as long as the function object (the process).
const char* keep(std::string text);

/// "def name(self, a: str, *, b: int | None = None) -> R"
std::string signature(const char* name, bool is_method, const ParamInfo& info,
                      const std::vector<std::string>& stubs, const std::string& ret);

template <typename P>
auto load_param(nb::handle h, const char* name) {
  if (name == nullptr) return Extract<P>::load(h);
  try {
    return Extract<P>::load(h);
  } catch (nb::python_error& e) {
    throw argument_error(std::move(e), name, names_value_error<P>());
  }
}

template <auto Fn, bool IsMethod, typename... A, std::size_t... I>
auto make_wrapper(std::tuple<A...>*, std::index_sequence<I...>, std::array<const char*, sizeof...(A)> names) {
  return [names](Handle<I>... h) -> nb::object {
    // Braced initialisation loads the arguments left to right; a failure destroys the
    // ones already loaded, which gives their borrows back.
    std::tuple<decltype(Extract<A>::load(nb::handle()))...> stored{
        load_param<A>(h, (IsMethod && I == 0) ? nullptr : names[I])...};
    using R = typename FnTraits<decltype(Fn)>::Ret;
    if constexpr (std::is_void_v<R>) {
      Fn(Extract<A>::pass(std::get<I>(stored))...);
      return nb::none();
    } else {
      return to_py(Fn(Extract<A>::pass(std::get<I>(stored))...));
    }
  };
}

template <typename Args>
std::vector<std::string> stubs_of() {
  return []<typename... A>(std::tuple<A...>*) {
    return std::vector<std::string>{stub_name<A>()...};
  }(static_cast<Args*>(nullptr));
}

/// The stub type of what `Fn` returns to Python.
template <auto Fn>
std::string result_stub() {
  using R = typename FnTraits<decltype(Fn)>::Ret;
  if constexpr (std::is_void_v<R>)
    return "None";
  else
    return ToPy<std::remove_cvref_t<R>>::stub();
}

template <auto Fn, bool IsMethod, typename... Extra>
auto build(const char* name, ParamInfo& info, const Extra&... extra) {
  using Traits = FnTraits<decltype(Fn)>;
  (gather(info, extra), ...);
  constexpr std::size_t skip = IsMethod ? 1 : 0;
  static_assert(Traits::arity >= skip, "a method takes its receiver first");
  std::array<const char*, Traits::arity> names{};
  for (std::size_t i = skip; i < Traits::arity; ++i) {
    names[i] = i - skip < info.names.size() ? info.names[i - skip] : "arg";
  }
  std::vector<std::string> stubs = stubs_of<typename Traits::Args>();
  if (IsMethod) stubs.erase(stubs.begin());
  const char* sig = keep(signature(name, IsMethod, info, stubs, result_stub<Fn>()));
  auto wrapper = make_wrapper<Fn, IsMethod>(static_cast<typename Traits::Args*>(nullptr),
                                             std::make_index_sequence<Traits::arity>(), names);
  return std::pair{wrapper, sig};
}

}  // namespace detail

/// What a recorded stub entry describes.
enum class StubKind { Function, Method, StaticMethod, Constructor, Getter, Setter };

/// What one declaration tells the stub writer: the signature "def name(...) -> R" of a
/// function, method, static method or constructor of `owner`, or the attribute type of a
/// getter (the type read) or a setter (the type written).
struct StubEntry {
  std::string owner;  // the class name, empty for a module function
  std::string name;
  StubKind kind;
  std::string signature;
};
/// Every entry declared so far, in declaration order.
std::vector<StubEntry> stub_entries();

/// For the stub writer: first creates the type object of every class a stub names (creating
/// one declares it, which may name more), then returns a new dict with "entries", a list of
/// (owner, name, kind, text) tuples, kind being "function", "method", "staticmethod",
/// "constructor", "getter" or "setter", and "classes", each named class's type object by name.
nb::object stub_records();

namespace detail {

/// "a, b=None, *, c=None": parameters in the interpreter's text-signature form.
std::string params_text(const ParamInfo& info);
/// "name(a, b=None, *, c=None)".
std::string text_signature(const char* name, const ParamInfo& info);

template <typename Extra>
void find_doc(const char*& doc, const Extra& extra) {
  if constexpr (std::is_convertible_v<const Extra&, const char*>) doc = extra;
}

/// Calls `impl` with the receiver put before the other arguments.
PyObject* call_with_receiver(PyObject* impl, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

/// Records the stub entry of `owner.name` (owner empty for module functions).
void record_stub(std::string owner, const char* name, StubKind kind, std::string text);

/// One forwarding entry per bound method.
template <auto Fn, typename T>
struct MethodSlot {
  static inline PyObject* impl = nullptr;
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_with_receiver(impl, self, args, nargs, kwnames);
  }
};

/// Whether `cls` already has a method `name` declared through this glue (an inherited one).
bool overrides_bound_method(nb::handle cls, const char* name);

/// Puts a method descriptor named `name` on the class; `params` is the text signature
/// inside the parentheses ("$self, a, b=None").
void add_method_descriptor(nb::handle cls, const char* name,
                           PyObject* (*call)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
                           const std::string& params, const char* doc);

}  // namespace detail

/// A method whose C++ function takes the receiver first (`const T&` shared borrow,
/// `T&` exclusive borrow, `T` copy).
/// The method's docstring is the given text exactly and `inspect.signature` works, as for
/// methods written in C; the stub signature stays on the nanobind function it forwards to.
template <auto Fn, typename Class, typename... Extra>
void method(Class& cls, const char* name, const Extra&... extra) {
  detail::ParamInfo info;
  auto [wrapper, sig] = detail::build<Fn, true>(name, info, extra...);
  // A subclass overriding an inherited method: nanobind would try to chain the inherited
  // descriptor as an overload, so the forwarded-to function gets no scope then. Slots that
  // `object` defines (`__init__`) are no such overload and keep the scope.
  nb::object impl = detail::overrides_bound_method(cls, name)
                        ? nb::cpp_function(std::move(wrapper), nb::name(name), nb::is_method(),
                                           extra..., nb::sig(sig))
                        : nb::cpp_function(std::move(wrapper), nb::name(name), nb::is_method(),
                                           nb::scope(cls), extra..., nb::sig(sig));
  const char* doc = nullptr;
  (detail::find_doc(doc, extra), ...);
  detail::MethodSlot<Fn, typename Class::Type>::impl = impl.release().ptr();  // lives for the process
  detail::record_stub(PyClass<typename Class::Type>::name, name, StubKind::Method, sig);
  detail::add_method_descriptor(cls, name, &detail::MethodSlot<Fn, typename Class::Type>::call,
                                "$self" + std::string(info.names.empty() ? "" : ", ") + detail::params_text(info),
                                doc);
}

namespace detail {
/// Puts a static method named `name` on the class: a built-in function whose call goes to
/// `impl`, with the text signature `text_sig` and the docstring `doc` (a text signature that
/// `doc` opens with stands in for `text_sig`).
void add_static_method(nb::handle cls, const char* name, nb::object impl, const std::string& text_sig,
                       const char* doc);
}  // namespace detail

/// A static method of the class; like methods, its docstring is the given text and
/// `inspect.signature` works.
template <auto Fn, typename Class, typename... Extra>
void static_method(Class& cls, const char* name, const Extra&... extra) {
  detail::ParamInfo info;
  auto [wrapper, sig] = detail::build<Fn, false>(name, info, extra...);
  nb::object impl = nb::cpp_function(std::move(wrapper), nb::name(name), nb::scope(cls), extra..., nb::sig(sig));
  const char* doc = nullptr;
  (detail::find_doc(doc, extra), ...);
  detail::record_stub(PyClass<typename Class::Type>::name, name, StubKind::StaticMethod, sig);
  detail::add_static_method(cls, name, std::move(impl), detail::text_signature(name, info), doc);
}

/// A read-only property from a getter taking the receiver.
template <auto Fn, typename Class>
void getter(Class& cls, const char* name, const char* doc = nullptr) {
  detail::ParamInfo info;
  auto [wrapper, sig] = detail::build<Fn, true>(name, info);
  (void)sig;
  detail::record_stub(PyClass<typename Class::Type>::name, name, StubKind::Getter,
                      detail::result_stub<Fn>());
  if (doc != nullptr) cls.def_prop_ro(name, std::move(wrapper), doc);
  else cls.def_prop_ro(name, std::move(wrapper));
}

namespace detail {
template <typename M>
struct MemberOf;
template <typename C, typename D>
struct MemberOf<D C::*> {
  using Type = D;
};

/// Reads the member at the end of a chain of member pointers, copied out of the receiver.
template <typename T, auto First, auto... Rest>
struct FieldPath {
  static auto read(const T& self) {
    const auto& member = ((self.*First).*....*Rest);
    return std::remove_cvref_t<decltype(member)>(member);
  }
};
}  // namespace detail

/// A read-only property over a data member, in the manner of a binding library's read-only field:
/// the path of member pointers leads from the receiver to the member (`&PyMessage::value,
/// &llm::ChatMessage::name`), whose value is copied out under a shared borrow and converted by
/// `ToPy` like a getter's result. For a getter that computes anything, use `getter`.
template <auto... Path, typename Class>
void field(Class& cls, const char* name, const char* doc = nullptr) {
  getter<&detail::FieldPath<typename Class::Type, Path...>::read>(cls, name, doc);
}

/// Gives the property `name` of `cls` a deleter that refuses with AttributeError "property has
/// no deleter" (the interpreter's own text would name the class).
void refuse_delete(nb::handle cls, const char* name);

/// A property with a getter and a setter (the setter's receiver is taken exclusively).
template <auto Get, auto Set, typename Class>
void property(Class& cls, const char* name, const char* doc = nullptr) {
  detail::ParamInfo get_info;
  auto [get, get_sig] = detail::build<Get, true>(name, get_info);
  detail::ParamInfo set_info;
  set_info.names.push_back("value");
  set_info.defaults.emplace_back();
  auto [set, set_sig] = detail::build<Set, true>(name, set_info);
  (void)get_sig;
  (void)set_sig;
  detail::record_stub(PyClass<typename Class::Type>::name, name, StubKind::Getter,
                      detail::result_stub<Get>());
  detail::record_stub(
      PyClass<typename Class::Type>::name, name, StubKind::Setter,
      stub_name<std::tuple_element_t<1, typename detail::FnTraits<decltype(Set)>::Args>>());
  if (doc != nullptr) cls.def_prop_rw(name, std::move(get), std::move(set), doc);
  else cls.def_prop_rw(name, std::move(get), std::move(set));
  refuse_delete(cls, name);
}

/// The constructor: `Fn` builds the value from the extracted arguments; instances of
/// Python subclasses are built the same way.
template <auto Fn, typename Class, typename... Extra>
void constructor(Class& cls, const Extra&... extra) {
  using T = typename Class::Type;
  using Traits = detail::FnTraits<decltype(Fn)>;
  detail::ParamInfo info;
  (detail::gather(info, extra), ...);
  std::array<const char*, Traits::arity> names{};
  for (std::size_t i = 0; i < Traits::arity; ++i) {
    names[i] = i < info.names.size() ? info.names[i] : "arg";
  }
  const char* sig = detail::keep(
      detail::signature("__init__", true, info, detail::stubs_of<typename Traits::Args>(), "None"));
  detail::record_stub(PyClass<T>::name, "__init__", StubKind::Constructor, sig);
  [&]<typename... A, std::size_t... I>(std::tuple<A...>*, std::index_sequence<I...>) {
    // nanobind calls __init__ with a fresh, uninitialised instance as `self`.
    cls.def(
        "__init__",
        [names](nb::handle self, detail::Handle<I>... h) {
          std::tuple<decltype(Extract<A>::load(nb::handle()))...> stored{
              detail::load_param<A>(h, names[I])...};
          T value = Fn(Extract<A>::pass(std::get<I>(stored))...);
          if (nb::inst_ready(self)) nb::inst_destruct(self);
          new (nb::inst_ptr<T>(self)) T(std::move(value));
          nb::inst_mark_ready(self);
        },
        extra..., nb::sig(sig));
  }(static_cast<typename Traits::Args*>(nullptr), std::make_index_sequence<Traits::arity>());
}

nb::handle function_scope();

namespace detail {

/// A built-in function object named `name` in module "vornex" whose call goes to `impl`
/// unchanged; its `__doc__` is `doc` alone and its `__text_signature__` comes from
/// `text_sig` (or from the text signature that `doc` opens with), as for functions written in C.
nb::object builtin_function(nb::object impl, const char* name, const std::string& text_sig, const char* doc);

}  // namespace detail

/// A module-level function object (not set on any module): the table getter hands it out.
/// Its docstring is the given text exactly; the stub signature stays on the nanobind
/// function it forwards to (`__self__.__nb_signature__`).
template <auto Fn, typename... Extra>
nb::object function(const char* name, const Extra&... extra) {
  detail::ParamInfo info;
  auto [wrapper, sig] = detail::build<Fn, false>(name, info, extra...);
  nb::object impl = nb::cpp_function(std::move(wrapper), nb::name(name), nb::scope(function_scope()), extra...,
                                     nb::sig(sig));
  const char* doc = nullptr;
  (detail::find_doc(doc, extra), ...);
  detail::record_stub("", name, StubKind::Function, sig);
  return detail::builtin_function(std::move(impl), name, detail::text_signature(name, info), doc);
}

/// A module-table getter for a function object made by `Make` once per process.
template <nb::object (*Make)()>
PyObject* function_getter() {
  static GilOnce once;
  static PyObject* fn = nullptr;
  once.run([] {
    try {
      fn = Make().release().ptr();
      return true;
    } catch (nb::python_error& e) {
      e.restore();
      return false;
    }
  });
  return Py_XNewRef(fn);
}

}  // namespace vornex::py::bind

namespace nanobind::detail {

template <>
struct type_caster<vornex::py::bind::detail::AnyArg> {
  NB_TYPE_CASTER(vornex::py::bind::detail::AnyArg, const_name("object"))
  bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
    value.ptr = src.ptr();
    return true;
  }
  static handle from_cpp(const vornex::py::bind::detail::AnyArg& v, rv_policy, cleanup_list*) noexcept {
    return handle(v.ptr).inc_ref();
  }
};
template <>
struct has_arg_defaults<vornex::py::bind::detail::AnyArg> : std::true_type {};

}  // namespace nanobind::detail
