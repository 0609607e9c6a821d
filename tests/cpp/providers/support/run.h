// Running provider calls on the shared runtime from a test, with a limit instead of a hang.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm/model.h"
#include "runtime/rt.h"

namespace vornex::providers::testing {

// Blocks the test on one coroutine, so that asynchronous model calls read like plain function
// calls. Everything goes through run, which throws when the limit passes, while a failure of the
// operation itself stays inside the returned value. The model helpers wrap their call in a small
// coroutine for it, and the describe functions turn stream items into text that a test can
// compare.
template <typename T>
T run(rt::awaitable<T> op, rt::Duration limit = std::chrono::seconds(30)) {
  auto out = rt::shared_runtime().block_on(rt::timeout(limit, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

inline llm::Result<llm::CompletionResponse> complete(llm::CompletionModel& model,
                                                     llm::CompletionRequest request) {
  // The request is a parameter and so is kept in the coroutine's frame. The model is only
  // referenced, which is fine because run blocks until the call ends.
  return run([](llm::CompletionModel& m,
                llm::CompletionRequest r) -> rt::awaitable<llm::Result<llm::CompletionResponse>> {
    co_return co_await m.complete(std::move(r));
  }(model, std::move(request)));
}

/// Opens a stream and reads every item, or returns the opening's error.
inline llm::Result<std::vector<llm::StreamItem>> stream_all(
    llm::CompletionModel& model, llm::CompletionRequest request,
    rt::Duration limit = std::chrono::seconds(30)) {
  return run(
      [](llm::CompletionModel& m,
         llm::CompletionRequest r) -> rt::awaitable<llm::Result<std::vector<llm::StreamItem>>> {
        auto opened = co_await m.stream(std::move(r));
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        // The opened stream is owned by this frame, so it has to be read to its end here. The
        // limit covers opening and reading together.
        co_return co_await llm::collect_stream(**opened);
      }(model, std::move(request)),
      limit);
}

/// A chunk or an error as one line: "text:..", "reasoning:..", "tool:id,name,args",
/// "finish:..", "error:..".
inline std::string describe(const llm::StreamItem& item) {
  if (!item) return "error:" + item.error().message();
  // One chunk can carry several parts, each closed by ';': a delta "hi" with the finish reason
  // "stop" gives "text:hi;finish:stop;". A chunk with none of them gives an empty string.
  std::string s;
  if (item->delta) s += "text:" + *item->delta + ";";
  if (item->reasoning_delta) s += "reasoning:" + *item->reasoning_delta + ";";
  for (const auto& t : item->tool_calls)
    s += "tool:" + t.id + "," + t.name + "," + t.arguments.dump() + ";";
  if (item->finish_reason) s += "finish:" + *item->finish_reason + ";";
  return s;
}

inline llm::Result<llm::EmbeddingResponse> embed(llm::EmbeddingModel& model,
                                                 std::vector<std::string> texts) {
  return run([](llm::EmbeddingModel& m,
                std::vector<std::string> t) -> rt::awaitable<llm::Result<llm::EmbeddingResponse>> {
    // The texts are passed as a named parameter, which stays alive in the frame while embed is
    // suspended.
    co_return co_await m.embed(t);
  }(model, std::move(texts)));
}

inline std::vector<std::string> describe_all(const std::vector<llm::StreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(describe(item));
  return out;
}

}  // namespace vornex::providers::testing
