// Reading a 10 MB JSON array of records through the serialisation engine, against
// nlohmann::json's plain DOM parse of the same text (target: at most 1.5 times).
#include <benchmark/benchmark.h>

#include <random>

#include "serde/serde.h"

namespace bench {

namespace serde = vornex::serde;
using vornex::json::Value;

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::optional<std::uint32_t> cached_tokens;
};
constexpr auto serde_schema(serde::tag_t<Usage>) {
  return serde::record<Usage>("Usage", serde::field("prompt_tokens", &Usage::prompt_tokens),
                              serde::field("completion_tokens", &Usage::completion_tokens),
                              serde::field("cached_tokens", &Usage::cached_tokens));
}

struct ToolCall {
  std::string id;
  std::string name;
  Value arguments;
};
constexpr auto serde_schema(serde::tag_t<ToolCall>) {
  return serde::record<ToolCall>("ToolCall", serde::field("id", &ToolCall::id),
                                 serde::field("name", &ToolCall::name),
                                 serde::field("arguments", &ToolCall::arguments));
}

struct Message {
  serde::Uuid id;
  std::string role;
  std::string content;
  std::optional<std::string> name;
  std::vector<ToolCall> tool_calls;
  Usage usage;
  serde::Timestamp created_at;
  double score = 0;
  std::vector<float> embedding;
};
// One schema serves both to_json_text in make_messages and from_json_text in the benchmark, so a
// renamed member changes the text and its reader together. skip_if_empty leaves an empty
// tool_calls out of the text, and defaulted lets the reader accept that gap.
constexpr auto serde_schema(serde::tag_t<Message>) {
  return serde::record<Message>(
      "Message", serde::field("id", &Message::id), serde::field("role", &Message::role),
      serde::field("content", &Message::content), serde::field("name", &Message::name),
      serde::field("tool_calls", &Message::tool_calls).defaulted().skip_if_empty(),
      serde::field("usage", &Message::usage), serde::field("created_at", &Message::created_at),
      serde::field("score", &Message::score), serde::field("embedding", &Message::embedding));
}

// Internally tagged records: the payload is buffered before its variant is read.
struct Text {
  std::string text;
};
struct Image {
  std::string url;
  std::optional<std::string> detail;
};
struct Call {
  std::string name;
  Value arguments;
};
constexpr auto serde_schema(serde::tag_t<Text>) {
  return serde::record<Text>("Text", serde::field("text", &Text::text));
}
constexpr auto serde_schema(serde::tag_t<Image>) {
  return serde::record<Image>("Image", serde::field("url", &Image::url),
                              serde::field("detail", &Image::detail));
}
constexpr auto serde_schema(serde::tag_t<Call>) {
  return serde::record<Call>("Call", serde::field("name", &Call::name),
                             serde::field("arguments", &Call::arguments));
}
using Part = std::variant<Text, Image, Call>;
constexpr auto serde_schema(serde::tag_t<Part>) {
  return serde::internally_tagged<Part>("Part", "type", serde::Rename::SnakeCase,
                                        serde::alt<Text>("Text"), serde::alt<Image>("Image"),
                                        serde::alt<Call>("Call"));
}

