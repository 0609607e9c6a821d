// The Python event classes, engine events into Python ones and the Event subclass hook.
#include "py/workflow/event.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "py/additions.h"
#include "py/arg_errors.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/extract.h"

namespace vornex::py {
namespace {

// Implements the Python event classes over C++ structs that hold a type name, a JSON payload and,
// except for the input events, a session registry. Constructors turn keyword arguments into the
// payload and capture the registry that is current at that moment. Reading the payload converts it
// back with the captured registry installed again. `event_from_engine` builds the same `Event`
// objects from engine events, and a subclass hook gives Python subclasses their own constructor.
// Mutable events are read under a `SharedRef` and changed by setters under an `ExclusiveRef`.
constexpr std::string_view kStartType = core::StartEvent::kTypeId;
constexpr std::string_view kStopType = core::StopEvent::kTypeId;

/// Sets the context variable to a handle on `registry` for one scope (interpreter lock held).
class RegistryInstall {
 public:
  explicit RegistryInstall(const RegistryPtr& registry) {
    // Without a registry nothing is installed: `token_` stays invalid, the destructor does
    // nothing, and the conversion runs with whatever registry is already current.
    if (!registry) return;
    var_ = init_session_registry_contextvar();
    if (var_ == nullptr) throw nb::python_error();
    nb::object handle = new_session_registry_handle(registry);
    // The token remembers the variable's previous value. A valid token therefore also records that
    // there is something to undo.
    token_ = nb::steal(PyObject_CallMethod(var_, "set", "O", handle.ptr()));
    if (!token_.is_valid()) throw nb::python_error();
  }
  ~RegistryInstall() {
    if (!token_.is_valid()) return;
    PyObject* saved_type = nullptr;
    PyObject* saved_value = nullptr;
    PyObject* saved_tb = nullptr;
    // The scope may end while a Python error is pending, and Python code must not be called in
    // that state. The error is set aside, the variable reset, and the error put back.
    PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
    PyObject* r = PyObject_CallMethod(var_, "reset", "O", token_.ptr());
    Py_XDECREF(r);
    // A failure of `reset` is dropped, because a destructor must not throw and the earlier error
    // matters more.
    PyErr_Clear();
    PyErr_Restore(saved_type, saved_value, saved_tb);
  }
  // A context variable token can be used only once, so a copy would make the second reset fail.
  RegistryInstall(const RegistryInstall&) = delete;
  RegistryInstall& operator=(const RegistryInstall&) = delete;

