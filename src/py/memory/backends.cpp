// The storage side of long-term memory written or reached from Python: the subclassable bases
// MemoryBackend and MemoryStore, the adapter through which a MemoryBackend subclass serves the
// engine (its coroutines run on the event loop of the call that started the engine work), and
// the ValkeyBackend and UpstashBackend classes.
#include "py/memory/backends.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include "memory/upstash.h"
#include "memory/valkey.h"
#include "py/additions.h"
#include "py/arg_errors.h"
#include "py/bind.h"
#include "py/llm/class_util.h"
#include "py/models/loop_call.h"
#include "py/py_sink.h"
#include "py/py_source.h"
#include "py/pyerr.h"

namespace vornex::py {

// Empty C++ types behind the two subclassable Python bases: the state lives in the Python subclass
// instance, and their own methods only raise. An instance accepted by `backend_of_subclass` is
// wrapped in `PyMemoryBackendAdapter`. Each engine operation there builds a `Start`, which calls
// the Python method, and a `Decode`, which writes the result into a shared slot. `call_python`
// runs both on the event loop and returns the slot's value or a backend error. The Valkey and
// Upstash classes bypass the adapter, since they hold engine backends directly.
struct PyMemoryBackendBase {};
struct PyMemoryStoreBase {};

template <>
struct PyClass<PyMemoryBackendBase> {
  static constexpr const char* name = "MemoryBackend";
  static constexpr bool subclassable = true;
  // The first line up to `--` is the form CPython parses into `__text_signature__`, so it must
  // start with the class name and stay separated from the prose by `\n--\n\n`.
  static constexpr const char* doc =
      "MemoryBackend()\n--\n\n"
      "Base class for custom memory storage backends.\n\n"
      "Subclass and override all methods to implement a custom backend (e.g. PostgreSQL,\n"
      "DynamoDB, SQLite). Every method must return an awaitable.\n\n"
      "Example:\n"
      "    >>> class DictBackend(MemoryBackend):\n"
      "    ...     def __init__(self): self.data = {}\n"
      "    ...     async def put(self, entry): self.data[entry[\"id\"]] = entry\n"
      "    ...     async def get(self, id): return self.data.get(id)\n"
      "    ...     async def delete(self, id): return self.data.pop(id, None) is not None\n"
      "    ...     async def list(self): return list(self.data.values())\n"
      "    ...     async def len(self): return len(self.data)\n"
      "    ...     async def search_by_bands(self, bands, limit):\n"
      "    ...         return [e for e in self.data.values() if set(e[\"bands\"]) & "
      "set(bands)][:limit]";
  static void declare(nb::class_<PyMemoryBackendBase>& cls);
};

template <>
struct PyClass<PyMemoryStoreBase> {
  static constexpr const char* name = "MemoryStore";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "MemoryStore()\n--\n\n"
      "Subclassable abstract base mirroring the engine's `MemoryStore` interface, which `Memory`\n"
      "implements. It lets code that composes memory systems (a router that fans out over several\n"
      "stores, a wrapper that adds caching) document the surface it satisfies.\n\n"
      "Override every coroutine method; the defaults raise NotImplementedError.\n\n"
      "Example:\n"
      "    >>> class Router(MemoryStore):\n"
      "    ...     async def add(self, entries): ...\n"
      "    ...     async def search(self, query, limit=5, metadata_filter=None): ...\n"
      "    ...     async def search_local(self, query, limit=5, metadata_filter=None): ...\n"
      "    ...     async def get(self, id): ...\n"
      "    ...     async def delete(self, id): ...\n"
      "    ...     async def len(self): ...";
  static void declare(nb::class_<PyMemoryStoreBase>& cls);
};

template <>
struct PyClass<PyValkeyBackend> {
  static constexpr const char* name = "ValkeyBackend";
  static constexpr const char* doc =
      "ValkeyBackend(url, prefix=None)\n--\n\n"
      "A Valkey/Redis-backed storage backend for Memory.\n\n"
      "Uses Redis-compatible commands for persistence and band-based search.\n"
      "``rediss://`` and ``valkeys://`` URLs connect with TLS and check the server's "
      "certificate.\n\n"
      "Example:\n"
      "    >>> memory = Memory(embedder, ValkeyBackend(\"redis://127.0.0.1:6379/0\"))";
  static void declare(nb::class_<PyValkeyBackend>& cls);
};

template <>
struct PyClass<PyUpstashBackend> {
  static constexpr const char* name = "UpstashBackend";
  static constexpr const char* doc =
      "UpstashBackend(rest_url, rest_token, prefix=None)\n--\n\n"
      "An Upstash REST-backed memory backend.\n\n"
      "Works over HTTPS through the module's HTTP client: an alternative to `ValkeyBackend` for\n"
      "hosts that cannot open raw TCP connections (Cloudflare Workers, Vercel Edge); it works on\n"
      "native targets as well.\n\n"
      "Example:\n"
      "    >>> backend = UpstashBackend(\"https://example.upstash.io\", \"<token>\")";
  static void declare(nb::class_<PyUpstashBackend>& cls);
};

namespace {

using memory::MemoryStoreError;
using memory::Result;
using memory::StoredEntry;

// Appends the decoded entries of `r` to `out` and returns nullopt, or returns the error text. On
// failure `out` may already hold the entries before the bad one; `call_python` then returns the
// error and leaves them unread.
std::optional<std::string> entries_from(nb::handle r, std::vector<StoredEntry>& out) {
  // Sets need a check of their own because Python does not count them as sequences; their entries
  // come out in iteration order. The test comes before the iterator is made, so a refused object
  // is not consumed.
  if (!PyAnySet_Check(r.ptr()) && !PyList_Check(r.ptr()) && !PyTuple_Check(r.ptr()) &&
      !is_sequence(r))
    return "invalid type: expected a sequence of entries";
  nb::object iter = nb::steal(PyObject_GetIter(r.ptr()));
  if (!iter.is_valid()) return current_exception_text();
  // `PyIter_Next` gives a new reference, and null both at the end and on an error. `owned` takes
  // that reference at once, so the early return for an undecodable entry does not leak it.
  while (PyObject* item = PyIter_Next(iter.ptr())) {
    nb::object owned = nb::steal(item);
    auto e = from_py<StoredEntry>(owned);
    if (!e) return e.error().text();
    out.push_back(std::move(*e));
  }
  // Tells a finished iteration from one that raised. Without it, a generator-like `__iter__`
  // failing after two entries would pass for a complete list of two, with the exception still
  // pending.
  if (PyErr_Occurred()) return current_exception_text();
  return std::nullopt;
}

using Start = std::function<nb::object(nb::handle)>;
using Decode = std::function<std::optional<std::string>(nb::handle)>;

/// Calls a method of `obj` on the loop of the call that started this engine work, awaits its
/// result there and decodes it into `*out`; a failure is the backend error of `op`.
template <class T>
rt::awaitable<Result<T>> call_python(PyRef obj, std::string_view op, Start start, Decode decode,
                                     std::shared_ptr<T> out) {
  // Captures `obj` by value: the starter runs later, on the loop, and must not depend on the
  // caller's copy. The method call is kept inside the starter because it touches Python objects.
  std::function<nb::object()> starter = [obj, start = std::move(start)]() -> nb::object {
    return start(obj.get());
  };
  // Marks whatever text the decoder returns with the `Decode` stage, so the switch below can tell
  // a badly shaped result from a method that raised.
  LoopDecoder decoder = [decode =
                             std::move(decode)](nb::handle r) -> std::optional<LoopCallFailure> {
    auto text = decode(r);
    if (!text) return std::nullopt;
    return LoopCallFailure{LoopCallFailure::Stage::Decode, std::move(*text)};
  };
  auto running = run_on_loop(current_loop_context(), std::move(starter), std::move(decoder));
  std::optional<LoopCallFailure> failure = co_await std::move(running);
  // With no failure the decoder has already filled `*out`, which it shares with this coroutine. A
  // decoder that writes nothing, as for `put`, leaves the initial value to be returned.
  if (!failure) co_return std::move(*out);
  std::string text;
  // The stage picks the wording: a `get` whose coroutine raises gives "get raised: ...", while one
  // that returns an undecodable dict gives "failed to depythonize get result: ...". `op` is a view
  // read only here, after the wait, so it must outlive the call; the callers pass string literals.
  switch (failure->stage) {
    case LoopCallFailure::Stage::Setup:
      text = fmt::format("{} dispatch failed: {}", op, failure->text);
      break;
    case LoopCallFailure::Stage::Raised:
      text = fmt::format("{} raised: {}", op, failure->text);
      break;
    case LoopCallFailure::Stage::Decode:
      text = fmt::format("failed to depythonize {} result: {}", op, failure->text);
      break;
  }
  co_return std::unexpected(MemoryStoreError::backend(std::move(text)));
}

// Drops the value and keeps the error. `put` has no result, but `call_python` needs a real `T` to
// store and move out, so it runs with a placeholder bool that ends here.
rt::awaitable<Result<void>> discard(rt::awaitable<Result<bool>> op) {
  Result<bool> r = co_await std::move(op);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Result<void>{};
}

/// A MemoryBackend subclass instance as an engine backend. Each operation looks the method up
/// anew, so whatever the instance has at that moment is called.
class PyMemoryBackendAdapter final : public memory::MemoryBackend {
 public:
  explicit PyMemoryBackendAdapter(nb::handle obj) : obj_(obj) {}

