// `ModelManager` with `ModelStatus`, the subclassable bases `LocalModel` and `ProgressCallback`,
// and the adapter through which any Python object with `load` and `unload` is a local model.
#include <memory>
#include <optional>
#include <string>

#include "local/llamacpp/llamacpp.h"
#include "local/manager/model_manager.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/call.h"
#include "py/gil.h"
#include "py/llm/class_util.h"
#include "py/llm_glue.h"
#include "py/local/local_forms.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/pyerr.h"
#include "runtime/rt.h"

namespace vornex::py {

// Gives Python a budgeted model manager and adapts whatever object Python hands it to the engine's
// local-model interface. `register_model` resolves the object through `local_model_of`, which
// prefers a native handle and otherwise builds a `PyLocalModelWrapper`; when that adapter is asked
// to load or unload, its `call` goes back into Python. Manager operations that do work are tied to
// the caller's event loop by `on_loop`, while the queries carry an answer taken at call time.
// Failures of the Python methods travel as result values holding text, not as exceptions. The two
// base classes hold no state and exist to be subclassed.
std::shared_ptr<local::LlamaCppProvider> llama_cpp_provider_of(nb::handle object);

// Copies share one manager through the pointer. The bound functions take this struct by const
// reference and still change the manager, because constness does not reach through a `shared_ptr`.
struct PyModelManager {
  std::shared_ptr<local::ModelManager> manager;
};
// A snapshot held by value: an object returned by `status` does not follow later loads or unloads.
struct PyModelStatus {
  local::ModelStatus value;
};
// Empty because any state lives in the Python subclass instance. The adapter finds `load` and
// `unload` by attribute lookup, so deriving from this class is optional.
struct PyLocalModelBase {};
// Besides being a base, this is the type that `is_progress_callback` tests against.
struct PyProgressCallbackBase {};

template <>
struct PyClass<PyModelManager> {
  static constexpr const char* name = "ModelManager";
  static constexpr const char* doc =
      "ModelManager(*, budget_gb=None, budget_bytes=None)\n--\n\n"
      "VRAM budget-aware model manager with LRU eviction.\n\n"
      "Tracks registered local models with their estimated footprint; when a load would\n"
      "exceed the budget, the least recently used loaded model is unloaded first.\n\n"
      "Args:\n    budget_gb: VRAM budget in gigabytes.\n"
      "    budget_bytes: VRAM budget in bytes (alternative to budget_gb).\n\n"
      "With neither, the budget is unlimited.";
  static void declare(nb::class_<PyModelManager>& cls);
};
template <>
struct PyClass<PyModelStatus> {
  static constexpr const char* name = "ModelStatus";
  static constexpr const char* doc = "Status of a registered model.";
  static void declare(nb::class_<PyModelStatus>& cls);
};
template <>
struct PyClass<PyLocalModelBase> {
  static constexpr const char* name = "LocalModel";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "LocalModel()\n--\n\n"
      "A subclassable base mirroring the engine's local-model interface, for Python-side\n"
      "wrappers of in-process model backends with explicit loading and unloading.\n\n"
      "Override every method: the defaults raise NotImplementedError.";
  static void declare(nb::class_<PyLocalModelBase>& cls);
};
template <>
struct PyClass<PyProgressCallbackBase> {
  static constexpr const char* name = "ProgressCallback";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "ProgressCallback()\n--\n\n"
      "A subclassable base for receiving download progress from `ModelCache.download`.\n\n"
      "The default `on_progress` does nothing, so subclasses may ignore updates they do not\n"
      "need; a plain callable taking the two byte counts serves as well.";
  static void declare(nb::class_<PyProgressCallbackBase>& cls);
};

namespace {

/// A Python object as a local model: its `load` and `unload`, called on a blocking-pool thread
/// (plain functions) or awaited on the event loop of the `register` call (coroutine functions, and
/// any awaitable a plain function returns).
class PyLocalModelWrapper final : public local::LocalModel {
 public:
  // The two flags are settled here once, whereas `call` looks the methods up by name each time. A
  // `load` replaced on the object after registration is therefore the one that runs, but along the
  // path chosen for the old one.
  PyLocalModelWrapper(PyRef object, bool load_is_coroutine, bool unload_is_coroutine,
                      LoopContextPtr loop)
      : object_(std::move(object)),
        load_coro_(load_is_coroutine),
        unload_coro_(unload_is_coroutine),
        loop_(std::move(loop)) {}

