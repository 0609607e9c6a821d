// The `step` decorator, accepts inference and the step wrapper and registration classes.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/workflow/step.h"

#include "py/additions.h"
#include "py/bind.h"
#include "py/debug_form.h"
#include "py/extract.h"
#include "py/workflow/event.h"

namespace vornex::py {
namespace {

const std::vector<std::string>& default_accepts() {
  static const std::vector<std::string> value{"vornex::StartEvent"};
  return value;
}

/// `accepts` as given, or inferred afresh for each decorated function.
struct StepOptions {
  std::optional<std::vector<std::string>> accepts;
  std::vector<std::string> emits;
  std::uint64_t max_concurrency = 0;
};

nb::object make_wrapper(nb::handle func, const StepOptions& options) {
  nb::object name_obj = nb::steal(PyObject_GetAttrString(func.ptr(), "__name__"));
  if (!name_obj.is_valid()) throw nb::python_error();
  if (!PyUnicode_Check(name_obj.ptr())) raise_type_error(name_obj, "str");
  PyStepWrapper wrapper;
  wrapper.name = extract_str(name_obj);
  nb::object inspect = nb::module_::import_("inspect");
  nb::object is_coro = inspect.attr("iscoroutinefunction")(func);
  wrapper.is_async = extract_bool(is_coro);
  wrapper.accepts = options.accepts ? *options.accepts : infer_step_accepts(func);
  wrapper.emits = options.emits;
  wrapper.max_concurrency = options.max_concurrency;
  wrapper.func = PyRef(func);
  return new_class_object(std::move(wrapper));
}

nb::object step_impl(nb::handle func, nb::handle accepts, nb::handle emits, nb::handle max_concurrency) {
  StepOptions options;
  options.accepts = bind::detail::load_param<std::optional<std::vector<std::string>>>(accepts, "accepts");
  options.emits =
      bind::detail::load_param<std::optional<std::vector<std::string>>>(emits, "emits").value_or(std::vector<std::string>{});
  options.max_concurrency = bind::detail::load_param<std::uint64_t>(max_concurrency, "max_concurrency");
  if (!func.is_none()) return make_wrapper(func, options);
  return nb::cpp_function(
      [options](nb::args args, nb::kwargs) {
        if (args.size() == 0) raise_py(PyExc_IndexError, "tuple index out of range");
        return make_wrapper(args[0], options);
      },
      nb::name("decorator"));
}

template <typename List>
std::string quoted_list_of(const List& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    append_debug_quoted(out, item);
  }
  return out + "]";
}

std::vector<std::string> list_arg(nb::handle value, const char* name) {
  return bind::detail::load_param<std::vector<std::string>>(value, name);
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& items) { return quoted_list_of(items); }
std::string quoted_list(const std::vector<std::string_view>& items) { return quoted_list_of(items); }

std::vector<std::string> infer_step_accepts(nb::handle func) {
  try {
    nb::object typing = nb::module_::import_("typing");
    nb::object hints = typing.attr("get_type_hints")(func);
    if (!PyDict_Check(hints.ptr())) return default_accepts();
    PyObject* hint = PyDict_GetItemString(hints.ptr(), "ev");
    if (hint == nullptr) hint = PyDict_GetItemString(hints.ptr(), "event");
    if (hint == nullptr) return default_accepts();
    PyObject* event_type = lazy_type_object<PyEvent>();
    if (event_type == nullptr) throw nb::python_error();
    int sub = PyObject_IsSubclass(hint, event_type);
    if (sub != 1) {
      PyErr_Clear();
      return default_accepts();
    }
    nb::object name_obj = nb::steal(PyObject_GetAttrString(hint, "__name__"));
    if (!name_obj.is_valid() || !PyUnicode_Check(name_obj.ptr())) {
      PyErr_Clear();
      return default_accepts();
    }
    std::string name = extract_str(name_obj);
    if (name == "StartEvent" || name == "Event") return default_accepts();
    if (name == "StopEvent") return {"vornex::StopEvent"};
    return {name};
  } catch (nb::python_error&) {
    return default_accepts();
  }
}

// What help(step) shows: the signature line first, so that it is the signature Python reports.
constexpr const char* kStepDoc =
    "step(func=None, *, accepts=None, emits=None, max_concurrency=0)\n--\n\n"
    "Declare a workflow step: a function of the run's ``Context`` and one event\n"
    "that returns an ``Event``, a list of events, or ``None`` (``async def`` or a\n"
    "plain function). Use it bare or with options::\n\n"
    "    @step\n"
    "    async def greet(ctx, ev: StartEvent):\n"
    "        return Greeting(text=f\"hello, {ev.name}\")\n\n"
    "    @step(accepts=[\"vornex::InputResponseEvent\"])\n"
    "    async def decide(ctx, ev):\n"
    "        return StopEvent(result=ev.response)\n\n"
    "Args:\n"
    "    func: the step function; its ``__name__`` is the step's name.\n"
    "    accepts: the event type names routed to the step. When omitted, the type\n"
    "        hint of the parameter named ``ev`` or ``event`` decides: a subclass of\n"
    "        ``Event`` stands for its class name, ``StartEvent`` for the run's start\n"
    "        event, and any other hint (or none) also for the start event. Built-in\n"
    "        types without an ``Event`` class are named here, such as\n"
    "        \"vornex::InputResponseEvent\".\n"
    "    emits: the event type names the step may return; informational only.\n"
    "    max_concurrency: the most invocations of the step running at once in a run;\n"
    "        0 means no limit.\n\n"
    "The step receives a plain ``Event``, never an instance of a subclass: read its\n"
    "fields as attributes or with ``to_dict()``. To ask for outside input, return\n"
    "``Event(\"vornex::InputRequestEvent\", request_id=..., prompt=..., metadata=...)``.\n"
    "Returns the step object that ``Workflow`` and ``WorkflowBuilder.step`` take.";

nb::object make_step_function() {
  // For type checkers the decorator gives back the function it takes, so a step keeps its
  // parameter and result types under --strict.
  bind::detail::record_stub(
      "", "step", bind::StubKind::Function,
      "def step(func: _F, *, accepts: Sequence[str] | None = None, emits: Sequence[str] | None = "
      "None, "
      "max_concurrency: int = 0) -> _F\n"
      "def step(*, accepts: Sequence[str] | None = None, emits: Sequence[str] | None = None, "
      "max_concurrency: int = 0) -> Callable[[_F], _F]");
  nb::object impl = nb::cpp_function(
      &step_impl, nb::name("step"), nb::scope(bind::function_scope()),
      nb::arg("func").none() = nb::none(), nb::kw_only(), nb::arg("accepts").none() = nb::none(),
      nb::arg("emits").none() = nb::none(), nb::arg("max_concurrency").none() = 0, kStepDoc);
  // A built-in function over it, so that the interpreter reads the signature from the docstring.
  return bind::detail::builtin_function(std::move(impl), "step", "", kStepDoc);
}

void PyClass<PyStepWrapper>::declare(nb::class_<PyStepWrapper>& cls) {
  cls.def_prop_ro(
      "name", [](const PyStepWrapper& s) { return SharedRef<PyStepWrapper>(s).get().name; },
      "The step name (derived from the function name).");
  cls.def_prop_rw(
      "accepts", [](const PyStepWrapper& s) { return SharedRef<PyStepWrapper>(s).get().accepts; },
      [](nb::handle self, nb::handle v) {
        std::vector<std::string> list = list_arg(v, "accepts");
        ExclusiveRef<PyStepWrapper>(*nb::inst_ptr<PyStepWrapper>(self)).get().accepts = std::move(list);
      },
      "Event type identifiers this step accepts.");
  cls.def_prop_rw(
      "emits", [](const PyStepWrapper& s) { return SharedRef<PyStepWrapper>(s).get().emits; },
      [](nb::handle self, nb::handle v) {
        std::vector<std::string> list = list_arg(v, "emits");
        ExclusiveRef<PyStepWrapper>(*nb::inst_ptr<PyStepWrapper>(self)).get().emits = std::move(list);
      },
      "Event type identifiers this step may emit.");
  cls.def_prop_rw(
      "max_concurrency", [](const PyStepWrapper& s) { return SharedRef<PyStepWrapper>(s).get().max_concurrency; },
      [](nb::handle self, nb::handle v) {
        std::uint64_t n = bind::detail::load_param<std::uint64_t>(v, "max_concurrency");
        ExclusiveRef<PyStepWrapper>(*nb::inst_ptr<PyStepWrapper>(self)).get().max_concurrency = n;
      },
      "Maximum concurrency (0 = unlimited).");
  for (const char* name : {"accepts", "emits", "max_concurrency"}) bind::refuse_delete(cls, name);
  cls.def(
      "__call__",
      [](const PyStepWrapper& s, nb::handle ctx, nb::handle event) {
        nb::object func = s.func.object();
        return func(ctx, event);
      },
      nb::arg("ctx").none(), nb::arg("event").none());
  cls.def("__repr__", [](const PyStepWrapper& s) {
    SharedRef<PyStepWrapper> guard(s);
    return "_StepWrapper(name='" + s.name + "', accepts=" + quoted_list(s.accepts) + ", emits=" +
           quoted_list(s.emits) + ")";
  });
}

void PyClass<PyStepRegistration>::declare(nb::class_<PyStepRegistration>& cls) {
  cls.def_prop_ro(
      "name", [](const PyStepRegistration& r) { return r.value.name; }, "Human-readable name for this step.");
  cls.def_prop_ro(
      "accepts", [](const PyStepRegistration& r) { return std::vector<std::string>(r.value.accepts.begin(), r.value.accepts.end()); },
      "Event type identifiers this step accepts (matches\n``Event.event_type``).");
  cls.def_prop_ro(
      "emits", [](const PyStepRegistration& r) { return std::vector<std::string>(r.value.emits.begin(), r.value.emits.end()); },
      "Event type identifiers this step may emit (informational only;\nthe runtime does not enforce this).");
  cls.def_prop_ro(
      "max_concurrency", [](const PyStepRegistration& r) { return static_cast<std::uint64_t>(r.value.max_concurrency); },
      "Maximum number of concurrent invocations of this step. ``0``\nmeans unlimited.");
  cls.def("__repr__", [](const PyStepRegistration& r) {
    std::string out = "StepRegistration(name=";
    append_debug_quoted(out, r.value.name);
    return out + ", accepts=" + quoted_list(r.value.accepts) + ", emits=" + quoted_list(r.value.emits) +
           ", max_concurrency=" + std::to_string(r.value.max_concurrency) + ")";
  });
}

namespace {

const bool registered = register_additions({
    {"step", &bind::function_getter<&make_step_function>},
    {"_StepWrapper", &class_getter<PyStepWrapper>},
    {"StepRegistration", &class_getter<PyStepRegistration>},
});

}  // namespace

}  // namespace vornex::py
