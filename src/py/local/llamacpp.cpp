// The llama.cpp classes: `LlamaCppOptions`, `LlamaCppProvider` and the llama.cpp value classes.
#include "local/llamacpp/llamacpp.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "py/additions.h"
#include "py/bind.h"
#include "py/llm/class_util.h"
#include "py/local/local_forms.h"
#include "py/models/model.h"
#include "py/pyerr.h"
#include "runtime/rt.h"

namespace vornex::py {

// Binds the llama.cpp backend to Python: options, a provider, and the message, usage, result and
// chunk values that wrap native structs. A provider is created from a copy of the options and kept
// in a shared pointer, which each asynchronous call copies into its own coroutine so the engine
// stays alive until the work ends. Native failures become pending LlamaCppError values. Streamed
// chunks can also be pulled through an async iterator, whose calls take turns on one mutex. The
// class descriptions come first, the functions they bind follow, and the declare bodies at the end
// join the two.
struct PyLlamaCppOptions : Borrowable {
  local::LlamaCppOptions value;
};

// The pointer is shared with running coroutines and with callers of llama_cpp_provider_of, so
// destroying the Python object does not by itself destroy the engine.
struct PyLlamaCppProvider {
  std::shared_ptr<local::LlamaCppProvider> provider;
};

// Supplies the Python name and the member names for the enum wrapper.
struct LlamaCppChatRoleNames {
  static constexpr const char* name = "LlamaCppChatRole";
  // Position is meaning here: make_message casts a member's index directly to the native role, and
  // message_repr indexes this array with the native value. Index 1 is User, for example, so the
  // order has to match the native enum, and a role added there needs an entry here as well.
  static constexpr std::array<const char*, 4> members{"System", "User", "Assistant", "Tool"};
};
using PyLlamaCppChatRole = PyEnumMember<LlamaCppChatRoleNames>;

// Wraps the native message whole, so the binding functions reach its role and text through value.
struct PyLlamaCppChatMessageInput {
  local::LlamaCppChatMessageInput value;
};
struct PyLlamaCppInferenceUsage {
  local::LlamaCppInferenceUsage value;
};
// Contains the native usage struct as a nested value; result_usage wraps it again when Python asks
// for it.
struct PyLlamaCppInferenceResult {
  local::LlamaCppInferenceResult value;
};
// One piece of a stream, built either by stream_anext from an engine item or by Python through the
// constructor.
struct PyLlamaCppInferenceChunk {
  local::LlamaCppInferenceChunk value;
};
/// Serves `__anext__` calls one at a time; the stream is dropped at its end or first error.
struct PyLlamaCppInferenceChunkStream {
  // A null inner pointer marks a finished stream. The outer shared pointer lets a pending
  // __anext__ keep the mutex and stream alive even if the iterator object is collected first.
  std::shared_ptr<rt::Mutex<std::unique_ptr<local::LlamaCppChunkStream>>> stream;
};

// The specialization has to be visible before class_getter uses it in the registration table. Its
// declare function is defined at the end because it needs the binding functions that come in
// between.
template <>
struct PyClass<PyLlamaCppOptions> {
  static constexpr const char* name = "LlamaCppOptions";
  static constexpr const char* doc =
      "LlamaCppOptions(*, model_path=None, device=None, quantization=None, context_length=None, "
      "n_gpu_layers=None, cache_dir=None)\n--\n\n"
      "Options for the local llama.cpp LLM backend.\n\nExample:\n"
      "    >>> opts = LlamaCppOptions(model_path=\"/models/llama-3.2-1b-q4_k_m.gguf\")\n"
      "    >>> provider = LlamaCppProvider(options=opts)";
  static void declare(nb::class_<PyLlamaCppOptions>& cls);
};
template <>
struct PyClass<PyLlamaCppProvider> {
  static constexpr const char* name = "LlamaCppProvider";
  static constexpr const char* doc =
      "LlamaCppProvider(*, options=None)\n--\n\n"
      "A local llama.cpp completion provider.\n\n"
      "Runs LLM inference fully on-device using the llama.cpp engine. No API\n"
      "key is required. The first inference call lazily loads the model;\n"
      "callers can pre-warm by awaiting :meth:`load`.\n\nExample:\n"
      "    >>> opts = LlamaCppOptions(model_path=\"/models/llama-3.2-1b-q4_k_m.gguf\")\n"
      "    >>> provider = LlamaCppProvider(options=opts)\n"
      "    >>> response = await provider.complete([ChatMessage.user(\"Hello!\")])";
  static void declare(nb::class_<PyLlamaCppProvider>& cls);
};
// An enum has no hand-written members to bind, so its declare can forward to the generic helper
// right here.
template <>
struct PyClass<PyLlamaCppChatRole> {
  static constexpr const char* name = "LlamaCppChatRole";
  static constexpr const char* doc = "Chat message role for llama.cpp inference inputs.";
  static void declare(nb::class_<PyLlamaCppChatRole>& cls) { declare_enum(cls); }
};
template <>
struct PyClass<PyLlamaCppChatMessageInput> {
  static constexpr const char* name = "LlamaCppChatMessageInput";
  static constexpr const char* doc =
      "LlamaCppChatMessageInput(*, role, text)\n--\n\nA single chat message for llama.cpp "
      "inference.\n\n"
      "llama.cpp messages are text-only; multimodal inputs are not supported by\nthis backend.";
  static void declare(nb::class_<PyLlamaCppChatMessageInput>& cls);
};
template <>
struct PyClass<PyLlamaCppInferenceUsage> {
  static constexpr const char* name = "LlamaCppInferenceUsage";
  static constexpr const char* doc =
      "LlamaCppInferenceUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, "
      "total_time_sec=0.0)\n--\n\n"
      "Token usage statistics from a llama.cpp inference call.";
  static void declare(nb::class_<PyLlamaCppInferenceUsage>& cls);
};
template <>
struct PyClass<PyLlamaCppInferenceResult> {
  static constexpr const char* name = "LlamaCppInferenceResult";
  static constexpr const char* doc =
      "LlamaCppInferenceResult(*, finish_reason, model, usage, content=None)\n--\n\n"
      "Result of a single non-streaming llama.cpp inference call.";
  static void declare(nb::class_<PyLlamaCppInferenceResult>& cls);
};
template <>
struct PyClass<PyLlamaCppInferenceChunk> {
  static constexpr const char* name = "LlamaCppInferenceChunk";
  static constexpr const char* doc =
      "LlamaCppInferenceChunk(*, delta=None, finish_reason=None)\n--\n\nA single chunk from "
      "streaming llama.cpp "
      "inference.";
  static void declare(nb::class_<PyLlamaCppInferenceChunk>& cls);
};
// The text describes no constructor and declare binds none; Python code receives such streams and
// iterates over them.
template <>
struct PyClass<PyLlamaCppInferenceChunkStream> {
  static constexpr const char* name = "LlamaCppInferenceChunkStream";
  static constexpr const char* doc =
      "Async iterator over streamed llama.cpp inference chunks.\n\n"
      "Implements the Python ``__aiter__`` / ``__anext__`` protocol so the stream\n"
      "can be consumed with ``async for chunk in stream: ...``. Yields\n"
      "``LlamaCppInferenceChunk`` items and terminates with ``StopAsyncIteration``\n"
      "once the underlying engine stream is exhausted.";
  static void declare(nb::class_<PyLlamaCppInferenceChunkStream>& cls);
};

namespace {

// ---- LlamaCppOptions ---------------------------------------------------------------------------

PyLlamaCppOptions make_options(std::optional<FsPathArg> model_path,
                               std::optional<std::string> device,
                               std::optional<std::string> quantization,
                               std::optional<std::uint64_t> context_length,
                               std::optional<std::uint32_t> n_gpu_layers,
                               std::optional<FsPathArg> cache_dir) {
  // Fields are assigned by name, so this function does not depend on the field order of the native
  // struct.
  PyLlamaCppOptions out;
  out.value.model_path = path_string(model_path);
  out.value.device = std::move(device);
  out.value.quantization = std::move(quantization);
  out.value.context_length = context_length;
  out.value.n_gpu_layers = n_gpu_layers;
  // The native cache_dir takes the path object itself, whereas model_path goes through
  // path_string. When the argument is absent the field keeps its default-constructed state.
  if (cache_dir) out.value.cache_dir = std::move(cache_dir->path);
  return out;
}

// The auto return type drops references, so Python gets a copy of the field and cannot alter the
// options through it.
template <auto Field>
auto get_field(const PyLlamaCppOptions& self) {
  return self.value.*Field;
}
// V cannot be deduced when the function's address is used as a template argument, so the bindings
// below spell it out. It must be convertible to the field's type, and an empty optional clears the
// setting.
template <auto Field, typename V>
void set_field(PyLlamaCppOptions& self, V value) {
  self.value.*Field = std::move(value);
}
std::optional<FsPathText> model_path(const PyLlamaCppOptions& self) {
  return path_text(self.value.model_path);
}
void set_model_path(PyLlamaCppOptions& self, std::optional<FsPathArg> value) {
  self.value.model_path = path_string(value);
}
// Mirrors the setter: the stored path is wrapped directly, and an unset field becomes None in
// Python.
std::optional<FsPathText> cache_dir(const PyLlamaCppOptions& self) {
  if (!self.value.cache_dir) return std::nullopt;
  return FsPathText{*self.value.cache_dir};
}
// None removes the setting, so a provider created afterwards sees no cache directory from these
// options.
void set_cache_dir(PyLlamaCppOptions& self, std::optional<FsPathArg> value) {
  if (value)
    self.value.cache_dir = std::move(value->path);
  else
    self.value.cache_dir.reset();
}
// Prints the model path and device alone; it also serves as __str__.
std::string options_repr(const PyLlamaCppOptions& self) {
  return "LlamaCppOptions(model_path=" + debug_text(self.value.model_path) +
         ", device=" + debug_text(self.value.device) + ")";
}

// ---- LlamaCppProvider --------------------------------------------------------------------------

PyLlamaCppProvider make_provider(std::optional<PyLlamaCppOptions> options) {
  // None means default-constructed native options. The options parameter is a copy, so later edits
  // to the Python object do not reach the engine.
  auto made = local::LlamaCppProvider::create(options ? options->value : local::LlamaCppOptions{});
  // Creation fails synchronously, so the error is raised at once instead of being carried by an
  // awaitable. The next line dereferences made and relies on raise() leaving the function.
  if (!made) PendingError::of(Exc::LlamaCppError, made.error().display()).raise();
  return PyLlamaCppProvider{std::move(*made)};
}

// Reads the identifier from the engine instead of from the options, so it reports what the engine
// itself settled on.
std::string provider_model_id(const PyLlamaCppProvider& self) {
  return self.provider->model_id();
}
std::string provider_repr(const PyLlamaCppProvider& self) {
  return "LlamaCppProvider(model_id='" + self.provider->model_id() + "')";
}

// Shared by complete, load and unload, so the three report engine failures under one Python
// exception type. It returns the error as a value because a coroutine hands it back through
// expected.
PendingError llama_error(const llm::VornexError& error) {
  return PendingError::of(Exc::LlamaCppError, error.message());
}

Awaitable<std::expected<PyCompletionResponse, PendingError>> complete(
    const PyLlamaCppProvider& self, std::vector<PyChatMessage> messages,
    std::optional<PyCompletionOptions> options) {
  // The lambda captures nothing on purpose of lifetime: a coroutine lambda reads captures from the
  // lambda object, and this one is destroyed when complete returns. Parameters are moved into the
  // coroutine frame and survive suspension.
  auto work = [](llm::CompletionModelPtr provider, llm::CompletionRequest request)
      -> rt::awaitable<std::expected<PyCompletionResponse, PendingError>> {
    auto completing = provider->complete(std::move(request));
    auto outcome = co_await std::move(completing);
    if (!outcome) co_return std::unexpected(llama_error(outcome.error()));
    co_return PyCompletionResponse{std::move(*outcome)};
  };
  // The request is built while the Python call is still running, so the message and option
  // wrappers are not needed after this line. The shared pointer is copied into the coroutine as a
  // completion model.
  return {work(self.provider, build_completion_request(messages, options))};
}

// Passes its own share of the engine, the finished request and the callback to the common
// streaming helper; the last argument selects LlamaCppError for failures.
nb::object stream(const PyLlamaCppProvider& self, std::vector<PyChatMessage> messages,
                  nb::object on_chunk, std::optional<PyCompletionOptions> options) {
  return py_stream_to_callback_as(self.provider, build_completion_request(messages, options),
                                  std::move(on_chunk), Exc::LlamaCppError);
}

Awaitable<std::expected<void, PendingError>> load(const PyLlamaCppProvider& self) {
  // As in complete, the provider is a parameter and not a capture, so it stays valid in the frame
  // while loading is suspended.
  auto work = [](std::shared_ptr<local::LlamaCppProvider> provider)
      -> rt::awaitable<std::expected<void, PendingError>> {
    auto loading = provider->load();
    auto outcome = co_await std::move(loading);
    if (!outcome) co_return std::unexpected(llama_error(outcome.error()));
    co_return std::expected<void, PendingError>();
  };
  return {work(self.provider)};
}
// Follows the same shape as load, including the error path, so a failed unload reaches the
// awaiting Python code as LlamaCppError.
Awaitable<std::expected<void, PendingError>> unload(const PyLlamaCppProvider& self) {
  auto work = [](std::shared_ptr<local::LlamaCppProvider> provider)
      -> rt::awaitable<std::expected<void, PendingError>> {
    auto unloading = provider->unload();
    auto outcome = co_await std::move(unloading);
    if (!outcome) co_return std::unexpected(llama_error(outcome.error()));
    co_return std::expected<void, PendingError>();
  };
  return {work(self.provider)};
}
// Has no error channel: the engine answers with a plain bool. The answer can be out of date as
// soon as another task loads or unloads the model.
Awaitable<bool> is_loaded(const PyLlamaCppProvider& self) {
  auto work = [](std::shared_ptr<local::LlamaCppProvider> provider) -> rt::awaitable<bool> {
    auto asking = provider->is_loaded();
    bool loaded = co_await std::move(asking);
    co_return loaded;
  };
  return {work(self.provider)};
}

// ---- value classes
// -------------------------------------------------------------------------------

PyLlamaCppChatMessageInput make_message(PyLlamaCppChatRole role, std::string text) {
  // The wrapper's role value is the index into the names array, so the cast is correct only while
  // that array and the native enum share one order. Index 3, Tool, becomes the native role with
  // value 3.
  return PyLlamaCppChatMessageInput{
      {static_cast<local::LlamaCppChatRole>(role.value), std::move(text)}};
}
// Goes the opposite way to make_message, turning the native role back into the Python enum member
// with the same index.
nb::object message_role(const PyLlamaCppChatMessageInput& self) {
  return enum_member<LlamaCppChatRoleNames>(static_cast<std::uint8_t>(self.value.role));
}
// Gives the length of the text instead of the text itself. The length is in bytes, so a message
// holding the single letter é, two bytes in UTF-8, shows text_len=2.
std::string message_repr(const PyLlamaCppChatMessageInput& self) {
  return std::string("LlamaCppChatMessageInput(role=") +
         LlamaCppChatRoleNames::members[static_cast<int>(self.value.role)] +
         ", text_len=" + std::to_string(self.value.text.size()) + ")";
}

PyLlamaCppInferenceUsage make_usage(std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                                    std::uint32_t total_tokens, double total_time_sec) {
  // The total is stored as given and not derived: 10 prompt and 5 completion tokens with the
  // default total stay at total 0. The time is narrowed to float, so 0.1 given from Python reads
  // back as roughly 0.100000001.
  return PyLlamaCppInferenceUsage{
      {prompt_tokens, completion_tokens, total_tokens, static_cast<float>(total_time_sec)}};
}
std::uint32_t usage_prompt(const PyLlamaCppInferenceUsage& s) {
  return s.value.prompt_tokens;
}
std::uint32_t usage_completion(const PyLlamaCppInferenceUsage& s) {
  return s.value.completion_tokens;
}
std::uint32_t usage_total(const PyLlamaCppInferenceUsage& s) {
  return s.value.total_tokens;
}
double usage_time(const PyLlamaCppInferenceUsage& s) {
  return s.value.total_time_sec;
}
// Formats the time with the float variant of the helper, matching the type in which the native
// struct stores it.
std::string usage_repr(const PyLlamaCppInferenceUsage& s) {
  return "LlamaCppInferenceUsage(prompt=" + std::to_string(s.value.prompt_tokens) +
         ", completion=" + std::to_string(s.value.completion_tokens) +
         ", total=" + std::to_string(s.value.total_tokens) +
         ", time_sec=" + plain_f32(s.value.total_time_sec) + ")";
}

PyLlamaCppInferenceResult make_result(std::string finish_reason, std::string model,
                                      PyLlamaCppInferenceUsage usage,
                                      std::optional<std::string> content) {
  // The native struct starts with content, although the constructor takes it last because it is
  // optional there. The other two strings are adjacent and could be swapped without a compile
  // error.
  return PyLlamaCppInferenceResult{
      {std::move(content), std::move(finish_reason), std::move(model), usage.value}};
}
std::optional<std::string> result_content(const PyLlamaCppInferenceResult& s) {
  return s.value.content;
}
std::string result_finish(const PyLlamaCppInferenceResult& s) {
  return s.value.finish_reason;
}
std::string result_model(const PyLlamaCppInferenceResult& s) {
  return s.value.model;
}
// Wraps a copy of the nested struct, so the returned usage object remains valid after the result
// is gone.
PyLlamaCppInferenceUsage result_usage(const PyLlamaCppInferenceResult& s) {
  return {s.value.usage};
}
// Identifies the result by model and finish reason; the generated content is left out.
std::string result_repr(const PyLlamaCppInferenceResult& s) {
  return "LlamaCppInferenceResult(model=" + quoted_form(s.value.model) +
         ", finish_reason=" + quoted_form(s.value.finish_reason) + ")";
}

PyLlamaCppInferenceChunk make_chunk(std::optional<std::string> delta,
                                    std::optional<std::string> finish_reason) {
  // Both parts may be empty, which lets a chunk carry text, a finish reason, both or neither.
  return PyLlamaCppInferenceChunk{{std::move(delta), std::move(finish_reason)}};
}
std::optional<std::string> chunk_delta(const PyLlamaCppInferenceChunk& s) {
  return s.value.delta;
}
std::optional<std::string> chunk_finish(const PyLlamaCppInferenceChunk& s) {
  return s.value.finish_reason;
}
std::string chunk_repr(const PyLlamaCppInferenceChunk& s) {
  return "LlamaCppInferenceChunk(delta=" + debug_text(s.value.delta) +
         ", finish_reason=" + debug_text(s.value.finish_reason) + ")";
}

// An async iterator must return itself from __aiter__. Taking the raw handle gives back the same
// Python object with a new reference, so two loops over it draw from one stream and do not restart
// it.
nb::object stream_aiter(nb::handle self) {
  return nb::borrow(self);
}

Awaitable<std::expected<PyLlamaCppInferenceChunk, PendingError>> stream_anext(
    const PyLlamaCppInferenceChunkStream& self) {
  // Receives the shared mutex as a parameter, so the coroutine owns a share of the stream and does
  // not depend on the Python iterator staying alive.
  auto work = [](std::shared_ptr<rt::Mutex<std::unique_ptr<local::LlamaCppChunkStream>>> shared)
      -> rt::awaitable<std::expected<PyLlamaCppInferenceChunk, PendingError>> {
    // StopAsyncIteration is the signal that ends an async for loop. The helper is used for both a
    // stream that ends now and one that ended earlier.
    auto exhausted = [] {
      return PendingError::builtin(PyExc_StopAsyncIteration, "stream exhausted");
    };
    // The guard is held across the await below, so a second __anext__ waits here until the first
    // has its chunk. Releasing it earlier would let two calls advance the stream at once, or let
    // one reset it while the other is reading.
    auto guard = co_await shared->lock();
    // Once the stream has been dropped, each further call ends here, so iterating past the end
    // repeats StopAsyncIteration instead of touching a null stream.
    if (!*guard) co_return std::unexpected(exhausted());
    auto next = (*guard)->next();
    std::optional<local::LlamaCppStreamItem> item = co_await std::move(next);
    // The item has two layers: an empty optional means the engine has finished, while a filled one
    // holds either a chunk or an error. This layer must be tested first, because the next check
    // dereferences it.
    if (!item) {
      // Dropping the stream under the lock destroys it now and leaves the null marker for later
      // calls.
      guard->reset();
      co_return std::unexpected(exhausted());
    }
    // An error also ends the stream: this call reports LlamaCppError, and the call after it gets
    // StopAsyncIteration through the null check above.
    if (!*item) {
      guard->reset();
      co_return std::unexpected(PendingError::of(Exc::LlamaCppError, item->error().display()));
    }
    // The first star opens the optional and the second the expected; both were checked above.
    co_return PyLlamaCppInferenceChunk{std::move(**item)};
  };
  return {work(self.stream)};
}

// Runs during static initialization for its side effect. Device and Quantization are published
// from this table too, alongside the llama.cpp classes. Each entry pairs a public name with a
// getter for the class, and the name should agree with the one in its PyClass.
const bool registered = register_additions({
    {"LlamaCppOptions", &class_getter<PyLlamaCppOptions>},
    {"LlamaCppProvider", &class_getter<PyLlamaCppProvider>},
    {"LlamaCppChatRole", &class_getter<PyLlamaCppChatRole>},
    {"LlamaCppChatMessageInput", &class_getter<PyLlamaCppChatMessageInput>},
    {"LlamaCppInferenceUsage", &class_getter<PyLlamaCppInferenceUsage>},
    {"LlamaCppInferenceResult", &class_getter<PyLlamaCppInferenceResult>},
    {"LlamaCppInferenceChunk", &class_getter<PyLlamaCppInferenceChunk>},
    {"LlamaCppInferenceChunkStream", &class_getter<PyLlamaCppInferenceChunkStream>},
    {"Device", &class_getter<PyDevice>},
    {"Quantization", &class_getter<PyQuantization>},
});

}  // namespace

// Lets other native code take the engine out of a Python provider object. Any other object yields
// a null pointer without a Python exception, so callers must check the result. It uses the Python
// C API, so the GIL must be held.
std::shared_ptr<local::LlamaCppProvider> llama_cpp_provider_of(nb::handle object) {
  PyObject* type = lazy_type_object<PyLlamaCppProvider>();
  // The type check also accepts Python subclasses. A null type means that creating the class
  // failed.
  if (type == nullptr || !PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type))) {
    // Clears the error that a failed type lookup can leave behind, since null is the only failure
    // signal given to the caller.
    PyErr_Clear();
    return nullptr;
  }
  // The returned copy shares ownership, so the engine remains usable after the Python object is
  // released.
  return nb::inst_ptr<PyLlamaCppProvider>(object)->provider;
}

