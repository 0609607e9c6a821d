// The middleware stack: order of layers, independent caches per apply, layers added later.
#include "middleware/stack.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

/// A layer that adds its name as a message, so the innermost model's request shows the order layers ran in.
class Tagging final : public llm::CompletionModel {
 public:
  Tagging(std::string tag, llm::CompletionModelPtr inner) : tag_(std::move(tag)), inner_(std::move(inner)) {}
  std::string model_id() const override { return inner_->model_id(); }
  rt::awaitable<llm::Result<CompletionResponse>> do_complete(CompletionRequest request) override {
    request.messages.push_back(llm::ChatMessage{llm::Role::System, tag_});
    co_return co_await inner_->complete(std::move(request));
  }
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(CompletionRequest request) override {
    return inner_->stream(std::move(request));
  }

 private:
  std::string tag_;
  llm::CompletionModelPtr inner_;
};

CustomLayer tagging(std::string tag) {
  return [tag](llm::CompletionModelPtr inner) { return std::make_shared<Tagging>(tag, std::move(inner)); };
}

std::vector<std::string> tags(const CompletionRequest& r) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < r.messages.size(); ++i) out.push_back(*llm::message_content_text(r.messages[i].content));
  return out;
}

TEST(MiddlewareStack, TheFirstLayerAddedIsOutermost) {
  MiddlewareStack stack;
  stack.push(tagging("first"));
  stack.push(tagging("second"));
  stack.push(tagging("third"));
  auto inner = ScriptedCompletionModel::create("m");
  auto model = stack.apply(inner);
  EXPECT_EQ(model->model_id(), "m");
  ASSERT_TRUE(run(model->complete(ask("q"))));
  EXPECT_EQ(tags(inner->requests().at(0)), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(MiddlewareStack, RetryAddedBeforeCacheWrapsTheCache) {
  // Retry outside a tagging layer repeats it per attempt; inside, the tag is added once per call of the layer.
  rt::VirtualTime vt;
  MiddlewareStack stack;
  stack.push(RetryConfig{2, 10, 10, true, false});
  stack.push(CacheConfig{});
  auto inner = ScriptedCompletionModel::create("m");
  inner->push_error(VornexError::timeout(1));
  auto model = stack.apply(inner);
  auto* retry = dynamic_cast<RetryCompletionModel*>(model.get());
  ASSERT_NE(retry, nullptr);
  EXPECT_NE(dynamic_cast<CachedCompletionModel*>(retry->inner().get()), nullptr);
  ASSERT_TRUE(run(model->complete(ask("q"))));  // the failure was not cached, the retry reached the model again
  ASSERT_TRUE(run(model->complete(ask("q"))));  // and its answer was
  EXPECT_EQ(inner->calls(), 2u);
}

TEST(MiddlewareStack, EachApplyBuildsItsOwnCacheAndLaterLayersChangeNothing) {
  MiddlewareStack stack;
  stack.push(CacheConfig{});
  auto inner = ScriptedCompletionModel::create("m");
  auto a = stack.apply(inner);
  stack.push(tagging("late"));
  auto b = stack.apply(inner);
  EXPECT_EQ(stack.size(), 2u);
  run(a->complete(ask("q")));
  run(b->complete(ask("q")));
  EXPECT_EQ(inner->calls(), 2u);
  EXPECT_TRUE(tags(inner->requests().at(0)).empty());
  EXPECT_EQ(tags(inner->requests().at(1)), std::vector<std::string>{"late"});
}

TEST(MiddlewareStack, AnEmptyStackGivesTheModelItself) {
  MiddlewareStack stack;
  auto inner = ScriptedCompletionModel::create("m");
  EXPECT_EQ(stack.apply(inner), inner);
}

}  // namespace
}  // namespace vornex::middleware
