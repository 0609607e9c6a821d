// Records declared the way the data model declares its own, used across the serde
// tests: the workflow history records, an image source, content kinds, message content,
// a record of the special value kinds, records of plain paths and of floats, and records
// whose positional forms turn on defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "serde/serde.h"

namespace fixture {

namespace serde = vornex::serde;
using vornex::json::Value;

// ---- workflow history ------------------------------------------------------------------

enum class PauseReason { Manual, InputRequired };
// Names pair with enumerators by position, so both lists must keep the same order. They are
// matched exactly: "manual" is refused, with both names listed in the error.
constexpr auto serde_schema(serde::tag_t<PauseReason>) {
  return serde::enumeration<PauseReason>("PauseReason", "Manual", "InputRequired");
}

struct WorkflowStarted {
  // A free value keeps an explicit null, but a missing key is still an error:
  // {"type":"WorkflowStarted"} fails with a missing field `input`.
  Value input;
};
struct EventReceived {
  std::string event_type;
  // Absent and null both read as none, and none is left out when written, so a null in the input
  // does not come back.
  std::optional<std::string> source_step;
};
struct StepDispatched {
  std::string step_name;
  std::string event_type;
};
struct StepCompleted {
  std::string step_name;
  std::uint64_t duration_ms = 0;
  std::string output_type;
};
struct StepFailed {
  std::string step_name;
  std::string error;
  std::uint64_t duration_ms = 0;
};
struct LlmCallStarted {
  std::string provider;
  std::string model;
};
struct LlmCallCompleted {
  std::string provider;
  std::string model;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
};
struct LlmCallFailed {
  std::string provider;
  std::string model;
  std::string error;
  std::uint64_t duration_ms = 0;
};
struct WorkflowPaused {
  PauseReason reason = PauseReason::Manual;
  // std::size_t may be the same type as std::uint64_t, so the type alone cannot choose the
  // wording. The schema's expecting("usize") makes -1 report "expected usize" and not "expected
  // u64".
  std::size_t pending_count = 0;
};
// Has no fields and no record schema; the variant schema lists it with unit. Extra keys beside its
// tag are ignored, but its array form allows nothing after the tag.
struct WorkflowResumed {};
struct InputRequested {
  std::string request_id;
  std::string prompt;
};
struct InputReceived {
  std::string request_id;
};
struct WorkflowCompleted {
  std::uint64_t duration_ms = 0;
};
struct WorkflowFailed {
  std::string error;
  std::uint64_t duration_ms = 0;
};
struct WorkflowTimedOut {
  std::uint64_t elapsed_ms = 0;
};

using HistoryEventKind =
    std::variant<WorkflowStarted, EventReceived, StepDispatched, StepCompleted, StepFailed,
                 LlmCallStarted, LlmCallCompleted, LlmCallFailed, WorkflowPaused, WorkflowResumed,
                 InputRequested, InputReceived, WorkflowCompleted, WorkflowFailed,
                 WorkflowTimedOut>;

// Defines the schema function for T. The alias R exists so that F can name members without
// repeating the record, which means F works only inside this macro's arguments. #T becomes the
// name shown in messages, as in "expected struct RequestTiming". The order of the fields is the
// order in which they are written, the order of the array form, and the order in which the first
// missing field is looked for.
#define FIXTURE_RECORD(T, ...)                   \
  constexpr auto serde_schema(serde::tag_t<T>) { \
    using R = T;                                 \
    return serde::record<T>(#T, __VA_ARGS__);    \
  }
// The member's name is also its JSON key, so renaming a member changes the format and the
// messages.
#define F(name) serde::field(#name, &R::name)

FIXTURE_RECORD(WorkflowStarted, F(input))
FIXTURE_RECORD(EventReceived, F(event_type), F(source_step))
FIXTURE_RECORD(StepDispatched, F(step_name), F(event_type))
FIXTURE_RECORD(StepCompleted, F(step_name), F(duration_ms), F(output_type))
FIXTURE_RECORD(StepFailed, F(step_name), F(error), F(duration_ms))
FIXTURE_RECORD(LlmCallStarted, F(provider), F(model))
FIXTURE_RECORD(LlmCallCompleted, F(provider), F(model), F(prompt_tokens), F(completion_tokens),
               F(total_tokens), F(duration_ms))
FIXTURE_RECORD(LlmCallFailed, F(provider), F(model), F(error), F(duration_ms))
FIXTURE_RECORD(WorkflowPaused, F(reason), F(pending_count).expecting("usize"))
FIXTURE_RECORD(InputRequested, F(request_id), F(prompt))
FIXTURE_RECORD(InputReceived, F(request_id))
FIXTURE_RECORD(WorkflowCompleted, F(duration_ms))
FIXTURE_RECORD(WorkflowFailed, F(error), F(duration_ms))
FIXTURE_RECORD(WorkflowTimedOut, F(elapsed_ms))

constexpr auto serde_schema(serde::tag_t<HistoryEventKind>) {
  // The tag sits beside the variant's own fields under "type" and is written first, wherever it
  // stood in the input. AsDeclared keeps the names below as the exact tags, so "workflowStarted"
  // is unknown. Their order is also the order in which an unknown tag's error lists them, which
  // the golden table copies in kHistoryNames.
  return serde::internally_tagged<HistoryEventKind>(
      "HistoryEventKind", "type", serde::Rename::AsDeclared,
      serde::alt<WorkflowStarted>("WorkflowStarted"), serde::alt<EventReceived>("EventReceived"),
      serde::alt<StepDispatched>("StepDispatched"), serde::alt<StepCompleted>("StepCompleted"),
      serde::alt<StepFailed>("StepFailed"), serde::alt<LlmCallStarted>("LlmCallStarted"),
      serde::alt<LlmCallCompleted>("LlmCallCompleted"), serde::alt<LlmCallFailed>("LlmCallFailed"),
      serde::alt<WorkflowPaused>("WorkflowPaused"), serde::unit<WorkflowResumed>("WorkflowResumed"),
      serde::alt<InputRequested>("InputRequested"), serde::alt<InputReceived>("InputReceived"),
      serde::alt<WorkflowCompleted>("WorkflowCompleted"),
      serde::alt<WorkflowFailed>("WorkflowFailed"),
      serde::alt<WorkflowTimedOut>("WorkflowTimedOut"));
}

struct HistoryEvent {
  serde::Timestamp timestamp;
  // The initialiser only gives a new object a value. Without defaulted() in the schema the key is
  // still required, and leaving it out is reported as a missing field.
  std::uint64_t sequence = 0;
  HistoryEventKind kind;
};
FIXTURE_RECORD(HistoryEvent, F(timestamp), F(sequence), F(kind))

struct WorkflowHistory {
  serde::Uuid run_id;
  std::string workflow_name;
  std::vector<HistoryEvent> events;
};
FIXTURE_RECORD(WorkflowHistory, F(run_id), F(workflow_name), F(events))

// ---- media and content -------------------------------------------------------------------

enum class ContentKind {
  Image,
  Audio,
  Video,
  Document,
  ThreeDModel,
  Cad,
  Archive,
  Font,
  Code,
  Data,
  Other
};
constexpr auto serde_schema(serde::tag_t<ContentKind>) {
  // Eleven names for eleven enumerators, paired by position: index 10 reads as Other and index 11
  // is out of range. A new kind must go at the same place in both lists.
  return serde::enumeration<ContentKind>("ContentKind", "image", "audio", "video", "document",
                                         "three_d_model", "cad", "archive", "font", "code", "data",
                                         "other");
}

struct ContentHandle {
  std::string id;
  ContentKind kind = ContentKind::Other;
};
FIXTURE_RECORD(ContentHandle, F(id), F(kind))

struct ImageUrl {
  std::string url;
};
struct ImageBase64 {
  std::string data;
};
struct ImageProviderFile {
  std::string provider;
  std::string file_id;
};
using ImageSource = std::variant<ImageUrl, ImageBase64, ImageProviderFile, ContentHandle>;
FIXTURE_RECORD(ImageUrl, F(url))
FIXTURE_RECORD(ImageBase64, F(data))
FIXTURE_RECORD(ImageProviderFile, F(provider), F(file_id))
constexpr auto serde_schema(serde::tag_t<ImageSource>) {
  // SnakeCase turns ProviderFile into the tag "provider_file", while length errors still say
  // ImageSource::ProviderFile. Handle is a newtype around a record, so the fields of ContentHandle
  // lie next to the tag: {"type":"handle","id":"h1","kind":"audio"}.
  return serde::internally_tagged<ImageSource>(
      "ImageSource", "type", serde::Rename::SnakeCase, serde::alt<ImageUrl>("Url"),
      serde::alt<ImageBase64>("Base64"), serde::alt<ImageProviderFile>("ProviderFile"),
      serde::newtype<ContentHandle>("Handle"));
}

struct TextPart {
  std::string text;
};
FIXTURE_RECORD(TextPart, F(text))
using MessageContent = std::variant<std::string, std::vector<TextPart>>;
constexpr auto serde_schema(serde::tag_t<MessageContent>) {
  // Nothing in the JSON names the alternative; a string fits Text and an array of parts fits
  // Parts. Anything else, such as 5, gives one error for the whole enum and not one for each
  // alternative.
  return serde::untagged<MessageContent>("MessageContent", serde::alt<std::string>("Text"),
                                         serde::alt<std::vector<TextPart>>("Parts"));
}

// An externally tagged enumeration with every variant shape.
struct Shutdown {};
struct Resize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
FIXTURE_RECORD(Resize, F(width), F(height))
using Command = std::variant<Shutdown, std::string, Resize>;
constexpr auto serde_schema(serde::tag_t<Command>) {
  // The variant's name is the single key around its content, as in {"Say":"hi"} or
  // {"Resize":{"width":3,"height":4}}. The unit variant is written as the bare string "Shutdown".
  return serde::externally_tagged<Command>(
      "Command", serde::Rename::AsDeclared, serde::unit<Shutdown>("Shutdown"),
      serde::alt<std::string>("Say"), serde::alt<Resize>("Resize"));
}

// ---- special value kinds -------------------------------------------------------------

struct Special {
  serde::Uuid id;
  std::optional<float> scale;
  std::optional<double> ratio;
  std::optional<std::filesystem::path> path;
  // Keys are compared as parsed UUIDs and not as text, so a braced upper-case spelling and a plain
  // lower-case one of the same UUID share an entry, and the later value wins.
  std::map<serde::Uuid, std::uint8_t> refs;
  std::optional<MessageContent> content;
  std::optional<Command> command;
  std::vector<std::string> tags;
};
// Only id is required. Empty refs and tags are left out as well as unset optionals, so a record
// holding nothing but an id writes nothing but the id.
FIXTURE_RECORD(Special, F(id), F(scale), F(ratio), F(path), F(refs).defaulted().skip_if_empty(),
               F(content), F(command), F(tags).defaulted().skip_if_empty())

// Plain paths as members: one required, one defaulted.
struct Located {
  std::filesystem::path file;
  std::filesystem::path dir;
};
FIXTURE_RECORD(Located, F(file), F(dir).defaulted().skip_if_empty())

// Floats in every position: required, optional, and elements of a list.
struct Segment {
  double start = 0;
  float gain = 0;
  std::optional<float> level;
  std::optional<double> cost;
  std::vector<float> samples;
};
// samples may be missing from the input but has no skip_if_empty, so an empty list is still
// written, as []. The optional floats accept null; start, gain and the list elements do not.
FIXTURE_RECORD(Segment, F(start), F(gain), F(level), F(cost), F(samples).defaulted())

// Positional forms around defaults: a default before a required field, a required field
// before a default, and defaults only; the tagged form reads them from a buffered copy.
struct Retry {
  std::uint32_t attempts = 0;
  std::string target;
};
// A missing key gives 3, not the member's initial 0. The plus sign turns the lambda into a plain
// function pointer. In the array form this default cannot be used, because target follows it: [5]
// is refused as having 1 of 2 elements.
FIXTURE_RECORD(Retry, F(attempts).default_with(+[] { return std::uint32_t{3}; }), F(target))
struct Named {
  std::string name;
  std::uint32_t weight = 0;
};
// The default comes last, so the array form may stop early: ["a"] reads with weight 0.
FIXTURE_RECORD(Named, F(name), F(weight).defaulted())
struct Limits {
  std::uint32_t max = 0;
  std::vector<std::string> names;
};
FIXTURE_RECORD(Limits, F(max).defaulted(), F(names).defaulted())
using Job = std::variant<Retry, Named, Limits>;
constexpr auto serde_schema(serde::tag_t<Job>) {
  return serde::internally_tagged<Job>("Job", "kind", serde::Rename::SnakeCase,
                                       serde::alt<Retry>("Retry"), serde::alt<Named>("Named"),
                                       serde::alt<Limits>("Limits"));
}

#undef F
#undef FIXTURE_RECORD

// ---- records owned by later components ---------------------------------------------

// Copies of the request timing of the LLM data model and the byte map and error body of the
// peer protocol, as sample records.
struct RequestTiming {
  // Each field may be left out by key, so {} is valid, yet the array form needs all three places:
  // [1, 2] is too short and [null,null,null] is accepted. An optional is not a default.
  std::optional<std::uint64_t> queue_ms;
  std::optional<std::uint64_t> execution_ms;
  std::optional<std::uint64_t> total_ms;
};
// Spelled out in full because the two helper macros are undefined above.
constexpr auto serde_schema(serde::tag_t<RequestTiming>) {
  return serde::record<RequestTiming>("RequestTiming",
                                      serde::field("queue_ms", &RequestTiming::queue_ms),
                                      serde::field("execution_ms", &RequestTiming::execution_ms),
                                      serde::field("total_ms", &RequestTiming::total_ms));
}

using ByteMap = std::map<std::string, std::vector<std::uint8_t>>;

struct ErrorBody {
  std::string error;
};
constexpr auto serde_schema(serde::tag_t<ErrorBody>) {
  return serde::record<ErrorBody>("ErrorBody", serde::field("error", &ErrorBody::error));
}

}  // namespace fixture
