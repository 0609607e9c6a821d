// The value classes of the multimodal engine (mistral.rs): chat inputs with images, tool calls,
// usage, chunks, results, and the chunk stream that no operation of this build returns.
#include <optional>
#include <string>
#include <vector>

#include "local/unavailable/engines.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/llm/class_util.h"
#include "py/local/local_forms.h"
#include "py/pyerr.h"
#include "py/to_py.h"

namespace vornex::py {

// Holds the chat inputs and inference outputs as plain C++ values and binds them to Python. On the
// input side an image source goes into an image and images go into a message, each step peeling
// off the Python-facing wrapper so that the message holds only engine types; the getters wrap them
// again on the way out. Output objects are filled by keyword constructors and then only read. The
// getters return copies, so changing a returned list leaves the object as it was. Free functions
// do the work, and the `declare` definitions at the end attach them to Python names.
struct ChatRoleNames {
  static constexpr const char* name = "ChatRole";
  // The order is part of the contract: roles are cast between this enumeration and
  // `local::ChatRole` by number, and `message_repr` indexes this array with the engine's value.
  // Reordering one side alone would silently swap roles.
  static constexpr std::array<const char*, 4> members{"System", "User", "Assistant", "Tool"};
};
using PyChatRole = PyEnumMember<ChatRoleNames>;

// A variant with one alternative active at a time, so `data` and `path_value` are never both set.
struct PyInferenceImageSource {
  local::InferenceImageSource value;
};
// Stores the bare variant and not a `PyInferenceImageSource`, which lets `make_message` move it
// straight into the engine's message.
struct PyInferenceImage {
  local::InferenceImageSource source;
};
// Wraps the engine's own message struct, so no second copy of role, text and images has to be kept
// in step.
struct PyChatMessageInput {
  local::ChatMessageInput value;
};
// The arguments stay an unparsed string; nothing here checks that they are valid JSON.
struct PyInferenceToolCall {
  std::string id, name, arguments;
};
// The time is a 32-bit float although Python passes and receives doubles, which shows in
// `usage_time`. The three counts are independent fields, and none is derived from the others.
struct PyInferenceUsage {
  std::uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
  float total_time_sec = 0;
};
// An absent text and an empty one are different: the optionals reach Python as None or as a
// string. The tool-call list has no absent state and is simply empty.
struct PyInferenceChunk {
  std::optional<std::string> delta, reasoning_delta;
  std::vector<PyInferenceToolCall> tool_calls;
  std::optional<std::string> finish_reason;
};
// The usage is embedded by value, so a result does not change with the usage object it was built
// from.
struct PyInferenceResult {
  std::string finish_reason, model;
  PyInferenceUsage usage;
  std::optional<std::string> content, reasoning_content;
  std::vector<PyInferenceToolCall> tool_calls;
};
/// No engine of this build produces a stream, so it is always exhausted.
struct PyInferenceChunkStream {};

// Only declares `declare`; the bodies stand at the end, after the functions they bind. The
// specializations have to come before the `class_getter` table that uses these classes. Commas
// inside the doc strings do not split the macro arguments, because they sit within string
// literals.
#define VORNEX_VALUE_CLASS(Type, Name, Doc)     \
  template <>                                   \
  struct PyClass<Type> {                        \
    static constexpr const char* name = Name;   \
    static constexpr const char* doc = Doc;     \
    static void declare(nb::class_<Type>& cls); \
  };
// Docs that open with a call form and a `--` line follow CPython's convention for separating the
// signature from the help text. This class has no bound constructor, and its doc has no such
// header.
VORNEX_VALUE_CLASS(
    PyInferenceImageSource, "InferenceImageSource",
    "Source of an image payload for a multimodal chat message of the mistral.rs engine.\n\n"
    "Use the static factories `bytes` or `path`, and inspect the value through `kind`\n"
    "(\"bytes\" or \"path\") and the per-variant getters.")
VORNEX_VALUE_CLASS(PyInferenceImage, "InferenceImage",
                   "InferenceImage(*, source)\n--\n\nAn image payload attached to a "
                   "`ChatMessageInput` for multimodal "
                   "inference.")
VORNEX_VALUE_CLASS(
    PyChatMessageInput, "ChatMessageInput",
    "ChatMessageInput(*, role, text, images=None)\n--\n\n"
    "A single chat message for the mistral.rs engine, optionally carrying image attachments.\n"
    "Text-only messages leave `images` empty; vision messages supply one or more `InferenceImage` "
    "entries.")
VORNEX_VALUE_CLASS(PyInferenceToolCall, "InferenceToolCall",
                   "InferenceToolCall(*, id, name, arguments)\n--\n\nA tool call returned by the "
                   "mistral.rs engine.")
VORNEX_VALUE_CLASS(PyInferenceUsage, "InferenceUsage",
                   "InferenceUsage(*, prompt_tokens=0, completion_tokens=0, total_tokens=0, "
                   "total_time_sec=0.0)\n--\n\n"
                   "Token usage statistics of a mistral.rs inference call.")
VORNEX_VALUE_CLASS(PyInferenceChunk, "InferenceChunk",
                   "InferenceChunk(*, delta=None, reasoning_delta=None, tool_calls=None, "
                   "finish_reason=None)\n--\n\n"
                   "A single chunk of streaming mistral.rs inference.")
VORNEX_VALUE_CLASS(
    PyInferenceResult, "InferenceResult",
    "InferenceResult(*, finish_reason, model, usage, content=None, reasoning_content=None, "
    "tool_calls=None)\n--\n\nResult of a single non-streaming mistral.rs inference call.")
VORNEX_VALUE_CLASS(
    PyInferenceChunkStream, "InferenceChunkStream",
    "Async iterator over streamed mistral.rs inference chunks.\n\n"
    "Implements the Python ``__aiter__`` / ``__anext__`` protocol so the stream\n"
    "can be consumed with ``async for chunk in stream: ...``. Yields ``InferenceChunk``\n"
    "items and terminates with ``StopAsyncIteration`` once the underlying engine\n"
    "stream is exhausted.")
#undef VORNEX_VALUE_CLASS

template <>
struct PyClass<PyChatRole> {
  // Written out instead of using the macro because its `declare` has a body right here: the shared
  // enumeration helper does all the binding.
  static constexpr const char* name = "ChatRole";
  static constexpr const char* doc = "Chat message role of inputs to the mistral.rs engine.";
  static void declare(nb::class_<PyChatRole>& cls) { declare_enum(cls); }
};

namespace {

// Anything that is not a path is reported as "bytes". The results are string literals, so the
// returned pointer stays valid after the source is gone.
const char* kind_of(const local::InferenceImageSource& s) {
  return std::holds_alternative<std::filesystem::path>(s) ? "path" : "bytes";
}

// The argument type selects the variant alternative: a byte vector here, a filesystem path in
// `source_path`. The data is stored as given, without decoding or checking the image format.
PyInferenceImageSource source_bytes(std::vector<std::uint8_t> data) {
  return {std::move(data)};
}
// Only stores the path. The file is not opened here, so a missing file goes unnoticed at this
// point.
PyInferenceImageSource source_path(FsPathArg path) {
  return {std::move(path.path)};
}
std::string source_kind(const PyInferenceImageSource& s) {
  return kind_of(s.value);
}
// Builds a new Python bytes object by copying the data on each read. An empty byte source gives an
// empty bytes object, whereas None is kept for the path variant.
nb::object source_data(const PyInferenceImageSource& s) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&s.value);
  if (bytes == nullptr) return nb::none();
  // `PyBytes_FromStringAndSize` returns a new reference, so it is taken over with `steal`;
  // borrowing it would leak one reference per read.
  return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                             static_cast<Py_ssize_t>(bytes->size())));
}
// Reads the path alternative through a pointer, so a byte source gives None and does not throw as
// `std::get` would.
std::optional<std::filesystem::path> source_path_value(const PyInferenceImageSource& s) {
  const auto* path = std::get_if<std::filesystem::path>(&s.value);
  if (path == nullptr) return std::nullopt;
  return *path;
}
// Shows the kind alone, which keeps the text short however large the image is and leaves the path
// out.
std::string source_repr(const PyInferenceImageSource& s) {
  return "InferenceImageSource(kind=" + quoted_form(kind_of(s.value)) + ")";
}

