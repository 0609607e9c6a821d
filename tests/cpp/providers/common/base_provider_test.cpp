// The base provider: defaults applied once before the wrapped model, "complete" told to hooks of
// streams too, a failing hook keeps the model from being called, streams passed through.
#include "providers/common/base_provider.h"

#include <gtest/gtest.h>

#include "llm/scripted_model.h"
#include "runtime/rt.h"

namespace vornex::providers {
namespace {

// Adds a system message and records the method name; fails when told to.
class RecordingDefaults final : public CompletionDefaults {
 public:
  // Mutable because apply is const but has to record its calls.
  mutable std::vector<std::string> methods;
  bool fail = false;
  // The method name is noted before the refusal, so a refused call is recorded too. Each
  // successful run inserts one more system message at the front, which makes a second application
  // visible as an extra message.
  rt::awaitable<llm::Result<void>> apply(llm::CompletionRequest& request,
                                         std::string_view method) const override {
    methods.emplace_back(method);
    if (fail) co_return std::unexpected(llm::VornexError::validation("hook refused"));
    llm::ChatMessage system;
    system.role = llm::Role::System;
    system.content = std::string("be brief");
    request.messages.insert(request.messages.begin(), system);
    co_return llm::Result<void>{};
  }
};

// Blocks on the operation for at most 20 seconds, so a coroutine that hangs fails the test instead
// of stalling it. The outer result tells only of the timeout; T may itself be a failed
// llm::Result, which is handed back for the test to judge.
template <typename T>
T run(rt::awaitable<T> op) {
  auto out = rt::shared_runtime().block_on(rt::timeout(std::chrono::seconds(20), std::move(op)));
  if (!out) throw std::runtime_error("timed out");
  return std::move(*out);
}

TEST(BaseProvider, AppliesDefaultsThenCallsTheModel) {
  auto defaults = std::make_shared<RecordingDefaults>();
  auto inner = llm::ScriptedCompletionModel::create("inner");
  BaseProvider provider(defaults, inner);
  EXPECT_EQ(provider.model_id(), "inner");

  auto response = run(provider.complete(llm::CompletionRequest()));
  ASSERT_TRUE(response);
  llm::StreamChunk a, b;
  a.delta = "x";
  b.finish_reason = "stop";
  // The script has to be queued before the stream is opened below.
  inner->push_stream({a, b});
  // Opening and draining share one coroutine, so `opened`, which owns the stream, stays alive
  // until collect_stream is done. The provider is passed as a parameter, which the coroutine frame
  // keeps; a capture would live in the lambda object instead.
  auto chunks =
      run([](BaseProvider& p) -> rt::awaitable<llm::Result<std::vector<llm::StreamItem>>> {
        auto opened = co_await p.stream(llm::CompletionRequest());
        if (!opened) co_return std::unexpected(opened.error());
        co_return co_await llm::collect_stream(**opened);
      }(provider));
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0]->delta, "x");
  EXPECT_EQ((*chunks)[1]->finish_reason, "stop");

  // One entry for the complete call and one for the stream call; a hook that ran twice for either
  // would add a third.
  EXPECT_EQ(defaults->methods, (std::vector<std::string>{"complete", "complete"}));
  ASSERT_EQ(inner->requests().size(), 2u);
  for (const auto& request : inner->requests()) {
    // Both requests started without messages, so the single one seen by the model is the hook's.
    ASSERT_EQ(request.messages.size(), 1u);  // applied exactly once
    EXPECT_EQ(request.messages[0].role, llm::Role::System);
  }
}

// The hook's error reaches the caller as it is, with the model's call count still at 0 after both
// calls. For a stream the refusal shows when it is opened, not as an item inside it.
TEST(BaseProvider, AFailingHookKeepsTheModelUncalled) {
  auto defaults = std::make_shared<RecordingDefaults>();
  defaults->fail = true;
  auto inner = llm::ScriptedCompletionModel::create("inner");
  BaseProvider provider(defaults, inner);
  auto response = run(provider.complete(llm::CompletionRequest()));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "invalid input: hook refused");
  auto stream = run(provider.stream(llm::CompletionRequest()));
  ASSERT_FALSE(stream);
  EXPECT_EQ(inner->calls(), 0u);
}

}  // namespace
}  // namespace vornex::providers
