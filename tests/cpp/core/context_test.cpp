// The run context: its stores, live objects, outlets, and concurrent readers and writers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"
#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "test_objects.h"

using namespace vornex::core;
using namespace vornex::core::testing;
namespace rt = vornex::rt;
using vornex::json::Value;

namespace {

// Exercises a Context through its keyed stores, its live objects and its two outlets: the event
// queue and the broadcast stream. The fixture keeps the far end of both outlets, so a test can
// read what the context sent or drop the receiver. The context is built from the queue's sender
// and the stream, so those two members must stay declared before it. Most calls return a task that
// run() drives to completion. The last test shares one context between threads and relies on exact
// operation counts.
struct ContextTest : ::testing::Test {
  std::pair<EventSender, rt::Receiver<EventEnvelope>> queue = rt::channel<EventEnvelope>();
  StreamSender stream = rt::broadcast<std::shared_ptr<const AnyEvent>>(256);
  Context ctx = Context::create(queue.first, stream);
};

}  // namespace

// JSON, bytes and native values share one key space, so a later set under the same key replaces
// the earlier value whatever its kind. get_bytes answers only for a bytes entry and comes back
// empty for the other kinds.
TEST_F(ContextTest, StateKindsReplaceEachOther) {
  run(ctx.set_bytes("k", {1, 2}));
  EXPECT_EQ(run(ctx.get_bytes("k")), (Bytes{1, 2}));
  run(ctx.set("k", Value::parse(R"({"a":1})")));
  EXPECT_FALSE(run(ctx.get_bytes("k")));
  EXPECT_EQ(run(ctx.get("k")), StateValue::of_json(Value::parse(R"({"a":1})")));
  run(ctx.set_value("n", StateValue::of_native({9})));
  EXPECT_FALSE(run(ctx.get_bytes("n")));
  EXPECT_EQ(run(ctx.get("n"))->kind, StateValue::Kind::Native);
  EXPECT_FALSE(run(ctx.get("missing")));
  EXPECT_FALSE(run(ctx.get("K")));  // keys are exact bytes
}

TEST_F(ContextTest, LiveObjectsAreSharedByExactType) {
  auto obj = std::make_shared<PlainObject>("x");
  run(ctx.set_object("o", obj));
  EXPECT_EQ(run(ctx.get_object<PlainObject>("o")).get(), obj.get());
  // Asking for the wrong type gives null and leaves the entry in place, as the next check shows.
  EXPECT_EQ(run(ctx.get_object<OtherObject>("o")), nullptr);
  EXPECT_TRUE(run(ctx.contains_object("o")));
  run(ctx.remove_object("o"));
  EXPECT_FALSE(run(ctx.contains_object("o")));
  // A count of one proves that the context let go of its reference on removal and that obj is the
  // sole owner again.
  EXPECT_EQ(obj.use_count(), 1);
  run(ctx.remove_object("o"));  // missing key: nothing happens
}

