// The session-reference registry: capacity, lifetimes, sidecars, drains and concurrent inserts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/session_ref.h"
#include "runtime/time.h"
#include "test_objects.h"

using namespace vornex::core;
using namespace vornex::core::testing;
namespace rt = vornex::rt;

namespace {
// Returns a new object on each call, typed as the base pointer. Such an object takes up a registry
// slot but has no serialisable view.
std::shared_ptr<LiveObject> plain() { return std::make_shared<PlainObject>(); }
}  // namespace

TEST(SessionRefRegistry, CapacityIsTenThousand) {
  SessionRefRegistry reg;
  // Stops at 9,999 entries, one short of the limit, so the last accepted insert and the first
  // refused one are checked separately.
  for (std::size_t i = 0; i < SESSION_REF_CAPACITY - 1; ++i) ASSERT_TRUE(run(reg.insert(plain())));
  EXPECT_EQ(run(reg.len()), 9999u);
  ASSERT_TRUE(run(reg.insert(plain())));  // the 10,000th
  auto value = plain();
  // A weak pointer watches without owning. The only strong reference is moved into the insert, so
  // expiry while r is still alive shows that neither the registry nor the error kept the object.
  std::weak_ptr<LiveObject> watch = value;
  auto r = run(reg.insert(std::move(value)));
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<SessionRefError::CapacityExceeded>(), nullptr);
  EXPECT_EQ(r.error().as<SessionRefError::CapacityExceeded>()->count, 10000u);
  EXPECT_EQ(r.error().message(),
            "session ref registry capacity exceeded (10000 entries) \u2014 too many live references in this "
            "workflow run");
  EXPECT_TRUE(watch.expired());  // the refused value is released
  EXPECT_EQ(run(reg.len()), 10000u);
}

// 9,000 entries leave 1,000 free slots for 16 * 200 = 3,200 attempts, so 1,000 succeed and 2,200
// are refused however the threads interleave. If the capacity check and the insert were separate
// steps, two threads could both see 9,999 and both go in.
TEST(SessionRefRegistry, ConcurrentInsertersNeverOvershoot) {
  SessionRefRegistry reg;
  for (std::size_t i = 0; i < 9000; ++i) ASSERT_TRUE(run(reg.insert(plain())));
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      // The conditional picks one of the two atomics and increments it, so an attempt is counted
      // once, as accepted or as refused.
      for (int i = 0; i < 200; ++i) (run(reg.insert(plain())) ? ok : refused)++;
    });
  // The threads hold references to locals of this test, so they must end before it returns. The
  // totals are also final only after the joins.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1000);
  EXPECT_EQ(refused.load(), 16 * 200 - 1000);
  EXPECT_EQ(run(reg.len()), SESSION_REF_CAPACITY);
  EXPECT_EQ(run(reg.keys()).size(), SESSION_REF_CAPACITY);
}

TEST(SessionRefRegistry, InsertAndSerializableViews) {
  SessionRefRegistry reg;
  auto key = run(reg.insert(plain())).value();
  EXPECT_EQ(run(reg.lifetime_of(key)), RefLifetime::UntilContextDrop);
  // A live entry without a serialisable view gives null here, while get still finds it.
  EXPECT_EQ(run(reg.get_serializable(key)), nullptr);
  EXPECT_NE(run(reg.get(key)), nullptr);

  auto obj = std::make_shared<SerializableObject>("T", std::vector<std::uint8_t>{1});
  auto skey = run(reg.insert_serializable(obj)).value();
  // The lookup yields a base pointer, so the object's address is converted to the base type before
  // the two are compared.
  EXPECT_EQ(run(reg.get(skey)).get(), static_cast<LiveObject*>(obj.get()));
  EXPECT_EQ(run(reg.get_serializable(skey)).get(), obj.get());
  EXPECT_EQ(run(reg.lifetime_of(skey)), RefLifetime::UntilContextDrop);
  ASSERT_EQ(run(reg.serializable_entries()).size(), 1u);
  EXPECT_EQ(run(reg.serializable_entries())[0].first, skey);

  // Two inserts of one object give two keys holding the one object.
  auto shared = plain();
  auto k1 = run(reg.insert(shared)).value();
  auto k2 = run(reg.insert(shared)).value();
  EXPECT_NE(k1, k2);
  EXPECT_EQ(run(reg.get(k1)), run(reg.get(k2)));
  // Minted keys are random version-4 UUIDs.
  EXPECT_EQ(k1.bytes[6] >> 4, 4);
  // The version sits in the high half of byte 6. The top two bits of byte 8 are the variant,
  // binary 10, so a byte from 0x80 to 0xBF shifts down to 2.
  EXPECT_EQ(k1.bytes[8] >> 6, 2);
}

TEST(SessionRefRegistry, RemoteDescriptors) {
  SessionRefRegistry reg;
  const RegistryKey key = RegistryKey::random();
  run(reg.insert_remote(key, {"node-a", "Conn", 42}));
  EXPECT_TRUE(run(reg.is_remote(key)));
  EXPECT_EQ(run(reg.get_remote(key))->origin_node_id, "node-a");
  EXPECT_EQ(run(reg.remote_entries()).size(), 1u);
  // A remote descriptor has no live object behind it, so get returns null. The remove below also
  // returns null although it does delete the descriptor, so a null result does not mean that the
  // key was unknown.
  EXPECT_EQ(run(reg.get(key)), nullptr);
  EXPECT_EQ(run(reg.remove(key)), nullptr);
  EXPECT_FALSE(run(reg.is_remote(key)));
  EXPECT_FALSE(run(reg.get_remote(key)).has_value());
}

