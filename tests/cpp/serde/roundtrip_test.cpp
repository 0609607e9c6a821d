// Write → read → write stability of every declared record, and totality of reading:
// truncated and mutated texts never crash, hang or leak, and whatever reads back
// writes stably.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"

namespace {

using namespace fixture;
using vornex::json::Value;

serde::Timestamp ts(std::int64_t seconds, std::uint32_t nanos = 0) {
  return {seconds, nanos};
}

// Quotes, a newline and non-ASCII letters exercise the string handling. The timeout is 2^64-1,
// which neither a signed 64-bit integer nor a double can hold exactly.
WorkflowHistory sample_history() {
  WorkflowHistory h;
  h.run_id = *serde::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  h.workflow_name = "pipeline \"main\"";
  std::vector<HistoryEventKind> kinds = {
      WorkflowStarted{Value{{"topic", "ünïcode"}, {"n", {1, 2.5, nullptr}}}},
      EventReceived{"Start", std::nullopt},
      EventReceived{"Next", "fetch"},
      StepDispatched{"fetch", "Start"},
      StepCompleted{"fetch", 12, "Next"},
      StepFailed{"parse", "bad\ninput", 3},
      LlmCallStarted{"openai", "gpt"},
      LlmCallCompleted{"openai", "gpt", 10, 20, 30, 400},
      LlmCallFailed{"anthropic", "claude", "timeout", 5000},
      WorkflowPaused{PauseReason::InputRequired, 2},
      WorkflowResumed{},
      InputRequested{"r1", "Name?"},
      InputReceived{"r1"},
      WorkflowCompleted{999},
      WorkflowFailed{"boom", 1},
      WorkflowTimedOut{18446744073709551615ull},
  };
  std::uint64_t seq = 0;
  // Each event is offset by its sequence number: the third has seq 2, second 1'700'000'002 and
  // 2000 nanoseconds. The increment after the comma runs once push_back is done.
  for (auto& k : kinds)
    h.events.push_back({ts(1'700'000'000 + static_cast<std::int64_t>(seq),
                           1'000 * static_cast<std::uint32_t>(seq)),
                        seq, k}),
        ++seq;
  return h;
}

Special sample_special() {
  Special s;
  s.id = *serde::Uuid::parse("00000000-0000-4000-8000-000000000001");
  // 0.1f has no exact binary form, and the ratio below would collapse to zero if it passed through
  // a float.
  s.scale = 0.1f;
  s.ratio = -1e-300;
  s.path = "/var/lib/vornex/a b.txt";
  s.refs[*serde::Uuid::parse("00000000-0000-4000-8000-000000000002")] = 255;
  s.content = std::vector<TextPart>{{"hi"}, {"there"}};
  s.command = Resize{640, 480};
  s.tags = {"a", "b"};
  return s;
}

// Compact text of the original is the baseline for the text comparisons, so T needs no operator==.
// A failed ASSERT returns from this function only; the calling test goes on to its next record.
template <class T>
void expect_stable(const T& original) {
  auto text = serde::to_json_text(original);
  ASSERT_TRUE(text) << text.error().text();
  auto read = serde::from_json_text<T>(*text);
  ASSERT_TRUE(read) << read.error().text() << "\n" << *text;
  auto again = serde::to_json_text(*read);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);

  auto pretty = serde::to_json_text(original, serde::Style::Pretty);
  ASSERT_TRUE(pretty);
  auto from_pretty = serde::from_json_text<T>(*pretty);
  ASSERT_TRUE(from_pretty) << from_pretty.error().text();
  EXPECT_EQ(*serde::to_json_text(*from_pretty), *text);

  auto value = serde::to_json_value(original);
  ASSERT_TRUE(value);
  auto from_value = serde::from_json_value<T>(*value);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*serde::to_json_value(*from_value), *value);
  // The value printed lists keys sorted; read back it is the same record.
  auto value_text = serde::to_json_text(*value);
  ASSERT_TRUE(value_text);
  auto from_value_text = serde::from_json_text<T>(*value_text);
  ASSERT_TRUE(from_value_text) << from_value_text.error().text();
  EXPECT_EQ(*serde::to_json_text(*from_value_text), *text);
}

TEST(RoundTrip, EveryDeclaredRecordIsStable) {
  expect_stable(sample_history());
  // The loop binds to a member of the temporary history, which keeps the whole temporary alive
  // until the loop ends. Each kind is also tried alone, as a top-level text.
  for (const auto& e : sample_history().events) {
    expect_stable(e);
    expect_stable(e.kind);
  }
  expect_stable(sample_special());
  expect_stable(Special{});
  expect_stable(ImageSource{ImageUrl{"https://x/y.png"}});
  expect_stable(ImageSource{ImageBase64{"AAAA"}});
  expect_stable(ImageSource{ImageProviderFile{"openai", "file-1"}});
  expect_stable(ImageSource{ContentHandle{"h", ContentKind::ThreeDModel}});
  expect_stable(Command{Shutdown{}});
  expect_stable(Command{std::string("hello")});
  expect_stable(Command{Resize{1, 2}});
  expect_stable(MessageContent{std::string("text")});
  expect_stable(MessageContent{std::vector<TextPart>{{"a"}}});
  expect_stable(Located{"/var/lib/vornex/a b.txt", "/var/lib"});
  expect_stable(Located{"relative/x", {}});
  // -0.0f equals 0.0f as a number, so comparing text can reveal a lost sign where == could not.
  expect_stable(Segment{-0.25, 1.1f, 0.1f, 1e-300, {3.0f, -0.0f}});
  expect_stable(Job{Retry{7, "api"}});
  expect_stable(Job{Named{"a", 2}});
  expect_stable(Job{Limits{1, {"x"}}});
  expect_stable(RequestTiming{});
  expect_stable(RequestTiming{1, std::nullopt, 3});
  expect_stable(ErrorBody{"broken \"thing\""});
  expect_stable(ByteMap{{"state", {0, 1, 255}}, {"", {}}});
}