void PyClass<PyLlamaCppOptions>::declare(nb::class_<PyLlamaCppOptions>& cls) {
  using O = local::LlamaCppOptions;
  // The arguments are keyword-only and default to None, so an empty call gives options with
  // nothing set. Their order must follow the parameters of make_options.
  bind::constructor<&make_options>(
      cls, nb::kw_only(), nb::arg("model_path").none() = nb::none(),
      nb::arg("device").none() = nb::none(), nb::arg("quantization").none() = nb::none(),
      nb::arg("context_length").none() = nb::none(), nb::arg("n_gpu_layers").none() = nb::none(),
      nb::arg("cache_dir").none() = nb::none());
  bind::property<&model_path, &set_model_path>(cls, "model_path", "");
  // Fields whose native type matches the Python-facing one use the generic accessors; the two
  // paths have their own functions because they need conversion.
  bind::property<&get_field<&O::device>, &set_field<&O::device, std::optional<std::string>>>(
      cls, "device", "");
  bind::property<&get_field<&O::quantization>,
                 &set_field<&O::quantization, std::optional<std::string>>>(cls, "quantization", "");
  bind::property<&get_field<&O::context_length>,
                 &set_field<&O::context_length, std::optional<std::uint64_t>>>(
      cls, "context_length", "");
  bind::property<&get_field<&O::n_gpu_layers>,
                 &set_field<&O::n_gpu_layers, std::optional<std::uint32_t>>>(cls, "n_gpu_layers",
                                                                             "");
  bind::property<&cache_dir, &set_cache_dir>(cls, "cache_dir", "");
  bind::method<&options_repr>(cls, "__repr__");
  // The same function is bound twice so that str() and repr() give identical text.
  bind::method<&options_repr>(cls, "__str__");
}