// The parameter is a by-value copy, so moving out of it leaves the caller's source object usable
// for further images.
PyInferenceImage make_image(PyInferenceImageSource source) {
  return {std::move(source.value)};
}
PyInferenceImage image_from_bytes(std::vector<std::uint8_t> bytes) {
  return {std::move(bytes)};
}
PyInferenceImage image_from_path(FsPathArg path) {
  return {std::move(path.path)};
}
// Puts the wrapper back around a copy of the variant; for a byte source this copies the whole
// payload.
PyInferenceImageSource image_source(const PyInferenceImage& s) {
  return {s.source};
}
std::string image_repr(const PyInferenceImage& s) {
  return "InferenceImage(source_kind=" + quoted_form(kind_of(s.source)) + ")";
}

// The common path for all three ways of building a message; `text_only` and `with_images` only fix
// how the images are passed.
PyChatMessageInput make_message(PyChatRole role, std::string text,
                                std::optional<std::vector<PyInferenceImage>> images) {
  PyChatMessageInput out;
  // A cast by number, which is correct only while `ChatRoleNames::members` and `local::ChatRole`
  // keep the same order.
  out.value.role = static_cast<local::ChatRole>(role.value);
  out.value.text = std::move(text);
  // None and an empty list end alike, with no images in the message. Otherwise each source is
  // moved out of its wrapper in list order, so two images give `images=2` in the debug form.
  if (images)
    for (auto& image : *images) out.value.images.push_back(std::move(image.source));
  return out;
}
PyChatMessageInput text_only(PyChatRole role, std::string text) {
  return make_message(role, std::move(text), std::nullopt);
}
// The list is a required argument but may be empty, in which case `has_images` is false just as
// for `text_only`.
PyChatMessageInput with_images(PyChatRole role, std::string text,
                               std::vector<PyInferenceImage> images) {
  return make_message(role, std::move(text), std::move(images));
}
// The reverse of the cast in `make_message`: the engine's number selects the Python enumeration
// member.
nb::object message_role(const PyChatMessageInput& s) {
  return enum_member<ChatRoleNames>(static_cast<std::uint8_t>(s.value.role));
}
std::string message_body(const PyChatMessageInput& s) {
  return s.value.text;
}
// Wraps each stored source again in a new list. Every read copies the image payloads, so callers
// looping over large byte images do better to read the property once.
std::vector<PyInferenceImage> message_images(const PyChatMessageInput& s) {
  std::vector<PyInferenceImage> out;
  for (const auto& image : s.value.images) out.push_back({image});
  return out;
}
bool has_images(const PyChatMessageInput& s) {
  return !s.value.images.empty();
}
// `text_len` counts bytes of the UTF-8 text and not characters: a message holding only "é" shows
// `text_len=2`. A role with the value 1 prints as `User`, the entry at index 1.
std::string message_repr(const PyChatMessageInput& s) {
  return std::string("ChatMessageInput(role=") +
         ChatRoleNames::members[static_cast<int>(s.value.role)] +
         ", text_len=" + std::to_string(s.value.text.size()) +
         ", images=" + std::to_string(s.value.images.size()) + ")";
}