  // The method name is passed as a string literal because `call` and its closures keep the bare
  // pointer across suspensions; a temporary buffer would dangle.
  rt::awaitable<llm::Result<void>> load() override { return call("load", load_coro_); }
  rt::awaitable<llm::Result<void>> unload() override { return call("unload", unload_coro_); }
  rt::awaitable<bool> is_loaded() override { co_return false; }  // the manager keeps its own record

 private:
  // Gives every failure of a Python model the same provider tag, so only the text tells a raised
  // exception from a job that could not be joined.
  static llm::VornexError failure(std::string text) {
    return llm::VornexError::provider("python_local_model", std::move(text));
  }

  // Works in up to two stages. A plain method runs on the blocking pool first, and the event loop
  // is involved only if it returned an awaitable; a coroutine function skips straight to the loop.
  // For example, a plain `load` returning None succeeds without touching the loop, while a plain
  // `load` returning a coroutine is called on the pool and awaited on the loop.
  rt::awaitable<llm::Result<void>> call(const char* method, bool coroutine) {
    // The closures below capture this copy instead of `this`, so the job on the pool does not
    // depend on the adapter's own field.
    PyRef object = object_;
    // The loop of the operation under way wins; the one captured at registration is the fallback
    // when there is none.
    LoopContextPtr loop = current_loop_context();
    if (!loop) loop = loop_;
    PyRef awaitable;
    if (!coroutine) {
      // A plain method may block for the whole load: it runs on the blocking pool.
      auto job = rt::spawn_blocking([object, method]() -> std::expected<PyRef, std::string> {
        // Pool threads do not hold the GIL by themselves. Taking it outside the `try` keeps it
        // held for the call, for the release of `result` and for reading the exception text in the
        // handler.
        GilScope gil;
        try {
          nb::object result = object.object().attr(method)();
          // An empty reference means "finished, nothing to await". The returned value is otherwise
          // dropped, so a plain `load` that returns False still counts as success; only raising
          // reports failure.
          if (!is_awaitable(result)) return PyRef();
          return PyRef(result);
        } catch (nb::python_error& e) {
          // The exception becomes text while the GIL is still held, so no Python error object has
          // to cross back into the coroutine.
          return std::unexpected(exception_text(e.value()));
        }
      });
      // There are three layers to unwrap: `joined` is empty if the job itself failed, `*joined` if
      // the Python method raised, and `**joined` is the awaitable or an empty reference.
      auto joined = co_await job.join();
      if (!joined) co_return std::unexpected(failure("RuntimeError: " + joined.error().message()));
      if (!*joined) co_return std::unexpected(failure(std::move(joined->error())));
      if (!**joined) co_return llm::Result<void>();
      awaitable = std::move(**joined);
    }
    // When the pool stage already produced an awaitable, it must be handed over as it is: calling
    // the method again would start a second load. Without one, the coroutine function gets its
    // first and only call here.
    std::function<nb::object()> start = [object, method, awaitable]() -> nb::object {
      if (awaitable) return awaitable.object();
      return object.object().attr(method)();
    };
    // The callback ignores the awaited value and reports no failure for it, matching the plain
    // path, where the return value does not matter either.
    auto running = run_on_loop(loop, std::move(start),
                               [](nb::handle) { return std::optional<LoopCallFailure>(); });
    std::optional<LoopCallFailure> failed = co_await std::move(running);
    if (failed) co_return std::unexpected(failure(std::move(failed->text)));
    co_return llm::Result<void>();
  }

