// ContentStore: factories over the engine stores, and six awaitable methods that convert
// arguments before they return and results on the caller's loop.
#include "py/content/store.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "content/in_memory.h"
#include "content/local_file.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/content/byte_iter.h"
#include "py/content/callbacks.h"
#include "py/content/handle.h"
#include "py/content/kind.h"
#include "py/content/media.h"
#include "py/content/provider_stores.h"
#include "py/convert.h"
#include "py/engine_call.h"
#include "py/llm_glue.h"
#include "py/models/loop_call.h"
#include "py/pyerr.h"

namespace vornex::py {

namespace {

using content::Bytes;
using llm::VornexError;
// Carries a Python call on a store through to the engine and back. A method in `op` fetches the
// engine store, converts its arguments while the interpreter lock is held, and returns an
// awaitable around a coroutine that works on C++ values. The coroutine's result travels in one of
// the `*Out` structs, and the `ToPy` specializations turn that into Python objects or exceptions
// on the caller's loop. `Outcome` is the return type for operations whose failure is a plain
// engine error; `resolve` has a second kind of failure and uses `ResolveOut`.
template <typename T>
using Outcome = Awaitable<std::expected<T, VornexError>>;

// A type of its own lets `ToPy` be specialized to produce a Python `bytes` object for this result.
struct BytesOut {
  Bytes bytes;
};
// The receiving end of a pump that `fetch_stream_work` has already started.
struct StreamOut {
  content::SharedChunkReceiver receiver;
};
struct MetadataOut {
  content::ContentMetadata meta;
};
/// A put's handle on its way to the caller. Dropped before it reaches Python (the caller cancelled
/// after the store had written the object, or its loop closed), the object is removed again:
/// nobody could ever name it, and a put either hands its handle back or leaves nothing.
class PutOut {
 public:
  // Holds a share of the store, because the removal in the destructor needs it and the Python
  // wrapper may be gone by then.
  PutOut(std::shared_ptr<content::ContentStore> store, content::ContentHandle handle)
      : store_(std::move(store)), handle_(std::move(handle)) {}
  // `std::exchange` matters here: a moved-from `std::optional` still counts as holding a value.
  // With a plain move, the source's destructor would see a handle and remove the object that the
  // new `PutOut` had just taken over.
  PutOut(PutOut&& other) noexcept
      : store_(std::move(other.store_)), handle_(std::exchange(other.handle_, std::nullopt)) {}
  // Assigning over a `PutOut` would drop the handle it already guards. Declaring the move members
  // also rules out copies, so two instances cannot both be responsible for one object.
  PutOut& operator=(PutOut&&) = delete;
  ~PutOut() {
    // A destructor cannot wait for a coroutine, so the removal is handed to the shared runtime and
    // its result is discarded. After `deliver()` or a move `handle_` is empty and nothing is
    // spawned.
    if (handle_ && store_) (void)rt::shared_runtime().spawn(store_->remove(std::move(*handle_)));
  }
  /// The handle, now the caller's.
  content::ContentHandle deliver() { return std::move(*std::exchange(handle_, std::nullopt)); }

