// The event-stream readers: the data lines of a chat stream, and whole events; line ends,
// fields, comments, split characters, and the same payloads whatever the pieces the body
// arrives in.
#include "providers/common/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornex::providers {
namespace {

// Drives two event-stream readers with bodies cut into pieces. The caller feeds a piece and then
// calls next until it gives an empty optional, meaning that more input is needed, or an error.
// SseDataLines gives one payload for each non-empty data line, while SseParser gathers lines into
// events that a blank line ends, with a name and an id. The case tables read each stream as listed
// and again byte by byte, so results must not depend on where a piece ends. The other tests cover
// the size limits, the pending state and the retry field.
std::vector<SseEvent> read_all(SseParser& parser, const std::vector<std::string>& pieces) {
  std::vector<SseEvent> events;
  for (const auto& piece : pieces) {
    parser.feed(piece);
    while (true) {
      auto next = parser.next();
      EXPECT_TRUE(next) << next.error();
      // EXPECT_TRUE only records the failure, so an error has to end the loop as well. A failed
      // parser stays failed and would otherwise keep this loop running for ever.
      if (!next || !*next) break;
      events.push_back(std::move(**next));
    }
  }
  return events;
}

// Cuts at every possible place, including inside a multi-byte character, a CRLF pair and the
// byte-order mark.
std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

std::vector<std::string> read_lines(SseDataLines& reader, const std::vector<std::string>& pieces) {
  std::vector<std::string> payloads;
  for (const auto& piece : pieces) {
    reader.feed(piece);
    while (true) {
      auto next = reader.next();
      EXPECT_TRUE(next) << next.error();
      if (!next || !*next) break;
      payloads.push_back(std::move(**next));
    }
  }
  return payloads;
}

using Payloads = std::vector<std::string>;

// The line is trimmed before it is matched, so " data: q" counts, while "data:x", "DATA: x" and a
// bare "data" do not. The payload is then trimmed as well and dropped if nothing is left.
TEST(SseDataLines, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Payloads payloads;
  } cases[] = {
      {"lf lines without blank lines", {"data: a\ndata: b\n"}, {"a", "b"}},
      {"blank-line-ended events", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n"}, {"a", "b"}},
      {"two data lines before one blank line are two payloads",
       {"data: {\"a\":\ndata: 1}\n\n"},
       {"{\"a\":", "1}"}},
      // Only LF ends a line: a lone CR stays inside it.
      {"cr alone", {"data: a\rdata: b\r\n"}, {"a\rdata: b"}},
      {"event, id and retry lines passed over",
       {"event: ping\nid: 7\nretry: 10\ndata: {}\n"},
       {"{}"}},
      {"comments and blank lines", {": keep-alive\n\n\n:x\ndata: z\n"}, {"z"}},
      {"data without the space is passed over", {"data:x\ndata: y\n"}, {"y"}},
      {"white space around the line and the payload", {"  data:   [DONE]  \t\r\n"}, {"[DONE]"}},
      {"unicode white space trimmed",
       {"\xC2\xA0"
        "data: a\xE3\x80\x80\n"},
       {"a"}},
      {"an empty payload is none", {"data: \ndata:\ndata: \t\n"}, {}},
      {"other lines", {"foo: bar\ndata\nDATA: x\n data: q\n"}, {"q"}},
      {"text after the last line end is not read", {"data: a\ndata: b"}, {"a"}},
      {"utf-8 split across pieces",
       {"data: h\xC3", "\xA9\xE2\x82", "\xAC\n"},
       {"h\xC3\xA9\xE2\x82\xAC"}},
      {"invalid utf-8 replaced",
       {"data: a\xFF"
        "b\n"},
       {"a\xEF\xBF\xBD"
        "b"}},
      {"byte-order mark dropped",
       {"\xEF\xBB",
        "\xBF"
        "data: a\n"},
       {"a"}},
  };
  for (const auto& c : cases) {
    // Each run needs a new reader, because an unfinished line or character stays inside it between
    // calls.
    SseDataLines whole;
    EXPECT_EQ(read_lines(whole, c.pieces), c.payloads) << c.name;
    std::string joined;
    for (const auto& p : c.pieces) joined += p;
    SseDataLines by_byte;
    EXPECT_EQ(read_lines(by_byte, bytewise(joined)), c.payloads) << c.name << " (byte by byte)";
  }
}

// The limit of 16777216 bytes equals sixteen of these 1 MiB pieces, so twenty without a line end
// must pass it. The loop bound also ends the test if no limit is enforced.
TEST(SseDataLines, AnEndlessLineFailsInsteadOfGrowingWithoutBound) {
  SseDataLines reader;
  const std::string piece(1 << 20, 'x');
  reader.feed("data: ");
  std::optional<std::string> failure;
  for (int i = 0; i < 20 && !failure; ++i) {
    reader.feed(piece);
    auto next = reader.next();
    if (!next) failure = next.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "server-sent event line exceeds 16777216 bytes");
  EXPECT_FALSE(reader.next());  // stays failed
}

// The line end arrives in the same piece, so the line is already complete when next looks at it.
// The limit must therefore hold for finished lines and not only for a waiting buffer. The line is
// over by the 6 bytes of "data: ".
TEST(SseDataLines, AWholeLineBeyondTheLimitFailsToo) {
  SseDataLines reader;
  reader.feed("data: " + std::string(SseDataLines::kMaxLineBytes, 'x') + "\n");
  EXPECT_FALSE(reader.next());
}

TEST(SseDataLines, ManyLinesWithinTheLimitAreRead) {
  // The limit is on one line, not on the stream.
  SseDataLines reader;
  // Each payload is 65536 bytes, so 300 of them come to 19660800, more than the 16777216 allowed
  // for a single line.
  const std::string line = "data: " + std::string(1 << 16, 'y') + "\n";
  std::size_t payloads = 0;
  for (int i = 0; i < 300; ++i) {
    reader.feed(line);
    while (true) {
      auto next = reader.next();
      ASSERT_TRUE(next) << next.error();
      if (!*next) break;
      ++payloads;
    }
  }
  EXPECT_EQ(payloads, 300u);
}

// The default arguments are what an event carries when the stream gives it neither a name nor an
// id.
SseEvent ev(std::string data, std::string event = "message",
            std::optional<std::string> id = std::nullopt) {
  return SseEvent{std::move(event), std::move(data), std::move(id)};
}

// Unlike the line reader, the parser also ends a line at a lone CR, drops just one space after the
// colon and joins the data lines of one event with LF. The id carries over to later events, so q
// still has "7", while the event name goes back to "message".
TEST(SseParser, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<SseEvent> events;
  } cases[] = {
      {"lf", {"data: a\n\ndata: b\n\n"}, {ev("a"), ev("b")}},
      {"crlf", {"data: a\r\n\r\ndata: b\r\n\r\n"}, {ev("a"), ev("b")}},
      {"cr", {"data: a\r\rdata: b\r\r"}, {ev("a"), ev("b")}},
      // A CR at the end of one piece and its LF at the start of the next end one line.
      {"crlf split", {"data: a\r", "\ndata: b\r", "\n\r", "\n"}, {ev("a\nb")}},
      {"joined data lines", {"data: {\"a\":\ndata: 1}\n\n"}, {ev("{\"a\":\n1}")}},
      {"comments and blank lines", {": keep-alive\n\n\n: x\ndata: z\n\n"}, {ev("z")}},
      {"event and id",
       {"event: ping\nid: 7\ndata: {}\n\ndata: q\n\n"},
       {ev("{}", "ping", "7"), ev("q", "message", "7")}},
      {"one space dropped", {"data:x\n\ndata:  y\n\n"}, {ev("x"), ev(" y")}},
      {"field without colon", {"data\n\n"}, {ev("")}},
      {"unknown fields ignored", {"foo: bar\nretry: 10\ndata: a\n\n"}, {ev("a")}},
      {"event without data is not dispatched", {"event: x\n\ndata: a\n\n"}, {ev("a")}},
      {"utf-8 split across pieces",
       {"data: h\xC3", "\xA9\xE2\x82", "\xAC\n\n"},
       {ev("h\xC3\xA9\xE2\x82\xAC")}},
      {"invalid utf-8 replaced",
       {"data: a\xFF"
        "b\n\n"},
       {ev("a\xEF\xBF\xBD"
           "b")}},
      {"byte-order mark dropped",
       {"\xEF\xBB",
        "\xBF"
        "data: a\n\n"},
       {ev("a")}},
      {"unended event is not dispatched", {"data: a\n\ndata: b\n"}, {ev("a")}},
      {"text after the last line end", {"data: a\n\ndata: b"}, {ev("a")}},
  };
  for (const auto& c : cases) {
    SseParser whole;
    EXPECT_EQ(read_all(whole, c.pieces), c.events) << c.name;
    std::string joined;
    for (const auto& p : c.pieces) joined += p;
    SseParser by_byte;
    EXPECT_EQ(read_all(by_byte, bytewise(joined)), c.events) << c.name << " (byte by byte)";
  }
}