  rt::awaitable<Result<void>> put(StoredEntry entry) override {
    // Shared because `Start` is a `std::function`, whose callable must be copyable: copies of the
    // starter then share one entry instead of duplicating it.
    auto arg = std::make_shared<StoredEntry>(std::move(entry));
    Start start = [arg](nb::handle self) -> nb::object {
      // The dict is built here rather than in `put` itself, because creating Python objects has to
      // wait until the starter runs on the loop. A failed conversion raises before the subclass
      // method is looked up.
      auto dict = record_to_py(*arg);
      if (!dict)
        raise_py(PyExc_ValueError, "failed to pythonize StoredEntry: " + dict.error().text());
      return self.attr("put")(*dict);
    };
    // Whatever the awaited `put` returns is accepted and ignored; only an exception makes the
    // operation fail.
    Decode decode = [](nb::handle) -> std::optional<std::string> { return std::nullopt; };
    return discard(call_python<bool>(obj_, "put", std::move(start), std::move(decode),
                                     std::make_shared<bool>()));
  }

  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override {
    auto out = std::make_shared<std::optional<StoredEntry>>();
    // The explicit length keeps an id with an embedded NUL whole, where a C string would end
    // early.
    Start start = [id](nb::handle self) { return self.attr("get")(nb::str(id.data(), id.size())); };
    Decode decode = [out](nb::handle r) -> std::optional<std::string> {
      // None means there is no such entry: `*out` stays empty and the call succeeds. Any other
      // value has to decode as a `StoredEntry`, so an empty dict is not another way to say "not
      // found".
      if (r.is_none()) return std::nullopt;
      auto e = from_py<StoredEntry>(r);
      if (!e) return e.error().text();
      *out = std::move(*e);
      return std::nullopt;
    };
    return call_python(obj_, "get", std::move(start), std::move(decode), out);
  }

