// The event-stream reader: line ends, fields, comments, joined data lines, split characters,
// and the same events whatever the pieces the body arrives in.
#include "providers/common/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornex::providers {
namespace {

std::vector<SseEvent> read_all(SseParser& parser, const std::vector<std::string>& pieces) {
  std::vector<SseEvent> events;
  for (const auto& piece : pieces) {
    parser.feed(piece);
    while (true) {
      auto next = parser.next();
      EXPECT_TRUE(next) << next.error();
      if (!next || !*next) break;
      events.push_back(std::move(**next));
    }
  }
  return events;
}

std::vector<std::string> bytewise(const std::string& text) {
  std::vector<std::string> pieces;
  for (char c : text) pieces.emplace_back(1, c);
  return pieces;
}

SseEvent ev(std::string data, std::string event = "message",
            std::optional<std::string> id = std::nullopt) {
  return SseEvent{std::move(event), std::move(data), std::move(id)};
}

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

TEST(SseParser, PendingTellsAnUnendedEventFromAClosedOne) {
  SseParser parser;
  read_all(parser, {"data: a\n\n"});
  EXPECT_FALSE(parser.pending());
  read_all(parser, {"data: b\n"});
  EXPECT_TRUE(parser.pending());
}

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

TEST(SseParser, ManyDataLinesBeyondTheLimitFail) {
  SseParser parser;
  const std::string line = "data: " + std::string(1 << 16, 'y') + "\n";
  bool failed = false;
  for (int i = 0; i < 300 && !failed; ++i) {
    parser.feed(line);
    failed = !parser.next();
  }
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace vornex::providers