 private:
  std::shared_ptr<content::ContentStore> store_;
  // Holds a value exactly while this object is responsible for the stored content. `deliver()`
  // empties it and must therefore be called at most once, on an instance that has not been moved
  // from.
  std::optional<content::ContentHandle> handle_;
};
/// A resolved source as JSON, or why there is none; raised on the caller's loop.
struct ResolveOut {
  // Holds an error if the store failed to resolve the handle. If resolving worked but rendering
  // failed, it holds an empty JSON value that must not be used, and `render_error` tells why.
  std::expected<json::Value, VornexError> source;
  std::string render_error;  // the source cannot be rendered (a path that is not UTF-8)
};

}  // namespace

template <>
struct ToPy<BytesOut> {
  static nb::object convert(BytesOut&& b) {
    // Copies the data with an explicit length, so zero bytes inside the content are kept.
    return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.bytes.data()),
                                               static_cast<Py_ssize_t>(b.bytes.size())));
  }
  static std::string stub() { return "bytes"; }
};
template <>
struct ToPy<StreamOut> {
  static nb::object convert(StreamOut&& s) { return new_async_byte_iter(std::move(s.receiver)); }
  static std::string stub() { return "AsyncByteIter"; }
};
template <>
struct ToPy<PutOut> {
  // `deliver()` takes the handle out, so the destructor of `p` finds nothing to remove. Reading
  // the handle any other way would delete the content the caller has just been given.
  static nb::object convert(PutOut&& p) { return to_py(PyContentHandle{p.deliver()}); }
  static std::string stub() { return ToPy<PyContentHandle>::stub(); }
};
template <>
struct ToPy<ResolveOut> {
  static nb::object convert(ResolveOut&& r) {
    // The engine error is tested first and `render_error` second, because `*r.source` may be read
    // only when both are absent: in the first case there is no value, in the second it is a
    // placeholder.
    if (!r.source) llm_error_to_py_err(r.source.error()).raise();
    if (!r.render_error.empty())
      raise_py(PyExc_ValueError, "MediaSource serialization failed: " + r.render_error);
    return json_to_py(*r.source, Markers::Plain);
  }
  static std::string stub() { return "dict[str, Any]"; }
};
template <>
struct ToPy<MetadataOut> {
  static nb::object convert(MetadataOut&& m) {
    nb::dict d;
    d["kind"] = nb::str(std::string(llm::content_kind_name(m.meta.kind)).c_str());
    // Missing details become None and keep their key, so callers can index all four keys. Content
    // of unknown size, for example, gives `"byte_size": None`.
    d["mime_type"] = m.meta.mime_type ? to_py(*m.meta.mime_type) : nb::none();
    d["byte_size"] = m.meta.byte_size ? to_py(*m.meta.byte_size) : nb::none();
    d["display_name"] = m.meta.display_name ? to_py(*m.meta.display_name) : nb::none();
    return d;
  }
  static std::string stub() { return "dict[str, Any]"; }
};