PyInferenceToolCall make_tool_call(std::string id, std::string name, std::string arguments) {
  return {std::move(id), std::move(name), std::move(arguments)};
}
std::string call_id(const PyInferenceToolCall& s) {
  return s.id;
}
std::string call_name(const PyInferenceToolCall& s) {
  return s.name;
}
std::string call_arguments(const PyInferenceToolCall& s) {
  return s.arguments;
}
// Leaves the arguments out, so the debug form does not show whether they are present or how long
// they are.
std::string call_repr(const PyInferenceToolCall& s) {
  return "InferenceToolCall(id=" + quoted_form(s.id) + ", name=" + quoted_form(s.name) + ")";
}

// The total is stored as passed and not summed: with a prompt of 3, a completion of 4 and no
// total, `total_tokens` reads 0. The time is narrowed to 32 bits here.
PyInferenceUsage make_usage(std::uint32_t prompt, std::uint32_t completion, std::uint32_t total,
                            double time) {
  return {prompt, completion, total, static_cast<float>(time)};
}
std::uint32_t usage_prompt(const PyInferenceUsage& s) {
  return s.prompt_tokens;
}
std::uint32_t usage_completion(const PyInferenceUsage& s) {
  return s.completion_tokens;
}
std::uint32_t usage_total(const PyInferenceUsage& s) {
  return s.total_tokens;
}
// Widening back to double exposes the earlier narrowing: a time given as 0.1 reads back as about
// 0.100000001.
double usage_time(const PyInferenceUsage& s) {
  return s.total_time_sec;
}
// Formats the stored 32-bit time directly, so 0.1 prints as `time_sec=0.1` even though the getter
// returns a longer number, and 2.0 prints as `time_sec=2`.
std::string usage_repr(const PyInferenceUsage& s) {
  return "InferenceUsage(prompt=" + std::to_string(s.prompt_tokens) +
         ", completion=" + std::to_string(s.completion_tokens) +
         ", total=" + std::to_string(s.total_tokens) + ", time_sec=" + plain_f32(s.total_time_sec) +
         ")";
}