// ---- totality --------------------------------------------------------------------

template <class T>
void read_total(std::string_view text) {
  // The rewritten text is compared with its own reread, not with the input, which may differ in
  // spacing, key order or unknown keys and still read.
  auto read = serde::from_json_text<T>(text);
  if (read) {
    // What reads, writes; and what is written reads back to the same text.
    auto written = serde::to_json_text(*read);
    ASSERT_TRUE(written) << written.error().text();
    auto again = serde::from_json_text<T>(*written);
    ASSERT_TRUE(again) << again.error().text() << "\n" << *written;
    EXPECT_EQ(*serde::to_json_text(*again), *written);
  } else {
    EXPECT_FALSE(read.error().message().empty());
    EXPECT_TRUE(read.error().position().has_value()) << read.error().message();
  }
  // Text that does not fit T may still be valid JSON, so the value route is tried whatever the
  // first read gave.
  auto value = serde::parse_json_text(text);
  if (value) {
    auto from_value = serde::from_json_value<T>(*value);
    if (from_value) {
      EXPECT_TRUE(serde::to_json_text(*from_value));
    }
  }
}

// Each text also meets types it was not written for, which covers shape mismatches as well as
// syntax errors. A type joins the totality tests only by being listed here.
void read_all(std::string_view text) {
  read_total<WorkflowHistory>(text);
  read_total<HistoryEventKind>(text);
  read_total<Special>(text);
  read_total<Located>(text);
  read_total<Segment>(text);
  read_total<ImageSource>(text);
  read_total<Command>(text);
  read_total<MessageContent>(text);
  read_total<RequestTiming>(text);
  read_total<ErrorBody>(text);
  read_total<ByteMap>(text);
  read_total<Value>(text);
}

TEST(Totality, TruncatedTextsFailCleanly) {
  std::vector<std::string> corpus = {*serde::to_json_text(sample_history()),
                                     *serde::to_json_text(sample_special(), serde::Style::Pretty)};
  for (const auto& text : corpus) {
    // The bound is inclusive: 0 gives empty text, size() the whole. A shorter view has the rest of
    // the text right behind it and no terminator, so reading must stop by length.
    for (std::size_t n = 0; n <= text.size(); ++n) read_all(std::string_view(text).substr(0, n));
  }
}

TEST(Totality, MutatedTextsNeverCrash) {
  std::vector<std::string> corpus = {
      *serde::to_json_text(sample_history()),
      *serde::to_json_text(sample_special()),
      *serde::to_json_text(sample_special(), serde::Style::Pretty),
      *serde::to_json_text(ImageSource{ImageProviderFile{"p", "f"}}),
      *serde::to_json_text(Command{Resize{1, 2}}),
      R"(["StepDispatched","fetch","Start"])",
      R"({"k":[1,2,255],"k2":[]})",
      R"({"error":"x","code":[1,{"a":"\ud83d\ude00\n"}]})",
      R"([null, 5, 7])",
  };
  // Bytes are drawn singly: JSON punctuation, pieces of numbers and literals, control bytes, the
  // two halves of a UTF-8 é, and 0xff, which never occurs in UTF-8. The - 1 at each use leaves out
  // the terminating null.
  static constexpr char kAlphabet[] = "{}[]\",:0123456789-+.eEtfnulra\\ /u\x01\x7f\xc3\xa9\xff";
  // The fixed seed repeats the same inputs from run to run, so a failure can be reproduced.
  std::mt19937 rng(20261216);
  // Yields 0 to n - 1; a zero n is taken as 1 to avoid dividing by zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % (n ? n : 1)); };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = corpus[pick(corpus.size())];
    int mutations = 1 + static_cast<int>(pick(3));
    for (int m = 0; m < mutations; ++m) {
      // The position may equal the size: an insert then appends and an erase removes nothing, but
      // there is no character to overwrite, hence the check in case 1.
      std::size_t at = pick(text.size() + 1);
      switch (pick(6)) {
        case 0:
          text.resize(at);
          break;
        case 1:
          if (at < text.size()) text[at] = kAlphabet[pick(sizeof kAlphabet - 1)];
          break;
        case 2:
          text.insert(at, 1, kAlphabet[pick(sizeof kAlphabet - 1)]);
          break;
        case 3:
          text.erase(at, pick(8));
          break;
        case 4: {
          std::size_t from = pick(text.size() + 1);
          text.insert(at, text.substr(from, pick(16)));
          break;
        }
        case 5:
          text.insert(at, std::string(pick(300), "[{"[pick(2)]));
          break;
      }
    }
    read_all(text);
    // A failed ASSERT in read_total returns only from that helper, so the loop must look for it
    // here to stop and print the input.
    if (HasFatalFailure()) {
      ADD_FAILURE() << "input: " << text;
      return;
    }
  }
}

TEST(Totality, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // The third opener adds an array and an object per repeat, 200000 levels in all, under a key
  // that follows the tag. Nothing is ever closed, so no read can succeed; each must end in an
  // error before recursion uses up the stack.
  for (const char* open : {"[", "{\"a\":", "[{\"type\":\"WorkflowResumed\",\"x\":"}) {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += open;
    read_all(text);
  }
}

}  // namespace
