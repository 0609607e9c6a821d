/*
 * Checks how stored memory entries are written to and read from JSON, the texts of the store's
 * errors, and the behaviour asked of a storage backend. The JSON tests compare exact text and then
 * read it back, so writer and reader are held to one format. The backend tests drive the coroutine
 * interface with block_on, once on a stub whose len fails and otherwise on the in-memory backend.
 * Each test makes its own backend, and within a test the order of puts and removes determines the
 * later counts.
 */
#include "memory/entry.h"

#include <gtest/gtest.h>

#include <set>

#include "memory/inmemory.h"
#include "runtime/runtime.h"

namespace vornex::memory {
namespace {

TEST(StoredEntryJson, WritesFixedOrderAndNulls) {
  StoredEntry e{.id = "a",
                .text = "",
                .elid = {},
                .simhash_hex = {},
                .text_simhash = 0,
                .bands = {},
                .metadata = nullptr};
  // Unset optionals are written as null and not left out, and the keys keep a fixed order, so
  // equal entries give equal text.
  EXPECT_EQ(
      *entry_to_json(e),
      R"({"id":"a","text":"","elid":null,"simhash_hex":null,"text_simhash":0,"bands":[],"metadata":null})");
  auto back = entry_from_json(*entry_to_json(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(StoredEntryJson, EscapesSortsAndKeepsLargeIntegers) {
  StoredEntry e;
  e.id = "q\"\\\x01\t";
  e.text = "h\u00e9llo\n";
  // 2^64 - 1 has no exact double; a detour through floating point would round it to 2^64 and the
  // comparison below would fail.
  e.text_simhash = 18446744073709551615ULL;
  e.bands = {"abc", "def"};
  e.elid = "040";
  // The keys are given out of order on purpose. The writer sorts them at both levels, while the
  // entry's own fields keep their fixed order.
  e.metadata = json::Value::parse(R"({"b":1,"a":{"d":2,"c":3}})");
  const auto text = *entry_to_json(e);
  EXPECT_EQ(text,
            "{\"id\":\"q\\\"\\\\\\u0001\\t\",\"text\":\"h\u00e9llo\\n\",\"elid\":\"040\",\"simhash_"
            "hex\":null,"
            "\"text_simhash\":18446744073709551615,\"bands\":[\"abc\",\"def\"],"
            "\"metadata\":{\"a\":{\"c\":3,\"d\":2},\"b\":1}}");
  EXPECT_EQ(*entry_from_json(text), e);
}

TEST(StoredEntryJson, ReadingRules) {
  // Keys may come in another order and an unknown one is ignored. The absent `elid` and
  // `simhash_hex` read as unset.
  auto ok = entry_from_json(
      R"({"metadata":null,"bands":[],"text_simhash":3,"text":"t","id":"x","extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->elid);
  EXPECT_FALSE(ok->simhash_hex);
  EXPECT_TRUE(ok->metadata.is_null());
  struct Case {
    std::string text, contains;
  };
  // `metadata` may be null but not absent, unlike the two optional fields. A repeated key is an
  // error instead of the last one winning. For values of the wrong type only the common prefix is
  // checked, as the rest of the wording is left open.
  const std::vector<Case> bad = {
      {R"({"id":"x","text":"t","text_simhash":3,"bands":[]})", "missing field `metadata`"},
      {R"({"id":"x","id":"y","text":"t","text_simhash":3,"bands":[],"metadata":null})",
       "duplicate field `id`"},
      {R"({"id":"x","text":"t","text_simhash":-1,"bands":[],"metadata":null})",
       "serialization error: "},
      {R"({"id":"x","text":"t","text_simhash":1.5,"bands":[],"metadata":null})",
       "serialization error: "},
      {R"({"id":"x","text":"t","text_simhash":1,"bands":[1],"metadata":null})",
       "serialization error: "},
  };
  for (const auto& c : bad) {
    auto r = entry_from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Serialization);
    EXPECT_NE(r.error().message().find(c.contains), std::string::npos) << r.error().message();
  }
}

TEST(MemoryStoreError, DisplayTexts) {
  EXPECT_EQ(MemoryStoreError::no_embedder().message(),
            "no embedding model configured \u2014 use Memory::new() instead of Memory::local()");
  // The message of the wrapped ElidError is kept whole behind the prefix, so the cause stays
  // readable.
  EXPECT_EQ(MemoryStoreError::elid(ElidError::invalid_encoding()).message(),
            "ELID error: Invalid base32hex encoding");
  EXPECT_EQ(MemoryStoreError::embedding("x").message(), "embedding model error: x");
  EXPECT_EQ(MemoryStoreError::not_found("x").message(), "entry not found: x");
  EXPECT_EQ(MemoryStoreError::io("x").message(), "I/O error: x");
  EXPECT_EQ(MemoryStoreError::backend("x").message(), "backend error: x");
}

// A backend whose len fails, for the interface's is_empty.
class FailingLen final : public MemoryBackend {
 public:
  // The other operations succeed with empty answers, so an error in the test can only come from
  // len.
  rt::awaitable<Result<void>> put(StoredEntry) override { co_return Result<void>{}; }
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string) override {
    co_return std::nullopt;
  }
  rt::awaitable<Result<bool>> remove(std::string) override { co_return false; }
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override {
    co_return std::vector<StoredEntry>{};
  }
  rt::awaitable<Result<std::uint64_t>> len() override {
    co_return std::unexpected(MemoryStoreError::backend("down"));
  }
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string>,
                                                                  std::uint64_t) override {
    co_return std::vector<StoredEntry>{};
  }
};

// FailingLen does not override is_empty, so the interface's own version runs. It must hand on the
// error and not turn it into true or false.
TEST(MemoryBackend, IsEmptyPassesLenErrorOn) {
  FailingLen b;
  auto r = rt::block_on(b.is_empty());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "backend error: down");
}

StoredEntry entry(std::string id, std::vector<std::string> bands = {}) {
  StoredEntry e;
  e.id = std::move(id);
  // Reads the id from `e`, because the parameter was moved from on the line before.
  e.text = "t-" + e.id;
  e.bands = std::move(bands);
  return e;
}

TEST(InMemoryBackend, Operations) {
  InMemoryBackend b;
  // The backend is passed as a parameter because a coroutine keeps its parameters in its own frame
  // but reaches captures through the lambda object, which has to outlive it. The checks are EXPECT
  // only: a failing ASSERT uses a plain return, which a coroutine does not allow.
  rt::block_on([](InMemoryBackend& b) -> rt::awaitable<void> {
    EXPECT_TRUE(*co_await b.is_empty());
    EXPECT_FALSE((co_await b.get("x"))->has_value());
    // Removing an unknown id is a successful answer of false, not an error.
    EXPECT_FALSE(*co_await b.remove("x"));
    co_await b.put(entry("x"));
    auto replaced = entry("x");
    replaced.text = "new";
    // A put under an existing id replaces the entry, so the count below is 2: `x` and the entry
    // with the empty id, which is a key like any other.
    co_await b.put(replaced);
    co_await b.put(entry(""));
    EXPECT_EQ(*co_await b.len(), 2u);
    EXPECT_FALSE(*co_await b.is_empty());
    EXPECT_EQ((*co_await b.get("x"))->text, "new");
    EXPECT_TRUE(*co_await b.remove(""));
    EXPECT_FALSE(*co_await b.remove(""));
    EXPECT_EQ((co_await b.list())->size(), 1u);
  }(b));
}

// Collects ids in a set because the order of the hits is not part of what is tested. Sizes taken
// from it count distinct ids.
std::set<std::string> band_ids(InMemoryBackend& b, std::vector<std::string> bands,
                               std::uint64_t limit) {
  std::set<std::string> out;
  auto found = rt::block_on(b.search_by_bands(std::move(bands), limit));
  for (auto& e : *found) out.insert(e.id);
  return out;
}

TEST(InMemoryBackend, BandsMatchPositionByPosition) {
  InMemoryBackend b;
  rt::block_on(b.put(entry("two", {"p", "q"})));
  rt::block_on(b.put(entry("none")));
  rt::block_on(b.put(entry("four", {"a", "b", "c", "d"})));
  // The only match is `q` at position 1. The query may have more bands than the entry, which has
  // just two.
  EXPECT_EQ(band_ids(b, {"x", "q", "x", "x"}, 10), std::set<std::string>{"two"});
  EXPECT_TRUE(band_ids(b, {"q", "p", "x", "x"}, 10).empty());  // swapped positions
  // An empty query matches nothing, not even the entry that has no bands itself.
  EXPECT_TRUE(band_ids(b, {}, 10).empty());
  EXPECT_TRUE(band_ids(b, {"a", "q"}, 0).empty());
  // `a` finds `four` at position 0 and `q` finds `two` at position 1, so entries matching on
  // different bands are joined.
  EXPECT_EQ(band_ids(b, {"a", "q"}, 10).size(), 2u);
  // With a limit of 1 either entry may be returned, so only the count is checked.
  EXPECT_EQ(band_ids(b, {"a", "q"}, 1).size(), 1u);
  // One equal band is enough, here at position 3, which lies past the end of the bands of `two`.
  EXPECT_EQ(band_ids(b, {"z", "z", "z", "d"}, 10), std::set<std::string>{"four"});
}

}  // namespace
}  // namespace vornex::memory