PyInferenceChunk make_chunk(std::optional<std::string> delta,
                            std::optional<std::string> reasoning_delta,
                            std::optional<std::vector<PyInferenceToolCall>> tool_calls,
                            std::optional<std::string> finish_reason) {
  // A missing tool-call list becomes an empty one, so `chunk_calls` returns a list in either case;
  // the other three fields keep None.
  return {std::move(delta), std::move(reasoning_delta),
          tool_calls.value_or(std::vector<PyInferenceToolCall>{}), std::move(finish_reason)};
}
std::optional<std::string> chunk_delta(const PyInferenceChunk& s) {
  return s.delta;
}
std::optional<std::string> chunk_reasoning(const PyInferenceChunk& s) {
  return s.reasoning_delta;
}
std::vector<PyInferenceToolCall> chunk_calls(const PyInferenceChunk& s) {
  return s.tool_calls;
}
std::optional<std::string> chunk_finish(const PyInferenceChunk& s) {
  return s.finish_reason;
}
// Shows only the delta and the finish reason. A chunk carrying nothing but reasoning or tool calls
// therefore prints `delta=None, finish_reason=None`.
std::string chunk_repr(const PyInferenceChunk& s) {
  return "InferenceChunk(delta=" + debug_text(s.delta) +
         ", finish_reason=" + debug_text(s.finish_reason) + ")";
}

PyInferenceResult make_result(std::string finish_reason, std::string model, PyInferenceUsage usage,
                              std::optional<std::string> content,
                              std::optional<std::string> reasoning_content,
                              std::optional<std::vector<PyInferenceToolCall>> tool_calls) {
  // Aggregate initialization follows the field order of `PyInferenceResult`. `finish_reason` and
  // `model` are both strings, as `content` and `reasoning_content` are both optional strings, so
  // swapping either pair would compile and mix up the values.
  return {std::move(finish_reason),
          std::move(model),
          usage,
          std::move(content),
          std::move(reasoning_content),
          tool_calls.value_or(std::vector<PyInferenceToolCall>{})};
}
std::optional<std::string> result_content(const PyInferenceResult& s) {
  return s.content;
}
std::optional<std::string> result_reasoning(const PyInferenceResult& s) {
  return s.reasoning_content;
}
std::vector<PyInferenceToolCall> result_calls(const PyInferenceResult& s) {
  return s.tool_calls;
}
std::string result_finish(const PyInferenceResult& s) {
  return s.finish_reason;
}
std::string result_model(const PyInferenceResult& s) {
  return s.model;
}
PyInferenceUsage result_usage(const PyInferenceResult& s) {
  return s.usage;
}
// Names the model and the finish reason only; the generated text does not appear in the debug
// form.
std::string result_repr(const PyInferenceResult& s) {
  return "InferenceResult(model=" + quoted_form(s.model) +
         ", finish_reason=" + quoted_form(s.finish_reason) + ")";
}