namespace {

/// The store of `self`, or NotImplementedError naming the method a subclass must override.
const std::shared_ptr<content::ContentStore>& inner_or_raise(const PyContentStore& self,
                                                             const char* method) {
  // `inner` is empty for `ContentStore()` and for a subclass instance, so a call gets here when
  // the subclass has not overridden the method. `method` is the Python name, hence "delete" for
  // the C++ function `remove`. The result refers to the field inside `self`; the coroutines take
  // their own `shared_ptr` copy, as they can outlive the call.
  if (!self.inner)
    raise_py(PyExc_NotImplementedError,
             std::string("ContentStore subclass must override `") + method + "()`");
  return self.inner;
}

/// `put`'s body: bytes, a byte sequence, a path-like object, or a URL string.
content::ContentBody body_from_py(nb::handle body) {
  PyObject* o = body.ptr();
  // The order of the tests decides the meaning: bytes, other byte sequences, path-like objects,
  // then `str`. So the string "/tmp/cat.png" becomes a `Url`, while `pathlib.Path("/tmp/cat.png")`
  // becomes a `LocalPath`.
  if (PyBytes_Check(o)) {
    const char* data = PyBytes_AS_STRING(o);
    // The content is copied now, under the interpreter lock, so the coroutine does not need the
    // Python object later.
    return content::body::Bytes{Bytes(data, data + PyBytes_GET_SIZE(o))};
  }
  auto as_bytes = [](nb::handle h) -> std::optional<Bytes> {
    // A `str` also passes `PySequence_Check`, so it is turned away first and left for the URL case
    // at the end.
    if (PyUnicode_Check(h.ptr()) || !(PyByteArray_Check(h.ptr()) || PySequence_Check(h.ptr())))
      return std::nullopt;
    try {
      // Catching `nb::python_error` also takes the error out of the interpreter, so the tests that
      // follow start with no exception pending.
      return extract_bytes(h);
    } catch (nb::python_error&) {
      return std::nullopt;  // not a byte sequence: try the other forms
    }
  };
  if (std::optional<Bytes> bytes = as_bytes(body)) return content::body::Bytes{std::move(*bytes)};
  PyObject* fspath = PyObject_GetAttrString(o, "__fspath__");
  if (fspath == nullptr) {
    // A failed lookup leaves an exception set, normally AttributeError. It has to be cleared
    // before more Python API calls are made, since lacking `__fspath__` just means this is not a
    // path.
    PyErr_Clear();
  } else {
    nb::object method = nb::steal(fspath);
    // This runs Python code, and an exception raised by it propagates out of `put`.
    nb::object path = method();
    // A str or bytes names the file as Python's own `os` functions would open it.
    if (PyUnicode_Check(path.ptr()) || PyBytes_Check(path.ptr())) {
      return content::body::LocalPath{Extract<FsPathArg>::load(path).path};
    } else if (std::optional<Bytes> raw = as_bytes(path)) {
      // Covers an `__fspath__` that returns some other byte sequence, such as a `bytearray`; its
      // bytes are used unchanged as the path. Any other result falls through to the checks below.
      return content::body::LocalPath{std::string(raw->begin(), raw->end())};
    }
  }
  // The text is not checked for being a URL here. A value such as 42 or None matches none of the
  // forms and reaches the ValueError below.
  if (PyUnicode_Check(o)) return content::body::Url{extract_str(body)};
  raise_py(PyExc_ValueError, "ContentStore body must be bytes, str (URL), or pathlib.Path");
}

/// The work, run with the caller's loop recorded (interpreter lock held now): callback stores
/// call back into Python on that loop.
template <typename T>
rt::awaitable<T> on_loop(rt::awaitable<T> work) {
  // The loop is looked up when the Python method is called, on the calling thread, and not when
  // the work first runs, which may be where no Python loop is running.
  return with_loop_context(running_loop_context(), std::move(work));
}

namespace op {

// The store and handle are taken by value so that they live in the coroutine frame; references
// would dangle once the Python call had returned its awaitable.
rt::awaitable<ResolveOut> resolve_work(std::shared_ptr<content::ContentStore> store,
                                       content::ContentHandle handle) {
  content::Result<llm::MediaSource> source = co_await store->resolve(std::move(handle));
  if (!source) co_return ResolveOut{std::unexpected(std::move(source.error())), {}};
  std::expected<json::Value, std::string> rendered = media_source_json(*source);
  // A rendering failure is plain text and not a `VornexError`, so it goes in the second field and
  // surfaces as ValueError.
  if (!rendered) co_return ResolveOut{json::Value(), std::move(rendered.error())};
  co_return ResolveOut{std::move(*rendered), {}};
}

rt::awaitable<std::expected<StreamOut, VornexError>> fetch_stream_work(
    std::shared_ptr<content::ContentStore> store, content::ContentHandle handle) {
  content::Result<content::ByteStream> stream = co_await store->fetch_stream(std::move(handle));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  // The pump starts only once the store has produced a stream; an error while opening it is
  // returned above and reaches the caller from the await, before there is an iterator.
  co_return StreamOut{content::spawn_byte_stream_pump(std::move(*stream))};
}

rt::awaitable<std::expected<void, VornexError>> delete_work(
    std::shared_ptr<content::ContentStore> store, content::ContentHandle handle) {
  content::Result<void> done = co_await store->remove(std::move(handle));
  co_return done;
}

rt::awaitable<std::expected<PutOut, VornexError>> put_work(
    std::shared_ptr<content::ContentStore> store, content::ContentBody body,
    content::ContentHint hint) {
  // The call needs `store`, which is moved into the `PutOut` only after this await has finished.
  content::Result<content::ContentHandle> handle =
      co_await store->put(std::move(body), std::move(hint));
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  // No suspension point lies between the store returning the handle and this construction, so from
  // here on a dropped result triggers the removal.
  co_return PutOut(std::move(store), std::move(*handle));
}

Outcome<PutOut> put(const PyContentStore& self, nb::handle body, std::optional<PyContentKind> kind,
                    std::optional<std::string> mime_type, std::optional<std::string> display_name,
                    std::optional<std::uint64_t> byte_size) {
  // Comes first so that an unimplemented `put` raises NotImplementedError whatever the arguments
  // are.
  const auto& store = inner_or_raise(self, "put");
  content::ContentHint hint;
  // Without a `kind`, the hint keeps its default, which leaves the choice to the store.
  if (kind) hint.kind_hint = kind->value;
  hint.mime_type = std::move(mime_type);
  hint.display_name = std::move(display_name);
  hint.byte_size = byte_size;
  // Converted before the awaitable exists, so an unsuitable body raises from the `put(...)` call
  // itself and not from the `await`.
  content::ContentBody converted = body_from_py(body);
  return {on_loop(put_work(store, std::move(converted), std::move(hint)))};
}

Awaitable<ResolveOut> resolve(const PyContentStore& self, PyContentHandle handle) {
  return {on_loop(resolve_work(inner_or_raise(self, "resolve"), std::move(handle.value)))};
}
Outcome<BytesOut> fetch_bytes(const PyContentStore& self, PyContentHandle handle) {
  // The result needs no work beyond wrapping it in `BytesOut`, so the generic `engine_call` takes
  // the place of a separate coroutine; `metadata` does the same.
  return {on_loop(engine_call<&content::ContentStore::fetch_bytes, BytesOut>(
      inner_or_raise(self, "fetch_bytes"), std::move(handle.value)))};
}
Outcome<StreamOut> fetch_stream(const PyContentStore& self, PyContentHandle handle) {
  return {
      on_loop(fetch_stream_work(inner_or_raise(self, "fetch_stream"), std::move(handle.value)))};
}
Outcome<MetadataOut> metadata(const PyContentStore& self, PyContentHandle handle) {
  return {on_loop(engine_call<&content::ContentStore::metadata, MetadataOut>(
      inner_or_raise(self, "metadata"), std::move(handle.value)))};
}
// `delete` is a C++ keyword, so the function is called `remove` and gets its Python name when it
// is bound.
Awaitable<std::expected<void, VornexError>> remove(const PyContentStore& self,
                                                   PyContentHandle handle) {
  return {on_loop(delete_work(inner_or_raise(self, "delete"), std::move(handle.value)))};
}

}  // namespace op

namespace factory {

// Leaves `inner` empty, so the I/O methods raise NotImplementedError unless a subclass overrides
// them.
PyContentStore make() {
  return {};
}
PyContentStore in_memory() {
  return {std::make_shared<content::InMemoryContentStore>()};
}
// Opening the directory can fail, so the error is returned as a value, unlike `in_memory`, which
// has no failure to report.
std::expected<PyContentStore, VornexError> local_file(FsPathArg path) {
  auto store = content::LocalFileContentStore::open(std::move(path.path));
  if (!store) return std::unexpected(std::move(store.error()));
  return PyContentStore{std::move(*store)};
}
// Optional callbacks left out by the caller arrive as Python None and are passed on to
// `py_store_callbacks` as they are.
PyContentStore custom(nb::handle put, nb::handle resolve, nb::handle fetch_bytes,
                      nb::handle fetch_stream, nb::handle remove, std::optional<std::string> name) {
  content::CustomCallbacks callbacks =
      py_store_callbacks(put, resolve, fetch_bytes, fetch_stream, remove);
  auto built = content::CustomContentStore::build(name.value_or("custom"), std::move(callbacks));
  return {std::move(*built)};  // the three required callbacks are always given
}

}  // namespace factory

std::string repr(const PyContentStore& self) {
  // A plain `ContentStore()` prints this form too, since it has no engine store either.
  if (!self.inner) return "ContentStore(<subclass>)";
  return "ContentStore(" + self.inner->debug() + ")";
}

}  // namespace

