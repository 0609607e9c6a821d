// Random UUIDs: version 4 with the RFC variant, and no repeats between threads.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "serde/uuid.h"

namespace {

using vornex::serde::Uuid;

// Four threads generate ids at the same time, each into its own vector, so the test needs no lock.
// The outer vector is sized beforehand, which keeps the captured references valid, and it is read
// only after the joins.
TEST(UuidRandom, VersionFourAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : made)
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(Uuid::random());
    });
  for (auto& t : threads) t.join();

  std::set<std::string> seen;
  for (const auto& ids : made)
    for (const Uuid& u : ids) {
      ASSERT_EQ(u.bytes[6] >> 4, 4);
      ASSERT_EQ(u.bytes[8] >> 6, 2);
      seen.insert(u.to_string());
    }
  // One repeat among the 80000 ids would leave the set smaller.
  EXPECT_EQ(seen.size(), std::size_t{kThreads} * kEach);
}

}  // namespace