void PyClass<PyLlamaCppProvider>::declare(nb::class_<PyLlamaCppProvider>& cls) {
  bind::constructor<&make_provider>(cls, nb::kw_only(), nb::arg("options").none() = nb::none());
  bind::getter<&provider_model_id>(
      cls, "model_id", "Get the model identifier (typically the GGUF path or HF model id).");
  bind::method<&complete>(
      cls, "complete", nb::arg("messages"), nb::arg("options").none() = nb::none(),
      "Perform a chat completion.\n\nArgs:\n    messages: A list of :class:`ChatMessage` objects.\n"
      "    options: Optional :class:`CompletionOptions` for sampling params.\n\n"
      "Returns:\n    A :class:`CompletionResponse` with content, model, usage,\n"
      "    finish_reason, and timing.");
  bind::method<&stream>(cls, "stream", nb::arg("messages"), nb::arg("on_chunk").none(),
                        nb::arg("options").none() = nb::none(),
                        "Stream a chat completion, calling a callback for each chunk.\n\n"
                        "Args:\n    messages: A list of :class:`ChatMessage` objects.\n"
                        "    on_chunk: Callback function receiving each chunk as a dict.\n"
                        "    options: Optional :class:`CompletionOptions` for sampling params.");
  bind::method<&load>(cls, "load",
                      "Load the model weights into memory / VRAM.\n\n"
                      "Idempotent; calling on an already-loaded provider is a no-op.");
  bind::method<&unload>(cls, "unload", "Drop the loaded model and free its memory / VRAM.");
  bind::method<&is_loaded>(cls, "is_loaded", "Whether the model is currently loaded.");
  bind::method<&provider_repr>(cls, "__repr__");
  bind::method<&provider_repr>(cls, "__str__");
}

