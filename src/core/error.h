// WorkflowError: the one error type of the workflow engine and the snapshot codecs, with fixed messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "serde/error.h"
#include "serde/json_value.h"

namespace vornex::core {

/// An owned, type-erased error: a message and an optional cause of its own.
struct BoxedError {
  std::string message;
  std::shared_ptr<const BoxedError> source;

  BoxedError() = default;
  explicit BoxedError(std::string msg, std::shared_ptr<const BoxedError> cause = nullptr)
      : message(std::move(msg)), source(std::move(cause)) {}
};

/// Formats strings as a bracketed list of double-quoted, escaped items: ["a", "b"].
std::string format_string_list(const std::vector<std::string>& items);

class WorkflowError {
 public:
  struct EventDowncastFailed { const char* expected; std::string got; };
  struct NoHandler { std::string event_type; };
  struct Timeout { std::chrono::nanoseconds elapsed; };
  struct StepFailed { std::string step_name; BoxedError source; };
  struct ChannelClosed {};
  struct ValidationFailed { std::string value; };
  struct Context { std::string value; };
  struct Serialization { serde::Error value; };  // the JSON reader's or writer's error
  struct BinarySerialization { std::string value; };
  struct SnapshotVersionMismatch { std::uint32_t snapshot; std::uint32_t supported; };
  struct Paused {};
  struct InputRequired { std::string request_id; std::string prompt; json::Value metadata; };
  struct SessionRefsNotSerializable { std::vector<std::string> keys; };
  struct UnknownStep { std::string step_id; };
  struct Other { BoxedError value; };
  struct StepTimeout { std::string step_name; std::uint64_t elapsed_ms; };
  struct SubWorkflowFailed { std::string step_name; std::string message; };
  struct Aborted {};   // the run was aborted and has no result
  struct Finished {};  // steering a run whose event loop has ended
  struct SessionRefsNotRestored {
    std::vector<std::string> failures;
  };  // resuming: one text per reference

  using Variant = std::variant<EventDowncastFailed, NoHandler, Timeout, StepFailed, ChannelClosed,
                               ValidationFailed, Context, Serialization, BinarySerialization,
                               SnapshotVersionMismatch, Paused, InputRequired,
                               SessionRefsNotSerializable, UnknownStep, Other, StepTimeout,
                               SubWorkflowFailed, Aborted, Finished, SessionRefsNotRestored>;

  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  WorkflowError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant record

  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }
  template <typename V> const V* as() const { return std::get_if<V>(&v_); }
  template <typename V> bool is() const { return std::holds_alternative<V>(v_); }

  /// The display form: the variant's fixed message.
  std::string message() const;
  /// The debug form: variant name with its fields.
  std::string debug() const;
  /// The source error: `StepFailed`'s source, `Serialization`'s JSON error, `Other`'s wrapped error; else none.
  std::shared_ptr<const BoxedError> source() const;
  /// The variant's name, e.g. "StepTimeout".
  const char* name() const;

 private:
  Variant v_;
};

}  // namespace vornex::core