// Uses one parser throughout: the blank line after a leaves nothing open, then b waits for a blank
// line that does not come.
TEST(SseParser, PendingTellsAnUnendedEventFromAClosedOne) {
  SseParser parser;
  read_all(parser, {"data: a\n\n"});
  EXPECT_FALSE(parser.pending());
  read_all(parser, {"data: b\n"});
  EXPECT_TRUE(parser.pending());
}

// The value is taken although the block has no data and so gives no event.
TEST(SseParser, RetryField) {
  SseParser parser;
  read_all(parser, {"retry: 2500\n\n"});
  EXPECT_EQ(parser.retry_ms(), 2500u);
}

TEST(SseParser, AnEndlessLineFailsInsteadOfGrowingWithoutBound) {
  SseParser parser;
  const std::string piece(1 << 20, 'x');
  parser.feed("data: ");
  std::optional<std::string> failure;
  for (int i = 0; i < 20 && !failure; ++i) {
    parser.feed(piece);
    auto next = parser.next();
    if (!next) failure = next.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "server-sent event exceeds 16777216 bytes");
  EXPECT_FALSE(parser.next());  // stays failed
}

// Each line is short, but no blank line ends the event, so its data piles up: 300 times 65536 is
// 19660800 bytes, over the limit of 16777216. SseDataLines accepts the same lines because it
// limits each line by itself.
TEST(SseParser, ManyDataLinesBeyondTheLimitFail) {
  SseParser parser;
  const std::string line = "data: " + std::string(1 << 16, 'y') + "\n";
  bool failed = false;
  for (int i = 0; i < 300 && !failed; ++i) {
    parser.feed(line);
    // True only for an error; a call that has no event ready yet still counts as a success.
    failed = !parser.next();
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vornex::providers