  PyRef object_;
  bool load_coro_;
  bool unload_coro_;
  LoopContextPtr loop_;
};

// `inspect.iscoroutinefunction` recognises `async def` functions and methods, but not a plain
// function that returns a coroutine. Such a function yields false here and is caught later by the
// `is_awaitable` check in `call`.
bool is_coroutine_function(nb::handle fn) {
  return nb::cast<bool>(nb::module_::import_("inspect").attr("iscoroutinefunction")(fn));
}

/// The local model behind `model`: a local provider's own, else the adapter of its methods.
local::LocalModelPtr local_model_of(nb::handle model) {
  // Native handles are tried before the attribute lookups, so a provider that also shows `load`
  // and `unload` to Python is used directly and not wrapped.
  if (auto provider = llama_cpp_provider_of(model)) return provider;
  if (local::LocalModelPtr handle = completion_model_local_handle(model)) return handle;
  PyObject* load = PyObject_GetAttrString(model.ptr(), "load");
  if (load == nullptr) {
    // Clears whatever the lookup raised, so a property that fails while being read ends in the
    // same TypeError as a missing attribute.
    PyErr_Clear();
    raise_py(PyExc_TypeError,
             "model object must have a callable `load` method (or be a CompletionModel with local "
             "model support)");
  }
  // The lookup returned a new reference. Taking ownership before the callable check releases it
  // when that check raises.
  nb::object load_fn = nb::steal(load);
  if (!PyCallable_Check(load)) raise_py(PyExc_TypeError, "model.load must be callable");
  PyObject* unload = PyObject_GetAttrString(model.ptr(), "unload");
  if (unload == nullptr) {
    PyErr_Clear();
    raise_py(PyExc_TypeError, "model object must have a callable `unload` method");
  }
  nb::object unload_fn = nb::steal(unload);
  if (!PyCallable_Check(unload)) raise_py(PyExc_TypeError, "model.unload must be callable");
  // The callables serve only to compute the flags and are not stored; the adapter keeps the object
  // itself.
  return std::make_shared<PyLocalModelWrapper>(
      PyRef(nb::borrow(model)), is_coroutine_function(load_fn), is_coroutine_function(unload_fn),
      running_loop_context());
}

// If both budgets are given, `budget_gb` wins, because it is applied last: with
// `budget_bytes=1000` and `budget_gb=2`, the 1000 is overwritten. An explicit `budget_bytes=0` is
// kept as zero and does not mean unlimited.
PyModelManager make_manager(nb::object budget_gb, std::optional<std::uint64_t> budget_bytes) {
  std::uint64_t budget = local::kUnlimitedBudget;
  if (budget_bytes) budget = *budget_bytes;
  if (!budget_gb.is_none()) {
    double gb = PyFloat_AsDouble(budget_gb.ptr());
    // `PyFloat_AsDouble` returns -1.0 both for an error and for a real -1.0, so the
    // pending-exception test is needed to tell them apart.
    if (gb == -1.0 && PyErr_Occurred()) {
      // Takes the pending exception out of the interpreter so that it can be passed on along with
      // the parameter name.
      nb::python_error error;
      throw argument_error(std::move(error), "budget_gb");
    }
    budget = local::budget_from_gb(gb);
  }
  return PyModelManager{local::ModelManager::create(budget)};
}

using ManagerResult = std::expected<void, BindingError>;

// The running loop is looked up while the Python call is being made, not when the work first runs,
// and is attached to the work for the code that later asks for the current loop.
template <typename T>
Awaitable<T> on_loop(rt::awaitable<T> work) {
  return {with_loop_context(running_loop_context(), std::move(work))};
}

// The model is resolved before any awaitable exists, so an unsuitable object raises TypeError at
// the call and not at the `await`. A missing estimate is registered as 0 bytes.
Awaitable<void> register_model(const PyModelManager& self, std::string id, nb::object model,
                               std::optional<std::uint64_t> vram_estimate_bytes) {
  local::LocalModelPtr handle = local_model_of(model);
  return on_loop(self.manager->register_model(std::move(id), std::move(handle),
                                              vram_estimate_bytes.value_or(0)));
}

// Takes the operation by value so that the coroutine frame owns it while suspended. An engine
// error is returned as a binding error and not thrown.
rt::awaitable<ManagerResult> converted(rt::awaitable<llm::Result<void>> op) {
  llm::Result<void> outcome = co_await std::move(op);
  if (!outcome) co_return std::unexpected(binding_error_from_vornex_error(outcome.error()));
  co_return ManagerResult();
}

Awaitable<ManagerResult> load(const PyModelManager& self, std::string id) {
  return on_loop(converted(self.manager->load(std::move(id))));
}
Awaitable<ManagerResult> ensure_loaded(const PyModelManager& self, std::string id) {
  return on_loop(converted(self.manager->ensure_loaded(std::move(id))));
}
Awaitable<ManagerResult> unload(const PyModelManager& self, std::string id) {
  return on_loop(converted(self.manager->unload(std::move(id))));
}
// The value is read when the method is called, not when the result is awaited: an awaitable kept
// across a load still gives the earlier answer. The other queries behave alike.
Awaitable<bool> is_loaded(const PyModelManager& self, std::string id) {
  return {{}, self.manager->is_loaded(id)};
}
Awaitable<std::uint64_t> used_bytes(const PyModelManager& self) {
  return {{}, self.manager->used_bytes()};
}
Awaitable<std::uint64_t> available_bytes(const PyModelManager& self) {
  return {{}, self.manager->available_bytes()};
}
Awaitable<std::vector<PyModelStatus>> status(const PyModelManager& self) {
  std::vector<PyModelStatus> out;
  for (auto& s : self.manager->status()) out.push_back({std::move(s)});
  return {{}, std::move(out)};
}

std::string status_id(const PyModelStatus& s) {
  return s.value.id;
}
bool status_loaded(const PyModelStatus& s) {
  return s.value.loaded;
}
std::uint64_t status_estimate(const PyModelStatus& s) {
  return s.value.vram_estimate;
}
// The flag is printed in lower case, unlike Python's own booleans, as in `loaded=true,
// vram_estimate=1024`.
std::string status_repr(const PyModelStatus& s) {
  return "ModelStatus(id=" + quoted_form(s.value.id) +
         ", loaded=" + (s.value.loaded ? "true" : "false") +
         ", vram_estimate=" + std::to_string(s.value.vram_estimate) + ")";
}

PyLocalModelBase make_local_model() {
  return {};
}
// `must_override("load")` raises with the text "subclass must override load()". `[[noreturn]]`
// records that control does not come back to the default method.
[[noreturn]] void must_override(const char* method) {
  raise_py(PyExc_NotImplementedError, std::string("subclass must override ") + method + "()");
}
// A subclass that forgets `load` still passes the callable check in `local_model_of`, since lookup
// finds this default. The error appears only once a load is attempted.
void base_load(const PyLocalModelBase&) {
  must_override("load");
}
void base_unload(const PyLocalModelBase&) {
  must_override("unload");
}
// The adapter calls only `load` and `unload`; overrides of this method and of `vram_bytes` are not
// consulted by it.
void base_is_loaded(const PyLocalModelBase&) {
  must_override("is_loaded");
}
void base_vram_bytes(const PyLocalModelBase&) {
  must_override("vram_bytes");
}

PyProgressCallbackBase make_progress() {
  return {};
}
void on_progress(const PyProgressCallbackBase&, std::uint64_t, std::optional<std::uint64_t>) {}

// The constant exists so that its initializer runs the registration during static initialization.
// The table holds getter functions and not type objects, so no class has to be ready at that
// point.
const bool registered = register_additions({
    {"ModelManager", &class_getter<PyModelManager>},
    {"ModelStatus", &class_getter<PyModelStatus>},
    {"LocalModel", &class_getter<PyLocalModelBase>},
    {"ProgressCallback", &class_getter<PyProgressCallbackBase>},
});

}  // namespace

// True for instances of the base and of its subclasses; a plain callable gives false.
bool is_progress_callback(nb::handle object) {
  PyObject* type = lazy_type_object<PyProgressCallbackBase>();
  if (type == nullptr) {
    // Without this, a failed type lookup would leave an exception pending behind an ordinary false
    // result.
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type));
}