// text serves only as a gauge of size: every message is serialised alone to see when the target is
// reached, then the array is written from messages. Three messages of 800 bytes count as 2403 with
// their commas. The last message may carry the size past bytes.
std::string make_messages(std::size_t bytes) {
  // The fixed seed repeats the same choices in every run; the ids do not draw on this generator.
  std::mt19937_64 rng(7);
  std::vector<Message> messages;
  std::string text;
  // The last three entries put quotes, a non-ASCII letter and a backslash into content, so the
  // text holds escapes that the readers must decode.
  static const char* kWords[] = {"the",        "model", "answered",    "quickly", "with",
                                 "a",          "long",  "explanation", "of",      "tokens",
                                 "\"quoted\"", "naïve", "\\path"};
  while (text.size() < bytes) {
    Message m;
    m.id = serde::Uuid::random();
    m.role = rng() % 2 ? "assistant" : "user";
    for (int w = 0; w < 40; ++w) {
      if (w) m.content += ' ';
      // 13 is the number of entries in kWords; a larger divisor could read past its end.
      m.content += kWords[rng() % 13];
    }
    if (rng() % 3 == 0) m.name = "agent-" + std::to_string(rng() % 100);
    if (rng() % 2 == 0) {
      m.tool_calls.push_back(
          {"call_" + std::to_string(rng() % 100000), "search",
           Value{{"query", "weather in paris"}, {"limit", rng() % 10}, {"exact", true}}});
    }
    m.usage = {static_cast<std::uint32_t>(rng() % 4000), static_cast<std::uint32_t>(rng() % 1000),
               rng() % 2 ? std::optional<std::uint32_t>(12) : std::nullopt};
    m.created_at = {1'700'000'000 + static_cast<std::int64_t>(rng() % 10'000'000),
                    static_cast<std::uint32_t>(rng() % 1000) * 1'000'000};
    // Quotients such as 1 / 7919 have no finite decimal form, so score is written with many digits
    // and gives number parsing real work.
    m.score = static_cast<double>(rng() % 100000) / 7919.0;
    // The values run from -1.0 to 0.999 in steps of 0.001: a draw of 1500 gives 0.5.
    for (int e = 0; e < 16; ++e)
      m.embedding.push_back(static_cast<float>(rng() % 2000) / 1000.0f - 1.0f);
    text += *serde::to_json_text(m);
    text += ',';
    messages.push_back(std::move(m));
  }
  return *serde::to_json_text(messages);
}

std::string make_parts(std::size_t bytes) {
  std::mt19937_64 rng(11);
  std::vector<Part> parts;
  std::size_t size = 0;
  while (size < bytes) {
    Part p;
    switch (rng() % 3) {
      case 0:
        p = Text{"some text of a message part, moderately long, with words " +
                 std::to_string(rng())};
        break;
      case 1:
        p = Image{"https://example.com/images/" + std::to_string(rng()) + ".png", "high"};
        break;
      default:
        // nlohmann::json makes an object of a brace list only if each element is a pair that
        // starts with a string, so the outer list is an object and {"a", "b"} an array of two
        // strings.
        p = Call{"lookup", Value{{"id", rng() % 1000}, {"fields", {"a", "b"}}}};
        break;
    }
    // Measured before the move below, which may leave p without its content; the extra 1 stands
    // for the comma between elements.
    size += serde::to_json_text(p)->size() + 1;
    parts.push_back(std::move(p));
  }
  return *serde::to_json_text(parts);
}

// Generated once, at the first call, which each benchmark makes before its timed loop. The three
// message benchmarks share this text of about 10 << 20 = 10485760 bytes, so their times compare
// directly.
const std::string& messages_text() {
  static const std::string text = make_messages(10 << 20);
  return text;
}
const std::string& parts_text() {
  static const std::string text = make_parts(10 << 20);
  return text;
}

// The parsed value dies within each iteration, so the time includes freeing it.
void BM_NlohmannDom_Messages(benchmark::State& state) {
  const auto& text = messages_text();
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_Engine_Messages(benchmark::State& state) {
  const auto& text = messages_text();
  for (auto _ : state) {
    auto read = serde::from_json_text<std::vector<Message>>(text);
    // A failed read marks the benchmark as an error, so a reader that gives up early is not
    // reported as fast.
    if (!read) state.SkipWithError(read.error().text().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// Parses the same text without naming a target type, which helps tell the cost of parsing from
// that of filling the records.
void BM_EngineValue_Messages(benchmark::State& state) {
  const auto& text = messages_text();
  for (auto _ : state) benchmark::DoNotOptimize(serde::parse_json_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_NlohmannDom_TaggedParts(benchmark::State& state) {
  const auto& text = parts_text();
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_Engine_TaggedParts(benchmark::State& state) {
  const auto& text = parts_text();
  for (auto _ : state) {
    auto read = serde::from_json_text<std::vector<Part>>(text);
    if (!read) state.SkipWithError(read.error().text().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// No ratio is computed here: divide the time of BM_Engine_Messages by that of
// BM_NlohmannDom_Messages, and likewise for TaggedParts.
BENCHMARK(BM_NlohmannDom_Messages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_Messages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineValue_Messages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDom_TaggedParts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine_TaggedParts)->Unit(benchmark::kMillisecond);

}  // namespace bench

BENCHMARK_MAIN();