// run_id fails when the metadata entry is absent, is not a string, or is a string of 32 hex digits
// without hyphens. The hyphenated form is accepted and comes back unchanged.
TEST_F(ContextTest, RunIdFromMetadata) {
  EXPECT_EQ(run(ctx.run_id()).error().message(), "context error: run_id must be set in workflow metadata");
  run(ctx.set_metadata("run_id", 5));
  EXPECT_FALSE(run(ctx.run_id()));
  run(ctx.set_metadata("run_id", "00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(run(ctx.run_id()));
  run(ctx.set_metadata("run_id", "00112233-4455-6677-8899-aabbccddeeff"));
  EXPECT_EQ(run(ctx.run_id())->to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST_F(ContextTest, OutletsDropWithoutReceivers) {
  // Nobody has subscribed yet, so this event is dropped; the subscriber below must see "late"
  // first.
  run(ctx.write_event_to_stream(DynamicEvent("early", 1)));
  auto sub = stream.subscribe();
  run(ctx.write_event_to_stream(DynamicEvent("late", 2)));
  run(ctx.publish_stream_end());
  auto first = sub.try_recv();
  // The result has two layers, one for whether anything was waiting and one for whether it holds
  // an event, so both are checked before the double dereference.
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((**first)->event_type(), "late");
  auto second = sub.try_recv();
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((**second)->event_type(), "vornex::StreamEnd");
  EXPECT_TRUE((**second)->to_json().is_null());
  EXPECT_FALSE(sub.try_recv());

  run(ctx.send_event(std::make_unique<StartEvent>(1)));
  // The first envelope in the queue is the StartEvent, so the stream writes above did not go into
  // the queue.
  auto envelope = queue.second.try_recv();
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(envelope->source_step);
  // The high half of byte 6 holds the UUID version, here 4 for a random id.
  EXPECT_EQ(envelope->id.bytes[6] >> 4, 4);
  EXPECT_EQ(envelope->event->event_type(), "vornex::StartEvent");
  queue.second = rt::Receiver<EventEnvelope>();  // the event loop is gone
  run(ctx.send_event(std::make_unique<StartEvent>(2)));  // returns normally, the event is lost
}

// Events are grouped by type name, and order is kept within each group. The "A" payloads 1, 3 and
// 4 arrive through both the awaited and the immediate call and still end up in one list.
TEST_F(ContextTest, CollectedEventsKeepArrivalOrder) {
  run(ctx.record_collected_event(DynamicEvent("A", 1)));
  run(ctx.record_collected_event(StopEvent(2)));
  EXPECT_TRUE(ctx.try_record_collected_event(DynamicEvent("A", 3), "A"));  // the lock is free: recorded at once
  run(ctx.record_collected_event(DynamicEvent("A", 4)));
  auto collected = run(ctx.collected_events_snapshot());
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected["A"], (std::vector<Value>{1, 3, 4}));
  EXPECT_EQ(collected["vornex::StopEvent"], (std::vector<Value>{Value::parse(R"({"result":2})")}));
}

TEST_F(ContextTest, RegistriesOwnedAndShared) {
  EXPECT_TRUE(ctx.owns_registry());
  EXPECT_NE(run(ctx.session_refs()), nullptr);
  EXPECT_EQ(run(ctx.session_pause_policy()), SessionPausePolicy::PickleOrError);
  run(ctx.set_session_pause_policy(SessionPausePolicy::HardError));
  EXPECT_EQ(run(ctx.session_pause_policy()), SessionPausePolicy::HardError);

  // Contexts built from parts use the registry they are given and do not own it, so a key inserted
  // through a resolves through b, while ctx keeps a registry of its own.
  auto shared = std::make_shared<SessionRefRegistry>();
  Context a = Context::from_parts(queue.first, stream, shared);
  Context b = Context::from_parts(queue.first, stream, shared);
  EXPECT_FALSE(a.owns_registry());
  auto key = run(run(a.session_refs())->insert(std::make_shared<PlainObject>())).value();
  EXPECT_NE(run(run(b.session_refs())->get(key)), nullptr);
  EXPECT_NE(run(a.session_refs()), run(ctx.session_refs()));
}

TEST_F(ContextTest, SnapshotsAndRestores) {
  EXPECT_TRUE(run(ctx.state_snapshot()).empty());
  EXPECT_TRUE(run(ctx.collected_events_snapshot()).empty());
  EXPECT_TRUE(run(ctx.metadata_snapshot()).empty());
  run(ctx.restore_state({{"a", StateValue::of_json(1)}}));
  run(ctx.restore_collected_events({{"T", {Value(1)}}}));
  run(ctx.restore_metadata({{"workflow_name", "w"}}));
  EXPECT_EQ(run(ctx.get("a")), StateValue::of_json(1));
  EXPECT_EQ(run(ctx.collected_events_snapshot()).at("T").size(), 1u);
  EXPECT_EQ(run(ctx.metadata_snapshot()).at("workflow_name"), "w");
  // Clones of a handle see one run.
  Context clone = ctx;
  // The write goes through the copy and is read back through ctx, which shows that copying a
  // Context copies a handle and not its stores.
  run(clone.set("b", 2));
  EXPECT_EQ(run(ctx.get("b")), StateValue::of_json(2));
}

TEST_F(ContextTest, ConcurrentReadersAndWriters) {
  constexpr int kThreads = 8;
  constexpr int kOps = 2000;
  // Holds the threads back until all have been started, so that their operations overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      Context c = ctx;  // each thread works through its own clone
      for (int i = 0; i < kOps; ++i) {
        const std::string key = "k" + std::to_string(i % 16);
        // The offset t puts the threads on different operations at the same i. Over kOps rounds
        // each thread runs each case kOps / 8 = 250 times, which needs kOps to be a multiple of 8.
        switch ((t + i) % 8) {
          case 0: run(c.set(key, i)); break;
          case 1: run(c.set_bytes(key, {static_cast<std::uint8_t>(i)})); break;
          case 2: (void)run(c.get(key)); break;
          case 3: (void)run(c.state_snapshot()); break;
          case 4: run(c.record_collected_event(DynamicEvent("T" + std::to_string(t), i))); break;
          case 5: run(c.set_object(key, std::make_shared<PlainObject>())); break;
          case 6: (void)run(c.get_object<PlainObject>(key)); break;
          case 7: run(c.set_metadata(key, i)); (void)run(c.metadata_snapshot()); break;
        }
      }
    });
  go = true;
  for (auto& th : threads) th.join();
  std::size_t collected = 0;
  for (const auto& [type, list] : run(ctx.collected_events_snapshot())) collected += list.size();
  // Each of the 8 threads records 250 events, 2000 in all; a smaller sum would mean that a
  // concurrent append was lost.
  EXPECT_EQ(collected, static_cast<std::size_t>(kThreads * kOps / 8));
  // Case 0 alone reaches every key: thread t runs it where i % 8 is (8 - t) % 8, which gives two
  // of the 16 keys per thread. Fewer threads could leave keys unwritten.
  EXPECT_EQ(run(ctx.state_snapshot()).size(), 16u);
}
