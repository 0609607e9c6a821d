// The completion defaults and the universal hook call.
#include "providers/common/defaults.h"

#include <algorithm>

#include "llm/json.h"

namespace vornex::providers {

// Runs the hooks and merges the defaults into a request, which is changed in place and must
// outlive the wait. The universal hook goes first, so the merge works on what it left behind, and
// the typed hook goes last and sees the merged result. Each hook's handle is copied before it is
// awaited.
rt::awaitable<llm::Result<void>> run_before_request(const BaseProviderDefaults& base,
                                                    std::string_view method, json::Value& body) {
  if (!base.before_request) co_return llm::Result<void>{};
  // The hook handle is kept for the whole wait, whatever happens to the record meanwhile.
  std::shared_ptr<const BeforeRequestHook> hook = base.before_request;
  llm::Result<void> outcome = co_await (*hook)(method, body);
  co_return outcome;
}

rt::awaitable<llm::Result<void>> apply_completion_defaults(const CompletionProviderDefaults& defaults,
                                                           llm::CompletionRequest& request) {
  llm::Result<void> universal = co_await run_universal_hook(defaults.base, "complete", request);
  if (!universal) co_return universal;

  if (defaults.system_prompt) {
    // Looked for after the universal hook, so a system message added by that hook also keeps the
    // default prompt out.
    bool has_system = std::any_of(request.messages.begin(), request.messages.end(),
                                  [](const llm::ChatMessage& m) { return m.role == llm::Role::System; });
    if (!has_system) {
      llm::ChatMessage system;
      system.role = llm::Role::System;
      system.content = *defaults.system_prompt;
      request.messages.insert(request.messages.begin(), std::move(system));
    }
  }
  // On a name clash the request's own definition wins. Defaults a and b on a request that has b
  // give b, a.
  for (const llm::ToolDefinition& tool : defaults.tools) {
    // Compared with the list as it stands, so a default repeated by name is added once.
    bool taken = std::any_of(request.tools.begin(), request.tools.end(),
                             [&](const llm::ToolDefinition& t) { return t.name == tool.name; });
    if (!taken) request.tools.push_back(tool);
  }
  if (defaults.response_format && !request.response_format)
    request.response_format = *defaults.response_format;

  // The merge has already been written to the request here, so an error from the typed hook does
  // not undo it.
  if (!defaults.before_completion) co_return llm::Result<void>{};
  std::shared_ptr<const BeforeCompletionHook> hook = defaults.before_completion;
  llm::Result<void> typed = co_await (*hook)(request);
  co_return typed;
}

// The method argument is ignored, since the universal hook is given a fixed name.
rt::awaitable<llm::Result<void>> CompletionProviderDefaults::apply(llm::CompletionRequest& request,
                                                                   std::string_view) const {
  co_return co_await apply_completion_defaults(*this, request);
}

}  // namespace vornex::providers
