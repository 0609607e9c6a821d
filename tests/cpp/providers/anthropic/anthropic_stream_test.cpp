// Anthropic stream records and what the stream makes of scripted event sequences.
#include <gtest/gtest.h>

#include <random>

#include "providers/anthropic/stream_events.h"
#include "providers/anthropic/stream_state.h"
#include "serde/serde.h"
#include "support/log_capture.h"
#include "support/scripted_body.h"

namespace vornex::providers {
namespace {

// ---- records ----------------------------------------------------------------------------

TEST(AnthropicStreamEvent, Reads) {
  auto ping = serde::from_json_text<StreamEvent>(R"({"type":"ping"})");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::holds_alternative<stream_event::Ping>(*ping));
  // Unknown members are skipped whatever their depth, even on an event that has no payload.
  auto stop = serde::from_json_text<StreamEvent>(R"({"type":"message_stop","extra":{"a":[1]}})");
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<stream_event::MessageStop>(*stop));

  // The start event's `input` is passed over here; the stream tests build the arguments from
  // input_json_delta fragments. Its odd nesting shows that the shape of a skipped member does not
  // matter.
  auto start = serde::from_json_text<StreamEvent>(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"f","input":{"deep":[[{}]]}}})");
  ASSERT_TRUE(start);
  const auto& block = std::get<stream_event::ContentBlockStart>(*start);
  EXPECT_EQ(block.index, 1u);
  EXPECT_EQ(std::get<block_start::ToolUse>(block.content_block).name, "f");

  // A missing `thinking` defaults to the empty string, but an explicit null is refused: see the
  // row with "invalid type: null" in ErrorTable.
  auto thinking = serde::from_json_text<StreamEvent>(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking"}})");
  ASSERT_TRUE(thinking);
  EXPECT_EQ(std::get<block_start::Thinking>(
                std::get<stream_event::ContentBlockStart>(*thinking).content_block)
                .thinking,
            "");

  // A nested tag may be the variant's position, because the payload is read from the buffered
  // event.
  auto by_index = serde::from_json_text<StreamEvent>(
      R"({"type":"content_block_delta","index":0,"delta":{"type":1,"partial_json":"{"}})");
  ASSERT_TRUE(by_index);
  EXPECT_TRUE(std::holds_alternative<block_delta::InputJsonDelta>(
      std::get<stream_event::ContentBlockDelta>(*by_index).delta));

  // Missing and null must give the same empty optionals, for the stop reason and for the usage.
  // `delta` itself is required, as ErrorTable shows.
  for (const char* text :
       {R"({"type":"message_delta","delta":{}})",
        R"({"type":"message_delta","delta":{"stop_reason":null},"usage":null})"}) {
    auto delta = serde::from_json_text<StreamEvent>(text);
    ASSERT_TRUE(delta) << text;
    EXPECT_FALSE(std::get<stream_event::MessageDelta>(*delta).delta.stop_reason) << text;
    EXPECT_FALSE(std::get<stream_event::MessageDelta>(*delta).usage) << text;
  }
  // An empty message is enough: model and usage are optional. Once usage is present, though, it
  // must hold `output_tokens`.
  auto message_start =
      serde::from_json_text<StreamEvent>(R"({"type":"message_start","message":{}})");
  ASSERT_TRUE(message_start);
  EXPECT_FALSE(std::get<stream_event::MessageStart>(*message_start).message.model);
  // The largest u32 is accepted; the value one higher is a row in ErrorTable.
  EXPECT_TRUE(serde::from_json_text<StreamEvent>(
      R"({"type":"message_delta","delta":{},"usage":{"output_tokens":4294967295}})"));
  auto error = serde::from_json_text<StreamEvent>(
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<stream_event::Error>(*error).error.message, "Overloaded");
}

