// `complete` of the provider classes: unlike `CompletionModel.complete`, whose errors are the
// built-in ones, it reports engine errors through the module's own exception classes.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "py/bridge.h"
#include "py/engine_call.h"
#include "py/models/loop_call.h"
#include "py/models/model.h"

namespace vornex::py {

/// One chat completion of `model`, run in the caller's loop context.
inline Awaitable<std::expected<PyCompletionResponse, llm::VornexError>> class_complete(
    llm::CompletionModelPtr model, const std::vector<PyChatMessage>& messages,
    const std::optional<PyCompletionOptions>& options) {
  llm::CompletionRequest request = build_completion_request(messages, options);
  return {with_loop_context(running_loop_context(),
                            engine_call<&llm::CompletionModel::complete, PyCompletionResponse>(
                                std::move(model), std::move(request)))};
}

}  // namespace vornex::py
