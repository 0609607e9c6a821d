// Provider defaults: what a provider does to every request before its model or dispatch sees it
// (a universal hook over the request's JSON form, a default system prompt, tools and response
// format for completions, and a typed hook per role), applied in one fixed order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/error.h"
#include "llm/request.h"
#include "llm/tool.h"
#include "providers/common/base_provider.h"
#include "serde/serde.h"

namespace vornex::providers {

/// Called with the method name and the request's JSON form, which it may change; the awaitable
/// may use both until it completes. Shared and called from any runtime thread.
using BeforeRequestHook =
    std::function<rt::awaitable<llm::Result<void>>(std::string_view method, json::Value& body)>;
/// Called with the request itself, which it may change.
template <class Request>
using TypedRequestHook = std::function<rt::awaitable<llm::Result<void>>(Request& request)>;
using BeforeCompletionHook = TypedRequestHook<llm::CompletionRequest>;

/// The universal bag every role carries.
struct BaseProviderDefaults {
  std::shared_ptr<const BeforeRequestHook> before_request;  // null: no hook
};

/// Completion defaults, applied by `apply_completion_defaults`.
struct CompletionProviderDefaults final : CompletionDefaults {
  BaseProviderDefaults base;
  std::optional<std::string> system_prompt;
  std::vector<llm::ToolDefinition> tools;
  std::optional<json::Value> response_format;
  std::shared_ptr<const BeforeCompletionHook> before_completion;

  /// Applies this record; streams and completions alike tell the universal hook "complete".
  rt::awaitable<llm::Result<void>> apply(llm::CompletionRequest& request,
                                         std::string_view method) const override;
};

/// The defaults of one media role: the universal bag and a typed hook of the role's request.
template <class Request>
struct RoleDefaults {
  BaseProviderDefaults base;
  std::shared_ptr<const TypedRequestHook<Request>> before;
};

/// Awaits the record's `before_request` with `method` and `body`, or succeeds at once without one.
rt::awaitable<llm::Result<void>> run_before_request(const BaseProviderDefaults& base,
                                                    std::string_view method, json::Value& body);

/// The universal hook step: the request to its JSON form, the hook, the form read back in its
/// place (keys that are no field dropped, a missing required key a serialization error). Skipped,
/// with nothing converted, when `base` has no hook; on any failure the request is left as it was.
template <class Request>
rt::awaitable<llm::Result<void>> run_universal_hook(const BaseProviderDefaults& base,
                                                    std::string_view method, Request& request) {
  if (!base.before_request) co_return llm::Result<void>{};
  serde::Result<json::Value> written = serde::to_json_value(request);
  if (!written) co_return std::unexpected(llm::VornexError::serialization(written.error().text()));
  json::Value body = std::move(*written);
  llm::Result<void> hooked = co_await run_before_request(base, method, body);
  if (!hooked) co_return hooked;
  serde::Result<Request> read = serde::from_json_value<Request>(body);
  if (!read) co_return std::unexpected(llm::VornexError::serialization(read.error().text()));
  request = std::move(*read);
  co_return llm::Result<void>{};
}

/// Universal hook, then the system prompt (only when no message has the system role), the default
/// tools (a name already in the list is skipped), the response format (only when the request has
/// none), then the typed hook on the merged request. An error ends it at once and is returned as
/// it is.
rt::awaitable<llm::Result<void>> apply_completion_defaults(const CompletionProviderDefaults& defaults,
                                                           llm::CompletionRequest& request);

/// The universal hook with `method` (fixed per role: sound effects pass "generate_music", image to
/// video "text_to_video"), then the typed hook. Nothing is merged: the hooks are the only way a
/// role's defaults change a request.
template <class Request>
rt::awaitable<llm::Result<void>> apply_role_defaults(const RoleDefaults<Request>& defaults,
                                                     std::string_view method, Request& request) {
  llm::Result<void> universal = co_await run_universal_hook(defaults.base, method, request);
  if (!universal) co_return universal;
  if (!defaults.before) co_return llm::Result<void>{};
  co_return co_await (*defaults.before)(request);
}

}  // namespace vornex::providers
