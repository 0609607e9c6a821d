// The snapshot walk: the purge of snapshot-bound references and the four pause policies.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "runtime/log.h"
#include "test_objects.h"

using namespace vornex::core;
using namespace vornex::core::testing;
using vornex::json::Value;

namespace {

// Guards g_lines, which the log sink appends to and take_log_lines empties.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void capture(std::string_view line) {
  std::lock_guard g(g_lines_mutex);
  // Copies the text, because a string_view does not own the characters it points to.
  g_lines.emplace_back(line);
}

// Routes this process's log records into g_lines (installed once per process).
std::vector<std::string> take_log_lines() {
  std::lock_guard g(g_lines_mutex);
  // Hands over the collected lines and leaves the list empty, so a call returns just what was
  // logged since the one before.
  return std::exchange(g_lines, {});
}

// The framework builds a new WalkTest for each test, so context and registry start afresh. The log
// sink and g_lines are process-wide, which is why SetUp discards lines left by an earlier test.
struct WalkTest : ::testing::Test {
  static void SetUpTestSuite() {
    vornex::log::install(vornex::log::Subscriber(*vornex::log::Filter::parse("vornex_core=debug"), false, &capture));
  }
  void SetUp() override { take_log_lines(); }

  Context ctx = Context::create(vornex::rt::channel<EventEnvelope>().first,
                                vornex::rt::broadcast<std::shared_ptr<const AnyEvent>>(16));
  // Members are initialised in declaration order, so this must stay below ctx. It is the context's
  // own registry, so references inserted here are the ones the walk meets.
  std::shared_ptr<SessionRefRegistry> reg = run(ctx.session_refs());
  Uuid run_id = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();

  // Stores the policy in the context first, since the snapshot call takes no policy argument. A
  // failed walk marks the test as failed but returns an empty snapshot, so the caller carries on.
  // Tests that expect an error must call snapshot_with_session_refs themselves.
  WorkflowSnapshot walk(SessionPausePolicy policy) {
    run(ctx.set_session_pause_policy(policy));
    auto r = run(snapshot_with_session_refs(ctx, "wf", run_id));
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : WorkflowSnapshot{};
  }
  RegistryKey live() { return run(reg->insert(std::make_shared<PlainObject>())).value(); }
};

std::size_t count_containing(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  // Adds a bool per line, so a line counts once even if the text occurs in it twice.
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

}  // namespace

TEST_F(WalkTest, CopiesStoresAndFillsRecord) {
  run(ctx.set("s", 1));
  run(ctx.record_collected_event(DynamicEvent("T", 2)));
  run(ctx.set_metadata("run_id", run_id.to_string()));
  const Timestamp before = Timestamp::now();
  auto snap = walk(SessionPausePolicy::PickleOrError);
  EXPECT_EQ(snap.version, SNAPSHOT_VERSION);
  EXPECT_EQ(snap.workflow_name, "wf");
  EXPECT_EQ(snap.run_id, run_id);
  EXPECT_GE(snap.timestamp, before);
  EXPECT_EQ(snap.context_state.at("s"), StateValue::of_json(1));
  EXPECT_EQ(snap.collected_events.at("T").size(), 1u);
  EXPECT_TRUE(snap.pending_events.empty());
  // Only run_id is present: with no references in the registry, the walk adds neither the dropped
  // nor the serialised key.
  EXPECT_EQ(snap.metadata.size(), 1u);
}

// The purge comes before the policy is applied, so even HardError yields a snapshot when the
// registry holds nothing but UntilSnapshot entries. They leave the registry itself, with one log
// record each.
TEST_F(WalkTest, SnapshotBoundReferencesArePurgedUnderEveryPolicy) {
  for (auto policy : {SessionPausePolicy::PickleOrError, SessionPausePolicy::PickleOrSerialize,
                      SessionPausePolicy::WarnDrop, SessionPausePolicy::HardError}) {
    take_log_lines();
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(run(reg->insert_with_lifetime(std::make_shared<PlainObject>(), RefLifetime::UntilSnapshot)));
    auto snap = walk(policy);
    EXPECT_TRUE(run(reg->is_empty()));
    EXPECT_FALSE(snap.metadata.contains(std::string(kDroppedSessionRefsKey)));
    EXPECT_FALSE(snap.metadata.contains(std::string(kSerializedSessionRefsKey)));
    EXPECT_EQ(count_containing(take_log_lines(), "purged UntilSnapshot session ref before snapshot walk"), 2u);
  }
}