// These messages carry no line and column, unlike the text that AnthropicStreamState yields for
// the same kind of failure in ErrorEventThenMoreEvents. In the array form the tag is taken off
// before the elements are counted, so `["content_block_stop"]` has length 0 where the variant
// needs 1.
TEST(AnthropicStreamEvent, ErrorTable) {
  struct Case {
    const char* data;
    const char* message;
  };
  const Case cases[] = {
      {R"({"type":"Ping"})",
       "unknown variant `Ping`, expected one of `message_start`, `content_block_start`, "
       "`content_block_delta`, `content_block_stop`, `message_delta`, `message_stop`, `ping`, "
       "`error`"},
      {R"({"index":0})", "missing field `type`"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type`"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum StreamEvent"},
      {R"({"type":"content_block_start","content_block":{"type":"text","text":""}})",
       "missing field `index`"},
      {R"({"type":"content_block_stop","index":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"content_block_stop","index":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","input":{}}})",
       "missing field `name`"},
      {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":null}})",
       "invalid type: null, expected a string"},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":4,"text":""}})",
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"type":"message_delta","delta":{},"usage":{}})", "missing field `output_tokens`"},
      {R"({"type":"message_delta"})", "missing field `delta`"},
      {R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})",
       "missing field `output_tokens`"},
      {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"error","error":{"type":"x"}})", "missing field `message`"},
      {R"(["content_block_stop"])",
       "invalid length 0, expected struct variant StreamEvent::ContentBlockStop with 1 element"},
      {R"({"type":"message_delta","delta":[]})",
       "invalid length 0, expected struct MessageDeltaPayload with 1 element"},
  };
  for (const auto& c : cases) {
    auto read = serde::from_json_text<StreamEvent>(c.data);
    // The next line reads the error, which exists only when the read failed.
    ASSERT_FALSE(read) << c.data;
    EXPECT_EQ(read.error().message(), c.message) << c.data;
  }
}

// Pins the depth limit from both sides: 127 levels read, 128 do not. The depth sits in a member
// that is otherwise skipped, so the limit holds for ignored values too.
TEST(AnthropicStreamEvent, NestingLimit) {
  auto nested = [](int levels) {  // the event object is level 1; "extra" is skipped
    std::string inner;
    // The event and its content block are levels 1 and 2, so levels - 2 arrays are opened:
    // nested(127) adds 125 of them and reaches level 127.
    for (int i = 2; i < levels; ++i) inner += "[";
    for (int i = 2; i < levels; ++i) inner += "]";
    return R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"","x":)" +
           inner + "}}";
  };
  EXPECT_TRUE(serde::from_json_text<StreamEvent>(nested(127)));
  EXPECT_FALSE(serde::from_json_text<StreamEvent>(nested(128)));
}

// ---- the stream state -------------------------------------------------------------------

struct Seen {
  std::vector<std::string>
      items;  // "text:..", "reasoning:..", "tool:id,name,args", "finish:..", "error:.."
};

// Turns one item into one line of text for comparison. The first field that is set wins, in the
// order of the checks, and the optionals are tested for presence, not content, so an empty delta
// shows as "text:". Usage is left out, which is why TheFinishChunkCarriesTheCounts reads the
// chunks itself.
std::string describe(const llm::StreamItem& item) {
  if (!item) return "error:" + item.error().message();
  const llm::StreamChunk& c = *item;
  if (c.delta) return "text:" + *c.delta;
  if (c.reasoning_delta) return "reasoning:" + *c.reasoning_delta;
  if (c.finish_reason) return "finish:" + *c.finish_reason;
  if (!c.tool_calls.empty()) {
    // Shows the first call alone, so a chunk with several tool calls would look like a chunk with
    // one.
    const auto& t = c.tool_calls.at(0);
    return "tool:" + t.id + "," + t.name + "," + t.arguments.dump();
  }
  return "empty";
}

// Feeds the events to a fresh state in order and then signals the end of the body. An event yields
// one item or none; the end may add one more, such as the error for a missing message_stop. With
// `ended` false, on_end is not called.
std::vector<std::string> run(const std::vector<std::string>& events, bool ended = true) {
  AnthropicStreamState state;
  std::vector<std::string> out;
  for (const auto& data : events) {
    if (auto item = state.on_data(data)) out.push_back(describe(*item));
  }
  if (ended) {
    if (auto item = state.on_end()) out.push_back(describe(*item));
  }
  return out;
}

// The input count 3 is kept for the finish chunk; the output count 1 gives way to a later
// message_delta.
const std::string kStart =
    R"({"type":"message_start","message":{"id":"m","model":"claude-x","usage":{"input_tokens":3,"output_tokens":1}}})";
const std::string kStop = R"({"type":"message_stop"})";

// `block` is JSON text pasted in as it stands, so the caller supplies its braces and quotes. The
// event types use a scope of the same name; lookup before `::` ignores functions, so both names
// can be used here.
std::string block_start(int index, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) +
         R"(,"content_block":)" + block + "}";
}
std::string block_delta(int index, const std::string& delta) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" +
         delta + "}";
}
std::string block_stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
// `reason` is raw JSON, not a plain string: R"("end_turn")" brings its own quotes, and null gives
// a JSON null. The output count is fixed at 9, which the usage tests build on.
std::string message_delta(const std::string& reason) {
  return R"({"type":"message_delta","delta":{"stop_reason":)" + reason +
         R"(},"usage":{"output_tokens":9}})";
}

// Text in the start block is not emitted, but an empty text_delta still becomes an item of its
// own. The start, ping and stop events add nothing, and message_stop does not repeat the finish
// that message_delta already gave.
TEST(AnthropicStreamState, TextAnswer) {
  EXPECT_EQ(run({kStart, block_start(0, R"({"type":"text","text":"ignored"})"),
                 R"({"type":"ping"})", block_delta(0, R"({"type":"text_delta","text":"Hel"})"),
                 block_delta(0, R"({"type":"text_delta","text":""})"),
                 block_delta(0, R"({"type":"text_delta","text":"lo"})"), block_stop(0),
                 message_delta(R"("end_turn")"), kStop}),
            (std::vector<std::string>{"text:Hel", "text:", "text:lo", "finish:end_turn"}));
}

// Fragments need not be valid JSON on their own: `{"a"` and `: 1}` are collected and parsed as
// `{"a": 1}` when the block stops, so one tool use gives one item. Its arguments are dumped from
// the parsed value, hence no space after the colon. If the fragments add up to an empty text, the
// arguments become `{}`.
TEST(AnthropicStreamState, ToolInputAssembledFromFragments) {
  EXPECT_EQ(
      run({kStart, block_start(0, R"({"type":"text","text":""})"),
           block_delta(0, R"({"type":"text_delta","text":"Let me check."})"), block_stop(0),
           block_start(1, R"({"type":"tool_use","id":"t1","name":"f","input":{}})"),
           block_delta(1, R"({"type":"input_json_delta","partial_json":"{\"a\""})"),
           block_delta(1, R"({"type":"input_json_delta","partial_json":": 1}"})"), block_stop(1),
           block_start(2, R"({"type":"tool_use","id":"t2","name":"g","input":{}})"),
           block_delta(2, R"({"type":"input_json_delta","partial_json":""})"), block_stop(2),
           message_delta(R"("tool_use")"), kStop}),
      (std::vector<std::string>{"text:Let me check.", "tool:t1,f,{\"a\":1}", "tool:t2,g,{}",
                                "finish:tool_use"}));
}

// The collected text `{"a":` is five characters long and ends where a value is due, hence column
// 5. The failure takes the place of the tool call and names its id, and the stream goes on to
// deliver the service's finish reason.
TEST(AnthropicStreamState, BrokenToolInputIsAnErrorNotNull) {
  EXPECT_EQ(run({kStart, block_start(0, R"({"type":"tool_use","id":"t1","name":"f"})"),
                 block_delta(0, R"({"type":"input_json_delta","partial_json":"{\"a\":"})"),
                 block_stop(0), message_delta(R"("tool_use")"), kStop}),
            (std::vector<std::string>{
                "error:completion error: stream error: invalid input JSON for tool use t1: "
                "EOF while parsing a value at line 1 column 5",
                "finish:tool_use"}));
}

// Unlike text, thinking held in the start block is emitted ("pre"), while an empty one gives no
// item. The signature produces no item, and a redacted block shows a fixed marker in place of its
// data.
TEST(AnthropicStreamState, ReasoningAndRedactedReasoning) {
  EXPECT_EQ(run({kStart, block_start(0, R"({"type":"thinking","thinking":""})"),
                 block_delta(0, R"({"type":"thinking_delta","thinking":"Hmm"})"),
                 block_delta(0, R"({"type":"signature_delta","signature":"sig"})"), block_stop(0),
                 block_start(1, R"({"type":"thinking","thinking":"pre"})"), block_stop(1),
                 block_start(2, R"({"type":"redacted_thinking","data":"xyz"})"), block_stop(2),
                 message_delta(R"("end_turn")"), kStop}),
            (std::vector<std::string>{"reasoning:Hmm", "reasoning:pre", "reasoning:[redacted]",
                                      "finish:end_turn"}));
}

TEST(AnthropicStreamState, FinishReasonIsTheServicesOwn) {
  // No made-up end_turn after the service's reason; a message that gave none ends as end_turn.
  EXPECT_EQ(run({kStart, message_delta(R"("max_tokens")"), kStop}),
            (std::vector<std::string>{"finish:max_tokens"}));
  // The delta has no stop_reason member here and an explicit null in the next check. Neither
  // counts as a reason, so no finish is sent until message_stop supplies end_turn.
  EXPECT_EQ(run({kStart, R"({"type":"message_delta","delta":{}})", kStop}),
            (std::vector<std::string>{"finish:end_turn"}));
  EXPECT_EQ(run({kStart, message_delta("null"), kStop}),
            (std::vector<std::string>{"finish:end_turn"}));
}

// The finish chunk carries the counts: input from message_start, the last output total.
TEST(AnthropicStreamState, TheFinishChunkCarriesTheCounts) {
  // Returns the usage of the finish chunk and checks on the way that chunks without a finish
  // reason carry none. on_end is not called, so the finish must come out of the events themselves,
  // even the made-up one.
  auto finish_usage = [](const std::vector<std::string>& events) {
    AnthropicStreamState state;
    std::optional<llm::TokenUsage> usage;
    bool finished = false;
    for (const auto& data : events) {
      // Two tests in one: `item` says whether the event gave anything, and `*item` whether that is
      // a chunk or an error.
      if (auto item = state.on_data(data); item && *item) {
        if ((*item)->finish_reason) {
          finished = true;
          usage = (*item)->usage;
        } else {
          EXPECT_FALSE((*item)->usage);
        }
      }
    }
    EXPECT_TRUE(finished);
    return usage;
  };
  // Input 3 from message_start, output 9 from message_delta, total 12. The output count 1 in
  // message_start is replaced, not added; otherwise the result would be 10 and 13.
  EXPECT_EQ(finish_usage({kStart, block_delta(0, R"({"type":"text_delta","text":"a"})"),
                          message_delta(R"("end_turn")"), kStop}),
            (llm::TokenUsage{3, 9, 12}));
  // No stop reason in the delta: the made-up end still carries the counts.
  EXPECT_EQ(
      finish_usage(
          {kStart, R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5}})", kStop}),
      (llm::TokenUsage{3, 5, 8}));
  // With no count in message_start the input is taken as 0, so the total is 0 + 9 = 9.
  EXPECT_EQ(finish_usage({R"({"type":"message_start","message":{}})",
                          message_delta("\"stop_sequence\""), kStop}),
            (llm::TokenUsage{0, 9, 9}));
  // When no event reports any count, the usage stays absent instead of turning into zeros.
  EXPECT_FALSE(
      finish_usage({R"({"type":"message_start","message":{}})",
                    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", kStop}));
}

// Neither the service's error event nor an unreadable event ends the stream: "b" and the finish
// still come through. `{"type":"Ping"` is 14 characters long, which is where the unknown tag is
// reported.
TEST(AnthropicStreamState, ErrorEventThenMoreEvents) {
  // Must exist before run is called, so that the lines logged while reading are caught.
  testing::LogCapture log;
  EXPECT_EQ(
      run({kStart, block_delta(0, R"({"type":"text_delta","text":"a"})"),
           R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
           R"({"type":"Ping"})", block_delta(0, R"({"type":"text_delta","text":"b"})"),
           message_delta(R"("end_turn")"), kStop}),
      (std::vector<std::string>{
          "text:a", "error:completion error: stream error: Overloaded",
          "error:completion error: stream error: failed to parse SSE event: unknown variant "
          "`Ping`, expected one of `message_start`, `content_block_start`, `content_block_delta`, "
          "`content_block_stop`, `message_delta`, `message_stop`, `ping`, `error` at line 1 column "
          "14",
          "text:b", "finish:end_turn"}));
  // One entry for two error items: the service's own error event was readable and so is not logged
  // as a parse failure.
  EXPECT_EQ(log.count("failed to parse Anthropic SSE event"), 1u);
  // The raw payload is in the log, so a bad event can be looked up there; the error item carries
  // the reader's message but not the data.
  EXPECT_EQ(log.count("data={\"type\":\"Ping\"}"), 1u);
}

TEST(AnthropicStreamState, AbnormalEnds) {
  // A body that ends without message_stop, or with a tool use still open, ends with an error.
  EXPECT_EQ(run({kStart, block_delta(0, R"({"type":"text_delta","text":"a"})")}),
            (std::vector<std::string>{"text:a",
                                      "error:completion error: stream error: stream ended before "
                                      "message_stop"}));
  // message_stop is missing here as well, yet one error comes out: the open tool use is reported
  // first, with its id. The fragment `{}` is complete JSON, but without content_block_stop no tool
  // call is emitted.
  EXPECT_EQ(run({kStart, block_start(0, R"({"type":"tool_use","id":"t1","name":"f"})"),
                 block_delta(0, R"({"type":"input_json_delta","partial_json":"{}"})")}),
            (std::vector<std::string>{
                "error:completion error: stream error: stream ended with unfinished tool use t1"}));
  // An empty body is no empty answer; it ends with the same error as one cut off midway.
  EXPECT_EQ(run({}),
            (std::vector<std::string>{
                "error:completion error: stream error: stream ended before message_stop"}));
  // A stray fragment with no open tool use is dropped.
  EXPECT_EQ(run({kStart, block_delta(3, R"({"type":"input_json_delta","partial_json":"{"})"),
                 block_stop(3), kStop}),
            (std::vector<std::string>{"finish:end_turn"}));
}

// ---- the chunk stream over a body -------------------------------------------------------

namespace adapter {

// Each piece is one arrival of bytes and may break anywhere, even inside a character. `failure`,
// when given, is the message of a read error that follows the pieces.
std::vector<std::string> read_body(std::vector<std::string> pieces,
                                   std::optional<std::string> failure = std::nullopt) {
  std::vector<std::string> out;
  for (const auto& item :
       testing::read_events<AnthropicStreamState>(std::move(pieces), std::move(failure))) {
    out.push_back(describe(item));
  }
  return out;
}

// In the payload split over two data lines, the first part `{"type":"message_delta",` is 24
// characters long and ends too early, hence column 24. The second begins with the complete string
// `"delta"`, which is 7 characters and not an event, hence column 7.
TEST(AnthropicEventChunkStream, FramingOfTheBody) {
  // Sent twice below, once after "data:" and once after "data: ", yet "text:x" is expected once,
  // since the line without the space is passed over.
  const std::string delta =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})";
  // Each data line is one event as its line ends: CRLF ends; an event line before a data line;
  // no blank line after a data line; a data line split in the middle of "é"; one JSON value over
  // two data lines is two payloads, neither a whole event; comments and "data:" without the
  // space are passed over.
  EXPECT_EQ(
      read_body({"event: ping\r\ndata: {\"type\":\"ping\"}\r\n\r\n",
                 "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
                 "\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3",
                 "\xA9\"}}\nevent: nothing\n\n",
                 "data: {\"type\":\"message_delta\",\n"
                 "data: \"delta\":{\"stop_reason\":\"end_turn\"}}\n\n",
                 ": keep-alive\ndata:" + delta + "\ndata: " + delta + "\n",
                 "data: {\"type\":\"message_stop\"}\n"}),
      (std::vector<std::string>{
          "text:\xC3\xA9",
          "error:completion error: stream error: failed to parse SSE event: EOF while parsing a "
          "value at line 1 column 24",
          "error:completion error: stream error: failed to parse SSE event: invalid type: string "
          "\"delta\", expected internally tagged enum StreamEvent at line 1 column 7",
          "text:x", "finish:end_turn"}));
}

// A read failure ends the stream by itself: its message is the last item, and no second error
// about the missing message_stop follows. The text that came before it is still delivered.
TEST(AnthropicEventChunkStream, ABrokenBodyIsOneErrorItem) {
  EXPECT_EQ(read_body({"data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
                       "\"text_delta\",\"text\":\"a\"}}\n\n"},
                      "connection reset"),
            (std::vector<std::string>{"text:a",
                                      "error:completion error: stream error: connection reset"}));
  // A last data line the body never ended is not read; the stream then ended early.
  EXPECT_EQ(read_body({"data: {\"type\":\"message_stop\"}"}),
            (std::vector<std::string>{
                "error:completion error: stream error: stream ended before message_stop"}));
}

// Covers a tool use, text with a two-byte character and a finish, so that changes to the bytes can
// strike the framing, the JSON and the collected tool input alike. No particular items are
// expected of a changed body; it must come to an end with a bounded number of them.
TEST(AnthropicEventChunkStream, RandomAndMutatedBodiesEndWithoutCrashing) {
  const std::string valid =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"m\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":"
      "\"tool_use\",\"id\":\"t\",\"name\":\"f\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"input_json_delta\",\"partial_json\":\"{\\\"a\\\": [1, {\\\"b\\\": null}]}\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"h\u00e9\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"}}\n\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  // Makes sure that the unchanged body reads in full. If it were refused early, the rounds below
  // would hardly get past the first event.
  ASSERT_EQ(read_body({valid}), (std::vector<std::string>{"tool:t,f,{\"a\":[1,{\"b\":null}]}",
                                                          "text:h\xC3\xA9", "finish:end_turn"}));
  // The fixed seed makes the generator give the same sequence in each run, so a failing round can
  // be repeated by its number.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 400; ++round) {
    const auto pieces = testing::mutated_pieces(valid, round, rng);
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    // Rounds 0, 5, 10 and so on, 80 of the 400, also end in a read error, so that broken bodies
    // meet both kinds of ending.
    const auto items =
        read_body(pieces, round % 5 == 0 ? std::optional<std::string>("reset") : std::nullopt);
    // Ties the number of items to the bytes fed in, which would expose a state that yields items
    // without consuming input. The round is printed on failure.
    EXPECT_LE(items.size(), size + 2) << round;
  }
}

}  // namespace adapter

}  // namespace
}  // namespace vornex::providers
