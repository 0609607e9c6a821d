// Long-term memory: Memory, its value classes, the built-in backends and the code functions.
// Metadata coming in is converted strictly (plain JSON; anything else is a TypeError, never a
// marker that would dangle in a durable store); metadata going out is outside data, converted
// without honouring markers.
#include "memory/memory.h"

#include <nanobind/stl/string.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "memory/inmemory.h"
#include "memory/jsonl.h"
#include "memory/retry.h"
#include "memory/text_simhash.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/exceptions.h"
#include "py/llm/token_usage.h"
#include "py/memory/backends.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"
#include "py/pyerr.h"

namespace vornex::py {

// Exposes the memory library to Python. Each bound class is a thin struct holding either a library
// value or a shared pointer to a store or backend, and its PyClass specialisation supplies the
// name, the doc text and a `declare` that binds the free functions defined in between. Arguments
// are converted while the Python call is still running; `extract_memory_backend` turns a backend
// object into the library's pointer. Memory operations then go back as awaitables over coroutines
// that work on library values and return failures as PendingError. The table at `registered`
// publishes the classes and functions under their Python names.
struct PyMemoryEntry {
  memory::MemoryEntry value;
};
struct PyMemoryResult {
  memory::MemoryResult value;
};
struct PyStoredEntry {
  memory::StoredEntry value;
};
// Copies of this struct share one store, which lets each coroutine below take its own share of it.
struct PyMemory {
  std::shared_ptr<memory::Memory> store;
};
struct PyInMemoryBackend {
  memory::MemoryBackendPtr backend;
};
struct PyJsonlBackend {
  memory::MemoryBackendPtr backend;
};
// Holds the same pointer type as the other backends, so a retrying backend can go wherever a plain
// one is accepted, including inside another RetryMemoryBackend.
struct PyRetryMemoryBackend {
  memory::MemoryBackendPtr backend;
};

/// The three keys `Memory.get` resolves to.
struct MemoryGetDict {
  memory::StoredEntry entry;
};

template <>
struct ToPy<MemoryGetDict> {
  // The struct carries the whole StoredEntry, but only three fields reach Python: elid,
  // simhash_hex, text_simhash and bands are dropped here.
  static nb::object convert(const MemoryGetDict& d) {
    nb::dict out;
    // The length is passed explicitly so that an id or text with an embedded NUL byte is not cut
    // off at it.
    out["id"] = nb::str(d.entry.id.data(), d.entry.id.size());
    out["text"] = nb::str(d.entry.text.data(), d.entry.text.size());
    out["metadata"] = json_to_py(d.entry.metadata, Markers::Plain);
    return out;
  }
  static std::string stub() { return "dict[str, Any]"; }
};

template <>
struct PyClass<PyMemoryEntry> {
  static constexpr const char* name = "MemoryEntry";
  // The part up to the `--` line is the form CPython splits off as `__text_signature__`. It is
  // recognised only when it starts with the class name, so it has to stay equal to `name`, and its
  // parameters and defaults are kept by hand in step with the constructor bound in `declare`.
  static constexpr const char* doc =
      "MemoryEntry(*, text, id=None, metadata=None)\n--\n\n"
      "A lightweight input record for adding entries to a [`Memory`] store.";
  static void declare(nb::class_<PyMemoryEntry>& cls);
};
template <>
struct PyClass<PyMemoryResult> {
  static constexpr const char* name = "MemoryResult";
  // There is no signature line because `declare` binds no constructor: results are produced by
  // `search` and `search_local`.
  static constexpr const char* doc = "A single search result from a Memory search.";
  static void declare(nb::class_<PyMemoryResult>& cls);
};
template <>
struct PyClass<PyStoredEntry> {
  static constexpr const char* name = "StoredEntry";
  static constexpr const char* doc =
      "StoredEntry(*, id, text, text_simhash=0, elid=None, simhash_hex=None, bands=..., "
      "metadata=None)\n--\n\n"
      "An entry as persisted in a backend, including ELID and LSH band data.";
  static void declare(nb::class_<PyStoredEntry>& cls);
};
template <>
struct PyClass<PyMemory> {
  static constexpr const char* name = "Memory";
  static constexpr const char* doc =
      "Memory(embedder, backend)\n--\n\n"
      "A memory store with optional embedding-based semantic search.\n\n"
      "Entries are kept by the backend with their similarity codes; `search` ranks them by\n"
      "embedding similarity, `search_local` by a SimHash of the text alone.";
  static void declare(nb::class_<PyMemory>& cls);
};
template <>
struct PyClass<PyInMemoryBackend> {
  static constexpr const char* name = "InMemoryBackend";
  static constexpr const char* doc =
      "InMemoryBackend()\n--\n\n"
      "An in-memory storage backend for Memory.\n\n"
      "Data lives only as long as the process; nothing is persisted to disk. Suitable for\n"
      "testing, prototyping and short-lived processes.\n\n"
      "Example:\n    memory = Memory.local(InMemoryBackend())";
  static void declare(nb::class_<PyInMemoryBackend>& cls);
};
template <>
struct PyClass<PyJsonlBackend> {
  static constexpr const char* name = "JsonlBackend";
  static constexpr const char* doc =
      "A JSONL file-backed storage backend for Memory.\n\n"
      "Loads entries from the file on construction and appends new entries to\n"
      "the file. Deletions trigger a full rewrite.\n\n"
      "Example:\n    backend = await JsonlBackend.create(\"memory.jsonl\")";
  static void declare(nb::class_<PyJsonlBackend>& cls);
};
template <>
struct PyClass<PyRetryMemoryBackend> {
  static constexpr const char* name = "RetryMemoryBackend";
  static constexpr const char* doc =
      "RetryMemoryBackend(backend, config=None)\n--\n\n"
      "A `MemoryBackend` decorator that retries transient errors with exponential\nbackoff.\n\n"
      "Mirrors :class:`RetryCompletionModel` for `CompletionModel`. Wraps any backend and "
      "reissues\n"
      "each put/get/delete/list/len/search_by_bands call up to `config.max_retries` times when "
      "the\n"
      "underlying backend fails.\n\n"
      "Example:\n    memory = Memory.local(RetryMemoryBackend(InMemoryBackend(), "
      "RetryConfig(max_retries=5)))";
  static void declare(nb::class_<PyRetryMemoryBackend>& cls);
};

namespace {

// The outcome of an asynchronous operation: a value, or an error carried as data. The coroutine
// bodies below return their failures in this form instead of throwing them.
template <class T>
using MemAwaitable = Awaitable<std::expected<T, PendingError>>;

// Only the message text is carried over, so Python callers see every store failure as the same
// exception class, whatever its kind.
PendingError memory_error(const memory::MemoryStoreError& e) {
  return PendingError::of(Exc::MemoryException, e.message());
}

template <class T>
bool is_instance(nb::handle obj) {
  // A null type means that a Python error is already set, so it is passed on before the pointer is
  // used as a type. The check below also accepts instances of Python subclasses.
  PyObject* type = lazy_type_object<T>();
  if (type == nullptr) throw nb::python_error();
  return PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject*>(type)) != 0;
}

/// Metadata into durable JSON, possibly on another host: None is null; everything else must be
/// plain JSON, a value without a JSON form refused.
json::Value metadata_in(nb::handle obj) {
  if (obj.is_none()) return nullptr;
  return py_to_json_outbound(obj, "metadata");
}

memory::MemoryBackendPtr extract_memory_backend(nb::handle obj) {
  // `inst_ptr` does no type check of its own, so each use must stay behind the matching test. The
  // pointer is copied out, which means two Memory objects given the same backend object work on
  // the same data, and the Python wrapper may be dropped afterwards. The adapter for
  // Python-written backends is tried last, and its null result leads to the TypeError.
  if (is_instance<PyInMemoryBackend>(obj)) return nb::inst_ptr<PyInMemoryBackend>(obj)->backend;
  if (is_instance<PyJsonlBackend>(obj)) return nb::inst_ptr<PyJsonlBackend>(obj)->backend;
  if (is_valkey_backend(obj)) return nb::inst_ptr<PyValkeyBackend>(obj)->backend;
  if (is_upstash_backend(obj)) return nb::inst_ptr<PyUpstashBackend>(obj)->backend;
  if (is_instance<PyRetryMemoryBackend>(obj))
    return nb::inst_ptr<PyRetryMemoryBackend>(obj)->backend;
  if (auto adapter = backend_of_subclass(obj)) return adapter;
  raise_py(PyExc_TypeError,
           "expected InMemoryBackend, JsonlBackend, ValkeyBackend, UpstashBackend, "
           "RetryMemoryBackend, or "
           "MemoryBackend subclass");
}

/// The text cut to at most `n` bytes on a character boundary, with "..." when cut.
std::string shortened(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  // UTF-8 continuation bytes have the form 10xxxxxx, so the loop steps back until `cut` is on a
  // byte that starts a character. With n = 50 and a three-byte character at bytes 49 to 51,
  // text[50] is a continuation byte and text[49] is not, so 49 bytes are kept. Reading text[cut]
  // stays in range because the size is greater than n here.
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  // The dots come on top of the limit, so the result can be up to n + 3 bytes long.
  return text.substr(0, cut) + "...";
}

// ---- value classes ----------------------------------------------------------------------

PyMemoryEntry make_entry(std::string text, std::optional<std::string> id, nb::object metadata) {
  // A missing id and an empty one become the same thing, the empty string, which `entry_repr`
  // takes as "no id" and leaves out.
  return {memory::MemoryEntry{id.value_or(""), std::move(text), metadata_in(metadata)}};
}
PlainJsonResult entry_metadata(const PyMemoryEntry& self) {
  return {self.value.metadata};
}
std::string entry_repr(const PyMemoryEntry& self) {
  if (self.value.id.empty()) return "MemoryEntry(text=" + quoted_form(self.value.text) + ")";
  return "MemoryEntry(id=" + quoted_form(self.value.id) + ", text=" + quoted_form(self.value.text) +
         ")";
}

PlainJsonResult result_metadata(const PyMemoryResult& self) {
  return {self.value.metadata};
}
std::string result_repr(const PyMemoryResult& self) {
  char score[64];
  // Four decimals, so 0.87654 prints as 0.8765. `snprintf` cuts off a number too long for the
  // buffer instead of writing past it.
  std::snprintf(score, sizeof(score), "%.4f", self.value.score);
  return "MemoryResult(id='" + self.value.id + "', score=" + score + ", text='" +
         shortened(self.value.text, 50) + "')";
}

PyStoredEntry make_stored(std::string id, std::string text, std::uint64_t text_simhash,
                          std::optional<std::string> elid, std::optional<std::string> simhash_hex,
                          std::vector<std::string> bands, nb::object metadata) {
  // The struct is filled by position, and its order differs from the parameter order: text_simhash
  // comes after simhash_hex here. `elid` and `simhash_hex` have the same type, so swapping them
  // would still compile and would silently store each in the other's place.
  return {memory::StoredEntry{std::move(id), std::move(text), std::move(elid),
                              std::move(simhash_hex), text_simhash, std::move(bands),
                              metadata_in(metadata)}};
}
PlainJsonResult stored_metadata(const PyStoredEntry& self) {
  return {self.value.metadata};
}
std::string stored_repr(const PyStoredEntry& self) {
  return "StoredEntry(id='" + self.value.id + "', text='" + shortened(self.value.text, 40) +
         "', text_simhash=" + std::to_string(self.value.text_simhash) +
         ", bands=" + std::to_string(self.value.bands.size()) + " entries)";
}

// ---- Memory -----------------------------------------------------------------------------

PyMemory make_memory(ObjectRef<PyEmbeddingModel> embedder, nb::object backend) {
  llm::EmbeddingModelPtr model = get_inner_embedding_model(embedder.object);
  return {memory::Memory::create(std::move(model), extract_memory_backend(backend))};
}

nb::object memory_local(nb::object backend) {
  return new_class_object(PyMemory{memory::Memory::local(extract_memory_backend(backend))});
}

// `store` keeps the memory alive while its operation `op` runs: the Python object may be dropped
// before the awaitable finishes.
template <class T>
rt::awaitable<std::expected<T, PendingError>> mapped(
    [[maybe_unused]] std::shared_ptr<memory::Memory> store, rt::awaitable<memory::Result<T>> op) {
  // `op` was already created by the caller from a member function of the store, and this frame
  // owns both it and the share in the store until the await is over.
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(memory_error(r.error()));
  co_return std::move(*r);
}

// Adds a batch of one and unwraps the list of ids, so that `add` resolves to a single string where
// `add_many` resolves to a list.
rt::awaitable<std::expected<std::string, PendingError>> add_one(
    std::shared_ptr<memory::Memory> store, memory::MemoryEntry entry) {
  std::vector<memory::MemoryEntry> entries;
  entries.push_back(std::move(entry));
  auto r = co_await store->add(std::move(entries));
  if (!r) co_return std::unexpected(memory_error(r.error()));
  // `front()` relies on a successful add returning an id for the one entry passed in.
  co_return std::move(r->front());
}

MemAwaitable<std::string> memory_add(const PyMemory& self, std::string id, std::string text,
                                     nb::object metadata) {
  // The metadata is converted before the coroutine is created, so an unsuitable value raises its
  // TypeError from the `add(...)` call itself, not from the await, and the coroutine carries no
  // Python object.
  return {with_loop_context(running_loop_context(),
                            add_one(self.store, memory::MemoryEntry{std::move(id), std::move(text),
                                                                    metadata_in(metadata)}))};
}

MemAwaitable<std::vector<std::string>> memory_add_many(const PyMemory& self,
                                                       std::vector<nb::object> entries) {
  // The whole list is converted before the store is touched. If the third of five entries is
  // malformed, the call raises and none of the five is added.
  std::vector<memory::MemoryEntry> converted;
  converted.reserve(entries.size());
  for (const nb::object& item : entries) {
    // Dict subclasses pass this test; other mapping types are refused, because the lookups below
    // use the dict C API directly.
    if (!PyDict_Check(item.ptr())) raise_py(PyExc_TypeError, "each entry must be a dict");
    memory::MemoryEntry e;
    // The borrowed pointer stays valid because the dict, held by `entries`, owns the value, and
    // the cast below copies the characters into `e.text`.
    PyObject* text = PyDict_GetItemString(item.ptr(), "text");  // borrowed
    if (text == nullptr) raise_py(PyExc_TypeError, "each entry must have a 'text' key");
    if (!PyUnicode_Check(text)) raise_type_error(text, "str");
    e.text = nb::cast<std::string>(nb::handle(text));
    // Without an "id" key `e.id` stays empty, as for a MemoryEntry built without an id. A key that
    // is present must hold a str, so an explicit None is a TypeError here although the MemoryEntry
    // constructor accepts it.
    if (PyObject* id = PyDict_GetItemString(item.ptr(), "id")) {
      if (!PyUnicode_Check(id)) raise_type_error(id, "str");
      e.id = nb::cast<std::string>(nb::handle(id));
    }
    PyObject* meta = PyDict_GetItemString(item.ptr(), "metadata");
    // A missing "metadata" key and an explicit None both end up as JSON null.
    e.metadata = meta == nullptr ? json::Value(nullptr) : metadata_in(meta);
    converted.push_back(std::move(e));
  }
  return {with_loop_context(running_loop_context(),
                            mapped(self.store, self.store->add(std::move(converted))))};
}

// None becomes "no filter" and not a JSON null. This is the difference from `metadata_in`, where
// None is itself a value to be stored.
std::optional<json::Value> filter_in(nb::handle filter) {
  if (filter.is_none()) return std::nullopt;
  return py_to_json_outbound(filter, "metadata_filter");
}

// Does the same job as `mapped`, and also puts each hit into the struct that the Python class
// MemoryResult is bound to. The store's order is kept, and a search without hits resolves to an
// empty list, not to an error.
rt::awaitable<std::expected<std::vector<PyMemoryResult>, PendingError>> wrap_results(
    [[maybe_unused]] std::shared_ptr<memory::Memory> store,
    rt::awaitable<memory::Result<std::vector<memory::MemoryResult>>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(memory_error(r.error()));
  std::vector<PyMemoryResult> out;
  out.reserve(r->size());
  for (auto& hit : *r) out.push_back(PyMemoryResult{std::move(hit)});
  co_return out;
}

MemAwaitable<std::vector<PyMemoryResult>> memory_search(const PyMemory& self, std::string query,
                                                        std::uint64_t limit,
                                                        nb::object metadata_filter) {
  // This method and `memory_search_local` differ only in the store method they call. Both convert
  // the filter during the call, so a filter without a JSON form raises before there is anything to
  // await. `limit` is handed to the store as given.
  return {with_loop_context(
      running_loop_context(),
      wrap_results(self.store,
                   self.store->search(std::move(query), limit, filter_in(metadata_filter))))};
}
MemAwaitable<std::vector<PyMemoryResult>> memory_search_local(const PyMemory& self,
                                                              std::string query,
                                                              std::uint64_t limit,
                                                              nb::object metadata_filter) {
  return {with_loop_context(
      running_loop_context(),
      wrap_results(self.store,
                   self.store->search_local(std::move(query), limit, filter_in(metadata_filter))))};
}

rt::awaitable<std::expected<std::optional<MemoryGetDict>, PendingError>> get_body(
    std::shared_ptr<memory::Memory> store, std::string id) {
  // The result has two layers: the outer one says whether the lookup worked, the inner one whether
  // an entry was found. That is why `!r` is tested first, then `!*r`, and `**r` is read only after
  // both.
  auto r = co_await store->get(std::move(id));
  if (!r) co_return std::unexpected(memory_error(r.error()));
  // An unknown id is a successful lookup with an empty value, so it does not raise
  // MemoryException.
  if (!*r) co_return std::optional<MemoryGetDict>{};
  co_return std::optional<MemoryGetDict>(MemoryGetDict{std::move(**r)});
}

MemAwaitable<std::optional<MemoryGetDict>> memory_get(const PyMemory& self, std::string id) {
  return {with_loop_context(running_loop_context(), get_body(self.store, std::move(id)))};
}
MemAwaitable<bool> memory_delete(const PyMemory& self, std::string id) {
  return {with_loop_context(running_loop_context(),
                            mapped(self.store, self.store->remove(std::move(id))))};
}
MemAwaitable<std::uint64_t> memory_count(const PyMemory& self) {
  return {with_loop_context(running_loop_context(), mapped(self.store, self.store->len()))};
}
std::string memory_repr(const PyMemory&) {
  return "Memory(...)";
}

// ---- backends ---------------------------------------------------------------------------

PyInMemoryBackend make_inmemory() {
  // Each call creates separate storage. To share entries between Memory objects, pass them the
  // same InMemoryBackend instance.
  return {std::make_shared<memory::InMemoryBackend>()};
}
std::string inmemory_repr(const PyInMemoryBackend&) {
  return "InMemoryBackend()";
}

rt::awaitable<std::expected<PyJsonlBackend, PendingError>> jsonl_create_body(
    std::filesystem::path path) {
  // The wrapper is built only after `create` has succeeded, so a failed load yields an error and
  // never a JsonlBackend object without a backend behind it.
  auto r = co_await memory::JsonlBackend::create(std::move(path));
  if (!r) co_return std::unexpected(memory_error(r.error()));
  co_return PyJsonlBackend{std::move(*r)};
}
MemAwaitable<PyJsonlBackend> jsonl_create(FsPathArg path) {
  return {jsonl_create_body(std::move(path.path))};
}
std::string jsonl_repr(const PyJsonlBackend&) {
  return "JsonlBackend(...)";
}

PyRetryMemoryBackend make_retry(nb::object backend, std::optional<PyRetryConfig> config) {
  // Without a config the library's default RetryConfig applies. The settings are copied, so
  // changing the Python config object later does not affect a backend that has already been built.
  core::RetryConfig c = config ? config->value : core::RetryConfig{};
  return {std::make_shared<memory::RetryMemoryBackend>(extract_memory_backend(backend), c)};
}
std::string retry_repr(const PyRetryMemoryBackend&) {
  return "RetryMemoryBackend(...)";
}

// ---- functions --------------------------------------------------------------------------

std::string simhash_to_hex(U128Arg value) {
  return memory::hex128(value.value);
}

// Being noreturn, it lets callers dereference the parsed value straight after their check.
// Malformed hex is a ValueError, unlike store failures, which are MemoryException.
[[noreturn]] void bad_hex(const std::string& text) {
  raise_py(PyExc_ValueError, "invalid 128-bit hex SimHash: " + quoted_form(text));
}

nb::object simhash_from_hex(std::string hex_str) {
  // `parse_hex128` alone decides what counts as valid input. Python's own integer parser is more
  // lenient, accepting underscores, a sign or surrounding spaces for instance, so it is not given
  // the caller's string.
  auto v = memory::parse_hex128(hex_str);
  if (!v) bad_hex(hex_str);
  const std::string hex = memory::hex128(*v);
  // The value is too wide for the C API's 64-bit integer constructors, so it is written out again
  // as hex and parsed by Python in base 16. The call returns a new reference, hence `steal`, or
  // null with a Python error set, which is passed on below.
  nb::object out = nb::steal(PyLong_FromString(hex.c_str(), nullptr, 16));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// A failure is returned in the same form as in the awaitable methods, so a string the library
// cannot compare gives MemoryException and not the ValueError used for bad hex.
std::expected<double, PendingError> compute_elid_similarity(std::string a, std::string b) {
  auto r = memory::elid_similarity(a, b);
  if (!r) return std::unexpected(memory_error(r.error()));
  return *r;
}

double compute_text_simhash_similarity(std::uint64_t a, std::uint64_t b) {
  return memory::text_simhash_similarity(a, b);
}

double compute_embedding_simhash_similarity(std::string a, std::string b) {
  // `a` is parsed and checked before `b`, so when both are malformed the error names `a`.
  auto x = memory::parse_hex128(a);
  if (!x) bad_hex(a);
  auto y = memory::parse_hex128(b);
  if (!y) bad_hex(b);
  // The XOR leaves a 1 in each bit position where the two hashes differ, so counting the ones
  // gives their Hamming distance.
  const unsigned __int128 d = *x ^ *y;
  // `std::popcount` is applied to 64-bit halves: the cast keeps the low half, and the shift by 64
  // brings the high half down.
  const int pop = std::popcount(static_cast<std::uint64_t>(d)) +
                  std::popcount(static_cast<std::uint64_t>(d >> 64));
  // Maps the distance 0 to 128 onto 1.0 to 0.0. Two hashes that differ only in their last hex
  // digit, f against 0, have 4 differing bits and score 1 - 4/128 = 0.96875; equal hashes score
  // exactly 1.0.
  return 1.0 - static_cast<double>(pop) / 128.0;
}

// This and the `make_` functions after it each build one Python function object. They are not
// called directly but passed as template arguments to `bind::function_getter` in the table below,
// so a new function also needs a row there.
nb::object make_simhash_to_hex() {
  return bind::function<&simhash_to_hex>(
      "simhash_to_hex",
      ""
      "Encode a 128-bit `SimHash` integer as a zero-padded 32-char hex string.",
      nb::arg("value"));
}
nb::object make_simhash_from_hex() {
  return bind::function<&simhash_from_hex>(
      "simhash_from_hex",
      ""
      "Parse a hex-encoded 128-bit `SimHash` back into an integer.",
      nb::arg("hex_str"));
}
nb::object make_compute_elid_similarity() {
  return bind::function<&compute_elid_similarity>("compute_elid_similarity",
                                                  ""
                                                  "Compute similarity between two ELID strings.",
                                                  nb::arg("a"), nb::arg("b"));
}
nb::object make_compute_text_simhash_similarity() {
  return bind::function<&compute_text_simhash_similarity>(
      "compute_text_simhash_similarity", "Compute similarity between two 64-bit text `SimHashes`.",
      nb::arg("a"), nb::arg("b"));
}
nb::object make_compute_embedding_simhash_similarity() {
  return bind::function<&compute_embedding_simhash_similarity>(
      "compute_embedding_simhash_similarity",
      "Compute similarity between two 128-bit embedding `SimHashes`.", nb::arg("a"), nb::arg("b"));
}

// The variable exists for the side effect of its initialiser, which runs during static
// initialisation, when the library is loaded. For that reason the rows hold only names and getter
// addresses, and no Python object is created at this point. Each name repeats the one given in the
// PyClass specialisation or in the `make_` function, and the two must agree.
const bool registered = register_additions({
    {"MemoryEntry", &class_getter<PyMemoryEntry>},
    {"Memory", &class_getter<PyMemory>},
    {"InMemoryBackend", &class_getter<PyInMemoryBackend>},
    {"JsonlBackend", &class_getter<PyJsonlBackend>},
    {"RetryMemoryBackend", &class_getter<PyRetryMemoryBackend>},
    {"MemoryResult", &class_getter<PyMemoryResult>},
    {"StoredEntry", &class_getter<PyStoredEntry>},
    {"compute_text_simhash_similarity",
     &bind::function_getter<&make_compute_text_simhash_similarity>},
    {"compute_embedding_simhash_similarity",
     &bind::function_getter<&make_compute_embedding_simhash_similarity>},
    {"compute_elid_similarity", &bind::function_getter<&make_compute_elid_similarity>},
    {"simhash_from_hex", &bind::function_getter<&make_simhash_from_hex>},
    {"simhash_to_hex", &bind::function_getter<&make_simhash_to_hex>},
});

}  // namespace

void PyClass<PyMemoryEntry>::declare(nb::class_<PyMemoryEntry>& cls) {
  // `kw_only` comes first, so `MemoryEntry("x")` is rejected and `MemoryEntry(text="x")` is
  // needed. The arguments are matched to the parameters of `make_entry` by position, so both lists
  // must keep the same order.
  bind::constructor<&make_entry>(cls, nb::kw_only(), nb::arg("text"),
                                 nb::arg("id").none() = nb::none(),
                                 nb::arg("metadata").none() = nb::none());
  // The two member pointers form a path: first from the bound struct to its library value, then to
  // the field inside that value.
  bind::field<&PyMemoryEntry::value, &memory::MemoryEntry::text>(
      cls, "text", "The text content stored under this entry.");
  bind::field<&PyMemoryEntry::value, &memory::MemoryEntry::id>(
      cls, "id", "The entry id. Empty string when one will be generated server-side.");
  // Metadata goes through a getter function instead of a field path because the stored JSON has to
  // be turned into Python objects.
  bind::getter<&entry_metadata>(cls, "metadata", "User metadata associated with this entry.");
  bind::method<&entry_repr>(cls, "__repr__");
}

void PyClass<PyMemoryResult>::declare(nb::class_<PyMemoryResult>& cls) {
  bind::field<&PyMemoryResult::value, &memory::MemoryResult::id>(cls, "id",
                                                                 "The entry's unique identifier.");
  bind::field<&PyMemoryResult::value, &memory::MemoryResult::text>(cls, "text",
                                                                   "The original text content.");
  bind::field<&PyMemoryResult::value, &memory::MemoryResult::score>(
      cls, "score", "Similarity score in [0.0, 1.0], higher means more similar.");
  bind::getter<&result_metadata>(cls, "metadata",
                                 "Arbitrary user metadata (returned as a Python dict/value).");
  bind::method<&result_repr>(cls, "__repr__");
}

void PyClass<PyStoredEntry>::declare(nb::class_<PyStoredEntry>& cls) {
  // The default for `bands` is one Python list created at declaration time. Sharing it between
  // calls does no harm, since `make_stored` receives its own vector and never sees the list
  // itself.
  bind::constructor<&make_stored>(
      cls, nb::kw_only(), nb::arg("id"), nb::arg("text"), nb::arg("text_simhash") = 0,
      nb::arg("elid").none() = nb::none(), nb::arg("simhash_hex").none() = nb::none(),
      nb::arg("bands") = nb::list(), nb::arg("metadata").none() = nb::none());
  bind::field<&PyStoredEntry::value, &memory::StoredEntry::id>(cls, "id",
                                                               "Unique identifier for this entry.");
  bind::field<&PyStoredEntry::value, &memory::StoredEntry::text>(cls, "text",
                                                                 "The original text content.");
  bind::field<&PyStoredEntry::value, &memory::StoredEntry::elid>(
      cls, "elid", "ELID-encoded embedding string (None when running in local-only mode).");
  bind::field<&PyStoredEntry::value, &memory::StoredEntry::simhash_hex>(
      cls, "simhash_hex", "128-bit `SimHash` of the embedding, as a 32-char hex string.");
  bind::field<&PyStoredEntry::value, &memory::StoredEntry::text_simhash>(
      cls, "text_simhash",
      "String-level `SimHash` of the raw text (always available, for local search).");
  bind::field<&PyStoredEntry::value, &memory::StoredEntry::bands>(
      cls, "bands", "LSH band strings derived from the embedding `SimHash`.");
  bind::getter<&stored_metadata>(cls, "metadata",
                                 "Arbitrary user metadata (returned as a Python dict / value).");
  bind::method<&stored_repr>(cls, "__repr__");
}

void PyClass<PyMemory>::declare(nb::class_<PyMemory>& cls) {
  bind::constructor<&make_memory>(cls, nb::arg("embedder"), nb::arg("backend"));
  bind::static_method<&memory_local>(
      cls, "local", "Create a Memory in local-only mode (no embedding model).", nb::arg("backend"));
  // `id` has no default here, in contrast to `add_many`, where an entry may leave out its "id"
  // key.
  bind::method<&memory_add>(cls, "add", nb::arg("id"), nb::arg("text"),
                            nb::arg("metadata").none() = nb::none(),
                            "Add a document to the memory store.");
  bind::method<&memory_add_many>(cls, "add_many", nb::arg("entries"),
                                 "Add multiple documents to the memory store in a single batch.");
  bind::method<&memory_search>(cls, "search", nb::arg("query"), nb::arg("limit") = 5,
                               nb::arg("metadata_filter").none() = nb::none(),
                               ""
                               "Semantic search using the configured embedding model.");
  bind::method<&memory_search_local>(cls, "search_local", nb::arg("query"), nb::arg("limit") = 5,
                                     nb::arg("metadata_filter").none() = nb::none(),
                                     ""
                                     "Local SimHash-based search (no embedding model required).");
  bind::method<&memory_get>(cls, "get", nb::arg("id"), "Retrieve a single entry by its id.");
  bind::method<&memory_delete>(cls, "delete", nb::arg("id"), "Delete a document by its id.");
  bind::method<&memory_count>(cls, "count", "Return the number of documents in the store.");
  bind::method<&memory_repr>(cls, "__repr__");
}

void PyClass<PyInMemoryBackend>::declare(nb::class_<PyInMemoryBackend>& cls) {
  bind::constructor<&make_inmemory>(cls);
  bind::method<&inmemory_repr>(cls, "__repr__");
}

void PyClass<PyJsonlBackend>::declare(nb::class_<PyJsonlBackend>& cls) {
  // A static method takes the place of a constructor because loading the file has to be awaited,
  // which `__init__` cannot do. No constructor is bound, so this is the way to get an instance
  // from Python.
  bind::static_method<&jsonl_create>(
      cls, "create",
      ""
      "Create a new JSONL backend at the given file path.\n\n"
      "This is an async constructor because the file is loaded on creation.\n\n"
      "Args:\n    path: the JSONL file (created by the first new entry).\n\n"
      "Returns:\n    A new `JsonlBackend` instance.",
      nb::arg("path"));
  bind::method<&jsonl_repr>(cls, "__repr__");
}

void PyClass<PyRetryMemoryBackend>::declare(nb::class_<PyRetryMemoryBackend>& cls) {
  // `None` for `config` arrives in `make_retry` as an empty optional, the same as leaving the
  // argument out.
  bind::constructor<&make_retry>(cls, nb::arg("backend"), nb::arg("config").none() = nb::none());
  bind::method<&retry_repr>(cls, "__repr__");
}

}  // namespace vornex::py