 private:
  // Not released by this class; kept so that the destructor resets the same variable that was set.
  PyObject* var_ = nullptr;
  nb::object token_;
};

/// The payload of keyword arguments: an empty object without any.
json::Value kwargs_payload(nb::handle kwargs) {
  // Calls without keywords get `{}` and not null, so attribute lookup and `to_dict` meet an
  // object.
  if (!kwargs.is_valid() || kwargs.is_none() || PyDict_Size(kwargs.ptr()) == 0) return json::Value::object();
  return py_dict_to_json_map(kwargs);
}

std::string event_type_arg(nb::handle value, bool allow_none) {
  // Only the constructor of `Event` allows this: `Event()` gets an empty type name, while the
  // setter and `DynamicEvent` pass None on to `extract_str`.
  if (allow_none && (value.is_none() || !value.is_valid())) return {};
  try {
    return extract_str(value);
  } catch (nb::python_error& e) {
    // Rewrapped so that the error names the argument at fault.
    throw argument_error(std::move(e), "event_type");
  }
}

template <typename T>
void place(nb::handle self, T&& value) {
  using V = std::remove_cvref_t<T>;
  // Python may call `__init__` twice on one object. The old value is destroyed first, since
  // constructing over it would leak its strings and JSON.
  if (nb::inst_ready(self)) nb::inst_destruct(self);
  new (nb::inst_ptr<V>(self)) V(std::forward<T>(value));
  // nanobind destroys the C++ value together with the Python object only if the instance is marked
  // ready, so this follows the construction.
  nb::inst_mark_ready(self);
}

std::string event_repr(std::string_view cls, std::string_view type, const json::Value& payload) {
  return std::string(cls) + "('" + std::string(type) + "', " + payload.dump() + ")";
}

/// The generated `__init__` of an Event subclass: `Event`'s constructor with the keyword
/// arguments, then the class's own name as the event type.
void init_named_subclass(nb::handle self, const std::string& name, nb::kwargs kwargs) {
  PyEvent event;
  // A filtered copy of the keywords: for a class `Ping`, `Ping(event_type="x", n=1)` yields the
  // payload `{"n": 1}` and the type name "Ping".
  nb::dict payload_args;
  for (auto [key, value] : kwargs) {
    if (nb::str(key).equal(nb::str("event_type"))) continue;  // overwritten by the class name
    payload_args[key] = value;
  }
  // The new state is completed in a local event first, so a failed conversion leaves an already
  // initialized object as it was.
  event.payload = kwargs_payload(payload_args);
  event.registry = current_session_registry();
  event.event_type = name;
  // The object may already carry a value when a subclass calls __init__ again.
  if (nb::inst_ready(self)) {
    PyEvent& current = *nb::inst_ptr<PyEvent>(self);
    // The fields are assigned under an exclusive borrow instead of calling `place`, which would
    // destroy a value that another call may still have borrowed.
    ExclusiveRef<PyEvent> guard(current);
    current.event_type = std::move(event.event_type);
    current.payload = std::move(event.payload);
    current.registry = std::move(event.registry);
    return;
  }
  place(self, std::move(event));
}

/// The generated `__init__` of an Event subclass, a method of the class that the hook gave it
/// to (`defining_class`): keyword arguments only, and the events are named after that class.
PyObject* named_subclass_init(PyObject* self, PyTypeObject* defining_class, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) {
  try {
    // The name comes from the class that owns this method, not from the type of `self`. With `B`
    // derived from `A`, calling `A.__init__` on a `B` object names the event "A".
    nb::object name_obj = nb::steal(PyType_GetName(defining_class));
    if (!name_obj.is_valid()) throw nb::python_error();
    std::string name = extract_str(name_obj);
    if (nargs > 0) {
      // `nargs` does not count `self`, so any positional argument is one too many. The shape
      // accepts keywords only; `arguments_fit` has to set the Python error, which the throw below
      // then picks up.
      ArgShape shape;
      shape.display = name + ".__init__()";
      shape.var_keyword = true;
      arguments_fit(shape, nargs, kwnames);
      throw nb::python_error();
    }
    nb::dict kwargs;
    // In the fast call convention `kwnames` is null without keywords, and the keyword values
    // follow the positional ones in `args`. As `nargs` is 0 here, the first keyword's value is
    // `args[0]`.
    Py_ssize_t count = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyDict_SetItem(kwargs.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
        throw nb::python_error();
    }
    init_named_subclass(nb::handle(self), name, nb::borrow<nb::kwargs>(kwargs));
    Py_RETURN_NONE;
  } catch (nb::python_error& e) {
    // Python calls this function through a C pointer, so no C++ exception may leave it. Errors are
    // turned into the pending Python error, and the null return below reports it.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// One definition for every subclass: a real method, so `inspect.signature` reads its text
// signature (and with it the parameters of the class, which a dataclass decorator asks for).
PyMethodDef named_subclass_init_def{
    "__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&named_subclass_init)),
    METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
    "__init__($self, /, **kwargs)\n--\n\nBuild the event from the keyword arguments, named after "
    "its class."};

/// `__init_subclass__`: every subclass but those named StartEvent or StopEvent gets an
/// `__init__` that names its events after the class. Built as a method object, never from
/// source text.
void event_init_subclass(nb::handle cls, nb::kwargs) {
  nb::object name_obj = nb::steal(PyObject_GetAttrString(cls.ptr(), "__name__"));
  if (!name_obj.is_valid()) throw nb::python_error();
  std::string name = extract_str(name_obj);
  // The test looks at the name alone, not at the bases; such a class keeps the constructor it
  // inherits.
  if (name == "StopEvent" || name == "StartEvent") return;
  // The descriptor is bound to `cls`, which is how `named_subclass_init` later receives it as
  // `defining_class`. It stores a pointer to the method definition, which therefore has to be
  // static.
  nb::object init = nb::steal(
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &named_subclass_init_def));
  // The hook runs after the class body has been evaluated, so this assignment also replaces an
  // `__init__` written in that body.
  if (!init.is_valid() || PyObject_SetAttrString(cls.ptr(), "__init__", init.ptr()) < 0)
    throw nb::python_error();
}

// Python calls `__getattr__` only when normal lookup fails. A payload key called `to_dict` is
// therefore hidden by the method and can be read only from the dict that the method returns.
nb::object event_getattr(nb::handle self, const std::string& name) {
  const PyEvent& event = *nb::inst_ptr<PyEvent>(self);
  SharedRef<PyEvent> guard(event);
  // The payload need not be an object: a start event from the engine without data carries null.
  // Such events go straight to the AttributeError.
  if (event.payload.is_object()) {
    auto it = event.payload.find(name);
    if (it != event.payload.end()) return json_to_py_in(*it, event.registry, Markers::Trusted);
  }
  // It has to be AttributeError, since `hasattr` and `getattr` with a default rely on that type.
  raise_py(PyExc_AttributeError, "'Event' object has no attribute '" + name + "'");
}

}  // namespace

nb::object json_to_py_in(const json::Value& value, const RegistryPtr& registry, Markers markers) {
  // Lives until the function returns, so nested values are converted under the same registry, and
  // the previous one comes back even when the conversion throws.
  RegistryInstall install(registry);
  return json_to_py(value, markers);
}

nb::object event_from_engine(const core::AnyEvent& event, RegistryPtr registry) {
  PyEvent out;
  out.event_type = std::string(event.event_type());
  // The type name is tested before the C++ type, so a `DynamicEvent` that carries the stop or
  // start name is also unpacked from its JSON form.
  if (out.event_type == kStopType) {
    json::Value form = event.to_json();
    // Stays null if the form has no "result", so the payload of a stop event has that key in
    // either case and `event.result` gives None instead of raising.
    json::Value result = nullptr;
    if (form.is_object()) {
      auto it = form.find("result");
      if (it != form.end()) result = std::move(*it);
    }
    out.payload = json::Value::object();
    out.payload["result"] = std::move(result);
  } else if (out.event_type == kStartType) {
    // The "data" member itself becomes the payload: the form `{"data": {"x": 1}}` gives `{"x":
    // 1}`, so `event.x` is 1. Without that member the payload is null.
    json::Value form = event.to_json();
    out.payload = nullptr;
    if (form.is_object()) {
      auto it = form.find("data");
      if (it != form.end()) out.payload = std::move(*it);
    }
  } else if (const auto* dynamic = event.as<core::DynamicEvent>()) {
    out.payload = dynamic->data;
  } else {
    // Other engine types have no field to unwrap, so their whole JSON form is the payload.
    out.payload = event.to_json();
  }
  out.registry = std::move(registry);
  return new_class_object(std::move(out));
}

// --- Event -------------------------------------------------------------------------

void PyClass<PyEvent>::declare(nb::class_<PyEvent>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle event_type, nb::kwargs kwargs) {
        PyEvent event;
        event.event_type = event_type_arg(event_type, true);
        event.payload = kwargs_payload(kwargs);
        event.registry = current_session_registry();
        place(self, std::move(event));
      },
      nb::arg("event_type").none() = nb::none(), nb::arg("kwargs"),
      nb::sig("def __init__(self, event_type: str | None = None, **kwargs) -> None"));
  cls.def_prop_rw(
      "event_type",
      [](nb::handle self) {
        SharedRef<PyEvent> guard(*nb::inst_ptr<PyEvent>(self));
        // Returns a copy of the string, made while the guard is still held.
        return guard.get().event_type;
      },
      [](nb::handle self, nb::handle value) {
        // Converted before the exclusive borrow is taken, so a bad value raises with the event
        // unchanged.
        std::string text = event_type_arg(value, false);
        ExclusiveRef<PyEvent> guard(*nb::inst_ptr<PyEvent>(self));
        guard.get().event_type = std::move(text);
      },
      "The event type name (e.g. `\"AnalyzeEvent\"`).");
  bind::refuse_delete(cls, "event_type");
  cls.def("__getattr__", &event_getattr, nb::arg("name").none());
  cls.def(
      "to_dict",
      [](nb::handle self) {
        SharedRef<PyEvent> guard(*nb::inst_ptr<PyEvent>(self));
        return json_to_py_in(guard.get().payload, guard.get().registry, Markers::Trusted);
      },
      "Convert the event data to a Python dict.");
  auto repr = [](nb::handle self) {
    SharedRef<PyEvent> guard(*nb::inst_ptr<PyEvent>(self));
    return event_repr("Event", guard.get().event_type, guard.get().payload);
  };
  cls.def("__repr__", repr);
  cls.def("__str__", repr);
  nb::object hook = nb::cpp_function(&event_init_subclass, nb::arg("cls"), nb::arg("_kwargs"),
                                     nb::name("__init_subclass__"),
                                     "Called when a Python subclass of Event is defined. Gives the subclass an\n"
                                     "``__init__`` that names its events after the class.");
  // Python turns `__init_subclass__` into a class method by itself only when it stands in a class
  // body. Set afterwards, it must be wrapped by hand, or the hook would not receive the subclass.
  nb::object classmethod = nb::borrow(reinterpret_cast<PyObject*>(&PyClassMethod_Type));
  cls.attr("__init_subclass__") = classmethod(hook);
}

