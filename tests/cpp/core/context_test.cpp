// The run context: its stores, live objects, outlets, and concurrent readers and writers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "test_objects.h"

using namespace vornex::core;
using namespace vornex::core::testing;
using vornex::json::Value;

namespace {

// Stands in for the run's event queue: keeps what it is sent until it is closed, then drops.
struct TestQueue final : EventQueueSender {
  std::mutex m;
  std::vector<EventEnvelope> items;
  bool closed = false;
  void send(EventEnvelope e) override {
    std::lock_guard g(m);
    if (!closed) items.push_back(std::move(e));
  }
};

// Stands in for the broadcast stream: subscribers joined so far receive what is published afterwards.
struct TestStream final : StreamSender {
  std::mutex m;
  std::vector<std::vector<std::shared_ptr<const AnyEvent>>> subscribers;
  std::size_t subscribe() {
    std::lock_guard g(m);
    subscribers.emplace_back();
    return subscribers.size() - 1;
  }
  void publish(std::shared_ptr<const AnyEvent> e) override {
    std::lock_guard g(m);
    for (auto& s : subscribers) s.push_back(e);
  }
};

struct ContextTest : ::testing::Test {
  std::shared_ptr<TestQueue> queue = std::make_shared<TestQueue>();
  std::shared_ptr<TestStream> stream = std::make_shared<TestStream>();
  Context ctx = Context::create(queue, stream);
};

}  // namespace

TEST_F(ContextTest, StateKindsReplaceEachOther) {
  ctx.set_bytes("k", {1, 2});
  EXPECT_EQ(ctx.get_bytes("k"), (Bytes{1, 2}));
  ctx.set("k", Value::parse(R"({"a":1})"));
  EXPECT_FALSE(ctx.get_bytes("k"));
  EXPECT_EQ(ctx.get("k"), StateValue::of_json(Value::parse(R"({"a":1})")));
  ctx.set_value("n", StateValue::of_native({9}));
  EXPECT_FALSE(ctx.get_bytes("n"));
  EXPECT_EQ(ctx.get("n")->kind, StateValue::Kind::Native);
  EXPECT_FALSE(ctx.get("missing"));
  EXPECT_FALSE(ctx.get("K"));  // keys are exact bytes
}

TEST_F(ContextTest, LiveObjectsAreSharedByExactType) {
  auto obj = std::make_shared<PlainObject>("x");
  ctx.set_object("o", obj);
  EXPECT_EQ(ctx.get_object<PlainObject>("o").get(), obj.get());
  EXPECT_EQ(ctx.get_object<OtherObject>("o"), nullptr);
  EXPECT_TRUE(ctx.contains_object("o"));
  ctx.remove_object("o");
  EXPECT_FALSE(ctx.contains_object("o"));
  EXPECT_EQ(obj.use_count(), 1);
  ctx.remove_object("o");  // missing key: nothing happens
}