TEST_F(WalkTest, HardErrorRefusesLiveReferences) {
  EXPECT_TRUE(walk(SessionPausePolicy::HardError).metadata.empty());  // empty registry: a snapshot
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(live().to_string());
  run(ctx.set_session_pause_policy(SessionPausePolicy::HardError));
  // Called directly because walk() would report the expected error as a test failure.
  auto r = run(snapshot_with_session_refs(ctx, "wf", run_id));
  ASSERT_FALSE(r);
  auto* e = r.error().as<WorkflowError::SessionRefsNotSerializable>();
  ASSERT_NE(e, nullptr);
  auto got = e->keys;
  // Both lists are sorted so that the comparison does not depend on the order in which the
  // registry lists its keys.
  std::sort(got.begin(), got.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(got, keys);
  EXPECT_EQ(run(reg->len()), 3u);
}

TEST_F(WalkTest, DropPoliciesListAndKeepReferences) {
  for (auto policy : {SessionPausePolicy::WarnDrop, SessionPausePolicy::PickleOrError}) {
    // The walk keeps the references it reports as dropped, so without this drain the second round
    // would find four instead of two.
    run(reg->drain());
    take_log_lines();
    live();
    live();
    auto snap = walk(policy);
    const auto& dropped = snap.metadata.at(std::string(kDroppedSessionRefsKey));
    ASSERT_EQ(dropped.size(), 2u);
    // A hyphenated UUID has 32 hex digits and 4 hyphens, 36 characters.
    for (const auto& k : dropped) EXPECT_EQ(k.get<std::string>().size(), 36u);
    EXPECT_EQ(run(reg->len()), 2u);
    const auto lines = take_log_lines();
    const char* message = policy == SessionPausePolicy::WarnDrop
                              ? "dropping live session refs from snapshot (WarnDrop policy)"
                              : "dropping live session refs from snapshot (PickleOrError policy, no pickler registered)";
    // One record covers all the dropped references and carries their number, unlike the purge,
    // which logs each reference.
    EXPECT_EQ(count_containing(lines, message), 1u);
    EXPECT_EQ(count_containing(lines, "count=2"), 1u);
  }
}

TEST_F(WalkTest, PickleOrSerializeWritesSerialisableEntries) {
  auto ser = run(reg->insert_serializable(std::make_shared<SerializableObject>("T", Bytes{1, 2, 3}))).value();
  // An empty payload still counts as serialised. It is written with an empty data array and is not
  // treated as a failure.
  auto empty = run(reg->insert_serializable(std::make_shared<SerializableObject>("E", Bytes{}))).value();
  auto plain = live();
  auto snap = walk(SessionPausePolicy::PickleOrSerialize);
  const Value expected = Value::object({
      {ser.to_string(), Value::parse(R"({"data":[1,2,3],"type_tag":"T"})")},
      {empty.to_string(), Value::parse(R"({"data":[],"type_tag":"E"})")},
  });
  EXPECT_EQ(snap.metadata.at(std::string(kSerializedSessionRefsKey)), expected);
  // The plain object has no serialisable view, so it is listed as dropped while the other two are
  // written out. All three stay in the registry.
  EXPECT_EQ(snap.metadata.at(std::string(kDroppedSessionRefsKey)), Value::array({plain.to_string()}));
  EXPECT_EQ(run(reg->len()), 3u);
}

TEST_F(WalkTest, PickleOrSerializeWhenEverySerializeFails) {
  // The third constructor argument makes serialize fail, so both entries fall back to the dropped
  // list with one log record each.
  auto a = run(reg->insert_serializable(std::make_shared<SerializableObject>("T", Bytes{}, true))).value();
  auto b = run(reg->insert_serializable(std::make_shared<SerializableObject>("T", Bytes{}, true))).value();
  auto snap = walk(SessionPausePolicy::PickleOrSerialize);
  // When nothing could be serialised the key is left out altogether, not written as an empty
  // object.
  EXPECT_FALSE(snap.metadata.contains(std::string(kSerializedSessionRefsKey)));
  auto dropped = snap.metadata.at(std::string(kDroppedSessionRefsKey)).get<std::vector<std::string>>();
  std::sort(dropped.begin(), dropped.end());
  std::vector<std::string> expected{a.to_string(), b.to_string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dropped, expected);
  EXPECT_EQ(count_containing(take_log_lines(), "session ref serialization failed; dropping entry from snapshot"), 2u);
}

TEST_F(WalkTest, EarlierMetadataKeysKeptUnlessRewritten) {
  run(ctx.set_metadata(std::string(kDroppedSessionRefsKey), "old"));
  run(ctx.set_metadata(std::string(kSerializedSessionRefsKey), "old"));
  auto snap = walk(SessionPausePolicy::WarnDrop);
  // Nothing is live yet, so the walk has no list to write and the value set earlier is copied
  // through.
  EXPECT_EQ(snap.metadata.at(std::string(kDroppedSessionRefsKey)), "old");
  live();
  // One live reference now makes the walk replace the dropped key in the snapshot. WarnDrop does
  // not write the serialised key, so that one keeps its old value.
  snap = walk(SessionPausePolicy::WarnDrop);
  EXPECT_TRUE(snap.metadata.at(std::string(kDroppedSessionRefsKey)).is_array());
  EXPECT_EQ(snap.metadata.at(std::string(kSerializedSessionRefsKey)), "old");
  // The context's own metadata is unchanged.
  EXPECT_EQ(run(ctx.metadata_snapshot()).at(std::string(kDroppedSessionRefsKey)), "old");
}