  rt::awaitable<Result<bool>> remove(std::string id) override {
    auto out = std::make_shared<bool>(false);
    Start start = [id](nb::handle self) {
      return self.attr("delete")(nb::str(id.data(), id.size()));
    };
    Decode decode = [out](nb::handle r) -> std::optional<std::string> {
      // Plain Python truthiness, not a bool check: a `delete` that returns None or 0 reports
      // false, and a non-empty string reports true. A negative result means that the object's
      // `__bool__` or `__len__` raised.
      const int truth = PyObject_IsTrue(r.ptr());
      if (truth < 0) return current_exception_text();
      *out = truth == 1;
      return std::nullopt;
    };
    return call_python(obj_, "delete", std::move(start), std::move(decode), out);
  }

  rt::awaitable<Result<std::vector<StoredEntry>>> list() override {
    auto out = std::make_shared<std::vector<StoredEntry>>();
    Start start = [](nb::handle self) { return self.attr("list")(); };
    Decode decode = [out](nb::handle r) { return entries_from(r, *out); };
    return call_python(obj_, "list", std::move(start), std::move(decode), out);
  }

  rt::awaitable<Result<std::uint64_t>> len() override {
    auto out = std::make_shared<std::uint64_t>(0);
    Start start = [](nb::handle self) { return self.attr("len")(); };
    Decode decode = [out](nb::handle r) -> std::optional<std::string> {
      // Takes an int or an object with `__index__`, and refuses a float, so 3.0 is an error rather
      // than a count of 3.
      nb::object index = nb::steal(PyNumber_Index(r.ptr()));
      if (!index.is_valid()) return current_exception_text();
      const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
      // The error flag has to be asked, since the value returned on failure, all bits set, is also
      // a valid 64-bit count. A length of -1 or of 2^64 raises OverflowError and ends here as a
      // decode failure.
      if (PyErr_Occurred()) return current_exception_text();
      *out = v;
      return std::nullopt;
    };
    return call_python(obj_, "len", std::move(start), std::move(decode), out);
  }

  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override {
    auto out = std::make_shared<std::vector<StoredEntry>>();
    // Owns the bands, because the starter runs after this method has returned.
    Start start = [bands = std::move(bands), limit](nb::handle self) {
      nb::list list;
      for (const auto& b : bands) list.append(nb::str(b.data(), b.size()));
      return self.attr("search_by_bands")(list, nb::int_(limit));
    };
    // Every entry the method returns is passed on, in its order; keeping to `limit` is up to the
    // subclass.
    Decode decode = [out](nb::handle r) { return entries_from(r, *out); };
    return call_python(obj_, "search_by_bands", std::move(start), std::move(decode), out);
  }