void PyClass<PyModelManager>::declare(nb::class_<PyModelManager>& cls) {
  bind::constructor<&make_manager>(cls, nb::kw_only(), nb::arg("budget_gb").none() = nb::none(),
                                   nb::arg("budget_bytes").none() = nb::none());
  // The C++ function cannot share the Python name, since `register` is a reserved word in C++.
  bind::method<&register_model>(
      cls, "register", nb::arg("id"), nb::arg("model"),
      nb::arg("vram_estimate_bytes").none() = nb::none(),
      "Register a model with its estimated VRAM footprint.\n\n"
      "Args:\n    id: A unique identifier for this model.\n"
      "    model: A CompletionModel with local model support, or any object\n"
      "        with `load` and `unload` methods.\n"
      "    vram_estimate_bytes: Estimated VRAM footprint in bytes.");
  bind::method<&load>(cls, "load", nb::arg("id"), "Load a model, evicting LRU models if needed.");
  bind::method<&unload>(cls, "unload", nb::arg("id"), "Unload a model, freeing its VRAM budget.");
  bind::method<&is_loaded>(cls, "is_loaded", nb::arg("id"),
                           "Check if a model is currently loaded.");
  bind::method<&ensure_loaded>(
      cls, "ensure_loaded", nb::arg("id"),
      "Ensure a model is loaded (load if not, update LRU if already loaded).");
  bind::method<&used_bytes>(cls, "used_bytes", "Total VRAM currently used by loaded models.");
  bind::method<&available_bytes>(cls, "available_bytes", "Available VRAM within the budget.");
  bind::method<&status>(cls, "status", "Status of all registered models.");
}

