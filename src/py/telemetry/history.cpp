// HistoryEventKind, HistoryEvent and WorkflowHistory: every read copies the record out, every
// dict and JSON form comes from the one record declaration of the telemetry component.
#include "py/telemetry/history.h"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "py/additions.h"
#include "py/bind.h"
#include "py/context/class_util.h"
#include "py/extract.h"
#include "py/llm/class_util.h"
#include "py/py_sink.h"
#include "py/py_source.h"
#include "py/workflow/enums.h"

namespace vornex::py {
namespace {

namespace tm = telemetry;
using Kind = PyHistoryEventKind;

/// RuntimeError "Serialization error: {}"; an exception the interpreter raised while a
/// value was read is named by its type and message.
[[noreturn]] void raise_serialization(const serde::Error& error) {
  std::string message = error.text();
  // The cast is unchecked, so a Foreign error that reaches this point must carry an
  // nb::python_error as its payload. Without a payload the plain text is used alone.
  if (error.kind() == serde::Error::Kind::Foreign && error.payload) {
    message = type_qualname(std::static_pointer_cast<nb::python_error>(error.payload)->value()) + ": " + message;
  }
  raise_py(PyExc_RuntimeError, "Serialization error: " + message);
}

// The shared path of the three to_dict methods: the record's own declaration decides the keys, and
// a failed conversion surfaces as the RuntimeError of raise_serialization.
template <class T>
nb::object dict_of(const T& record) {
  serde::Result<nb::object> out = record_to_py(record);
  // raise_serialization does not return, so the dereference below is reached only with a value
  // present.
  if (!out) raise_serialization(out.error());
  return std::move(*out);
}

// --- HistoryEventKind --------------------------------------------------------------------------

namespace kind {

// The input is converted at once, so an object that has no JSON form fails here with a
// RuntimeError and not later, when the history is written out. The other factories only move their
// arguments into the record.
Kind workflow_started(nb::object input) {
  serde::Result<json::Value> value = json_value_from_py(input);
  if (!value) raise_serialization(value.error());
  return {tm::WorkflowStarted{std::move(*value)}};
}
// An absent source_step stays an empty optional, which keeps it distinct from a step with an empty
// name.
Kind event_received(std::string event_type, std::optional<std::string> source_step) {
  return {tm::EventReceived{std::move(event_type), std::move(source_step)}};
}
Kind step_dispatched(std::string step_name, std::string event_type) {
  return {tm::StepDispatched{std::move(step_name), std::move(event_type)}};
}
// The braces fill the record by position. Step name and output type are both strings, so swapping
// them would still compile; the order has to follow the record's fields.
Kind step_completed(std::string step_name, std::uint64_t duration_ms, std::string output_type) {
  return {tm::StepCompleted{std::move(step_name), duration_ms, std::move(output_type)}};
}
// Here the error text comes before the duration, while step_completed has the duration in the
// middle; each follows its own record.
Kind step_failed(std::string step_name, std::string error, std::uint64_t duration_ms) {
  return {tm::StepFailed{std::move(step_name), std::move(error), duration_ms}};
}
Kind llm_call_started(std::string provider, std::string model) {
  return {tm::LlmCallStarted{std::move(provider), std::move(model)}};
}
// The counts are stored as passed and the total is not computed: 10 prompt and 5 completion tokens
// with a total of 20 stay 10, 5 and 20.
Kind llm_call_completed(std::string provider, std::string model, std::uint32_t prompt_tokens,
                        std::uint32_t completion_tokens, std::uint32_t total_tokens, std::uint64_t duration_ms) {
  return {tm::LlmCallCompleted{std::move(provider), std::move(model), prompt_tokens, completion_tokens, total_tokens,
                               duration_ms}};
}
Kind llm_call_failed(std::string provider, std::string model, std::string error, std::uint64_t duration_ms) {
  return {tm::LlmCallFailed{std::move(provider), std::move(model), std::move(error), duration_ms}};
}
// The cast carries the number over, not the name, so the Python enum and the telemetry enum must
// give each reason the same value. A reason added or reordered in just one of them would be
// recorded as a different one.
Kind workflow_paused(const PyPauseReason& reason, std::uint64_t pending_count) {
  return {tm::WorkflowPaused{static_cast<tm::PauseReason>(reason.value), pending_count}};
}
Kind workflow_resumed() { return {tm::WorkflowResumed{}}; }
Kind input_requested(std::string request_id, std::string prompt) {
  return {tm::InputRequested{std::move(request_id), std::move(prompt)}};
}
Kind input_received(std::string request_id) { return {tm::InputReceived{std::move(request_id)}}; }
Kind workflow_completed(std::uint64_t duration_ms) { return {tm::WorkflowCompleted{duration_ms}}; }
Kind workflow_failed(std::string error, std::uint64_t duration_ms) {
  return {tm::WorkflowFailed{std::move(error), duration_ms}};
}
// Takes the time elapsed up to the time-out, whereas the completed and failed variants take a
// duration; the Python keyword differs in the same way.
Kind workflow_timed_out(std::uint64_t elapsed_ms) { return {tm::WorkflowTimedOut{elapsed_ms}}; }

// Passes the bare variant, so the dict holds the payload alone, without the timestamp and sequence
// that an event's dict adds.
nb::object to_dict(const Kind& self) { return dict_of(self.value); }
std::string type_name(const Kind& self) { return std::string(tm::kind_name(self.value)); }
// Shows the tag without the variant's fields, for example HistoryEventKind(StepCompleted); to_dict
// is the way to see the fields.
std::string repr(const Kind& self) { return "HistoryEventKind(" + type_name(self) + ")"; }

}  // namespace kind

// --- HistoryEvent ----------------------------------------------------------------------------------

namespace event {

// The text is formatted on each read from the time kept in the record.
std::string timestamp(const PyHistoryEvent& self) {
  return serde::to_rfc3339_offset(self.value.timestamp);
}
// Copies the payload out, so the returned object does not depend on the event it came from.
Kind kind_of(const PyHistoryEvent& self) { return {self.value.kind}; }
nb::object to_dict(const PyHistoryEvent& self) { return dict_of(self.value); }
// Gives for example HistoryEvent(seq=3, kind=StepFailed), leaving out the timestamp and the
// payload's fields.
std::string repr(const PyHistoryEvent& self) {
  return "HistoryEvent(seq=" + std::to_string(self.value.sequence) + ", kind=" +
         std::string(tm::kind_name(self.value.kind)) + ")";
}

}  // namespace event

// --- WorkflowHistory -----------------------------------------------------------------------------

namespace history {

// Parses the run id before building anything, so a malformed id raises ValueError and no history
// object comes into being.
PyWorkflowHistory make(std::string run_id, std::string name) {
  serde::Result<serde::Uuid> id = serde::Uuid::parse(run_id);
  if (!id) {
    std::string why = id.error().message();
    constexpr std::string_view kLeadIn = "UUID parsing failed: ";
    // The reader's lead-in is cut because the message below already says that the UUID is invalid:
    // "UUID parsing failed: bad length" would contribute only "bad length". A message without the
    // lead-in is used whole.
    if (why.starts_with(kLeadIn)) why.erase(0, kLeadIn.size());
    raise_py(PyExc_ValueError, "invalid run_id UUID '" + run_id + "': " + why);
  }
  PyWorkflowHistory out;
  // The parsed id is stored, not the caller's text. An id given in braces or upper case therefore
  // reads back in the hyphenated lower-case form.
  out.value.run_id = *id;
  out.value.workflow_name = std::move(name);
  return out;
}

std::string run_id(const PyWorkflowHistory& self) { return self.value.run_id.to_string(); }
std::string workflow_name(const PyWorkflowHistory& self) { return self.value.workflow_name; }
// Python gets a snapshot: appending to the returned list does not change the history, and a later
// push does not show up in a list already taken. Each read copies all events, so len is the
// cheaper way to get just their number.
nb::object events(const PyWorkflowHistory& self) {
  std::vector<tm::HistoryEvent> copy = self.value.events;
  // Each element is moved out of the local copy into its own Python object, which leaves the
  // history's own events untouched.
  return vec_into_pylist(std::move(copy), [](tm::HistoryEvent&& e) { return new_class_object(PyHistoryEvent{std::move(e)}); });
}
// Only the payload is handed over, so the record's own push has to supply the sequence number and
// the timestamp. The move empties this parameter and nothing else.
void push(PyWorkflowHistory& self, Kind kind) { self.value.push(std::move(kind.value)); }
std::size_t len(const PyWorkflowHistory& self) { return self.value.events.size(); }
bool is_empty(const PyWorkflowHistory& self) { return self.value.events.empty(); }
// Failures take the same route as those of to_dict, so callers of either form handle one exception
// type.
std::string to_json(const PyWorkflowHistory& self) {
  serde::Result<std::string> text = tm::history_to_json(self.value);
  if (!text) raise_serialization(text.error());
  return std::move(*text);
}
nb::object to_dict(const PyWorkflowHistory& self) { return dict_of(self.value); }
// For a history named demo with two events the text ends in "name=demo, events=2)". The name is
// put in without quotes, and the events appear only as a count.
std::string repr(const PyWorkflowHistory& self) {
  return "WorkflowHistory(run_id=" + run_id(self) + ", name=" + self.value.workflow_name +
         ", events=" + std::to_string(self.value.events.size()) + ")";
}

// Run id, name and events all come from the text; nothing is renumbered or stamped again here.
PyWorkflowHistory from_json(std::string json) {
  serde::Result<tm::WorkflowHistory> read = tm::history_from_json(json);
  if (!read) raise_serialization(read.error());
  // The empty braces initialise the Borrowable base, which comes before value in the aggregate, so
  // the new object starts with its own fresh borrow state.
  return PyWorkflowHistory{{}, std::move(*read)};
}

// Reads the dict as the same record type that to_dict writes, which is what keeps the two shapes
// in step.
PyWorkflowHistory from_dict(DictArg data) {
  serde::Result<tm::WorkflowHistory> read = from_py<tm::WorkflowHistory>(data.object);
  // Any failure to read is a RuntimeError here, whereas the constructor reports a bad run_id as a
  // ValueError.
  if (!read) raise_serialization(read.error());
  return PyWorkflowHistory{{}, std::move(*read)};
}

}  // namespace history
}  // namespace

// Python code cannot call the class itself; the static factories below are its way to make a kind.
// A new variant needs both a factory above and a binding here.
void PyClass<PyHistoryEventKind>::declare(nb::class_<PyHistoryEventKind>& cls) {
  make_uninstantiable(cls);
  using namespace kind;
  // The nb::arg entries pair with the C++ parameters by position, so each list must keep the order
  // of its factory. The names are the Python keywords, and renaming one breaks callers that pass
  // it by keyword.
  bind::static_method<&workflow_started>(cls, "workflow_started", nb::arg("input").none(),
                                         "Workflow started executing with the given JSON-serializable input.");
  // source_step is the one factory argument with a default, so event_received can be called with
  // the event type alone.
  bind::static_method<&event_received>(cls, "event_received", nb::arg("event_type").none(),
                                       nb::arg("source_step").none() = nb::none(),
                                       "An event was received by the workflow engine.");
  bind::static_method<&step_dispatched>(cls, "step_dispatched", nb::arg("step_name").none(),
                                        nb::arg("event_type").none(), "A step was dispatched for execution.");
  bind::static_method<&step_completed>(cls, "step_completed", nb::arg("step_name").none(),
                                       nb::arg("duration_ms").none(), nb::arg("output_type").none(),
                                       "A step completed successfully.");
  bind::static_method<&step_failed>(cls, "step_failed", nb::arg("step_name").none(), nb::arg("error").none(),
                                    nb::arg("duration_ms").none(), "A step failed with an error.");
  bind::static_method<&llm_call_started>(cls, "llm_call_started", nb::arg("provider").none(),
                                         nb::arg("model").none(), "An LLM call was initiated.");
  // Three token counts stand side by side, two of which share a role in the total; a changed order
  // would bind without complaint and record them under the wrong names.
  bind::static_method<&llm_call_completed>(
      cls, "llm_call_completed", nb::arg("provider").none(), nb::arg("model").none(),
      nb::arg("prompt_tokens").none(), nb::arg("completion_tokens").none(), nb::arg("total_tokens").none(),
      nb::arg("duration_ms").none(), "An LLM call completed successfully.");
  bind::static_method<&llm_call_failed>(cls, "llm_call_failed", nb::arg("provider").none(), nb::arg("model").none(),
                                        nb::arg("error").none(), nb::arg("duration_ms").none(),
                                        "An LLM call failed.");
  bind::static_method<&workflow_paused>(cls, "workflow_paused", nb::arg("reason").none(),
                                        nb::arg("pending_count").none(), "The workflow was paused.");
  bind::static_method<&workflow_resumed>(cls, "workflow_resumed", "The workflow resumed from a paused state.");
  bind::static_method<&input_requested>(cls, "input_requested", nb::arg("request_id").none(),
                                        nb::arg("prompt").none(), "The workflow is requesting human input.");
  bind::static_method<&input_received>(cls, "input_received", nb::arg("request_id").none(),
                                       "Human input was received.");
  bind::static_method<&workflow_completed>(cls, "workflow_completed", nb::arg("duration_ms").none(),
                                           "The workflow completed successfully.");
  bind::static_method<&workflow_failed>(cls, "workflow_failed", nb::arg("error").none(),
                                        nb::arg("duration_ms").none(), "The workflow failed.");
  bind::static_method<&workflow_timed_out>(cls, "workflow_timed_out", nb::arg("elapsed_ms").none(),
                                           "The workflow timed out.");
  bind::method<&kind::to_dict>(cls, "to_dict",
                               "Convert this event payload to a Python dict: \"type\" holds the variant name,\n"
                               "followed by the variant's fields.");
  // Bound as a getter, so Python reads it as an attribute without parentheses, unlike to_dict.
  bind::getter<&type_name>(cls, "type_name",
                           "Return the variant tag, e.g. \"WorkflowStarted\" or \"StepCompleted\".");
  // Needs no shared borrow: this class is not Borrowable, and none of the members bound here
  // changes a kind.
  cls.def("__repr__", &kind::repr);
}

// With no constructor, an event is something Python reads and does not build;
// WorkflowHistory.events hands them out.
void PyClass<PyHistoryEvent>::declare(nb::class_<PyHistoryEvent>& cls) {
  make_uninstantiable(cls);
  bind::getter<&event::timestamp>(cls, "timestamp", "ISO-8601 UTC timestamp of when this event occurred.");
  // The two member pointers are followed in turn, first to the wrapped record and then to its
  // sequence, so no getter function is needed.
  bind::field<&PyHistoryEvent::value, &telemetry::HistoryEvent::sequence>(
      cls, "sequence", "Monotonically increasing sequence number within the run.");
  bind::getter<&event::kind_of>(cls, "kind", "The event payload.");
  bind::method<&event::to_dict>(cls, "to_dict",
                                "Convert this event to a Python dict with \"timestamp\", \"sequence\" and \"kind\".");
  cls.def("__repr__", &event::repr);
}

// push is the one member bound here that takes the history by non-const reference; the readers
// take it const, and the two static readers return a new one.
void PyClass<PyWorkflowHistory>::declare(nb::class_<PyWorkflowHistory>& cls) {
  using namespace history;
  bind::constructor<&make>(cls, nb::arg("run_id").none(), nb::arg("name").none());
  bind::getter<&history::run_id>(cls, "run_id", "The run UUID as a string.");
  bind::getter<&workflow_name>(cls, "workflow_name", "The workflow name.");
  bind::getter<&events>(cls, "events", "All events recorded so far.");
  bind::method<&push>(cls, "push", nb::arg("kind").none(), "Append an event to the history.");
  bind::method<&len>(cls, "len", "Number of events recorded.");
  bind::method<&is_empty>(cls, "is_empty", "True if no events have been recorded.");
  bind::method<&history::to_json>(cls, "to_json", "Serialize the full history to a JSON string.");
  bind::method<&history::to_dict>(cls, "to_dict",
                                  "Convert the full history to a Python dict with \"run_id\", \"workflow_name\"\n"
                                  "and \"events\".");
  bind::static_method<&from_json>(cls, "from_json", nb::arg("json").none(),
                                  "Reconstruct a `WorkflowHistory` from a JSON string.");
  bind::static_method<&from_dict>(cls, "from_dict", nb::arg("data").none(),
                                  "Reconstruct a `WorkflowHistory` from a Python dict (matching\nthe `to_dict()` shape).");
  // cls.def knows nothing of Borrowable, so the shared hold is taken by hand. The SharedRef
  // temporary lives to the end of the return expression, which covers the whole read.
  cls.def("__len__", [](const PyWorkflowHistory& self) { return len(SharedRef<PyWorkflowHistory>(self).get()); });
  // The text is a finished string by the time the hold ends, so nothing returned still points into
  // the history.
  cls.def("__repr__", [](const PyWorkflowHistory& self) { return repr(SharedRef<PyWorkflowHistory>(self).get()); });
}

namespace {

// Initialising this constant does the registering when the library is loaded. The entries are
// getter functions, not class objects, so no Python type has to exist at that moment.
const bool registered = register_additions({
    {"WorkflowHistory", &class_getter<PyWorkflowHistory>},
    {"HistoryEvent", &class_getter<PyHistoryEvent>},
    {"HistoryEventKind", &class_getter<PyHistoryEventKind>},
});

}  // namespace

}  // namespace vornex::py
