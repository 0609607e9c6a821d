// The chunk streams of the model interface and the scripted models tests build on.
#include <gtest/gtest.h>

#include <chrono>

#include "llm/scripted_model.h"
#include "runtime/rt.h"

namespace vornex::llm {
namespace {

using namespace std::chrono_literals;

StreamChunk delta(std::string text) {
  StreamChunk c;
  c.delta = std::move(text);
  return c;
}

// Equal texts give equal requests, which lets a recorded request be compared with a fresh
// ask("two").
CompletionRequest ask(std::string text) {
  return CompletionRequest({ChatMessage{Role::User, std::move(text)}});
}

// Flattens items to strings so one comparison covers values, errors and order. A chunk without a
// delta becomes "" and so keeps its place.
std::vector<std::string> deltas(const std::vector<StreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item ? item->delta.value_or("") : "error: " + item.error().message());
  return out;
}

TEST(ChunkChannel, YieldsItemsInOrderThenEndsWhenTheProducerIsGone) {
  auto items = rt::block_on([]() -> rt::awaitable<std::vector<StreamItem>> {
    auto [tx, stream] = chunk_channel();
    // The sender is a coroutine parameter, not a capture: a parameter lives in the coroutine's
    // frame, while a capture would die with the lambda at the end of this statement, before the
    // sleep is over. When the coroutine finishes, the sender goes with it, and that ends the
    // stream.
    auto producer = rt::spawn([](rt::Sender<StreamItem> tx) -> rt::awaitable<void> {
      tx.send(delta("a"));
      co_await rt::sleep_for(1ms);
      // An error item does not close the channel, so "b" sent after it still arrives.
      tx.send(std::unexpected(VornexError::request("mid-stream")));
      tx.send(delta("b"));
      co_return;
    }(std::move(tx)));
    auto out = co_await collect_stream(*stream);
    (void)co_await producer.join();
    co_return out;
  }());
  EXPECT_EQ(deltas(items), (std::vector<std::string>{"a", "error: request failed: mid-stream", "b"}));
}

TEST(ChunkChannel, DroppingTheStreamFailsTheProducersNextSend) {
  auto [tx, stream] = chunk_channel();
  EXPECT_TRUE(tx.send(delta("a")));
  // The sender outlives the stream here, and learns of it from the false that the next send
  // returns.
  stream.reset();
  EXPECT_FALSE(tx.send(delta("b")));
}

TEST(ScriptedCompletionModel, AnswersFromTheScriptThenEchoes) {
  auto model = ScriptedCompletionModel::create("m");
  // Script entries are used up one per call, in push order. The first complete() gets the error,
  // the second joins the pushed stream into "xy", and the third call finds the script empty and
  // echoes the model's name and the text, "m: three".
  model->push_error(VornexError::rate_limit(5));
  model->push_stream({delta("x"), delta("y")});
  auto outcomes = rt::block_on([](std::shared_ptr<ScriptedCompletionModel> m) -> rt::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto first = co_await m->complete(ask("one"));
    out.push_back(first ? *first->content : first.error().message());
    auto second = co_await m->complete(ask("two"));
    out.push_back(second ? *second->content : second.error().message());
    auto third = co_await m->stream(ask("three"));
    for (auto& s : deltas(co_await collect_stream(**third))) out.push_back(s);
    co_return out;
  }(model));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"rate limited: retry after 5ms", "xy", "m: three"}));
  // The failed call is recorded too, hence three requests. The assertion also guards the index
  // below.
  ASSERT_EQ(model->requests().size(), 3u);
  EXPECT_EQ(model->requests()[1], ask("two"));
}

TEST(ScriptedCompletionModel, ScriptedDelaysRunOnTheVirtualClock) {
  // Has to exist before the start time is taken, so that both readings come from the virtual clock
  // and the difference is exactly 10s.
  rt::VirtualTime vt;
  auto model = ScriptedCompletionModel::create("m");
  model->push_response(model->echo(ask("late")), 10s);
  auto start = rt::now();
  auto r = rt::block_on(model->complete(ask("late")));
  ASSERT_TRUE(r);
  EXPECT_EQ(rt::now() - start, 10s);
  // Still 1 after the call has finished, so this is a peak and not the current number.
  EXPECT_EQ(model->max_in_flight(), 1u);
}

TEST(ScriptedEmbeddingModel, EchoesOneVectorPerText) {
  auto model = ScriptedEmbeddingModel::create("e", 3);
  std::vector<std::string> texts{"ab", "cde"};
  auto r = rt::block_on(model->embed(texts));
  ASSERT_TRUE(r);
  // Each vector has the requested 3 dimensions, with the text's length first and zeros after it:
  // "ab" gives {2, 0, 0}.
  EXPECT_EQ(r->embeddings, (std::vector<std::vector<float>>{{2, 0, 0}, {3, 0, 0}}));
  // Inputs are recorded per call, so one batch of two texts is a single entry.
  EXPECT_EQ(model->inputs(), std::vector<std::vector<std::string>>{texts});
}

}  // namespace
}  // namespace vornex::llm