 private:
  // Copied into each call, and the starters and decoders do not capture `this`, so an operation
  // under way does not need the adapter to stay alive.
  PyRef obj_;
};

// ---- the bases -----------------------------------------------------------------------------

PyMemoryBackendBase make_backend_base() {
  return {};
}

// The binding library's own `__new__`, which ignores its arguments.
newfunc backend_base_new = nullptr;

/// `MemoryBackend.__new__` takes no arguments. A subclass that overrides only `__init__` is still
/// made here, so its arguments are refused: such a subclass overrides `__new__` too and calls
/// this one with the class alone.
PyObject* backend_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgShape shape{.display = "MemoryBackend.__new__()"};
  // Applies to subclasses too: for one that defines only `__init__(self, url)`, `Sub("x")` arrives
  // here with one positional argument and is refused before `__init__` runs. The null return hands
  // the error to the interpreter.
  if (!arguments_fit(shape, PyTuple_GET_SIZE(args), kwargs)) return nullptr;
  return backend_base_new(type, args, kwargs);
}

// The defaults raise at the call itself instead of returning an awaitable. Nothing checks for
// overrides when a backend is accepted, so a forgotten method shows up only when that operation is
// first used.
nb::object backend_put(const PyMemoryBackendBase&, nb::object) {
  raise_py(PyExc_NotImplementedError, "subclass must override put()");
}
// The id is converted before the body runs, so an argument that is not a string is refused by the
// binding and does not reach the NotImplementedError.
nb::object backend_get(const PyMemoryBackendBase&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override get()");
}
nb::object backend_delete(const PyMemoryBackendBase&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override delete()");
}
nb::object backend_list(const PyMemoryBackendBase&) {
  raise_py(PyExc_NotImplementedError, "subclass must override list()");
}
nb::object backend_len(const PyMemoryBackendBase&) {
  raise_py(PyExc_NotImplementedError, "subclass must override len()");
}
nb::object backend_search(const PyMemoryBackendBase&, std::vector<std::string>, std::uint64_t) {
  raise_py(PyExc_NotImplementedError, "subclass must override search_by_bands()");
}

PyMemoryStoreBase make_store_base() {
  return {};
}
// The `MemoryStore` defaults follow the same pattern, but no adapter is built for this class here:
// its methods are for Python callers.
nb::object store_add(const PyMemoryStoreBase&, nb::object) {
  raise_py(PyExc_NotImplementedError, "subclass must override add()");
}
nb::object store_search(const PyMemoryStoreBase&, std::string, std::uint64_t, nb::object) {
  raise_py(PyExc_NotImplementedError, "subclass must override search()");
}
nb::object store_search_local(const PyMemoryStoreBase&, std::string, std::uint64_t, nb::object) {
  raise_py(PyExc_NotImplementedError, "subclass must override search_local()");
}
nb::object store_get(const PyMemoryStoreBase&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override get()");
}
nb::object store_delete(const PyMemoryStoreBase&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override delete()");
}
nb::object store_len(const PyMemoryStoreBase&) {
  raise_py(PyExc_NotImplementedError, "subclass must override len()");
}

// ---- Valkey and Upstash ----------------------------------------------------------------------

PyValkeyBackend make_valkey(std::string url, std::optional<std::string> prefix) {
  // `create` reports failure as a value, which becomes a RuntimeError in the constructor, so
  // Python never gets a `ValkeyBackend` without an engine backend inside.
  auto backend = memory::ValkeyBackend::create(url, std::move(prefix));
  if (!backend) raise_py(PyExc_RuntimeError, "LLM error: " + backend.error().message);
  return {std::move(*backend)};
}
std::string valkey_repr(const PyValkeyBackend&) {
  // Fixed text, because the URL can carry a password and reprs end up in logs and tracebacks.
  return "ValkeyBackend(...)";
}

PyUpstashBackend make_upstash(std::string rest_url, std::string rest_token,
                              std::optional<std::string> prefix) {
  // Unlike `make_valkey`, there is no error result to examine: the strings are moved straight into
  // the backend.
  return {std::make_shared<memory::UpstashBackend>(std::move(rest_url), std::move(rest_token),
                                                   std::move(prefix))};
}
std::string upstash_repr(const PyUpstashBackend&) {
  // Leaves out the arguments, as `valkey_repr` does; here the token is the secret.
  return "UpstashBackend(...)";
}

// Exists for its initialiser, which registers the four names during static initialisation. Only
// the addresses of the getters are passed, so no Python class is built at that point, when the
// interpreter may not be ready.
const bool registered = register_additions({
    {"MemoryStore", &class_getter<PyMemoryStoreBase>},
    {"MemoryBackend", &class_getter<PyMemoryBackendBase>},
    {"ValkeyBackend", &class_getter<PyValkeyBackend>},
    {"UpstashBackend", &class_getter<PyUpstashBackend>},
});

}  // namespace

