// The RESP reader: replies cut from bytes in any chunking, faults, and mutated input.
#include <gtest/gtest.h>

#include <random>

#include "resp/reply.h"

namespace vornex::resp {
namespace {

using R = Reply;

// Feeds the input in pieces of the given size and collects the replies. The reader has to keep an
// incomplete reply between calls, because with a chunk of 1 even CR and LF arrive separately.
std::vector<Reply> read_all(std::string_view bytes, std::size_t chunk) {
  Reader reader;
  std::vector<Reply> out;
  for (std::size_t i = 0; i < bytes.size(); i += chunk) {
    reader.feed(bytes.substr(i, chunk));
    // One chunk can complete several replies, so next() is called until it returns an empty
    // optional, meaning that more bytes are needed.
    for (;;) {
      auto next = reader.next();
      EXPECT_TRUE(next.has_value()) << next.error();
      if (!next || !*next) break;
      out.push_back(std::move(**next));
    }
  }
  return out;
}

TEST(Reader, ReadsEveryKindInAnyChunking) {
  // The string of length 5 contains CR LF, so it must be cut by its length and not at the line
  // end. The sequence also holds both forms of nil, $-1 and *-1, next to the empty string $0,
  // which must stay distinct from them.
  const std::string bytes =
      "+OK\r\n-ERR "
      "bad\r\n:-42\r\n$5\r\nhe\r\no\r\n$-1\r\n$0\r\n\r\n*-1\r\n*3\r\n:1\r\n*1\r\n$1\r\nx\r\n$-"
      "1\r\n";
  const std::vector<Reply> want = {
      R::status("OK"),    R::error("ERR bad"),
      R::integer_of(-42), R::bulk("he\r\no"),
      R::nil(),           R::bulk(""),
      R::nil(),           R::array({R::integer_of(1), R::array({R::bulk("x")}), R::nil()})};
  // Size 1 splits each marker and line end, while 1000 is more than the whole input and delivers
  // it in one piece.
  for (std::size_t chunk : {1, 2, 3, 7, 1000}) EXPECT_EQ(read_all(bytes, chunk), want) << chunk;
}

TEST(Reader, RefusesMalformedReplies) {
  // Several cases sit just past a limit: 536870913 is one byte over 512 MiB, and -2 is one below
  // the -1 that stands for nil. The twenty nines do not fit in 64 bits. In "$3" with "abcd", the
  // "d" stands where CR should be.
  const std::pair<std::string, std::string> cases[] = {
      {"?x\r\n", "invalid reply type byte 0x3f"},
      {":12a\r\n", "invalid number in reply"},
      {":99999999999999999999\r\n", "invalid number in reply"},
      {"$-2\r\n", "invalid bulk length in reply"},
      {"$3\r\nabcd\r\n", "bulk string not terminated"},
      {"$536870913\r\n", "invalid bulk length in reply"},
      {"*-5\r\n", "invalid array length in reply"},
  };
  for (const auto& [bytes, message] : cases) {
    Reader reader;
    reader.feed(bytes);
    auto next = reader.next();
    ASSERT_FALSE(next.has_value()) << bytes;
    EXPECT_EQ(next.error(), message);
  }
}

TEST(Reader, NestingIsLimited) {
  std::string ok, deep;
  // Builds exactly kMaxDepth arrays around one integer, which must still be read. One more array
  // around the same text must be refused.
  for (std::size_t i = 0; i < Reader::kMaxDepth; ++i) ok += "*1\r\n";
  ok += ":1\r\n";
  deep = "*1\r\n" + ok;
  Reader a;
  a.feed(ok);
  auto r = a.next();
  ASSERT_TRUE(r.has_value() && r->has_value());
  Reader b;
  b.feed(deep);
  auto f = b.next();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "reply nested too deeply");
}

TEST(Reader, AnnouncedSizesReserveNothingBeforeTheBytesArrive) {
  Reader reader;
  reader.feed("*2147483647\r\n:1\r\n");  // two billion elements announced, one present
  auto next = reader.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  reader.feed("$536870912\r\nabc");  // still within the array: incomplete, no 512 MiB buffer
  next = reader.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  // Just 32 bytes have been fed so far, 17 and then 15, so the bound holds only if the buffer
  // grows with the received bytes and not with the announced sizes.
  EXPECT_LT(reader.buffered(), 64u);
  Reader line;
  // The line has no CR LF at all. The limit must therefore apply while the reader is still looking
  // for the line end, or an endless line would be buffered without bound.
  line.feed(std::string(Reader::kMaxLine + 10, 'a').insert(0, "+"));
  auto longline = line.next();
  ASSERT_FALSE(longline.has_value());
  EXPECT_EQ(longline.error(), "reply line too long");
}

TEST(Reader, SurvivesMutatedInput) {
  std::string base;
  encode_command({"SET", "k", std::string(40, 'v')}, base);
  base += "+OK\r\n-ERR x\r\n:7\r\n$-1\r\n*2\r\n$3\r\nabc\r\n*1\r\n:5\r\n";
  // The fixed seed makes a failing round repeatable. There are no expectations on the replies:
  // mutated input may be read or refused, and the test passes if the reader neither crashes nor
  // loops for ever.
  std::mt19937 rng(29);
  for (int round = 0; round < 20000; ++round) {
    std::string data = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Earlier edits can leave the text empty, where the modulo would divide by zero. Position 0
      // remains valid for insert, erase and resize on an empty string.
      const std::size_t at = data.empty() ? 0 : rng() % data.size();
      switch (rng() % 4) {
        case 0:
          if (!data.empty()) data[at] = static_cast<char>(rng());
          break;
        case 1:
          // Picks from the 17 characters that carry meaning in the protocol, so that lengths, type
          // bytes and line ends get damaged more often than with random bytes.
          data.insert(at, 1, "0123456789*$:+-\r\n"[rng() % 17]);
          break;
        case 2:
          data.erase(at, 1 + rng() % 6);
          break;
        default:
          data.resize(at);
      }
    }
    Reader reader;
    const std::size_t chunk = 1 + rng() % 9;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      reader.feed(std::string_view(data).substr(i, chunk));
      bool stop = false;
      for (;;) {
        auto next = reader.next();
        if (!next) {
          // An error ends the round: the reader is fed nothing more, and the next round starts
          // with a new one.
          stop = true;
          break;
        }
        if (!*next) break;
      }
      if (stop) break;
    }
  }
}

TEST(Reader, CommandsEncodeAsArraysOfBulkStrings) {
  std::string out;
  encode_command({"SET", "k", "a\r\nb"}, out);
  // The lengths count bytes, so "a\r\nb" is announced as 4 and its CR LF needs no escaping.
  // Reading the text back with Reader checks that both sides agree on the format.
  EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$4\r\na\r\nb\r\n");
  Reader reader;
  reader.feed(out);
  auto r = reader.next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, R::array({R::bulk("SET"), R::bulk("k"), R::bulk("a\r\nb")}));
}

}  // namespace
}  // namespace vornex::resp
