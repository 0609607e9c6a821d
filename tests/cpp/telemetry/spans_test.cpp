// The model-call tracing decorator: its spans, their fields, nesting and timing; nothing when off.
#include "telemetry/spans.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "llm/scripted_model.h"
#include "runtime/log.h"
#include "runtime/rt.h"

namespace vornex::telemetry {
namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::optional<std::string>>;

// Keeps every closed span while it replaces the process's subscriber.
class Capture {
 public:
  // The hook is set before the subscriber is installed, so no span can close unseen. The previous
  // subscriber is put back on destruction, so captures must end in the reverse order of their
  // creation.
  explicit Capture(const char* filter)
      : subscriber_(*log::Filter::parse(filter), false, [](std::string_view) {}) {
    subscriber_.set_span_hook([this](const log::SpanRecord& s) {
      // The lock lets spans close on a different thread from the one calling `closed`.
      std::lock_guard lock(mu_);
      closed_.push_back(s);
    });
    previous_ = log::replace(&subscriber_);
  }
  ~Capture() { log::replace(previous_); }
  std::vector<log::SpanRecord> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // The hook writes to `mu_` and `closed_`, so both are declared before `subscriber_` and outlive
  // it.
  std::mutex mu_;
  std::vector<log::SpanRecord> closed_;
  log::Subscriber subscriber_;
  const log::Subscriber* previous_ = nullptr;
};

// A field the span declares but never fills stays in the map as nullopt instead of being absent,
// and the comparisons with expected fields count on that.
Fields fields_of(const log::SpanRecord& s) {
  Fields out;
  for (const auto& f : s.fields) out[std::string(f.name)] = f.value;
  return out;
}

llm::CompletionRequest ask() {
  return llm::CompletionRequest({llm::ChatMessage{llm::Role::User, "hi"}});
}

llm::CompletionResponse reply(std::optional<llm::TokenUsage> usage,
                              std::optional<std::string> finish) {
  llm::CompletionResponse r;
  r.model = "m";
  r.content = "ok";
  r.usage = usage;
  r.finish_reason = std::move(finish);
  return r;
}

TEST(TracingCompletionModel, CompleteSpanCarriesUsageFinishReasonAndDuration) {
  struct Case {
    std::optional<llm::TokenUsage> usage;
    std::optional<std::string> finish;
    Fields want;
  };
  // `want` leaves out duration_ms, which differs from run to run. Without usage the three token
  // fields are still declared, but hold no value.
  const Case cases[] = {
      {llm::TokenUsage{10, 5, 15},
       "stop",
       {{"provider", "acme"},
        {"model", "m-1"},
        {"prompt_tokens", "10"},
        {"completion_tokens", "5"},
        {"total_tokens", "15"},
        {"finish_reason", "stop"}}},
      {std::nullopt,
       "length",
       {{"provider", "acme"},
        {"model", "m-1"},
        {"prompt_tokens", std::nullopt},
        {"completion_tokens", std::nullopt},
        {"total_tokens", std::nullopt},
        {"finish_reason", "length"}}},
      {llm::TokenUsage{1, 2, 3},
       std::nullopt,
       {{"provider", "acme"},
        {"model", "m-1"},
        {"prompt_tokens", "1"},
        {"completion_tokens", "2"},
        {"total_tokens", "3"},
        {"finish_reason", std::nullopt}}},
  };
  for (const Case& c : cases) {
    // Each case gets its own capture, so the count of one span below is not upset by earlier
    // cases.
    Capture capture("vornex_telemetry::spans=info");
    auto inner = llm::ScriptedCompletionModel::create("m-1");
    // The scripted reply is held back for 20 ms, which gives the recorded duration a known lower
    // bound.
    inner->push_response(reply(c.usage, c.finish), 20ms);
    auto model = std::make_shared<TracingCompletionModel>(inner, "acme");
    auto result = rt::block_on(model->complete(ask()));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->content, "ok");
    auto spans = capture.closed();
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].name, "llm.complete");
    EXPECT_EQ(spans[0].target, "vornex_telemetry::spans");
    EXPECT_EQ(spans[0].level, log::Level::Info);
    Fields got = fields_of(spans[0]);
    // Indexing inserts nullopt for a missing key, so this fails both when the field is absent and
    // when it was never filled.
    ASSERT_TRUE(got["duration_ms"].has_value());
    EXPECT_GE(std::stoull(*got["duration_ms"]), 20u);
    // Once checked, the duration is removed so that the rest can be compared as a whole.
    got.erase("duration_ms");
    EXPECT_EQ(got, c.want);
  }
}