void PyClass<PyLlamaCppChatMessageInput>::declare(nb::class_<PyLlamaCppChatMessageInput>& cls) {
  bind::constructor<&make_message>(cls, nb::kw_only(), nb::arg("role"), nb::arg("text"));
  // Offers the same construction as the initializer, but without the keyword-only marker, so
  // create(role, "hi") works by position.
  bind::static_method<&make_message>(
      cls, "create", nb::arg("role"), nb::arg("text"),
      "Build a chat message via the typed factory on the underlying type.");
  bind::getter<&message_role>(cls, "role", "The role that produced this message.");
  // Reaches the text through two member pointers, first the wrapped native struct and then its
  // field, which saves writing a getter by hand.
  bind::field<&PyLlamaCppChatMessageInput::value, &local::LlamaCppChatMessageInput::text>(
      cls, "text", "The textual content of the message.");
  bind::method<&message_repr>(cls, "__repr__");
  bind::method<&message_repr>(cls, "__str__");
}

void PyClass<PyLlamaCppInferenceUsage>::declare(nb::class_<PyLlamaCppInferenceUsage>& cls) {
  // The zero defaults let Python build an empty usage record, or one with only some counts filled
  // in.
  bind::constructor<&make_usage>(cls, nb::kw_only(), nb::arg("prompt_tokens") = 0,
                                 nb::arg("completion_tokens") = 0, nb::arg("total_tokens") = 0,
                                 nb::arg("total_time_sec") = 0.0);
  bind::getter<&usage_prompt>(cls, "prompt_tokens", "Tokens in the prompt.");
  bind::getter<&usage_completion>(cls, "completion_tokens", "Tokens generated.");
  bind::getter<&usage_total>(cls, "total_tokens", "Total tokens (prompt + completion).");
  bind::getter<&usage_time>(cls, "total_time_sec", "Total wall-clock inference time in seconds.");
  bind::method<&usage_repr>(cls, "__repr__");
  bind::method<&usage_repr>(cls, "__str__");
}