TEST(SessionRefRegistry, RemoveClearsEverySidecar) {
  SessionRefRegistry reg;
  auto obj = std::make_shared<SerializableObject>("T", std::vector<std::uint8_t>{});
  auto key = run(reg.insert_serializable(obj)).value();
  auto removed = run(reg.remove(key));
  EXPECT_EQ(removed.get(), static_cast<LiveObject*>(obj.get()));
  EXPECT_EQ(run(reg.get_serializable(key)), nullptr);
  EXPECT_FALSE(run(reg.lifetime_of(key)).has_value());
  EXPECT_EQ(run(reg.remove(key)), nullptr);  // missing key: no error
}

TEST(SessionRefRegistry, DrainCountsLiveEntriesOnly) {
  SessionRefRegistry reg;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(reg.insert(plain())));
  ASSERT_TRUE(run(reg.insert_serializable(std::make_shared<SerializableObject>("T", std::vector<std::uint8_t>{}))));
  run(reg.insert_remote(RegistryKey::random(), {"n", "t", 1}));
  run(reg.insert_remote(RegistryKey::random(), {"n", "t", 2}));
  // Two plain entries and one serialisable entry make 3. The two remote descriptors are emptied as
  // well but left out of the count.
  EXPECT_EQ(run(reg.drain()), 3u);
  EXPECT_TRUE(run(reg.is_empty()));
  EXPECT_TRUE(run(reg.serializable_entries()).empty());
  EXPECT_TRUE(run(reg.remote_entries()).empty());
}

TEST(SessionRefRegistry, ClearOnContextDropFollowsLifetimes) {
  SessionRefRegistry reg;
  const RefLifetime lifetimes[] = {RefLifetime::UntilContextDrop, RefLifetime::UntilExplicitDrop,
                                   RefLifetime::UntilSnapshot, RefLifetime::UntilParentFinish};
  // Keys are stored in the order of the lifetimes array, so keys[i] belongs to lifetimes[i] in the
  // checks below.
  std::vector<RegistryKey> keys;
  for (auto l : lifetimes) keys.push_back(run(reg.insert_with_lifetime(plain(), l)).value());

  EXPECT_EQ(run(reg.clear_on_context_drop(false)), 0u);
  EXPECT_EQ(run(reg.len()), 4u);
  // With true, the UntilContextDrop and UntilParentFinish entries go, at indexes 0 and 3.
  // UntilExplicitDrop and UntilSnapshot survive, and with false nothing is removed.
  EXPECT_EQ(run(reg.clear_on_context_drop(true)), 2u);
  EXPECT_EQ(run(reg.len()), 2u);
  EXPECT_EQ(run(reg.get(keys[0])), nullptr);
  EXPECT_NE(run(reg.get(keys[1])), nullptr);
  EXPECT_NE(run(reg.get(keys[2])), nullptr);
  EXPECT_EQ(run(reg.get(keys[3])), nullptr);
}

TEST(SessionRefRegistry, ErrorMessages) {
  Uuid key = Uuid::parse("00112233-4455-6677-8899-aabbccddeeff").value();
  EXPECT_EQ(SessionRefError(SessionRefError::NotFound{key}).message(),
            "session ref key 00112233-4455-6677-8899-aabbccddeeff not found in source registry");
  EXPECT_EQ(SessionRefError(SessionRefError::RemoteRef{key, "n1"}).message(),
            "session ref `00112233-4455-6677-8899-aabbccddeeff` is a remote ref on node `n1` \u2014 call "
            "peer.deref_session_ref() to resolve");
  EXPECT_EQ(SessionRefError(SessionRefError::SerializationFailed{BoxedError("bad"), "Conn"}).message(),
            "session ref serialization failed for type_tag Conn: bad");
}

// The frame is a four-byte big-endian length, the tag, then the payload. The length covers the tag
// alone, here 2 for "ab", and the payload runs to the end of the frame.
TEST(TaggedBytesValue, FramesTagLengthTagAndBytes) {
  TaggedBytesValue v("ab", {9, 8});
  EXPECT_EQ(v.vornex_type_tag(), "ab");
  EXPECT_EQ(v.serialize().value(), (std::vector<std::uint8_t>{0, 0, 0, 2, 'a', 'b', 9, 8}));
}

namespace {
rt::awaitable<std::shared_ptr<SessionRefRegistry>> current_after_sleep() {
  // Suspends before the lookup, so the registry is read after a resumption and not merely during
  // the first run of the coroutine.
  co_await rt::sleep_for(std::chrono::milliseconds(1));
  co_return current_session_registry();
}

rt::awaitable<std::pair<std::shared_ptr<SessionRefRegistry>, std::shared_ptr<SessionRefRegistry>>> inside_and_after(
    std::shared_ptr<SessionRefRegistry> reg) {
  auto inside = co_await with_session_registry(reg, current_after_sleep());
  // The second lookup runs in the same coroutine once the scoped call has finished. It shows
  // whether the registry leaks out of its scope.
  co_return std::pair{inside, current_session_registry()};
}
}  // namespace

TEST(SessionRegistryScope, CurrentRegistryHoldsAcrossAwaitsWithinItsScope) {
  auto reg = std::make_shared<SessionRefRegistry>();
  EXPECT_EQ(current_session_registry(), nullptr);
  auto [inside, after] = run(inside_and_after(reg));
  EXPECT_EQ(inside, reg);
  EXPECT_EQ(after, nullptr);
}
