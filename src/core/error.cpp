// Messages, debug forms and sources of WorkflowError.
#include "core/error.h"

#include <fmt/format.h>

#include "serde/debug_text.h"

namespace vornex::core {
namespace {

// Indexed by the variant's index, so the order must match the alternatives of
// WorkflowError::Variant exactly: StepTimeout is alternative 15 and also entry 15 here. The
// compiler does not check this, so add, remove or move a name together with its alternative.
constexpr const char* kNames[] = {"EventDowncastFailed",
                                  "NoHandler",
                                  "Timeout",
                                  "StepFailed",
                                  "ChannelClosed",
                                  "ValidationFailed",
                                  "Context",
                                  "Serialization",
                                  "BinarySerialization",
                                  "SnapshotVersionMismatch",
                                  "Paused",
                                  "InputRequired",
                                  "SessionRefsNotSerializable",
                                  "UnknownStep",
                                  "Other",
                                  "StepTimeout",
                                  "SubWorkflowFailed",
                                  "Aborted",
                                  "Finished",
                                  "SessionRefsNotRestored"};

// Merges a set of lambdas into one callable, from which std::visit picks by the alternative's
// type. The visits below have no catch-all, so a new alternative without its own lambda fails to
// compile.
template <class... Fs> struct Overload : Fs... { using Fs::operator()...; };

}  // namespace

// The separator goes before each item but the first, so an empty list gives "[]". Quoting keeps
// items apart even when one contains a comma or a quote.
std::string format_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += serde::debug_quoted(items[i]);
  }
  out += ']';
  return out;
}

// The pointer refers to static text and stays valid after the error is gone.
const char* WorkflowError::name() const { return kNames[v_.index()]; }

// Single text fields are inserted as they are, without quotes or escapes; debug() quotes them.
// Lists are quoted in both forms.
std::string WorkflowError::message() const {
  return std::visit(
      Overload{
          [](const EventDowncastFailed& e) {
            // `expected` is a borrowed C string while `got` is owned, so whoever builds this error
            // must pass text that lives at least as long as the error and its copies.
            return fmt::format("event downcast failed: expected {}, got {}", e.expected, e.got);
          },
          [](const NoHandler& e) {
            return fmt::format("no handler for event type: {}", e.event_type);
          },
          [](const Timeout& e) {
            return fmt::format("workflow timed out after {}",
                               serde::format_duration_short(e.elapsed));
          },
          [](const StepFailed& e) {
            // Shows the source's own message but not the cause behind it; callers that want the
            // whole chain follow source().
            return fmt::format("step '{}' failed: {}", e.step_name, e.source.message);
          },
          [](const ChannelClosed&) { return std::string("internal channel closed"); },
          [](const ValidationFailed& e) {
            return fmt::format("workflow validation failed: {}", e.value);
          },
          [](const Context& e) { return fmt::format("context error: {}", e.value); },
          [](const Serialization& e) {
            return fmt::format("serialization error: {}", e.value.text());
          },
          [](const BinarySerialization& e) {
            return fmt::format("binary serialization error: {}", e.value);
          },
          [](const SnapshotVersionMismatch& e) {
            // The wording holds only when `snapshot` is the larger number, for example 3 against a
            // supported 2.
            return fmt::format("snapshot version {} is newer than supported version {}", e.snapshot, e.supported);
          },
          [](const Paused&) { return std::string("workflow paused"); },
          [](const InputRequired& e) {
            // The prompt and metadata are left out here and appear only in debug().
            return fmt::format("workflow paused for input: request_id={}", e.request_id);
          },
          [](const SessionRefsNotSerializable& e) {
            return fmt::format("session refs cannot be serialized for snapshot: {}", format_string_list(e.keys));
          },
          [](const UnknownStep& e) {
            return fmt::format("unknown step id `{}` \u2014 not found in step deserializer registry", e.step_id);
          },
          [](const Other& e) { return e.value.message; },
          [](const StepTimeout& e) {
            // The count is already in whole milliseconds and is printed with a fixed unit, so 1500
            // reads "1500ms". Timeout instead holds nanoseconds and leaves the choice of form to
            // format_duration_short.
            return fmt::format("step '{}' timed out after {}ms", e.step_name, e.elapsed_ms);
          },
          [](const SubWorkflowFailed& e) {
            // The failure is kept as plain text rather than as a BoxedError, so source() returns
            // none for it.
            return fmt::format("sub-workflow '{}' failed: {}", e.step_name, e.message);
          },
          [](const Aborted&) { return std::string("workflow aborted"); },
          [](const Finished&) { return std::string("workflow run has finished"); },
          [](const SessionRefsNotRestored& e) {
            return fmt::format("session refs cannot be restored from snapshot: {}",
                               format_string_list(e.failures));
          },
      },
      v_);
}

