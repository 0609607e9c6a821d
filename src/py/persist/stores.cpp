// CheckpointStore (a base for stores written in Python) and RedbCheckpointStore (the LMDB file
// store): the arguments are checked during the call and a save is encoded and queued in it; commits
// run on the runtime's blocking pool, and a short load is read during the call.
#include <nanobind/stl/string.h>

#include <memory>

#include "persist/lmdb_store.h"
#include "persist/valkey_store.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/context/class_util.h"
#include "py/exceptions.h"
#include "py/llm/class_util.h"
#include "py/persist/checkpoint.h"

namespace vornex::py {

// Empty, since the base keeps no state: its methods do nothing but raise, and a subclass brings
// its own storage.
struct PyCheckpointStore {};

// The Python name says Redb while the store behind it is the LMDB one. The pointer is shared
// because each coroutine takes its own copy, so an operation under way does not depend on the
// Python object staying alive.
struct PyRedbCheckpointStore {
  std::shared_ptr<persist::LmdbCheckpointStore> store;
};

template <>
struct PyClass<PyCheckpointStore> {
  static constexpr const char* name = "CheckpointStore";
  // Set here and on neither of the other two store classes, since this one exists to be derived
  // from.
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "CheckpointStore()\n--\n\n"
      "Base class for custom workflow checkpoint stores.\n\n"
      "Subclass and override all four methods (``save``, ``load``, ``list``,\n"
      "``delete``) to implement a custom backend (e.g. Postgres, S3, DynamoDB).\n"
      "Methods must be ``async``.\n\n"
      "Example:\n"
      "    >>> class PostgresCheckpointStore(CheckpointStore):\n"
      "    ...     async def save(self, checkpoint: WorkflowCheckpoint) -> None: ...\n"
      "    ...     async def load(self, run_id: str) -> WorkflowCheckpoint | None: ...\n"
      "    ...     async def list(self) -> list[WorkflowCheckpoint]: ...\n"
      "    ...     async def delete(self, run_id: str) -> None: ...";
  static void declare(nb::class_<PyCheckpointStore>& cls);
};

template <>
struct PyClass<PyRedbCheckpointStore> {
  static constexpr const char* name = "RedbCheckpointStore";
  static constexpr const char* doc =
      "RedbCheckpointStore(path)\n--\n\n"
      "A checkpoint store backed by an embedded transactional database file.\n\n"
      "Stores workflow checkpoints in an embedded ACID key-value file at the\n"
      "given path. The file is created if it does not exist.\n\n"
      "Example:\n"
      "    >>> store = RedbCheckpointStore(\"workflow.db\")\n"
      "    >>> await store.save(checkpoint)\n"
      "    >>> loaded = await store.load(checkpoint.run_id)";
  static void declare(nb::class_<PyRedbCheckpointStore>& cls);
};

// Built in `connect_body` once the connection has succeeded, so the Python object never stands for
// a connection still being made.
struct PyValkeyCheckpointStore {
  std::shared_ptr<persist::ValkeyCheckpointStore> store;
};

template <>
struct PyClass<PyValkeyCheckpointStore> {
  static constexpr const char* name = "ValkeyCheckpointStore";
  static constexpr const char* doc =
      "A Valkey/Redis-backed checkpoint store.\n\n"
      "Constructed via :meth:`connect` (async) because the underlying connection\n"
      "manager requires an active runtime. Optionally accepts a TTL in seconds\n"
      "after which keys auto-expire.\n\n"
      "Example:\n"
      "    >>> store = await ValkeyCheckpointStore.connect(\"redis://127.0.0.1:6379\")\n"
      "    >>> # Or with a 24-hour TTL on saved checkpoints:\n"
      "    >>> store = await ValkeyCheckpointStore.connect(\"redis://127.0.0.1:6379\", "
      "ttl_seconds=86400)";
  static void declare(nb::class_<PyValkeyCheckpointStore>& cls);
};

namespace {

using Store = PyRedbCheckpointStore;
// Store failures travel through the coroutines as values of this type and are not thrown inside
// them.
template <class T>
using Result = std::expected<T, persist::PersistError>;

// The file is opened inside the constructor call, so a failure comes out of
// `RedbCheckpointStore(path)` itself and not out of the first save or load. `raise()` has to leave
// the function, as the next line dereferences the result.
Store open_store(FsPathArg path) {
  auto store = persist::LmdbCheckpointStore::open(path.path.native());
  if (!store) ErrorToPy<persist::PersistError>::convert(store.error()).raise();
  return Store{std::move(*store)};
}

// The operations, for either store (each keeps its store alive while it runs).
rt::awaitable<Result<void>> save_body(std::shared_ptr<persist::CheckpointStore> store,
                                      persist::WorkflowCheckpoint c) {
  co_return co_await store->save(std::move(c));
}

// Keeps three outcomes apart: a store error, a run id with no record, and a record. A missing
// record is a success holding an empty optional, not an error.
rt::awaitable<Result<std::optional<PyWorkflowCheckpoint>>> load_body(
    std::shared_ptr<persist::CheckpointStore> store, persist::Uuid id) {
  auto found = co_await store->load(id);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::optional<PyWorkflowCheckpoint>();
  // The first star opens the expected, the second the optional; both were tested above.
  co_return std::optional<PyWorkflowCheckpoint>(PyWorkflowCheckpoint{std::move(**found)});
}

// Wraps each record and keeps the order in which the store returned them; nothing is sorted here,
// so the order promised in the Python docs has to come from the store.
rt::awaitable<Result<std::vector<PyWorkflowCheckpoint>>> list_body(
    std::shared_ptr<persist::CheckpointStore> store) {
  auto all = co_await store->list();
  if (!all) co_return std::unexpected(std::move(all.error()));
  std::vector<PyWorkflowCheckpoint> out;
  out.reserve(all->size());
  for (auto& c : *all) out.push_back(PyWorkflowCheckpoint{std::move(c)});
  co_return out;
}

// The store's answer is passed on as it is, including whatever it says about an id it does not
// hold.
rt::awaitable<Result<void>> delete_body(std::shared_ptr<persist::CheckpointStore> store,
                                        persist::Uuid id) {
  co_return co_await store->remove(id);
}

// Queued during the call, so saves started one after another commit in that order, and a burst of
// them from concurrent tasks finds one another in the queue.
Awaitable<Result<void>> save(const Store& self, const PyWorkflowCheckpoint& checkpoint) {
  return {self.store->start_save(checkpoint.value)};
}

// A load whose record is small and in memory is read here, interpreter lock released, and the
// future comes back resolved: the read takes microseconds, less than a trip to the blocking pool
// and back to the loop. Any other load (a large record, pages on disk, a cold file) reads on the
// blocking pool, so the loop is never held up by the disk.
Awaitable<Result<std::optional<PyWorkflowCheckpoint>>> load(const Store& self, std::string run_id) {
  // Parsed while the interpreter lock is still held and before either path is chosen, so both
  // paths work on the same checked id.
  persist::Uuid id = parse_run_id(run_id);
  // Three layers: the outer optional says whether the read could be done now, the outcome whether
  // it failed, and the inner optional whether the run has a record.
  std::optional<persist::Outcome<std::optional<persist::WorkflowCheckpoint>>> now;
  {
    // The inner block gives the lock back as soon as the read ends. `now` is declared outside it
    // so that the result outlives the release.
    nb::gil_scoped_release release;
    now = self.store->try_load_now(id);
  }
  // Empty here means "not read", which differs from "no such record"; the coroutine starts the
  // load afresh.
  if (!now) return {load_body(self.store, id)};
  Awaitable<Result<std::optional<PyWorkflowCheckpoint>>> out;
  if (!*now) {
    // A failed quick read is the final answer and is not tried again on the pool. It is stored in
    // the future, so it belongs to the await and not to the call.
    out.ready.emplace(std::unexpected(std::move(now->error())));
  } else if (!**now) {
    out.ready.emplace(std::optional<PyWorkflowCheckpoint>());
  } else {
    // One star each for the outer optional, the outcome and the inner optional. The record is
    // moved, as `now` is not used again.
    out.ready.emplace(std::optional<PyWorkflowCheckpoint>(PyWorkflowCheckpoint{std::move(***now)}));
  }
  return out;
}
// Has no quick path like that of `load`: the listing goes through the coroutine whatever its size.
Awaitable<Result<std::vector<PyWorkflowCheckpoint>>> list(const Store& self) {
  return {list_body(self.store)};
}
// Named `remove` because `delete` is a C++ keyword; Python sees it as `delete`. The id is parsed
// in the call, before the coroutine is made.
Awaitable<Result<void>> remove(const Store& self, std::string run_id) {
  return {delete_body(self.store, parse_run_id(run_id))};
}

// The url is taken by value, so the coroutine owns its text after the call that started it has
// returned. An empty `ttl` is passed on as it is, meaning that none was given.
rt::awaitable<Result<PyValkeyCheckpointStore>> connect_body(std::string url,
                                                            std::optional<std::uint64_t> ttl) {
  auto store = co_await persist::ValkeyCheckpointStore::connect(std::move(url), ttl);
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return PyValkeyCheckpointStore{std::move(*store)};
}

Awaitable<Result<PyValkeyCheckpointStore>> valkey_connect(
    std::string url, std::optional<std::uint64_t> ttl_seconds) {
  return {connect_body(std::move(url), ttl_seconds)};
}
// Hands the whole save to a coroutine instead of queuing it with `start_save`, so the ordering
// described for the file store's `save` must not be assumed here. The checkpoint is passed by
// value: the coroutine works on its own copy, not on the caller's object.
Awaitable<Result<void>> valkey_save(const PyValkeyCheckpointStore& self,
                                    const PyWorkflowCheckpoint& checkpoint) {
  return {save_body(self.store, checkpoint.value)};
}
// There is no attempt to read during the call, since the record lies behind a network connection;
// each load is a coroutine.
Awaitable<Result<std::optional<PyWorkflowCheckpoint>>> valkey_load(
    const PyValkeyCheckpointStore& self, std::string run_id) {
  return {load_body(self.store, parse_run_id(run_id))};
}
Awaitable<Result<std::vector<PyWorkflowCheckpoint>>> valkey_list(
    const PyValkeyCheckpointStore& self) {
  return {list_body(self.store)};
}
Awaitable<Result<void>> valkey_remove(const PyValkeyCheckpointStore& self, std::string run_id) {
  return {delete_body(self.store, parse_run_id(run_id))};
}

// The base class's methods: argument checks, then the reminder to override.
nb::object base_save(const PyCheckpointStore&, nb::object) {
  // Raised by the call itself: no awaitable is returned, so the error appears even if the caller
  // never awaits. `raise_py` throws, which is why no return follows.
  raise_py(PyExc_NotImplementedError, "subclass must override save()");
}
// The id has to be a string but is not parsed as a UUID, so with any string the caller gets the
// reminder.
nb::object base_load(const PyCheckpointStore&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override load()");
}
nb::object base_list(const PyCheckpointStore&) {
  raise_py(PyExc_NotImplementedError, "subclass must override list()");
}
nb::object base_delete(const PyCheckpointStore&, std::string) {
  raise_py(PyExc_NotImplementedError, "subclass must override delete()");
}

}  // namespace

void PyClass<PyCheckpointStore>::declare(nb::class_<PyCheckpointStore>& cls) {
  // Arguments are refused by `__new__`, so a subclass's `__init__` cannot take any either: the
  // base holds nothing to configure.
  construct_on_new<false>(cls);
  // `none()` lets None through to `base_save`, which takes any object, so `save(None)` ends in the
  // reminder too.
  bind::method<&base_save>(
      cls, "save", nb::arg("_checkpoint").none(),
      "save($self, _checkpoint)\n--\n\n"
      "Persist a checkpoint, overwriting any existing entry with the same ``run_id``.");
  bind::method<&base_load>(
      cls, "load", nb::arg("_run_id"),
      "load($self, _run_id)\n--\n\n"
      "Load a checkpoint by its ``run_id`` (UUID string). Return ``None`` if absent.");
  bind::method<&base_list>(
      cls, "list",
      "list($self)\n--\n\n"
      "List all stored checkpoints, ordered by timestamp descending (most recent first).");
  bind::method<&base_delete>(cls, "delete", nb::arg("_run_id"),
                             "delete($self, _run_id)\n--\n\n"
                             "Delete the checkpoint for the given ``run_id`` (UUID string).");
}

void PyClass<PyRedbCheckpointStore>::declare(nb::class_<PyRedbCheckpointStore>& cls) {
  // `open_store` returns the C++ value that the new Python object is to hold; an error thrown
  // there means no object is made.
  bind::constructor<&open_store>(cls, nb::arg("path"));
  bind::method<&save>(
      cls, "save", nb::arg("checkpoint").none(),
      "save($self, checkpoint)\n--\n\n"
      "Persist a checkpoint, overwriting any existing entry with the same ``run_id``.");
  bind::method<&load>(
      cls, "load", nb::arg("run_id").none(),
      "load($self, run_id)\n--\n\nLoad a checkpoint by its ``run_id`` (UUID string).");
  bind::method<&list>(
      cls, "list",
      "list($self)\n--\n\nList all stored checkpoints, ordered by timestamp descending.");
  // The Python name has to stay `delete`, matching the method that `CheckpointStore` asks
  // subclasses to write.
  bind::method<&remove>(
      cls, "delete", nb::arg("run_id").none(),
      "delete($self, run_id)\n--\n\nDelete the checkpoint for the given ``run_id`` (UUID string).");
  cls.def("__repr__", [](const Store&) { return std::string("RedbCheckpointStore(...)"); });
}

void PyClass<PyValkeyCheckpointStore>::declare(nb::class_<PyValkeyCheckpointStore>& cls) {
  // No constructor is bound for this class; instances come from the awaitable that `connect`
  // returns. Leaving out `ttl_seconds` and passing None both reach `valkey_connect` as an empty
  // optional.
  bind::static_method<&valkey_connect>(
      cls, "connect",
      "connect(url, ttl_seconds=None)\n--\n\n"
      "Connect to a Valkey/Redis server at ``url``.\n\n"
      "Args:\n"
      "    url: A Redis/Valkey connection URL such as ``redis://host:port/db``\n"
      "        (or ``rediss://`` for TLS).\n"
      "    ttl_seconds: Optional TTL applied to every saved checkpoint.\n\n"
      "This is an async classmethod because the initial connection is established eagerly.",
      nb::arg("url"), nb::arg("ttl_seconds").none() = nb::none());
  bind::method<&valkey_save>(
      cls, "save", nb::arg("checkpoint").none(),
      "save($self, checkpoint)\n--\n\n"
      "Persist a checkpoint, overwriting any existing entry with the same ``run_id``.");
  bind::method<&valkey_load>(
      cls, "load", nb::arg("run_id").none(),
      "load($self, run_id)\n--\n\nLoad a checkpoint by its ``run_id`` (UUID string).");
  bind::method<&valkey_list>(
      cls, "list",
      "list($self)\n--\n\nList all stored checkpoints, ordered by timestamp descending.");
  bind::method<&valkey_remove>(
      cls, "delete", nb::arg("run_id").none(),
      "delete($self, run_id)\n--\n\nDelete the checkpoint for the given ``run_id`` (UUID string).");
  cls.def("__repr__",
          [](const PyValkeyCheckpointStore&) { return std::string("ValkeyCheckpointStore(...)"); });
}

// Gives the engine direct access to the C++ store behind a Python object. Null means that the
// object is neither of the two built-in stores, for example one written in Python, and the caller
// has to handle that case. The result shares ownership, so it may outlive the Python object. The
// interpreter lock must be held.
std::shared_ptr<persist::CheckpointStore> engine_checkpoint_store(nb::handle object) {
  PyObject* redb = lazy_type_object<PyRedbCheckpointStore>();
  PyObject* valkey = lazy_type_object<PyValkeyCheckpointStore>();
  // A null type object comes with a Python error already set, which `nb::python_error` picks up
  // and carries on.
  if (redb == nullptr || valkey == nullptr) throw nb::python_error();
  // The exact type is compared, not `isinstance`: an instance of a derived type would give null
  // here, so that any methods it overrides are not passed over.
  if (Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(redb))
    return downcast_class<PyRedbCheckpointStore>(object).store;
  if (Py_TYPE(object.ptr()) == reinterpret_cast<PyTypeObject*>(valkey))
    return downcast_class<PyValkeyCheckpointStore>(object).store;
  return nullptr;
}

namespace {
// The constant exists so that its initializer runs when the module's statics are set up. Only
// getter functions are handed over, so this step does not itself need the type objects.
const bool registered = register_additions({
    {"CheckpointStore", &class_getter<PyCheckpointStore>},
    {"RedbCheckpointStore", &class_getter<PyRedbCheckpointStore>},
    {"ValkeyCheckpointStore", &class_getter<PyValkeyCheckpointStore>},
    // The class is also bound under its own name, beside its attribute name PersistError.
    {"PersistException", &exception_getter<Exc::PersistException>},
});
}  // namespace

}  // namespace vornex::py
