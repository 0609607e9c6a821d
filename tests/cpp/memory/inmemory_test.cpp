// The in-memory entry map: its full-scan ranking and its band index agree with the plain
// definitions over its list, through puts, replacements and removals.
#include "memory/inmemory.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "memory/memory.h"

namespace vornex::memory {
namespace {

// Encodes 18 bytes: a fixed two-byte prefix, which all these ids share, and 16 random ones.
std::string random_elid(std::mt19937_64& rng) {
  std::vector<std::uint8_t> bytes{0x01, 0x00};
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(rng()));
  return base32hex_encode(bytes);
}

// Builds an entry whose id depends only on i, so putting the same i again replaces the earlier
// entry. Of five equally likely draws, one leaves both codes unset, one pairs a malformed ELID
// with a SimHash, one sets only a SimHash and two set a random ELID, so each branch of the scoring
// rule gets entries.
StoredEntry random_entry(std::mt19937_64& rng, int i) {
  StoredEntry e;
  e.id = "e" + std::to_string(i);
  e.text = "text " + std::to_string(rng() % 50);
  e.text_simhash = rng();
  switch (rng() % 5) {
    case 0:
      break;  // no codes
    case 1:
      e.elid = "zz-not-an-elid";
      e.simhash_hex = hex128((static_cast<unsigned __int128>(rng()) << 64) | rng());
      break;
    case 2:
      // A single 64-bit draw, so the upper half of this code is zero.
      e.simhash_hex = hex128(rng());
      break;
    default:
      e.elid = random_elid(rng);
  }
  // Few distinct band texts, so that entries share them.
  for (int k = 0; k < 4; ++k) e.bands.push_back("b" + std::to_string(rng() % 6));
  e.metadata = json::Value::object();
  e.metadata["n"] = static_cast<std::uint64_t>(rng() % 3);
  return e;
}

TEST(EntryMap, ScanRanksAsScoringTheListWould) {
  std::mt19937_64 rng(24);
  EntryMap map;
  for (int i = 0; i < 400; ++i) map.insert_or_assign(random_entry(rng, i));
  // These indexes are below 400, so each put replaces an entry that is already there.
  for (int i = 0; i < 100; ++i)
    map.insert_or_assign(random_entry(rng, static_cast<int>(rng() % 400)));
  // An id can be drawn twice, so some erases may find nothing; at least 280 of the 400 entries
  // remain.
  for (int i = 0; i < 120; ++i) map.erase("e" + std::to_string(rng() % 400));

  for (int round = 0; round < 20; ++round) {
    const std::string query_elid = random_elid(rng);
    const unsigned __int128 q = rng();
    ScanQuery query;
    query.elid_payload = mini128_payload(query_elid);
    ASSERT_TRUE(query.elid_payload);
    // The store's rule, as plain code: ELID, else SimHash, else text SimHash.
    query.score = [&](const StoredEntry& e) {
      // Scores by the share of equal bits: 32 differing bits out of 128 give 0.75. A missing or
      // unparsable code scores 0.
      auto simhash = [&] {
        auto h = e.simhash_hex ? parse_hex128(*e.simhash_hex) : std::nullopt;
        if (!h) return 0.0;
        const unsigned __int128 x = *h ^ q;
        return 1.0 - (std::popcount(static_cast<std::uint64_t>(x)) +
                      std::popcount(static_cast<std::uint64_t>(x >> 64))) /
                         128.0;
      };
      if (e.elid) {
        auto s = elid_similarity(*e.elid, query_elid);
        // An ELID that yields no similarity falls back to the SimHash, not to the text SimHash.
        return s ? *s : simhash();
      }
      if (e.simhash_hex) return simhash();
      return 1.0 - std::popcount(e.text_simhash ^ 12345u) / 64.0;
    };
    // Odd rounds filter on metadata, even rounds rank everything.
    if (round % 2) query.keep = [](const StoredEntry& e) { return e.metadata["n"] == 1u; };
    // 1000 exceeds the 400 possible entries, so that pass compares the full ranking, including the
    // order of ties.
    for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{1000}}) {
      auto fast = map.scan_best(query, limit);
      auto plain = rank_entries(map.entries(), query, limit);
      ASSERT_EQ(fast.size(), plain.size());
      for (std::size_t i = 0; i < fast.size(); ++i) {
        EXPECT_EQ(fast[i].first.id, plain[i].first.id) << round << " " << limit << " " << i;
        EXPECT_EQ(fast[i].second, plain[i].second);
      }
    }
  }
}

TEST(EntryMap, BandIndexFollowsPutsAndRemovals) {
  std::mt19937_64 rng(7);
  EntryMap map;
  for (int i = 0; i < 200; ++i) map.insert_or_assign(random_entry(rng, i));
  for (int i = 0; i < 300; ++i) {
    if (rng() % 2)
      map.erase("e" + std::to_string(rng() % 200));
    else
      map.insert_or_assign(random_entry(rng, static_cast<int>(rng() % 200)));
  }
  ASSERT_EQ(map.entries().size(), map.size());
  // Compares addresses, so an index left pointing at an old slot after a removal would fail here.
  for (const auto& e : map.entries()) EXPECT_EQ(map.find(e.id), &e);
  const std::vector<std::string> query{"b1", "b4", "b0", "b2"};
  std::set<std::string> expected;
  for (const auto& e : map.entries())
    for (std::size_t k = 0; k < 4; ++k)
      if (e.bands[k] == query[k]) expected.insert(e.id);
  // The limit is far above the 200 possible ids, so nothing is cut off.
  auto all = map.band_candidates(query, 100000);
  std::set<std::string> got;
  // An entry that matches at several positions must still come back once.
  for (const auto& e : all) EXPECT_TRUE(got.insert(e.id).second) << "returned twice: " << e.id;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(map.band_candidates(query, 3).size(), std::min<std::size_t>(3, expected.size()));
  EXPECT_TRUE(map.band_candidates({}, 10).empty());
}

}  // namespace
}  // namespace vornex::memory
