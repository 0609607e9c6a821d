// Display texts of PipelineError.
#include "pipeline/error.h"

#include <fmt/format.h>

namespace vornex::pipeline {

namespace {
// Builds the display text of a pipeline error by picking one lambda for whichever kind the variant
// holds. `Overloaded` merges the lambdas into a single visitor, so a kind added without a lambda
// stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
}  // namespace

std::string PipelineError::message() const {
  // The lambdas must agree on `std::string` as return type, hence the wrapped literals.
  return std::visit(
      Overloaded{
          [](const ValidationFailed& e) { return "pipeline validation failed: " + e.message; },
          [](const StageFailed& e) {
            return fmt::format("stage '{}' failed: {}", e.stage_name, e.source);
          },
          [](const Workflow& e) { return "workflow error: " + e.error.message(); },
          [](const Paused&) { return std::string("pipeline was paused"); },
          [](const Aborted&) { return std::string("pipeline was aborted"); },
          [](const Timeout& e) {
            // An `elapsed_ms` of 2000 reads "pipeline timed out after 2000ms".
            return fmt::format("pipeline timed out after {}ms", e.elapsed_ms);
          },
          [](const ChannelClosed&) { return std::string("channel closed"); },
          [](const Serialization& e) { return "serialization error: " + e.error.text(); },
          [](const PersistFailed& e) { return "persist callback failed: " + e.message; },
      },
      v_);
}

}  // namespace vornex::pipeline
