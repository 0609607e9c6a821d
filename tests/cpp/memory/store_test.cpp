/*
 * Checks the memory store from end to end: adding entries, reading them back, searching by
 * embedding codes or by text hash, filtering on metadata, and failing without leaving entries
 * behind. The tests build a Memory over a backend, drive its coroutines to completion with a
 * blocking helper, then compare ids, scores and error texts. Two helper classes make the inner
 * steps visible: one turns text into repeatable vectors and counts requests, the other notes what
 * the store asks of its backend. Backends and embedders are made inside the test that uses them,
 * so no entry passes between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>

#include "llm/scripted_model.h"
#include "memory/inmemory.h"
#include "memory/memory.h"
#include "memory/text_simhash.h"
#include "runtime/runtime.h"

namespace vornex::memory {
namespace {

// Bag of words hashed into 64 dimensions: texts sharing words point the same way.
class WordEmbedder final : public llm::EmbeddingModel {
 public:
  std::string model_id() const override { return "words"; }
  std::size_t dimensions() const override { return 64; }
  rt::awaitable<llm::Result<llm::EmbeddingResponse>> do_embed(
      const std::vector<std::string>& texts) override {
    ++calls;
    llm::EmbeddingResponse r;
    for (const auto& t : texts) {
      std::vector<float> v(64, 0.0f);
      std::size_t start = 0;
      // The bound is <= so that an empty text still gives one empty word, and with it a non-zero
      // vector. After the last word start becomes t.size() + 1 and the loop stops.
      while (start <= t.size()) {
        std::size_t end = t.find(' ', start);
        if (end == std::string::npos) end = t.size();
        std::uint64_t h = 1469598103934665603ULL;
        for (std::size_t i = start; i < end; ++i)
          h = (h ^ static_cast<unsigned char>(t[i])) * 1099511628211ULL;
        v[h % 64] += 1.0f;
        // A second bucket, taken from higher bits of the same hash, gets a negative weight. If
        // both buckets coincide, the word still leaves 1.0 - 0.5 = 0.5.
        v[(h >> 8) % 64] -= 0.5f;
        start = end + 1;
      }
      r.embeddings.push_back(std::move(v));
    }
    co_return r;
  }
  std::atomic<int> calls{0};
};

// Records the limit the store asks candidates for.
class RecordingBackend final : public MemoryBackend {
 public:
  rt::awaitable<Result<void>> put(StoredEntry e) override { return inner.put(std::move(e)); }
  rt::awaitable<Result<std::optional<StoredEntry>>> get(std::string id) override {
    return inner.get(std::move(id));
  }
  rt::awaitable<Result<bool>> remove(std::string id) override {
    return inner.remove(std::move(id));
  }
  rt::awaitable<Result<std::vector<StoredEntry>>> list() override {
    // Counts full scans, which lets a test see that the store fell back from the band lookup to
    // scoring the whole list.
    ++lists;
    return inner.list();
  }
  rt::awaitable<Result<std::uint64_t>> len() override { return inner.len(); }
  rt::awaitable<Result<std::vector<StoredEntry>>> search_by_bands(std::vector<std::string> bands,
                                                                  std::uint64_t limit) override {
    last_limit = limit;
    return inner.search_by_bands(std::move(bands), limit);
  }
  InMemoryBackend inner;
  std::uint64_t last_limit = 0;
  int lists = 0;
};

MemoryEntry me(std::string id, std::string text, json::Value meta = nullptr) {
  return MemoryEntry{std::move(id), std::move(text), std::move(meta)};
}

template <class T>
T run(rt::awaitable<T> op) {
  return rt::block_on(std::move(op));
}

TEST(Memory, AddAndSemanticSearch) {
  auto embedder = std::make_shared<WordEmbedder>();
  auto backend = std::make_shared<InMemoryBackend>();
  auto mem = Memory::create(embedder, backend);
  auto ids = run(mem->add({me("a", "the cat sat on the mat"), me("b", "stock markets fell sharply"),
                           me("c", "a dog ran in the park")}));
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(embedder->calls, 1);
  auto stored = *run(mem->get("a"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->elid->size(), 29u);
  EXPECT_EQ(stored->simhash_hex->size(), 32u);
  EXPECT_EQ(stored->bands.size(), 4u);
  EXPECT_EQ(stored->text_simhash, text_simhash("the cat sat on the mat"));

  // The query repeats the text of b word for word, so the embedder gives the same vector, the
  // codes agree in full and the score is exactly 1.0.
  auto hits = run(mem->search("stock markets fell sharply", 2, std::nullopt));
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, "b");
  EXPECT_DOUBLE_EQ((*hits)[0].score, 1.0);
  EXPECT_LE(hits->size(), 2u);
  EXPECT_EQ(embedder->calls, 2);
  EXPECT_TRUE(run(mem->search("x", 0, std::nullopt))->empty());

  EXPECT_TRUE(*run(mem->remove("b")));
  EXPECT_FALSE(*run(mem->remove("b")));
  EXPECT_EQ(*run(mem->len()), 2u);
}

TEST(Memory, EmptyAddStillEmbedsAndGeneratedIdsAreUuids) {
  auto embedder = std::make_shared<WordEmbedder>();
  auto mem = Memory::create(embedder, std::make_shared<InMemoryBackend>());
  EXPECT_TRUE(run(mem->add({}))->empty());
  EXPECT_EQ(embedder->calls, 1);
  auto ids = *run(mem->add({me("", "one"), me("", "two")}));
  ASSERT_EQ(ids.size(), 2u);
  // An empty id asks the store to make one: 32 hex digits and 4 hyphens are 36 characters. Index
  // 14, after 8 + 1 + 4 + 1 characters, is the version digit, and 4 marks a random UUID.
  EXPECT_EQ(ids[0].size(), 36u);
  EXPECT_EQ(ids[0][14], '4');
  EXPECT_NE(ids[0], ids[1]);
}

TEST(Memory, LocalMode) {
  auto mem = Memory::local(std::make_shared<InMemoryBackend>());
  // A limit of 0 is answered before the missing embedder matters; the same query with limit 1
  // fails with NoEmbedder.
  EXPECT_TRUE(run(mem->search("q", 0, std::nullopt))->empty());
  auto none = run(mem->search("q", 1, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), MemoryStoreError::Kind::NoEmbedder);
  ASSERT_TRUE(run(mem->add({me("a", "hello world"), me("b", "completely different text")})));
  auto e = *run(mem->get("a"));
  EXPECT_FALSE(e->elid);
  EXPECT_FALSE(e->simhash_hex);
  EXPECT_TRUE(e->bands.empty());
  auto hits = *run(mem->search_local("Hello World", 5, std::nullopt));
  // The unrelated entry b is returned too, ranked below a rather than dropped. The query differs
  // from a in case alone, which the text hash ignores, hence the score of 1.0.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, "a");
  EXPECT_DOUBLE_EQ(hits[0].score, 1.0);
  EXPECT_TRUE(run(mem->search_local("x", 0, std::nullopt))->empty());
}

TEST(Memory, EncodingAndEmbeddingFailuresStoreNothing) {
  auto scripted = llm::ScriptedEmbeddingModel::create("s", 64);
  auto backend = std::make_shared<InMemoryBackend>();
  auto mem = Memory::create(scripted, backend);
  // The second vector is too short: the first entry must not be stored either.
  scripted->push_response(llm::EmbeddingResponse{
      .embeddings = {std::vector<float>(64, 1.0f), std::vector<float>(32, 1.0f)}});
  auto r = run(mem->add({me("a", "x"), me("b", "y")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ELID error: Invalid dimension: got 32, expected range (64, 2048)");
  // One vector for two texts: the add fails as an embedding error instead of storing a and leaving
  // b without a vector.
  scripted->push_response(llm::EmbeddingResponse{.embeddings = {std::vector<float>(64, 1.0f)}});
  r = run(mem->add({me("a", "x"), me("b", "y")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemoryStoreError::Kind::Embedding);
  scripted->push_error(llm::VornexError::validation("boom"));
  r = run(mem->add({me("a", "x")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("embedding model error: ", 0), 0u);
  // Asked of the backend itself, after three failed adds, two of which had a valid vector for a.
  EXPECT_EQ(*run(backend->len()), 0u);
  scripted->push_response(llm::EmbeddingResponse{});
  auto s = run(mem->search("q", 1, std::nullopt));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "embedding model error: embedding model returned no vectors");
}

TEST(Memory, MetadataFilters) {
  const auto j = [](const char* t) { return json::Value::parse(t); };
  struct Case {
    const char* meta;
    const char* filter;
    bool match;
  };
  // For objects the filter is a pattern: the keys it names must be present and match, recursively,
  // and further keys in the metadata are ignored. Arrays must be equal as a whole, so an object
  // that would match by itself does not match inside an array. 1.0 and 1 differ because one is
  // read as a floating-point number and the other as an integer.
  const std::vector<Case> cases = {
      {R"({"category":"news","lang":"en"})", R"({"category":"news"})", true},
      {R"({"category":"sport"})", R"({"category":"news"})", false},
      {"null", R"({"category":"news"})", false},
      {R"({"tags":["a","b"]})", R"({"tags":["a"]})", false},
      {R"({"n":1.0})", R"({"n":1})", false},
      {R"({"n":-1})", R"({"n":-1})", true},
      {R"({"a":{"b":1,"c":2}})", R"({"a":{"b":1}})", true},
      {R"({"a":[{"b":1,"c":2}]})", R"({"a":[{"b":1}]})", false},
      {R"({"x":1})", "{}", true},
      {R"("s")", R"("s")", true},
      {"null", "null", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(metadata_matches(j(c.meta), j(c.filter)), c.match) << c.meta << " " << c.filter;
  // An integer built in C++ as signed equals the same value read as unsigned.
  EXPECT_TRUE(metadata_matches(j(R"({"n":1})"), json::Value{{"n", 1}}));

  auto mem = Memory::local(std::make_shared<InMemoryBackend>());
  run(mem->add({me("n", "same text", j(R"({"category":"news"})")),
                me("s", "same text", j(R"({"category":"sport"})"))}));
  auto hits = *run(mem->search_local("same text", 10, j(R"({"category":"news"})")));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "n");
}

TEST(Memory, ScoreFallbacksAndCandidateLimit) {
  auto embedder = std::make_shared<WordEmbedder>();
  auto backend = std::make_shared<RecordingBackend>();
  auto mem = Memory::create(embedder, backend);
  // Entries with broken or odd codes, put directly: none shares a band, so the store scores all.
  auto put = [&](std::string id, std::optional<std::string> elid, std::optional<std::string> hex) {
    // Putting entries past mem->add skips the encoding and leaves bands empty, so the band lookup
    // finds none of them.
    StoredEntry e;
    e.id = id;
    e.text = "zzz";
    e.elid = std::move(elid);
    e.simhash_hex = std::move(hex);
    e.text_simhash = text_simhash("zzz");
    run(backend->put(std::move(e)));
  };
  const std::string zeros(32, '0');
  put("bad-elid-hex", "04", zeros);  // ELID too short: falls back to the SimHash
  put("bad-elid-upper", "04" + std::string(27, 'A'), std::nullopt);  // no SimHash either: 0
  // A leading plus is accepted and reads as the same zero value, while a minus is refused. With 1
  // in front the number is 2 to the power 128, one more than 128 bits can hold.
  put("plus-hex", std::nullopt, "+" + zeros);
  put("long-hex", std::nullopt, "1" + zeros);
  put("neg-hex", std::nullopt, "-" + zeros);
  put("text-only", std::nullopt, std::nullopt);
  // The store asks for three times the limit in candidates. With the largest limit that product
  // must stop at the maximum; if it wrapped round, it would be the maximum minus 2.
  auto hits = run(mem->search("zzz", std::numeric_limits<std::uint64_t>::max(), std::nullopt));
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_EQ(backend->last_limit, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(backend->lists, 1);
  std::map<std::string, double> score;
  for (const auto& h : *hits) score[h.id] = h.score;
  auto q = encode_embedding_codes(Mini128{kElidSeed}, kSimhashSeed, 4, std::vector<float>{});
  EXPECT_FALSE(q);  // an empty vector has no code
  // The stored text equals the query here too, yet the score is 0: the text hash counts when both
  // codes are absent, not when one is present but unreadable.
  EXPECT_EQ(score["bad-elid-upper"], 0.0);
  EXPECT_EQ(score["long-hex"], 0.0);
  EXPECT_EQ(score["neg-hex"], 0.0);
  EXPECT_EQ(score["plus-hex"], score["bad-elid-hex"]);
  EXPECT_GT(score["plus-hex"], 0.0);
  EXPECT_DOUBLE_EQ(score["text-only"], 1.0);  // same text as the query
  EXPECT_EQ(hits->front().id, "text-only");

  run(mem->search("zzz", 7, std::nullopt));
  EXPECT_EQ(backend->last_limit, 21u);
}

TEST(Memory, ElidSimilarity) {
  const std::string zero = "04" + std::string(27, '0');
  EXPECT_DOUBLE_EQ(*elid_similarity(zero, zero), 1.0);
  // In base32hex f is 01111, v is 11111 and u is 11110, so this differs from zero in 4 + 24 * 5 +
  // 4 = 128 bits, which is the whole code, and the similarity is 0.
  const std::string ones = "040f" + std::string(24, 'v') + "u";
  EXPECT_DOUBLE_EQ(*elid_similarity(zero, ones), 0.0);
  for (auto [a, b] : std::vector<std::pair<std::string, std::string>>{
           {"04" + std::string(27, 'A'), zero}, {zero, "04" + std::string(27, 'A')}}) {
    auto r = elid_similarity(a, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ELID error: Invalid base32hex encoding");
  }
  EXPECT_EQ(embedding_simhash(std::vector<float>(64, 0.0f), kSimhashSeed), 0);
}

}  // namespace
}  // namespace vornex::memory