// Takes the raw handle so that the very same Python object comes back, as the protocol expects of
// an async iterator. Borrowing adds the reference that the caller will own.
nb::object stream_aiter(nb::handle self) {
  return nb::borrow(self);
}
// The exception is carried as the outcome of the awaitable and described by a `PendingError`, so
// it is raised at the `await` and not by the call. An `async for` over the stream thus ends
// normally without running its body.
Awaitable<std::expected<PyInferenceChunk, PendingError>> stream_anext(
    const PyInferenceChunkStream&) {
  return {{},
          std::expected<PyInferenceChunk, PendingError>(std::unexpected(
              PendingError::builtin(PyExc_StopAsyncIteration, "stream exhausted")))};
}

// Names the classes for registration while the library's static objects are initialized. The
// unnamed namespace keeps this constant apart from those of the same name elsewhere.
const bool registered = register_additions({
    {"ChatMessageInput", &class_getter<PyChatMessageInput>},
    {"ChatRole", &class_getter<PyChatRole>},
    {"InferenceChunk", &class_getter<PyInferenceChunk>},
    {"InferenceChunkStream", &class_getter<PyInferenceChunkStream>},
    {"InferenceImage", &class_getter<PyInferenceImage>},
    {"InferenceImageSource", &class_getter<PyInferenceImageSource>},
    {"InferenceResult", &class_getter<PyInferenceResult>},
    {"InferenceToolCall", &class_getter<PyInferenceToolCall>},
    {"InferenceUsage", &class_getter<PyInferenceUsage>},
});

}  // namespace