namespace {
// Shared constructor of the two events with a fixed type. The name is copied into the lambda,
// which outlives this call. `event_type` is an ordinary keyword here: `StartEvent(event_type="x")`
// stores "x" in the payload and leaves the type as it is.
template <typename Cls>
void declare_fixed_event(Cls& cls, std::string_view type) {
  std::string name(type);
  cls.def(
      "__init__",
      [name](nb::handle self, nb::kwargs kwargs) {
        PyEvent event;
        event.event_type = name;
        event.payload = kwargs_payload(kwargs);
        event.registry = current_session_registry();
        place(self, std::move(event));
      },
      nb::arg("kwargs"), nb::sig("def __init__(self, **kwargs) -> None"));
}
}  // namespace

// The hook is inherited from `Event`, so a Python subclass `MyStart` of this class produces events
// of type "MyStart", not of the fixed start type.
void PyClass<PyStartEvent>::declare(nb::class_<PyStartEvent, PyEvent>& cls) { declare_fixed_event(cls, kStartType); }
void PyClass<PyStopEvent>::declare(nb::class_<PyStopEvent, PyEvent>& cls) { declare_fixed_event(cls, kStopType); }

// --- DynamicEvent ----------------------------------------------------------------

void PyClass<PyDynamicEvent>::declare(nb::class_<PyDynamicEvent>& cls) {
  // Declared without `Event` as a base, so it has neither the attribute lookup nor the subclass
  // hook; payload values are read through `to_dict`.
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle event_type, nb::kwargs kwargs) {
        PyDynamicEvent event;
        event.event_type = event_type_arg(event_type, false);
        event.payload = kwargs_payload(kwargs);
        event.registry = current_session_registry();
        place(self, std::move(event));
      },
      // `event_type` is positional-only, so that the payload may hold a member of that name.
      nb::arg().none(), nb::arg("kwargs"),
      nb::sig("def __init__(self, event_type: str, /, **kwargs) -> None"));
  // The temporary guard lasts until the end of the return expression, which is long enough to copy
  // the string.
  cls.def_prop_ro("event_type", [](const PyDynamicEvent& e) { return SharedRef<PyDynamicEvent>(e).get().event_type; });
  cls.def("to_dict", [](const PyDynamicEvent& e) {
    SharedRef<PyDynamicEvent> guard(e);
    return json_to_py_in(e.payload, e.registry, Markers::Trusted);
  });
  auto repr = [](const PyDynamicEvent& e) {
    SharedRef<PyDynamicEvent> guard(e);
    return event_repr("DynamicEvent", e.event_type, e.payload);
  };
  cls.def("__repr__", repr);
  cls.def("__str__", repr);
}