// Null means that `obj` is not a `MemoryBackend`, while an exception means that the type itself
// could not be obtained. The check follows real inheritance: an object that merely has the right
// methods gives null, and a bare `MemoryBackend()` is accepted although its operations all raise.
// Needs the interpreter lock.
memory::MemoryBackendPtr backend_of_subclass(nb::handle obj) {
  PyObject* type = lazy_type_object<PyMemoryBackendBase>();
  if (type == nullptr) throw nb::python_error();
  if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
  return std::make_shared<PyMemoryBackendAdapter>(obj);
}

// Only answers the type question and extracts nothing. Getting the lazy type can fail with a
// Python exception, which is thrown on rather than reported as false.
bool is_valkey_backend(nb::handle obj) {
  PyObject* type = lazy_type_object<PyValkeyBackend>();
  if (type == nullptr) throw nb::python_error();
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type)) != 0;
}

bool is_upstash_backend(nb::handle obj) {
  PyObject* type = lazy_type_object<PyUpstashBackend>();
  if (type == nullptr) throw nb::python_error();
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type)) != 0;
}

void PyClass<PyMemoryBackendBase>::declare(nb::class_<PyMemoryBackendBase>& cls) {
  bind::constructor<&make_backend_base>(cls);
  // Set before any subclass exists, so that every subclass inherits it. A call of the class
  // itself takes the binding's fast path, whose `__init__` refuses arguments already.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Save first, then replace: in the other order `backend_new` would find itself in
  // `backend_base_new` and recurse without end.
  backend_base_new = type->tp_new;
  type->tp_new = &backend_new;
  // CPython caches type attribute lookups, and a slot written directly does not invalidate them,
  // so this call has to follow the change.
  PyType_Modified(type);
  // The adapter passes all arguments by position, so a subclass may name its parameters as it
  // likes, such as `entry` for `_entry`.
  bind::method<&backend_put>(cls, "put", nb::arg("_entry").none(),
                             "put($self, _entry)\n--\n\nStore an entry.");
  bind::method<&backend_get>(cls, "get", nb::arg("_id"),
                             "get($self, _id)\n--\n\nRetrieve an entry by ID.");
  bind::method<&backend_delete>(cls, "delete", nb::arg("_id"),
                                "delete($self, _id)\n--\n\nDelete an entry by ID.");
  bind::method<&backend_list>(cls, "list", "list($self)\n--\n\nList all entries.");
  bind::method<&backend_len>(cls, "len", "len($self)\n--\n\nReturn the number of entries.");
  bind::method<&backend_search>(
      cls, "search_by_bands", nb::arg("_bands"), nb::arg("_limit"),
      "search_by_bands($self, _bands, _limit)\n--\n\nSearch by SimHash bands.");
}

