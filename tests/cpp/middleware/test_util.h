// Helpers of the middleware tests: requests, responses, errors and a capture of the log lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "llm/scripted_model.h"
#include "runtime/rt.h"
#include "support/global_log_capture.h"

namespace vornex::middleware::testing {

using namespace std::chrono_literals;
using llm::CompletionRequest;
using llm::CompletionResponse;
using llm::ScriptedCompletionModel;
using llm::ScriptedEmbeddingModel;
using llm::VornexError;

template <typename T>
T run(rt::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

inline CompletionRequest ask(std::string text) {
  return CompletionRequest({llm::ChatMessage{llm::Role::User, std::move(text)}});
}

inline CompletionResponse answer(std::string model, std::string text) {
  CompletionResponse r;
  r.model = std::move(model);
  r.content = std::move(text);
  return r;
}

inline llm::StreamChunk chunk(std::string text) {
  llm::StreamChunk c;
  c.delta = std::move(text);
  return c;
}

inline VornexError http_error(std::uint16_t status) {
  llm::ProviderHttpError e;
  e.provider = "p";
  e.status = status;
  return VornexError::provider_http(std::move(e));
}

/// The text of an outcome: the content, or "error: " and the error's text.
inline std::string text_of(const llm::Result<CompletionResponse>& r) {
  return r ? r->content.value_or("") : "error: " + r.error().message();
}

/// Every log line written under the test's subscriber (targets vornex_llm at debug level and up).
using LogCapture = ::vornex::testing::GlobalLogCapture;

}  // namespace vornex::middleware::testing
