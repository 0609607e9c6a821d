// The response cache: hits, lifetime under the virtual clock, eviction, and what never shares or enters it.
#include "middleware/cache.h"
#include "test_util.h"

namespace vornex::middleware {
namespace {

using namespace testing;

struct Fixture {
  // Must stay declared before cache: members are initialised in declaration order, and the
  // constructor hands inner to the cache.
  std::shared_ptr<ScriptedCompletionModel> inner = ScriptedCompletionModel::create("m");
  std::shared_ptr<CachedCompletionModel> cache;
  explicit Fixture(CacheConfig config = {}) : cache(std::make_shared<CachedCompletionModel>(config, inner)) {}
  llm::Result<CompletionResponse> complete(CompletionRequest r) { return run(cache->complete(std::move(r))); }
};

TEST(CachedCompletionModel, ARepeatedRequestIsAnsweredFromTheCache) {
  Fixture f;
  auto first = answer("m", "one");
  first.usage = llm::TokenUsage{3, 4, 7};
  first.cost = 0.5;
  f.inner->push_response(first);
  // Empties the log captured so far, so that the count below covers this test's two calls alone.
  LogCapture::get().take();
  auto a = f.complete(ask("q"));
  auto b = f.complete(ask("q"));
  EXPECT_EQ(f.inner->calls(), 1u);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(is_cache_hit(*a));
  EXPECT_TRUE(is_cache_hit(*b));
  // The hit mark lives in the metadata, so with a's metadata put back the cached answer must equal
  // the first one in every other field.
  auto unmarked = *b;
  unmarked.metadata = a->metadata;
  EXPECT_EQ(unmarked, *a);  // same usage, cost and content as first given
  const auto lines = LogCapture::get().take("vornex_llm::cache");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(lines[0].find("cache hit key="), std::string::npos) << lines[0];
}

TEST(CachedCompletionModel, EveryStrategyButNoneCachesAndNoneChangesTheRequest) {
  for (auto strategy : {CacheStrategy::None, CacheStrategy::ContentHash, CacheStrategy::AnthropicEphemeral,
                        CacheStrategy::Auto}) {
    Fixture f(CacheConfig{strategy, 300, 1000});
    f.complete(ask("q"));
    f.complete(ask("q"));
    EXPECT_EQ(f.inner->calls(), strategy == CacheStrategy::None ? 2u : 1u) << cache_strategy_name(strategy);
    EXPECT_EQ(f.inner->requests().at(0), ask("q"));
  }
}

TEST(CachedCompletionModel, AnEntryLivesExactlyItsLifetime) {
  rt::VirtualTime vt(false);
  Fixture f(CacheConfig{CacheStrategy::ContentHash, 10, 1000});
  f.complete(ask("q"));
  // The entry is stored at 0 s. At 10 s its age equals the lifetime and it still answers; one
  // nanosecond later it is stale and the model is asked again. The hit at 10 s did not extend its
  // life.
  vt.advance(10s);
  f.complete(ask("q"));
  EXPECT_EQ(f.inner->calls(), 1u);  // read at exactly ten seconds: still a hit
  vt.advance(1ns);
  f.complete(ask("q"));
  EXPECT_EQ(f.inner->calls(), 2u);
  EXPECT_EQ(f.cache->size(), 1u);  // the expired entry was replaced, nothing else evicted
  // The replacement has its own insertion time; had it kept the old one, this call would miss.
  f.complete(ask("q"));
  EXPECT_EQ(f.inner->calls(), 2u);
}

TEST(CachedCompletionModel, AZeroLifetimeHitsOnlyAtTheSameInstant) {
  rt::VirtualTime vt(false);
  Fixture f(CacheConfig{CacheStrategy::ContentHash, 0, 1000});
  // The age is 0 and the lifetime is 0, so the entry is not yet past it.
  f.complete(ask("q"));
  f.complete(ask("q"));
  EXPECT_EQ(f.inner->calls(), 1u);
  vt.advance(1ms);
  f.complete(ask("q"));
  EXPECT_EQ(f.inner->calls(), 2u);
}

TEST(CachedCompletionModel, TheOldestInsertionGivesWay) {
  rt::VirtualTime vt(false);
  Fixture f(CacheConfig{CacheStrategy::ContentHash, 300, 2});
  f.complete(ask("A"));
  vt.advance(1s);
  f.complete(ask("B"));
  vt.advance(1s);
  f.complete(ask("A"));  // a hit does not refresh A
  // The cache holds two entries, A from 0 s and B from 1 s, so storing C drops A although A was
  // read a moment ago. B and C then hit, and A has to be fetched again as the fourth call.
  f.complete(ask("C"));
  EXPECT_EQ(f.inner->calls(), 3u);
  EXPECT_EQ(f.cache->size(), 2u);
  f.complete(ask("B"));
  f.complete(ask("C"));
  EXPECT_EQ(f.inner->calls(), 3u);
  f.complete(ask("A"));
  EXPECT_EQ(f.inner->calls(), 4u);
}

TEST(CachedCompletionModel, ZeroEntriesKeepsOne) {
  // A limit of 0 neither switches the cache off nor lifts the bound; it acts as a limit of 1, so
  // storing B pushes A out.
  Fixture f(CacheConfig{CacheStrategy::ContentHash, 300, 0});
  f.complete(ask("A"));
  f.complete(ask("A"));
  EXPECT_EQ(f.inner->calls(), 1u);
  f.complete(ask("B"));
  EXPECT_EQ(f.cache->size(), 1u);
  f.complete(ask("A"));
  EXPECT_EQ(f.inner->calls(), 3u);
}

TEST(CachedCompletionModel, FailuresAndStreamsAreNeverStored) {
  Fixture f;
  f.inner->push_error(VornexError::timeout(1));
  EXPECT_FALSE(f.complete(ask("q")));
  EXPECT_TRUE(f.complete(ask("q")));
  EXPECT_EQ(f.inner->calls(), 2u);
  // The answer for this request is already cached, yet both streams reach the model: 2 + 2 = 4
  // calls, and the cache still holds one entry.
  for (int i = 0; i < 2; ++i) {
    // The cache comes in as a parameter, not a capture, so the coroutine frame holds its own
    // shared_ptr.
    auto items = run([](std::shared_ptr<CachedCompletionModel> c) -> rt::awaitable<std::vector<llm::StreamItem>> {
      auto opened = co_await c->stream(ask("q"));
      co_return co_await llm::collect_stream(**opened);
    }(f.cache));
    EXPECT_EQ(items.size(), 1u);
  }
  EXPECT_EQ(f.inner->calls(), 4u);
  EXPECT_EQ(f.cache->size(), 1u);
}

TEST(CachedCompletionModel, WhichRequestsShareAnEntry) {
  auto with = [](auto edit) {
    auto r = ask("q");
    edit(r);
    return r;
  };
  struct Row {
    const char* name;
    CompletionRequest a, b;
    bool shared;
  };
  // A few rows rule out tempting shortcuts in the key. Zero and negative zero compare equal as
  // floats but must not share; 0.5 as temperature differs from 0.5 as top_p, so the key must tell
  // the fields apart; and joining the modalities without a separator would make "ab" and "a", "b"
  // alike. A request without a model shares with one that names the wrapped model.
  const std::vector<Row> rows = {
      {"model naming the wrapped model", ask("q"), with([](auto& r) { r.model = "m"; }), true},
      {"another model", ask("q"), with([](auto& r) { r.model = "other"; }), false},
      {"temperature", with([](auto& r) { r.temperature = 0.5f; }), with([](auto& r) { r.temperature = 0.7f; }), false},
      {"zero and negative zero", with([](auto& r) { r.temperature = 0.0f; }),
       with([](auto& r) { r.temperature = -0.0f; }), false},
      {"one optional setting for another", with([](auto& r) { r.temperature = 0.5f; }),
       with([](auto& r) { r.top_p = 0.5f; }), false},
      {"max tokens", ask("q"), with([](auto& r) { r.max_tokens = 5; }), false},
      {"tools", ask("q"), with([](auto& r) { r.tools.push_back(llm::ToolDefinition{"t", "d", json::Value::object()}); }),
       false},
      {"response format", ask("q"), with([](auto& r) { r.response_format = json::Value{{"type", "json_object"}}; }),
       false},
      {"modalities", with([](auto& r) { r.modalities = std::vector<std::string>{"ab"}; }),
       with([](auto& r) { r.modalities = std::vector<std::string>{"a", "b"}; }), false},
      {"image config", ask("q"), with([](auto& r) { r.image_config = json::Value{{"size", "1024"}}; }), false},
      {"audio config", ask("q"), with([](auto& r) { r.audio_config = json::Value{{"voice", "x"}}; }), false},
      {"a message", ask("q"), ask("r"), false},
      {"equal requests", with([](auto& r) { r.top_p = 0.5f; }), with([](auto& r) { r.top_p = 0.5f; }), true},
  };
  for (const auto& row : rows) {
    // A new fixture for each row keeps earlier entries and call counts out of the result.
    Fixture f;
    f.complete(row.a);
    f.complete(row.b);
    EXPECT_EQ(f.inner->calls(), row.shared ? 1u : 2u) << row.name;
  }
}

TEST(CachedCompletionModel, ReportsTheInnerIdAndNoRetryConfiguration) {
  auto inner = ScriptedCompletionModel::create("inner-id");
  inner->set_retry_config(core::RetryConfig{});
  CachedCompletionModel model(CacheConfig{}, inner);
  EXPECT_EQ(model.model_id(), "inner-id");
  EXPECT_EQ(model.retry_config(), std::nullopt);
}

}  // namespace
}  // namespace vornex::middleware