// Without a constructor, Python builds a source through the two factories, which keeps exactly one
// kind of payload in it. Since `bytes` and `path` are already taken by the factories, the getters
// need the other names `data` and `path_value`.
void PyClass<PyInferenceImageSource>::declare(nb::class_<PyInferenceImageSource>& cls) {
  bind::static_method<&source_bytes>(cls, "bytes", nb::arg("data"),
                                     "Build a bytes-backed image source from raw encoded bytes.");
  bind::static_method<&source_path>(cls, "path", nb::arg("path"),
                                    "Build a path-backed image source from a local file path.");
  bind::getter<&source_kind>(cls, "kind", "The variant: \"bytes\" or \"path\".");
  bind::getter<&source_data>(cls, "data",
                             "The raw image bytes for the bytes variant, None otherwise.");
  bind::getter<&source_path_value>(cls, "path_value",
                                   "The local file path for the path variant, None otherwise.");
  bind::method<&source_repr>(cls, "__repr__");
}
// The two factories spare the caller the separate source object; `from_path(p)` gives the same
// content as passing `InferenceImageSource.path(p)` to the constructor.
void PyClass<PyInferenceImage>::declare(nb::class_<PyInferenceImage>& cls) {
  bind::constructor<&make_image>(cls, nb::kw_only(), nb::arg("source"));
  bind::static_method<&image_from_bytes>(
      cls, "from_bytes", nb::arg("bytes"),
      "Build an image from raw encoded bytes (PNG, JPEG, WebP, ...).");
  bind::static_method<&image_from_path>(cls, "from_path", nb::arg("path"),
                                        "Build an image from a local file path.");
  bind::getter<&image_source>(cls, "source", "The underlying image source.");
  bind::method<&image_repr>(cls, "__repr__");
}
// The constructor is keyword-only, while the two factories also accept positional arguments.
// `has_images` is bound as a method and needs parentheses in Python, unlike `role`, `text` and
// `images`.
void PyClass<PyChatMessageInput>::declare(nb::class_<PyChatMessageInput>& cls) {
  bind::constructor<&make_message>(cls, nb::kw_only(), nb::arg("role"), nb::arg("text"),
                                   nb::arg("images").none() = nb::none());
  bind::static_method<&text_only>(cls, "text_only", nb::arg("role"), nb::arg("text"),
                                  "Build a text-only chat message.");
  bind::static_method<&with_images>(cls, "with_images", nb::arg("role"), nb::arg("text"),
                                    nb::arg("images"),
                                    "Build a chat message with images attached.");
  bind::method<&has_images>(cls, "has_images", "Whether this message has any image attachments.");
  bind::getter<&message_role>(cls, "role", "The role that produced this message.");
  bind::getter<&message_body>(cls, "text", "The textual content of the message.");
  bind::getter<&message_images>(cls, "images", "Image attachments on this message.");
  bind::method<&message_repr>(cls, "__repr__");
}
// All three fields are required, since none of the arguments has a default.
void PyClass<PyInferenceToolCall>::declare(nb::class_<PyInferenceToolCall>& cls) {
  bind::constructor<&make_tool_call>(cls, nb::kw_only(), nb::arg("id"), nb::arg("name"),
                                     nb::arg("arguments"));
  bind::getter<&call_id>(cls, "id", "Provider-assigned call identifier.");
  bind::getter<&call_name>(cls, "name", "Tool function name.");
  bind::getter<&call_arguments>(cls, "arguments", "Tool arguments as a JSON string.");
  bind::method<&call_repr>(cls, "__repr__");
}
// Each argument defaults to zero, so an empty call gives a valid usage object to pass to
// `InferenceResult`.
void PyClass<PyInferenceUsage>::declare(nb::class_<PyInferenceUsage>& cls) {
  bind::constructor<&make_usage>(cls, nb::kw_only(), nb::arg("prompt_tokens") = 0,
                                 nb::arg("completion_tokens") = 0, nb::arg("total_tokens") = 0,
                                 nb::arg("total_time_sec") = 0.0);
  bind::getter<&usage_prompt>(cls, "prompt_tokens", "Tokens in the prompt.");
  bind::getter<&usage_completion>(cls, "completion_tokens", "Tokens generated.");
  bind::getter<&usage_total>(cls, "total_tokens", "Total tokens (prompt + completion).");
  bind::getter<&usage_time>(cls, "total_time_sec", "Total wall-clock inference time in seconds.");
  bind::method<&usage_repr>(cls, "__repr__");
}
// Everything is optional: a call without arguments makes a chunk with no text, no tool calls and
// no finish reason.
void PyClass<PyInferenceChunk>::declare(nb::class_<PyInferenceChunk>& cls) {
  bind::constructor<&make_chunk>(cls, nb::kw_only(), nb::arg("delta").none() = nb::none(),
                                 nb::arg("reasoning_delta").none() = nb::none(),
                                 nb::arg("tool_calls").none() = nb::none(),
                                 nb::arg("finish_reason").none() = nb::none());
  bind::getter<&chunk_delta>(cls, "delta", "Incremental text content.");
  bind::getter<&chunk_reasoning>(cls, "reasoning_delta", "Incremental reasoning content.");
  bind::getter<&chunk_calls>(cls, "tool_calls", "Tool calls completed in this chunk.");
  bind::getter<&chunk_finish>(cls, "finish_reason",
                              "Set on the final chunk when generation stops.");
  bind::method<&chunk_repr>(cls, "__repr__");
}
// The argument names are matched to the parameters of `make_result` by position, so both lists
// must change together. The first three have no default and must be given.
void PyClass<PyInferenceResult>::declare(nb::class_<PyInferenceResult>& cls) {
  bind::constructor<&make_result>(cls, nb::kw_only(), nb::arg("finish_reason"), nb::arg("model"),
                                  nb::arg("usage"), nb::arg("content").none() = nb::none(),
                                  nb::arg("reasoning_content").none() = nb::none(),
                                  nb::arg("tool_calls").none() = nb::none());
  bind::getter<&result_content>(cls, "content", "The generated text content, if any.");
  bind::getter<&result_reasoning>(cls, "reasoning_content",
                                  "Reasoning / chain-of-thought content, if the model exposes it.");
  bind::getter<&result_calls>(cls, "tool_calls", "Tool calls requested by the model.");
  bind::getter<&result_finish>(cls, "finish_reason", "Why the model stopped generating.");
  bind::getter<&result_model>(cls, "model", "The model identifier that produced this result.");
  bind::getter<&result_usage>(cls, "usage", "Token usage statistics.");
  bind::method<&result_repr>(cls, "__repr__");
}
// No constructor is bound, so Python code cannot create a stream by calling the class. `__aiter__`
// is defined directly on the class because it works on the Python object itself and not on the C++
// value.
void PyClass<PyInferenceChunkStream>::declare(nb::class_<PyInferenceChunkStream>& cls) {
  cls.def("__aiter__", &stream_aiter);
  bind::method<&stream_anext>(cls, "__anext__");
}

}  // namespace vornex::py