TEST(TracingCompletionModel, FailedCallRecordsOnlyTheDurationAndPassesTheErrorOn) {
  Capture capture("vornex_telemetry::spans=info");
  auto inner = llm::ScriptedCompletionModel::create("m-1");
  // Scripted results are used up in order: `complete` meets "boom" and `stream` meets "bust".
  inner->push_error(llm::VornexError::validation("boom"));
  inner->push_error(llm::VornexError::validation("bust"));
  auto model = std::make_shared<TracingCompletionModel>(inner, "");
  auto completed = rt::block_on(model->complete(ask()));
  ASSERT_FALSE(completed);
  EXPECT_NE(completed.error().message().find("boom"), std::string::npos);
  auto streamed = rt::block_on(model->stream(ask()));
  ASSERT_FALSE(streamed);
  EXPECT_NE(streamed.error().message().find("bust"), std::string::npos);
  auto spans = capture.closed();
  ASSERT_EQ(spans.size(), 2u);
  for (const auto& s : spans) {
    for (const auto& f : s.fields) {
      // Any other field the span declares, such as token counts or the finish reason, must be left
      // without a value after a failure.
      const bool set = f.name == "provider" || f.name == "model" || f.name == "duration_ms";
      EXPECT_EQ(f.value.has_value(), set) << s.name << " " << f.name;
    }
    // An empty provider name is recorded as an empty string, not left unset.
    EXPECT_EQ(fields_of(s)["provider"], "");
  }
}

TEST(TracingCompletionModel, StreamSpanClosesWhenTheStreamIsHandedBack) {
  Capture capture("vornex_telemetry::spans=info");
  auto inner = llm::ScriptedCompletionModel::create("m-1");
  inner->push_response(reply(llm::TokenUsage{1, 1, 2}, "stop"));
  auto model = std::make_shared<TracingCompletionModel>(inner, "acme");
  auto stream = rt::block_on(model->stream(ask()));
  ASSERT_TRUE(stream);
  auto spans = capture.closed();
  ASSERT_EQ(spans.size(), 1u);  // closed before a single chunk was read
  EXPECT_EQ(spans[0].name, "llm.stream");
  // The whole map is compared, so a stream span must not even declare the usage and finish fields
  // that a complete span has. The duration is copied from the span itself, which makes that entry
  // match whatever it holds.
  EXPECT_EQ(fields_of(spans[0]), (Fields{{"provider", "acme"},
                                         {"model", "m-1"},
                                         {"duration_ms", fields_of(spans[0])["duration_ms"]}}));
  // Needed because the comparison above would also pass with a duration that has no value.
  EXPECT_TRUE(fields_of(spans[0])["duration_ms"].has_value());
  // Reading from the stream afterwards must work and must not produce another span.
  auto item = rt::block_on((*stream)->next());
  EXPECT_TRUE(item.has_value());
  EXPECT_EQ(capture.closed().size(), 1u);
}

TEST(TracingCompletionModel, WrappingTwiceNestsTheSpans) {
  Capture capture("vornex_telemetry::spans=info");
  auto inner = llm::ScriptedCompletionModel::create("m-1");
  inner->push_response(reply(std::nullopt, std::nullopt));
  // The outer decorator calls the inner one while its own span is current, so the inner span takes
  // it as parent. A parent of 0 marks a span that has none.
  auto model = std::make_shared<TracingCompletionModel>(
      std::make_shared<TracingCompletionModel>(inner, "in"), "out");
  ASSERT_TRUE(rt::block_on(model->complete(ask())));
  auto spans = capture.closed();
  ASSERT_EQ(spans.size(), 2u);  // the inner one closes first
  EXPECT_EQ(fields_of(spans[0])["provider"], "in");
  EXPECT_EQ(fields_of(spans[1])["provider"], "out");
  EXPECT_EQ(spans[0].parent, spans[1].id);
  EXPECT_EQ(spans[1].parent, 0u);
}

TEST(TracingCompletionModel, NoSpanAboveInfoAndTheResultIsTheSame) {
  // The decorator's spans are at info level, so a "warn" filter turns them off while the call
  // itself still goes through.
  Capture capture("warn");
  auto inner = llm::ScriptedCompletionModel::create("m-1");
  inner->push_response(reply(llm::TokenUsage{1, 2, 3}, "stop"));
  auto model = std::make_shared<TracingCompletionModel>(inner, "acme");
  // These accessors are passed through to the wrapped model: the id is the one the scripted model
  // was created with.
  EXPECT_EQ(model->model_id(), "m-1");
  EXPECT_FALSE(model->retry_config().has_value());
  EXPECT_EQ(model->http_client(), nullptr);
  auto result = rt::block_on(model->complete(ask()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->usage->total_tokens, 3u);
  EXPECT_TRUE(capture.closed().empty());
}

TEST(TracingCompletionModel, ElapsedMillisecondsNeverGoNegative) {
  const auto t = std::chrono::steady_clock::now();
  // An end before the start is clamped to 0; in an unsigned count a negative difference would wrap
  // to a huge number.
  EXPECT_EQ(elapsed_ms(t, t - 5ms), 0u);
  // Part milliseconds are cut off, not rounded: 1999 microseconds count as 1.
  EXPECT_EQ(elapsed_ms(t, t + 1999us), 1u);
}

}  // namespace
}  // namespace vornex::telemetry