// Binds the Python names to the functions above. The `nb::arg` entries match the C++ parameters by
// position, so the two lists must change together. Method docstrings that open with `name($self,
// ...)` and a `--` line give CPython the signature it shows, and that text has to be kept in step
// with the arguments by hand.
void PyClass<PyContentStore>::declare(nb::class_<PyContentStore>& cls) {
  bind::constructor<&factory::make>(cls);
  bind::static_method<&factory::in_memory>(
      cls, "in_memory",
      "Create the default in-memory store. Suitable for ephemeral / test\n"
      "workloads; switch to `local_file` or a provider store for\npersistence.");
  bind::static_method<&factory::local_file>(
      cls, "local_file", nb::arg("path"),
      "Create a filesystem-backed store rooted at `path`. The directory\n"
      "is created (recursively) if it does not already exist.");
  declare_provider_store_factories(cls);
  // The argument named "delete" fills the parameter `remove`, because it stands fifth in both
  // lists.
  bind::static_method<&factory::custom>(
      cls, "custom", nb::kw_only(), nb::arg("put"), nb::arg("resolve"), nb::arg("fetch_bytes"),
      nb::arg("fetch_stream") = nb::none(), nb::arg("delete") = nb::none(),
      nb::arg("name") = nb::none(),
      "Create a store backed by user-supplied async callables.\n\n"
      "`put`, `resolve` and `fetch_bytes` are required; `fetch_stream` and `delete` are\n"
      "optional. All callables must be `async def`. They receive plain dicts for\n"
      "`ContentBody` and `ContentHint`, and a `ContentHandle` for resolve, fetch and delete.\n\n"
      "`put(body, hint)` receives the body as a dict tagged by \"type\": bytes (\"data\" as a\n"
      "list of ints), url (\"url\"), local_path (\"path\"), provider_file (\"provider\", \"id\"),\n"
      "and stream (\"stream\" holding an `AsyncByteIter`, consumed with `async for`, and\n"
      "\"size_hint\" an int or None). `put` must return a `ContentHandle`.\n\n"
      "`resolve(handle)` must return a dict shaped like the serialized media source, e.g.\n"
      "``{\"type\": \"url\", \"url\": \"https://...\"}`` or ``{\"type\": \"base64\", \"data\": "
      "\"...\"}``.\n"
      "`fetch_bytes(handle)` must return `bytes`; `fetch_stream(handle)` may return `bytes` or\n"
      "an async iterator of `bytes`; `delete(handle)` returns None.");
  // The hints follow `kw_only`, so only `body` can be passed by position; a hint left out becomes
  // an empty optional.
  bind::method<&op::put>(
      cls, "put", nb::arg("body"), nb::kw_only(), nb::arg("kind") = nb::none(),
      nb::arg("mime_type") = nb::none(), nb::arg("display_name") = nb::none(),
      nb::arg("byte_size") = nb::none(),
      "put($self, body, *, kind=None, mime_type=None, display_name=None, byte_size=None)\n--\n\n"
      "Persist content and return a freshly-issued `ContentHandle`.\n\n"
      "`body` may be `bytes`, a URL `str`, or a `pathlib.Path`. All\n"
      "keyword arguments are optional hints; the store may auto-detect\n"
      "the kind / MIME from the bytes when not provided.");
  bind::method<&op::resolve>(
      cls, "resolve", nb::arg("handle"),
      "resolve($self, handle)\n--\n\n"
      "Resolve a handle to a wire-renderable media source. Returns a dict with the\n"
      "serialized media-source shape, e.g. ``{\"type\": \"url\", \"url\": \"...\"}`` or\n"
      "``{\"type\": \"base64\", \"data\": \"...\"}``.");
  bind::method<&op::fetch_bytes>(
      cls, "fetch_bytes", nb::arg("handle"),
      "fetch_bytes($self, handle)\n--\n\n"
      "Fetch the raw bytes for a handle. Stores that hold only references\n"
      "(URL / provider-file / local-path) may raise `UnsupportedError`.");
  bind::method<&op::fetch_stream>(
      cls, "fetch_stream", nb::arg("handle"),
      "fetch_stream($self, handle)\n--\n\n"
      "Fetch the content chunk by chunk. Returns an awaitable that resolves to an\n"
      "`AsyncByteIter`; consume it with ``async for chunk in await store.fetch_stream(h)``,\n"
      "without buffering the payload in memory. Stores that hold only references (URL or\n"
      "provider file) may raise `UnsupportedError`; built-in stores fall back to a\n"
      "single-chunk iterator over `fetch_bytes` when no native streaming path exists.");
  bind::method<&op::metadata>(cls, "metadata", nb::arg("handle"),
                              "metadata($self, handle)\n--\n\n"
                              "Cheap metadata lookup (no byte materialization). Returns a dict\n"
                              "with `kind`, `mime_type`, `byte_size`, `display_name`.");
  bind::method<&op::remove>(cls, "delete", nb::arg("handle"),
                            "delete($self, handle)\n--\n\n"
                            "Optional cleanup hook. Default backends drop the entry; provider\n"
                            "backends issue a delete call to the upstream API.");
  bind::method<&repr>(cls, "__repr__");
}

namespace {
// The initializer is run for its side effect: it registers the class during static initialization,
// pairing the Python name with the getter for its type. The string should stay equal to
// `PyClass<PyContentStore>::name`.
const bool registered = register_additions({{"ContentStore", &class_getter<PyContentStore>}});
}

}  // namespace vornex::py