// Each lambda returns the fields with their own opening delimiter: a space and braces for named
// fields, parentheses for a single wrapped value, nothing for an empty record. A StepTimeout of
// "load" after 1500 ms gives StepTimeout { step_name: "load", elapsed_ms: 1500 }.
std::string WorkflowError::debug() const {
  // Shared by StepFailed and Other, whose lambdas capture it by reference. It prints the message
  // alone, so a nested cause does not show. Doubled braces are fmt's escape for a literal one.
  auto boxed = [](const BoxedError& b) {
    return fmt::format("Error {{ message: {} }}", serde::debug_quoted(b.message));
  };
  std::string fields = std::visit(
      Overload{
          [](const EventDowncastFailed& e) {
            return fmt::format(" {{ expected: {}, got: {} }}", serde::debug_quoted(e.expected),
                               serde::debug_quoted(e.got));
          },
          [](const NoHandler& e) {
            return fmt::format(" {{ event_type: {} }}", serde::debug_quoted(e.event_type));
          },
          [](const Timeout& e) {
            return fmt::format(" {{ elapsed: {} }}", serde::format_duration_short(e.elapsed));
          },
          [&](const StepFailed& e) {
            // The boxed form nests inside the outer braces, as in StepFailed { step_name: "load",
            // source: Error { message: "no file" } }.
            return fmt::format(" {{ step_name: {}, source: {} }}", serde::debug_quoted(e.step_name),
                               boxed(e.source));
          },
          [](const ChannelClosed&) { return std::string(); },
          [](const ValidationFailed& e) {
            return fmt::format("({})", serde::debug_quoted(e.value));
          },
          [](const Context& e) { return fmt::format("({})", serde::debug_quoted(e.value)); },
          [](const Serialization& e) {
            // The extra Error(...) layer marks the wrapped JSON error, which sets this apart from
            // BinarySerialization, whose value is a plain string.
            return fmt::format("(Error({}))", serde::debug_quoted(e.value.text()));
          },
          [](const BinarySerialization& e) {
            return fmt::format("({})", serde::debug_quoted(e.value));
          },
          [](const SnapshotVersionMismatch& e) {
            return fmt::format(" {{ snapshot: {}, supported: {} }}", e.snapshot, e.supported);
          },
          [](const Paused&) { return std::string(); },
          [](const InputRequired& e) {
            // The metadata goes in as its JSON text and is not quoted again, so an object brings
            // its own braces into the output.
            return fmt::format(" {{ request_id: {}, prompt: {}, metadata: {} }}",
                               serde::debug_quoted(e.request_id), serde::debug_quoted(e.prompt),
                               e.metadata.dump());
          },
          [](const SessionRefsNotSerializable& e) {
            return fmt::format(" {{ keys: {} }}", format_string_list(e.keys));
          },
          [](const UnknownStep& e) {
            return fmt::format(" {{ step_id: {} }}", serde::debug_quoted(e.step_id));
          },
          [&](const Other& e) { return fmt::format("({})", boxed(e.value)); },
          [](const StepTimeout& e) {
            return fmt::format(" {{ step_name: {}, elapsed_ms: {} }}",
                               serde::debug_quoted(e.step_name), e.elapsed_ms);
          },
          [](const SubWorkflowFailed& e) {
            return fmt::format(" {{ step_name: {}, message: {} }}",
                               serde::debug_quoted(e.step_name), serde::debug_quoted(e.message));
          },
          [](const Aborted&) { return std::string(); },
          [](const Finished&) { return std::string(); },
          [](const SessionRefsNotRestored& e) {
            return fmt::format(" {{ failures: {} }}", format_string_list(e.failures));
          },
      },
      v_);
  // Records without fields add an empty string, leaving just the name, such as Paused.
  return name() + fields;
}

// Each call builds a new BoxedError, so the result outlives this error, but two calls return
// different pointers. Compare the messages, not the addresses.
std::shared_ptr<const BoxedError> WorkflowError::source() const {
  // The copy shares the original's cause pointer, so a caller can keep walking down the chain from
  // it.
  if (auto* e = as<StepFailed>()) return std::make_shared<BoxedError>(e->source);
  if (auto* e = as<Other>()) return std::make_shared<BoxedError>(e->value);
  // Only the text is carried over, with no cause, so the chain ends at this error.
  if (auto* e = as<Serialization>()) return std::make_shared<BoxedError>(e->value.text());
  return nullptr;
}

}  // namespace vornex::core