void PyClass<PyMemoryStoreBase>::declare(nb::class_<PyMemoryStoreBase>& cls) {
  bind::constructor<&make_store_base>(cls);
  bind::method<&store_add>(cls, "add", nb::arg("entries").none(),
                           "add($self, entries)\n--\n\n"
                           "Add one or more entries to the store. Should return a coroutine\n"
                           "resolving to ``list[str]`` of stored ids.");
  // The default of 5 is written in `nb::arg` and again in the signature text, as it is for
  // `search_local`; a change has to reach both.
  bind::method<&store_search>(cls, "search", nb::arg("query"), nb::arg("limit") = 5,
                              nb::arg("metadata_filter").none() = nb::none(),
                              "search($self, query, limit=5, metadata_filter=None)\n--\n\n"
                              "Semantic search using the configured embedding model.\n\n"
                              "Should return a coroutine resolving to ``list[MemoryResult]``.\n"
                              "Implementations that do not have an embedding model should\n"
                              "raise an error.");
  bind::method<&store_search_local>(
      cls, "search_local", nb::arg("query"), nb::arg("limit") = 5,
      nb::arg("metadata_filter").none() = nb::none(),
      "search_local($self, query, limit=5, metadata_filter=None)\n--\n\n"
      "Local SimHash-based search (no embedding model required).\n\n"
      "Should return a coroutine resolving to ``list[MemoryResult]``.");
  bind::method<&store_get>(cls, "get", nb::arg("id"),
                           "get($self, id)\n--\n\n"
                           "Retrieve a single entry by id. Should return a coroutine\n"
                           "resolving to an optional dict.");
  bind::method<&store_delete>(
      cls, "delete", nb::arg("id"),
      "delete($self, id)\n--\n\n"
      "Delete an entry by id. Should return a coroutine resolving to\n``bool``.");
  bind::method<&store_len>(
      cls, "len",
      "len($self)\n--\n\n"
      "Return the number of entries. Should return a coroutine\nresolving to ``int``.");
}

void PyClass<PyValkeyBackend>::declare(nb::class_<PyValkeyBackend>& cls) {
  // An omitted prefix and an explicit None both arrive in `make_valkey` as an empty optional,
  // which goes on to the engine unchanged.
  bind::constructor<&make_valkey>(cls, nb::arg("url"), nb::arg("prefix").none() = nb::none());
  bind::method<&valkey_repr>(cls, "__repr__");
}

void PyClass<PyUpstashBackend>::declare(nb::class_<PyUpstashBackend>& cls) {
  bind::constructor<&make_upstash>(cls, nb::arg("rest_url"), nb::arg("rest_token"),
                                   nb::arg("prefix").none() = nb::none());
  bind::method<&upstash_repr>(cls, "__repr__");
}

}  // namespace vornex::py