// --- EventEnvelope -----------------------------------------------------------------

void PyClass<PyEventEnvelope>::declare(nb::class_<PyEventEnvelope>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle event, nb::handle source_step) {
        PyEvent* inner = as_event(event);
        if (inner == nullptr) {
          try {
            // `raise_type_error` throws, so `inner` is not null past this block. The catch only
            // adds the argument's name to the error.
            raise_type_error(event, "Event");
          } catch (nb::python_error& e) {
            throw argument_error(std::move(e), "event");
          }
        }
        std::optional<std::string> step;
        if (!source_step.is_none()) {
          try {
            step = extract_str(source_step);
          } catch (nb::python_error& e) {
            throw argument_error(std::move(e), "source_step");
          }
        }
        // Held while the fields are copied. The envelope owns its copies, so later changes to the
        // event do not show in it.
        SharedRef<PyEvent> guard(*inner);
        place(self, PyEventEnvelope{inner->event_type, inner->payload, inner->registry, std::move(step)});
      },
      nb::arg("event").none(), nb::arg("source_step").none() = nb::none());
  cls.def_prop_ro("event", [](const PyEventEnvelope& e) {
    // Each read builds a new `Event`, so `env.event is env.event` is False and changes to the
    // result do not reach the envelope. The leading `{}` gives the `Borrowable` base a fresh
    // state.
    return new_class_object(PyEvent{{}, e.event_type, e.payload, e.registry});
  });
  // No guard is needed here, as the envelope has no setters.
  cls.def_prop_ro("event_type", [](const PyEventEnvelope& e) { return e.event_type; });
  cls.def_prop_ro("source_step", [](const PyEventEnvelope& e) { return e.source_step; });
  cls.def("__repr__", [](const PyEventEnvelope& e) {
    std::string out = "EventEnvelope(event_type='" + e.event_type + "', source_step=";
    if (e.source_step) {
      // The wrapper keeps a step named "None" apart from a missing step, which prints as plain
      // None.
      out += "Some(";
      append_debug_quoted(out, *e.source_step);
      out += ")";
    } else {
      out += "None";
    }
    return out + ")";
  });
}

