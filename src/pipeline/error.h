// PipelineError: the one error type of pipelines, nine kinds with fixed display texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/error.h"
#include "serde/error.h"

namespace vornex::pipeline {

class PipelineError {
 public:
  struct ValidationFailed {
    std::string message;
  };
  /// `source` is the display text of the error that failed the stage.
  struct StageFailed {
    std::string stage_name;
    std::string source;
  };
  struct Workflow {
    core::WorkflowError error;
  };
  struct Paused {};
  struct Aborted {};
  struct Timeout {
    std::uint64_t elapsed_ms;
  };
  struct ChannelClosed {};
  struct Serialization {
    serde::Error error;
  };
  struct PersistFailed {
    std::string message;
  };

  using Variant = std::variant<ValidationFailed, StageFailed, Workflow, Paused, Aborted, Timeout,
                               ChannelClosed, Serialization, PersistFailed>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> PipelineError(V&& v)
      : v_(std::forward<V>(v)) {}  // NOLINT: implicit from any variant record

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* as() const {
    return std::get_if<V>(&v_);
  }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }

  /// The display text, e.g. "stage 'ingest' failed: workflow timed out after 2s".
  std::string message() const;

 private:
  Variant v_;
};

}  // namespace vornex::pipeline