// No constructor is bound: instances come from `ModelManager.status`.
void PyClass<PyModelStatus>::declare(nb::class_<PyModelStatus>& cls) {
  bind::getter<&status_id>(cls, "id", "");
  bind::getter<&status_loaded>(cls, "loaded", "");
  bind::getter<&status_estimate>(cls, "vram_estimate", "");
  bind::method<&status_repr>(cls, "__repr__");
}

void PyClass<PyLocalModelBase>::declare(nb::class_<PyLocalModelBase>& cls) {
  bind::constructor<&make_local_model>(cls);
  bind::method<&base_load>(cls, "load", "Load the model into memory / VRAM. Idempotent.");
  bind::method<&base_unload>(cls, "unload", "Drop the loaded model. Idempotent.");
  bind::method<&base_is_loaded>(cls, "is_loaded", "Whether the model is currently loaded.");
  bind::method<&base_vram_bytes>(cls, "vram_bytes",
                                 "Approximate VRAM footprint in bytes, if available.");
}

void PyClass<PyProgressCallbackBase>::declare(nb::class_<PyProgressCallbackBase>& cls) {
  bind::constructor<&make_progress>(cls);
  bind::method<&on_progress>(cls, "on_progress", nb::arg("downloaded"),
                             nb::arg("total").none() = nb::none(),
                             "Called repeatedly during a download with the current byte counts.\n\n"
                             "Args:\n    downloaded: Bytes received so far.\n"
                             "    total: Total expected bytes, or None when the size is unknown.");
}

}  // namespace vornex::py