// --- InputRequestEvent / InputResponseEvent --------------------------------------

void PyClass<PyInputRequestEvent>::declare(nb::class_<PyInputRequestEvent>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle request_id, nb::handle prompt, nb::handle metadata) {
        PyInputRequestEvent event;
        event.request_id = bind::detail::load_param<std::string>(request_id, "request_id");
        // None becomes an empty string, so reading `prompt` gives a string in every case.
        event.prompt = bind::detail::load_param<std::optional<std::string>>(prompt, "prompt").value_or("");
        // Leaving out metadata stores JSON null, a dict is converted, and anything else raises a
        // TypeError that names the argument.
        if (metadata.is_none()) {
          event.metadata = nullptr;
        } else if (PyDict_Check(metadata.ptr())) {
          event.metadata = py_dict_to_json_map(metadata);
        } else {
          try {
            raise_type_error(metadata, "dict");
          } catch (nb::python_error& e) {
            throw argument_error(std::move(e), "metadata");
          }
        }
        place(self, std::move(event));
      },
      nb::arg("request_id").none(), nb::arg("prompt").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  cls.def_prop_rw(
      "request_id", [](const PyInputRequestEvent& e) { return SharedRef<PyInputRequestEvent>(e).get().request_id; },
      [](nb::handle self, nb::handle v) {
        // Converted first; the exclusive borrow then lasts only for the assignment statement.
        std::string text = bind::detail::load_param<std::string>(v, "request_id");
        ExclusiveRef<PyInputRequestEvent>(*nb::inst_ptr<PyInputRequestEvent>(self)).get().request_id = text;
      });
  cls.def_prop_rw(
      "prompt", [](const PyInputRequestEvent& e) { return SharedRef<PyInputRequestEvent>(e).get().prompt; },
      [](nb::handle self, nb::handle v) {
        std::string text = bind::detail::load_param<std::string>(v, "prompt");
        ExclusiveRef<PyInputRequestEvent>(*nb::inst_ptr<PyInputRequestEvent>(self)).get().prompt = text;
      });
  for (const char* name : {"request_id", "prompt"}) bind::refuse_delete(cls, name);
  cls.def_prop_ro("metadata", [](const PyInputRequestEvent& e) {
    SharedRef<PyInputRequestEvent> guard(e);
    // Converted anew on each read, so editing the returned dict does not change the event. No
    // registry is stored here, so none is installed for the conversion.
    return json_to_py(e.metadata, Markers::Trusted);
  });
  cls.def("__repr__", [](const PyInputRequestEvent& e) {
    SharedRef<PyInputRequestEvent> guard(e);
    return "InputRequestEvent(request_id='" + e.request_id + "', prompt='" + e.prompt +
           "', metadata=" + e.metadata.dump() + ")";
  });
}

