// Running provider operations on the shared runtime from a test, with a limit instead of a hang.
#pragma once

#include <chrono>
#include <stdexcept>

#include "llm/model.h"
#include "runtime/rt.h"

namespace vornex::providers::testing {

template <typename T>
T run(rt::awaitable<T> op, rt::Duration limit = std::chrono::seconds(30)) {
  auto out = rt::shared_runtime().block_on(rt::timeout(limit, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

inline llm::Result<llm::CompletionResponse> complete(llm::CompletionModel& model,
                                                     llm::CompletionRequest request) {
  return run(model.complete(std::move(request)));
}

/// Opens the stream and reads every item; the error of opening, if it failed.
inline llm::Result<std::vector<llm::StreamItem>> stream_all(llm::CompletionModel& model,
                                                            llm::CompletionRequest request) {
  return run(
      [](llm::CompletionModel& m,
         llm::CompletionRequest r) -> rt::awaitable<llm::Result<std::vector<llm::StreamItem>>> {
        auto opened = co_await m.stream(std::move(r));
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        co_return co_await llm::collect_stream(**opened);
      }(model, std::move(request)));
}

inline llm::Result<llm::EmbeddingResponse> embed(llm::EmbeddingModel& model,
                                                 std::vector<std::string> texts) {
  return run([](llm::EmbeddingModel& m,
                std::vector<std::string> t) -> rt::awaitable<llm::Result<llm::EmbeddingResponse>> {
    co_return co_await m.embed(t);
  }(model, std::move(texts)));
}

}  // namespace vornex::providers::testing
