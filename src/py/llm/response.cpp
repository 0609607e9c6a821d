// CompletionResponse, StructuredResponse, EmbeddingResponse and RequestTiming: read-only results
// whose every read builds new Python objects.
#include "py/llm/response.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>

#include "py/additions.h"
#include "py/bind.h"
#include "py/convert.h"
#include "py/debug_form.h"
#include "py/llm/artifact.h"
#include "py/llm/class_util.h"
#include "py/llm/generated_media.h"
#include "py/llm/token_usage.h"
#include "py/llm/tool.h"
#include "py/llm/vocabulary.h"
#include "py/llm_glue.h"

namespace vornex::py {
namespace {

using OptStr = std::optional<std::string>;

/// Provider output: markers inside stay plain dicts, and JSON null is None.
nb::object plain(const json::Value& value) {
  return json_to_py(value, Markers::Plain);
}

// The record is copied into a new wrapper, so the Python object does not point into the response.
// The return type is `nb::object` because the result may also be None.
nb::object timing_or_none(const std::optional<llm::RequestTiming>& timing) {
  return timing ? to_py(PyRequestTiming{*timing}) : nb::none();
}
// The completion and structured responses share this form; the embedding response builds a dict of
// its own instead.
nb::object usage_or_none(const std::optional<llm::TokenUsage>& usage) {
  return usage ? token_usage_to_py(*usage) : nb::none();
}
nb::object reasoning_or_none(const std::optional<llm::ReasoningTrace>& reasoning) {
  return reasoning ? to_py(PyReasoningTrace{*reasoning}) : nb::none();
}

// --- CompletionResponse --------------------------------------------------------------------------

namespace completion {

// These names must match the branches of `getitem`, one for one. A name listed here without a
// branch would make `dict(response)` fail with KeyError, since `dict` asks for `keys()` and then
// reads each item.
constexpr const char* kKeys[] = {"content",  "model",     "finish_reason", "tool_calls", "usage",
                                 "cost",     "timing",    "images",        "audio",      "videos",
                                 "metadata", "reasoning", "citations",     "artifacts"};

using R = PyCompletionResponse;

OptStr content(const R& self) {
  return self.value.content;
}
std::string model(const R& self) {
  return self.value.model;
}
OptStr finish_reason(const R& self) {
  return self.value.finish_reason;
}
// The attribute gives typed tool-call objects, whereas `response["tool_calls"]` gives plain dicts.
std::vector<PyToolCall> tool_calls(const R& self) {
  return py_tool_calls(self.value.tool_calls);
}
nb::object usage(const R& self) {
  return usage_or_none(self.value.usage);
}
std::optional<double> cost(const R& self) {
  return self.value.cost;
}
nb::object timing(const R& self) {
  return timing_or_none(self.value.timing);
}
// The template argument picks the wrapper for the elements, so one helper serves images, audio and
// videos.
std::vector<PyGeneratedImage> images(const R& self) {
  return py_generated_media<PyGeneratedImage>(self.value.images);
}
std::vector<PyGeneratedAudio> audio(const R& self) {
  return py_generated_media<PyGeneratedAudio>(self.value.audio);
}
std::vector<PyGeneratedVideo> videos(const R& self) {
  return py_generated_media<PyGeneratedVideo>(self.value.videos);
}
// The attribute is called `metadata_extra`, but the matching item key is `metadata`; both convert
// the same JSON.
nb::object metadata_extra(const R& self) {
  return plain(self.value.metadata);
}
nb::object reasoning(const R& self) {
  return reasoning_or_none(self.value.reasoning);
}
std::vector<PyCitation> citations(const R& self) {
  return py_citations(self.value.citations);
}
std::vector<PyArtifact> artifacts(const R& self) {
  return py_artifacts(self.value.artifacts);
}

// The list does not depend on the response. `usage` is named even when `response["usage"]` would
// be None, so a listed key does not mean that a value is present.
std::vector<std::string> keys(const R&) {
  return {std::begin(kKeys), std::end(kKeys)};
}

// The raw string stays available through `finish_reason`. An empty result from the engine becomes
// None, and nothing is stored in the wrapper between calls.
std::optional<PyFinishReason> finish_reason_normalized(const R& self) {
  std::optional<llm::FinishReason> reason = self.value.finish_reason_normalized();
  if (!reason) return std::nullopt;
  return PyFinishReason{std::move(*reason)};
}

/// A list form of the item access, or None when it cannot be written.
nb::object list_form(const serde::Result<json::Value>& written) {
  return written ? plain(*written) : nb::none();
}

// Optional fields get a key only when they are set, so a reader must allow for missing keys; `url`
// and `metadata` are written each time. The tests check presence and not value, so a `start` of 0
// is still written.
json::Value citation_json(const llm::Citation& c) {
  json::Value out = json::Value::object();
  out["url"] = c.url;
  if (c.title) out["title"] = *c.title;
  if (c.snippet) out["snippet"] = *c.snippet;
  if (c.start) out["start"] = *c.start;
  if (c.end) out["end"] = *c.end;
  if (c.document_id) out["document_id"] = *c.document_id;
  out["metadata"] = c.metadata;
  return out;
}

// Keys are compared exactly, including case. Structured values mostly come back as plain lists and
// dicts rather than the typed objects that the attributes give, so a field added to an engine
// record does not show up here unless its branch writes it.
nb::object getitem(const R& self, std::string key) {
  const llm::CompletionResponse& r = self.value;
  if (key == "content") return to_py(r.content);
  if (key == "model") return to_py(r.model);
  if (key == "finish_reason") return to_py(r.finish_reason);
  if (key == "tool_calls") {
    // Starting from an empty array means that a response without tool calls gives an empty list,
    // not None.
    json::Value out = json::Value::array();
    for (const llm::ToolCall& c : r.tool_calls) {
      out.push_back(json::Value{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    }
    return plain(out);
  }
  // This dict carries three counts only. The reasoning, cached and audio counts are not in it, and
  // the `usage` attribute returns a different form, made by `token_usage_to_py`.
  if (key == "usage") {
    if (!r.usage) return nb::none();
    return plain(json::Value{{"prompt_tokens", r.usage->prompt_tokens},
                             {"completion_tokens", r.usage->completion_tokens},
                             {"total_tokens", r.usage->total_tokens}});
  }
  if (key == "cost") return to_py(r.cost);
  // Timing is an exception to the dict form: item access returns the same kind of `RequestTiming`
  // object as the attribute.
  if (key == "timing") return timing_or_none(r.timing);
  // Writing media as JSON can fail, and `list_form` then gives None instead of raising. The
  // `images` attribute does not take this route, so it can still return objects when this item is
  // None.
  if (key == "images") return list_form(generated_images_to_json(r.images));
  if (key == "audio") return list_form(generated_audio_to_json(r.audio));
  if (key == "videos") return list_form(generated_videos_to_json(r.videos));
  if (key == "metadata") return plain(r.metadata);
  // With a trace present, `text` and `redacted` are in the dict each time, while `signature` and
  // `effort` appear only when set. Without a trace the whole item is None.
  if (key == "reasoning") {
    if (!r.reasoning) return nb::none();
    json::Value out = json::Value::object();
    out["text"] = r.reasoning->text;
    out["redacted"] = r.reasoning->redacted;
    if (r.reasoning->signature) out["signature"] = *r.reasoning->signature;
    if (r.reasoning->effort) out["effort"] = *r.reasoning->effort;
    return plain(out);
  }
  if (key == "citations") {
    json::Value out = json::Value::array();
    for (const llm::Citation& c : r.citations) out.push_back(citation_json(c));
    return plain(out);
  }
  if (key == "artifacts") return list_form(artifacts_to_json(r.artifacts));
  // The error must be set before the throw, because `nb::python_error` takes over the Python error
  // that is pending. The key itself is the exception's argument, as with a dict: `response["foo"]`
  // raises `KeyError('foo')`. Passing the size keeps a key with an embedded null character whole.
  PyErr_SetObject(PyExc_KeyError, nb::str(key.data(), key.size()).ptr());
  throw nb::python_error();
}

std::string repr(const R& self) {
  // Inserted as they are, without escaping.
  return "CompletionResponse(model='" + self.value.model + "', content='" +
         self.value.content.value_or("") + "')";
}

}  // namespace completion

// --- StructuredResponse --------------------------------------------------------------------------

namespace structured {

using S = PyStructuredResponse;

// `data` and `metadata` convert after the other arguments; their errors start with their names.
S make(nb::object data, std::string model, std::optional<PyTokenUsage> usage,
       std::optional<double> cost, std::optional<PyRequestTiming> timing, nb::object metadata) {
  // The constructor has no parameters for reasoning, citations or artifacts, so an object built
  // from Python keeps those three empty.
  StructuredResult v;
  v.model = std::move(model);
  // The argument is the Python wrapper, while the result stores the engine record, so the inner
  // value is taken out; `timing` below is handled the same way.
  if (usage) v.usage = usage->value;
  v.cost = cost;
  if (timing) v.timing = timing->value;
  // There is no None check here, unlike for `metadata`: `data` is a required argument and None is
  // passed on to the conversion like any other value.
  v.data = llm_json(data, "data");
  // When None is given, `v.metadata` keeps its default-constructed JSON value.
  if (!metadata.is_none()) v.metadata = llm_json(metadata, "metadata");
  return {std::move(v)};
}
// Since `make` stored the value as JSON, a read rebuilds it from that JSON and does not return the
// object that was passed in. Changes made to the returned value do not reach the response.
nb::object data(const S& self) {
  return plain(self.value.data);
}
nb::object usage(const S& self) {
  return usage_or_none(self.value.usage);
}
nb::object timing(const S& self) {
  return timing_or_none(self.value.timing);
}
nb::object metadata(const S& self) {
  return plain(self.value.metadata);
}
nb::object reasoning(const S& self) {
  return reasoning_or_none(self.value.reasoning);
}
std::vector<PyCitation> citations(const S& self) {
  return py_citations(self.value.citations);
}
std::vector<PyArtifact> artifacts(const S& self) {
  return py_artifacts(self.value.artifacts);
}
// The model name goes through `quoted_form` here, whereas the `CompletionResponse` form puts it
// between quotes unchanged.
std::string repr(const S& self) {
  return "StructuredResponse(model=" + quoted_form(self.value.model) + ")";
}

}  // namespace structured

// --- EmbeddingResponse ---------------------------------------------------------------------------

namespace embedding {

using E = PyEmbeddingResponse;

// The whole set of vectors is copied and then converted on each read. With 3 vectors of 1000
// numbers, `response.embeddings[0]` still converts all 3000, so code that loops should read the
// attribute once and keep the list.
std::vector<std::vector<float>> embeddings(const E& self) {
  return self.value.embeddings;
}
// Usage is a plain dict with seven counts here, not the form that the other responses return. A
// new count in the engine's record must be added by hand to become visible.
nb::object usage(const E& self) {
  if (!self.value.usage) return nb::none();
  const llm::TokenUsage& u = *self.value.usage;
  nb::dict out;
  out["prompt_tokens"] = u.prompt_tokens;
  out["completion_tokens"] = u.completion_tokens;
  out["total_tokens"] = u.total_tokens;
  out["reasoning_tokens"] = u.reasoning_tokens;
  out["cached_input_tokens"] = u.cached_input_tokens;
  out["audio_input_tokens"] = u.audio_input_tokens;
  out["audio_output_tokens"] = u.audio_output_tokens;
  return out;
}
nb::object timing(const E& self) {
  return timing_or_none(self.value.timing);
}
nb::object metadata(const E& self) {
  return plain(self.value.metadata);
}
// The number shown counts the vectors, not their length: two inputs with 1000 numbers each print
// as `embeddings=2`.
std::string repr(const E& self) {
  return "EmbeddingResponse(model='" + self.value.model +
         "', embeddings=" + std::to_string(self.value.embeddings.size()) + ")";
}

}  // namespace embedding

// --- RequestTiming -------------------------------------------------------------------------------

namespace timing_ {

// The field is a template argument because `bind::getter` takes a function at compile time. Each
// field thus gets a function of its own from this single body, and a member of another type is
// rejected by the compiler.
template <std::optional<std::uint64_t> llm::RequestTiming::*Field>
std::optional<std::uint64_t> get(const PyRequestTiming& self) {
  return self.value.*Field;
}
std::string repr(const PyRequestTiming& self) {
  // One formatter serves the three fields, so set and unset values print alike across them.
  auto ms = [](const std::optional<std::uint64_t>& v) {
    return debug_optional(v, [](std::uint64_t n) { return std::to_string(n); });
  };
  return "RequestTiming(queue_ms=" + ms(self.value.queue_ms) +
         ", execution_ms=" + ms(self.value.execution_ms) + ", total_ms=" + ms(self.value.total_ms) +
         ")";
}

}  // namespace timing_
}  // namespace

// No constructor is bound for this class, nor for the embedding and timing classes below; of the
// classes in this file, only `StructuredResponse` gets one.
void PyClass<PyCompletionResponse>::declare(nb::class_<PyCompletionResponse>& cls) {
  using namespace completion;
  bind::getter<&content>(cls, "content");
  bind::getter<&model>(cls, "model");
  bind::getter<&finish_reason>(cls, "finish_reason");
  bind::getter<&tool_calls>(cls, "tool_calls");
  bind::getter<&usage>(cls, "usage");
  bind::getter<&cost>(cls, "cost");
  bind::getter<&timing>(cls, "timing");
  bind::getter<&images>(cls, "images");
  bind::getter<&audio>(cls, "audio");
  bind::getter<&videos>(cls, "videos");
  // The Python name differs from the `metadata` item key on purpose of access only: code that
  // loops over `keys()` cannot use each key as an attribute name.
  bind::getter<&metadata_extra>(cls, "metadata_extra");
  bind::getter<&reasoning>(
      cls, "reasoning",
      "Reasoning trace from models that expose one (Anthropic extended thinking,\n"
      "DeepSeek R1, OpenAI o-series, xAI Grok, Gemini thoughts).");
  bind::getter<&citations>(cls, "citations",
                           "Web/document citations backing the model's statement (Perplexity,\n"
                           "Gemini grounding, Anthropic web search).");
  bind::getter<&artifacts>(cls, "artifacts",
                           "Typed inline artifacts extracted from the response (SVG, code blocks,\n"
                           "markdown, mermaid, html, latex, json, custom).");
  bind::method<&keys>(cls, "keys", "");
  // Together with `keys`, this gives Python what `dict(response)` needs.
  bind::method<&getitem>(cls, "__getitem__", nb::arg("key"));
  bind::method<&finish_reason_normalized>(
      cls, "finish_reason_normalized",
      "Lazily map the raw provider finish-reason string into a normalized\n"
      "[`FinishReason`].");
  // This goes through `cls.def` directly, not the `bind` helpers, and the qualified name selects
  // this namespace's `repr` among the several in the file.
  cls.def("__repr__", &completion::repr);
}

void PyClass<PyStructuredResponse>::declare(nb::class_<PyStructuredResponse>& cls) {
  using namespace structured;
  // The argument names pair with the parameters of `make` by position, so reordering one list
  // means reordering the other. `data` and `model` have no default and must be given; the
  // remaining four may be left out.
  bind::constructor<&make>(
      cls, nb::kw_only(), nb::arg("data").none(), nb::arg("model").none(),
      nb::arg("usage").none() = nb::none(), nb::arg("cost").none() = nb::none(),
      nb::arg("timing").none() = nb::none(), nb::arg("metadata").none() = nb::none());
  bind::getter<&data>(cls, "data", "The extracted structured value.");
  // `model` and `cost` are bound straight to members, while the other attributes need a getter
  // that builds a Python form from JSON or engine records.
  bind::field<&PyStructuredResponse::value, &StructuredResult::model>(
      cls, "model", "The model that produced the response.");
  bind::getter<&structured::usage>(cls, "usage", "Token usage for the request.");
  bind::field<&PyStructuredResponse::value, &StructuredResult::cost>(cls, "cost",
                                                                     "Estimated cost in USD.");
  bind::getter<&structured::timing>(cls, "timing", "Request timing.");
  bind::getter<&metadata>(cls, "metadata", "Provider-specific metadata.");
  bind::getter<&structured::reasoning>(cls, "reasoning",
                                       "Reasoning trace, if exposed by the provider.");
  bind::getter<&structured::citations>(cls, "citations",
                                       "Web/document citations backing the response.");
  bind::getter<&structured::artifacts>(cls, "artifacts",
                                       "Inline artifacts extracted from the response.");
  cls.def("__repr__", &structured::repr);
}

void PyClass<PyEmbeddingResponse>::declare(nb::class_<PyEmbeddingResponse>& cls) {
  using namespace embedding;
  bind::getter<&embeddings>(cls, "embeddings", "The embedding vectors, one per input text.");
  bind::field<&PyEmbeddingResponse::value, &llm::EmbeddingResponse::model>(
      cls, "model", "The model used to generate the embeddings.");
  // This getter returns a dict, so Python code reads `response.usage["total_tokens"]` here.
  bind::getter<&embedding::usage>(cls, "usage",
                                  "Token usage statistics, if provided by the model.");
  bind::field<&PyEmbeddingResponse::value, &llm::EmbeddingResponse::cost>(
      cls, "cost", "Estimated cost in USD, if available.");
  bind::getter<&embedding::timing>(cls, "timing",
                                   "Request timing breakdown (queue, execution, total).");
  bind::getter<&embedding::metadata>(cls, "metadata",
                                     "Provider-specific metadata as a Python dict.");
  cls.def("__repr__", &embedding::repr);
}

void PyClass<PyRequestTiming>::declare(nb::class_<PyRequestTiming>& cls) {
  using T = llm::RequestTiming;
  // A new timing field needs its own line here and a separate entry in `timing_::repr`; neither
  // follows from the other.
  bind::getter<&timing_::get<&T::queue_ms>>(cls, "queue_ms",
                                            "Time spent in the provider queue, in milliseconds.");
  bind::getter<&timing_::get<&T::execution_ms>>(
      cls, "execution_ms", "Time spent executing the request, in milliseconds.");
  bind::getter<&timing_::get<&T::total_ms>>(
      cls, "total_ms", "Total wall-clock time for the request, in milliseconds.");
  cls.def("__repr__", &timing_::repr);
}

namespace {

// The call runs during static initialisation. Each string repeats the `name` of the matching
// `PyClass` in the header, so a rename has to change both.
const bool registered = register_additions({
    {"CompletionResponse", &class_getter<PyCompletionResponse>},
    {"StructuredResponse", &class_getter<PyStructuredResponse>},
    {"EmbeddingResponse", &class_getter<PyEmbeddingResponse>},
    {"RequestTiming", &class_getter<PyRequestTiming>},
});

}  // namespace

}  // namespace vornex::py