void PyClass<PyInputResponseEvent>::declare(nb::class_<PyInputResponseEvent>& cls) {
  cls.def(
      "__init__",
      [](nb::handle self, nb::handle request_id, nb::handle response) {
        PyInputResponseEvent event;
        event.request_id = bind::detail::load_param<std::string>(request_id, "request_id");
        // Any value that `py_to_json` accepts will do. The argument has no default, so a response
        // of None must be passed explicitly.
        event.response = py_to_json(response);
        place(self, std::move(event));
      },
      nb::arg("request_id").none(), nb::arg("response").none());
  cls.def_prop_rw(
      "request_id", [](const PyInputResponseEvent& e) { return SharedRef<PyInputResponseEvent>(e).get().request_id; },
      [](nb::handle self, nb::handle v) {
        std::string text = bind::detail::load_param<std::string>(v, "request_id");
        ExclusiveRef<PyInputResponseEvent>(*nb::inst_ptr<PyInputResponseEvent>(self)).get().request_id = text;
      });
  bind::refuse_delete(cls, "request_id");
  cls.def_prop_ro("response", [](const PyInputResponseEvent& e) {
    SharedRef<PyInputResponseEvent> guard(e);
    return json_to_py(e.response, Markers::Trusted);
  });
  cls.def("__repr__", [](const PyInputResponseEvent& e) {
    SharedRef<PyInputResponseEvent> guard(e);
    return "InputResponseEvent(request_id='" + e.request_id + "', response=" + e.response.dump() + ")";
  });
}

namespace {

// Runs when the library is loaded. The strings are the names under which the getters are
// registered, so changing one changes what is registered, not the class's own name.
const bool registered = register_additions({
    {"Event", &class_getter<PyEvent>},
    {"StartEvent", &class_getter<PyStartEvent>},
    {"StopEvent", &class_getter<PyStopEvent>},
    {"DynamicEvent", &class_getter<PyDynamicEvent>},
    {"EventEnvelope", &class_getter<PyEventEnvelope>},
    {"InputRequestEvent", &class_getter<PyInputRequestEvent>},
    {"InputResponseEvent", &class_getter<PyInputResponseEvent>},
});

}  // namespace

}  // namespace vornex::py