void PyClass<PyLlamaCppInferenceResult>::declare(nb::class_<PyLlamaCppInferenceResult>& cls) {
  // The finish reason, model and usage are required; only content may be left out, and it then
  // reads back as None.
  bind::constructor<&make_result>(cls, nb::kw_only(), nb::arg("finish_reason"), nb::arg("model"),
                                  nb::arg("usage"), nb::arg("content").none() = nb::none());
  bind::getter<&result_content>(cls, "content", "The generated text content, if any.");
  bind::getter<&result_finish>(cls, "finish_reason", "Why the model stopped generating.");
  bind::getter<&result_model>(cls, "model", "The model identifier that produced this result.");
  bind::getter<&result_usage>(cls, "usage", "Token usage statistics.");
  bind::method<&result_repr>(cls, "__repr__");
  bind::method<&result_repr>(cls, "__str__");
}

void PyClass<PyLlamaCppInferenceChunk>::declare(nb::class_<PyLlamaCppInferenceChunk>& cls) {
  bind::constructor<&make_chunk>(cls, nb::kw_only(), nb::arg("delta").none() = nb::none(),
                                 nb::arg("finish_reason").none() = nb::none());
  bind::getter<&chunk_delta>(cls, "delta", "Incremental text content.");
  bind::getter<&chunk_finish>(cls, "finish_reason",
                              "Set on the final chunk when generation stops.");
  bind::method<&chunk_repr>(cls, "__repr__");
  bind::method<&chunk_repr>(cls, "__str__");
}

void PyClass<PyLlamaCppInferenceChunkStream>::declare(
    nb::class_<PyLlamaCppInferenceChunkStream>& cls) {
  // Bound directly on the class because stream_aiter works on the Python object itself and not on
  // the wrapped struct.
  cls.def("__aiter__", &stream_aiter);
  bind::method<&stream_anext>(cls, "__anext__");
}

}  // namespace vornex::py