TEST_F(ContextTest, RunIdFromMetadata) {
  EXPECT_EQ(ctx.run_id().error().message(), "context error: run_id must be set in workflow metadata");
  ctx.set_metadata("run_id", 5);
  EXPECT_FALSE(ctx.run_id());
  ctx.set_metadata("run_id", "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(ctx.run_id());
  ctx.set_metadata("run_id", "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(ctx.run_id()->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST_F(ContextTest, OutletsDropWithoutReceivers) {
  ctx.write_event_to_stream(DynamicEvent("early", 1));
  const auto sub = stream->subscribe();
  ctx.write_event_to_stream(DynamicEvent("late", 2));
  ctx.publish_stream_end();
  ASSERT_EQ(stream->subscribers[sub].size(), 2u);
  EXPECT_EQ(stream->subscribers[sub][0]->event_type(), "late");
  EXPECT_EQ(stream->subscribers[sub][1]->event_type(), "vornex::StreamEnd");
  EXPECT_TRUE(stream->subscribers[sub][1]->to_json().is_null());

  ctx.send_event(std::make_unique<StartEvent>(1));
  ASSERT_EQ(queue->items.size(), 1u);
  EXPECT_FALSE(queue->items[0].source_step);
  EXPECT_EQ(queue->items[0].id.bytes[6] >> 4, 4);
  queue->closed = true;
  ctx.send_event(std::make_unique<StartEvent>(2));  // returns normally, event lost
  EXPECT_EQ(queue->items.size(), 1u);
}

TEST_F(ContextTest, CollectedEventsKeepArrivalOrder) {
  ctx.record_collected_event(DynamicEvent("A", 1));
  ctx.record_collected_event(StopEvent(2));
  ctx.record_collected_event(DynamicEvent("A", 3));
  auto collected = ctx.collected_events_snapshot();
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected["A"], (std::vector<Value>{1, 3}));
  EXPECT_EQ(collected["vornex::StopEvent"], (std::vector<Value>{Value::parse(R"({"result":2})")}));
}

TEST_F(ContextTest, RegistriesOwnedAndShared) {
  EXPECT_TRUE(ctx.owns_registry());
  EXPECT_NE(ctx.session_refs(), nullptr);
  EXPECT_EQ(ctx.session_pause_policy(), SessionPausePolicy::PickleOrError);
  ctx.set_session_pause_policy(SessionPausePolicy::HardError);
  EXPECT_EQ(ctx.session_pause_policy(), SessionPausePolicy::HardError);

  auto shared = std::make_shared<SessionRefRegistry>();
  Context a = Context::from_parts(queue, stream, shared);
  Context b = Context::from_parts(queue, stream, shared);
  EXPECT_FALSE(a.owns_registry());
  auto key = a.session_refs()->insert(std::make_shared<PlainObject>()).value();
  EXPECT_NE(b.session_refs()->get(key), nullptr);
  EXPECT_NE(a.session_refs(), ctx.session_refs());
}

TEST_F(ContextTest, SnapshotsAndRestores) {
  EXPECT_TRUE(ctx.state_snapshot().empty());
  EXPECT_TRUE(ctx.collected_events_snapshot().empty());
  EXPECT_TRUE(ctx.metadata_snapshot().empty());
  ctx.restore_state({{"a", StateValue::of_json(1)}});
  ctx.restore_collected_events({{"T", {Value(1)}}});
  ctx.restore_metadata({{"workflow_name", "w"}});
  EXPECT_EQ(ctx.get("a"), StateValue::of_json(1));
  EXPECT_EQ(ctx.collected_events_snapshot().at("T").size(), 1u);
  EXPECT_EQ(ctx.metadata_snapshot().at("workflow_name"), "w");
  // Clones of a handle see one run.
  Context clone = ctx;
  clone.set("b", 2);
  EXPECT_EQ(ctx.get("b"), StateValue::of_json(2));
}

TEST_F(ContextTest, ConcurrentReadersAndWriters) {
  constexpr int kThreads = 8;
  constexpr int kOps = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      Context c = ctx;  // each thread works through its own clone
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "k" + std::to_string(i % 16);
        switch ((t + i) % 8) {
          case 0: c.set(key, i); break;
          case 1: c.set_bytes(key, {static_cast<std::uint8_t>(i)}); break;
          case 2: (void)c.get(key); break;
          case 3: (void)c.state_snapshot(); break;
          case 4: c.record_collected_event(DynamicEvent("T" + std::to_string(t), i)); break;
          case 5: c.set_object(key, std::make_shared<PlainObject>()); break;
          case 6: (void)c.get_object<PlainObject>(key); break;
          case 7: c.set_metadata(key, i); (void)c.metadata_snapshot(); break;
        }
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  std::size_t collected = 0;
  for (const auto& [type, list] : ctx.collected_events_snapshot()) collected += list.size();
  EXPECT_EQ(collected, static_cast<std::size_t>(kThreads * kOps / 8));
  EXPECT_EQ(ctx.state_snapshot().size(), 16u);
}
