// The MessagePack form of checkpoints: golden bytes packed by an independent implementation, the
// reader's accepted variants and its refusals, and the writer refusing what the reader would
// refuse.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "persist/checkpoint.h"
#include "support/build_paths.h"
#include "test_util.h"

namespace vornex::persist {
namespace {

using test::bytes_of;
using test::from_hex;
using test::to_hex;

// Checks that checkpoints written as MessagePack have fixed bytes, that the reader takes every
// variant listed here, and that damaged or over-deep records are refused. Stored golden records
// anchor the format, and hand-built hex covers forms that the writer is not shown to produce.
// Reader and writer have to agree: whatever one accepts, the other must handle, which the limit
// tests and the mutation loop at the end check from both sides. Hex strings serve as the common
// notation because they can be searched and spliced.
std::map<std::string, std::string> golden() {
  std::ifstream in(std::string(build_paths::source_dir) + "/tests/data/persist/golden.hex");
  std::map<std::string, std::string> out;
  // The file holds pairs of name and hex separated by white space. If it cannot be opened the map
  // stays empty, and the size check and the at() lookups in the tests then fail.
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  return out;
}

TEST(CheckpointMsgpack, WorkedExampleIsByteForByte) {
  auto bytes = checkpoint_encode_binary(test::sample());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 134u);
  EXPECT_EQ(to_hex(*bytes), golden().at("example"));
}

// Each golden record (packed by PyPI msgpack) reads, and writing what was read gives the same
// bytes.
TEST(CheckpointMsgpack, GoldenRecordsReadAndWriteBack) {
  const auto records = golden();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& [name, hex] : records) {
    SCOPED_TRACE(name);
    auto c = checkpoint_decode_binary(from_hex(hex));
    ASSERT_TRUE(c) << c.error();
    auto again = checkpoint_encode_binary(*c);
    ASSERT_TRUE(again);
    EXPECT_EQ(to_hex(*again), hex);
  }
  // These values sit at the edges of the number types: the largest unsigned integer must not turn
  // negative or into a float, and a float must not come back as an integer.
  auto numbers = *checkpoint_decode_binary(from_hex(records.at("numbers")));
  EXPECT_TRUE(numbers.state.at("umax").is_number_unsigned());
  EXPECT_EQ(numbers.state.at("umax").get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(numbers.state.at("min").get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(numbers.state.at("f2").is_number_float());
  EXPECT_EQ(numbers.state.at("m33").get<std::int64_t>(), -33);
  auto leap = *checkpoint_decode_binary(from_hex(records.at("leap")));
  // Second 60 is kept as it is and not carried over into the next day.
  EXPECT_EQ(serde::to_rfc3339(leap.timestamp), "2016-12-31T23:59:60Z");
}

// Integers take the shortest form: 127 is one byte, 128 needs the cc prefix, -32 is one byte and
// -33 needs d0. Floats stay 64 bits wide even for 2.0, so they read back as floats. Object keys
// are written in sorted order.
TEST(CheckpointMsgpack, ScalarForms) {
  struct Case {
    json::Value v;
    std::string hex;
  } cases[] = {
      {127u, "7f"},
      {128u, "cc80"},
      {-32, "e0"},
      {-33, "d0df"},
      {65536u, "ce00010000"},
      {2.0, "cb4000000000000000"},
      {1.5, "cb3ff8000000000000"},
      {json::Value::parse(R"({"b":1,"a":2})"), "82a16102a16201"},
  };
  for (const auto& c : cases) {
    WorkflowCheckpoint r = test::sample();
    r.state = {{"v", c.v}};
    auto bytes = checkpoint_encode_binary(r);
    ASSERT_TRUE(bytes);
    // The state map sits between its key and the "pending_events" key.
    const std::string hex = to_hex(*bytes);
    // a5 is the header of a five-byte string, here "state".
    const std::string state_key = "a5" + to_hex(bytes_of("state"));
    const auto at = hex.find(state_key) + state_key.size();
    // 81a176 is a map of one entry with the key "v". Its six hex digits are added to the length so
    // that the comparison ends exactly after the value.
    EXPECT_EQ(hex.substr(at, 6 + c.hex.size()), "81a176" + c.hex) << c.v.dump();
  }
}

// The fraction has none, three, six or nine digits, the fewest that lose nothing. 1000 nanoseconds
// need six digits, and 123456780 needs nine, with the last zero kept.
TEST(CheckpointMsgpack, TimestampFractions) {
  struct Case {
    std::uint32_t nanos;
    std::string text;
  } cases[] = {{0, "2024-05-06T07:08:09Z"},
               {500000000, "2024-05-06T07:08:09.500Z"},
               {1000, "2024-05-06T07:08:09.000001Z"},
               {1, "2024-05-06T07:08:09.000000001Z"},
               {123456780, "2024-05-06T07:08:09.123456780Z"}};
  for (const auto& c : cases) {
    WorkflowCheckpoint r = test::sample();
    r.timestamp.nanos = c.nanos;
    auto bytes = *checkpoint_encode_binary(r);
    EXPECT_NE(to_hex(bytes).find(to_hex(bytes_of(c.text))), std::string::npos) << c.text;
    EXPECT_EQ(checkpoint_decode_binary(bytes)->timestamp, r.timestamp);
  }
}

// Builds a map record from (key, value-hex) pairs.
Bytes map_record(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The count shares a byte with the map marker, which limits this helper to 15 entries. Entries
  // come as a list and not a map, so a test can repeat a key or choose the order.
  std::string hex = to_hex(Bytes{static_cast<std::uint8_t>(0x80 | entries.size())});
  for (const auto& [k, v] : entries)
    hex += to_hex(Bytes{static_cast<std::uint8_t>(0xa0 | k.size())}) + to_hex(bytes_of(k)) + v;
  return from_hex(hex);
}

// The length shares the header byte as well, so the text may have at most 31 bytes. The timestamp
// below has 25 and gets the header b9.
std::string str_hex(std::string_view s) {
  return to_hex(Bytes{static_cast<std::uint8_t>(0xa0 | s.size())}) + to_hex(bytes_of(s));
}

const std::string kName = str_hex("wf");
// c4 10 announces 16 raw bytes. The binary form stores the run id this way and not as text.
const std::string kRunId = "c41000112233445566778899aabbccddeeff";
const std::string kTime = str_hex("2024-05-06T09:08:09+02:00");

TEST(CheckpointMsgpack, ReaderAcceptsVariants) {
  // Reverse order, an unknown key with a nested value, an offset converted to UTC.
  auto c = checkpoint_decode_binary(map_record({{"metadata", "80"},
                                                {"pending_events", "9192a145c0"},
                                                {"version", "9291c0c7010000"},
                                                {"state", "81a16ecabfc00000"},  // float 32 -1.5
                                                {"timestamp", kTime},
                                                {"run_id", kRunId},
                                                {"workflow_name", kName}}));
  // The skipped "version" value contains an extension type (c7), which is refused as a JSON value
  // in `state`. It passes here because nothing is built from an unknown member. The event is in
  // array form: "E" and nil.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(serde::to_rfc3339(c->timestamp), "2024-05-06T07:08:09Z");
  EXPECT_EQ(c->state.at("n").get<double>(), -1.5);
  ASSERT_EQ(c->pending_events.size(), 1u);
  EXPECT_EQ(c->pending_events[0].event_type, "E");

  // Array form, integer field keys, a float 64 infinity read as null, trailing bytes ignored.
  auto arr =
      from_hex("96" + kName + kRunId + kTime + "81a16ecb7ff0000000000000" + "90" + "80" + "ffff");
  // 96 opens an array of six fields. The two ff bytes after it are left unread, whereas the JSON
  // reader refuses anything but white space after the record.
  auto a = checkpoint_decode_binary(arr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->state.at("n").is_null());
  // Keys 0 to 5 stand for the fields in the order of the array form: name, run id, timestamp,
  // state, events, metadata.
  auto keyed = from_hex(
      "86"
      "00" +
      kName + "01" + kRunId + "02" + kTime +
      "03"
      "80"
      "04"
      "90"
      "05"
      "80");
  EXPECT_TRUE(checkpoint_decode_binary(keyed));
}

TEST(CheckpointMsgpack, ReaderRefusals) {
  // The two empty containers are the same in every record built by `base`, so a row only spells
  // out the name, run id and timestamp.
  const std::string rest =
      "a5" + to_hex(bytes_of("state")) + "80" + "ae" + to_hex(bytes_of("pending_events")) + "90";
  auto base = [&](std::string name_hex, std::string run_hex, std::string time_hex,
                  std::string extra = "") {
    return from_hex("86" + str_hex("workflow_name") + name_hex + str_hex("run_id") + run_hex +
                    str_hex("timestamp") + time_hex + rest + str_hex("metadata") + "80" + extra);
  };
  // A JSON text starts with 0x7b, which MessagePack reads as the integer 123, so it is refused as
  // neither map nor array. The shortened record keeps 200 hex digits, which is 100 of its 134
  // bytes. The string header db7fffffff promises 2,147,483,647 bytes and only one follows.
  struct Case {
    std::string what;
    Bytes bytes;
  } cases[] = {
      {"empty input", {}},
      {"a JSON text", bytes_of(R"({"workflow_name":"wf"})")},
      {"array of five", from_hex("95" + kName + kRunId + kTime + "80" + "90")},
      {"array of seven", from_hex("97" + kName + kRunId + kTime + "80" + "90" + "80" + "c0")},
      {"missing metadata", map_record({{"workflow_name", kName},
                                       {"run_id", kRunId},
                                       {"timestamp", kTime},
                                       {"state", "80"},
                                       {"pending_events", "90"}})},
      {"state twice", map_record({{"workflow_name", kName},
                                  {"run_id", kRunId},
                                  {"timestamp", kTime},
                                  {"state", "80"},
                                  {"state", "80"},
                                  {"pending_events", "90"},
                                  {"metadata", "80"}})},
      {"run id as text",
       base(kName, "d924" + to_hex(bytes_of("00112233-4455-6677-8899-aabbccddeeff")), kTime)},
      {"run id of 15 bytes", base(kName, "c40f00112233445566778899aabbccddee", kTime)},
      {"timestamp not RFC 3339", base(kName, kRunId, str_hex("yesterday"))},
      {"timestamp without offset", base(kName, kRunId, str_hex("2024-05-06T07:08:09"))},
      {"name not UTF-8", base("a2c328", kRunId, kTime)},
      {"name an integer", base("01", kRunId, kTime)},
      {"cut short", from_hex(to_hex(*checkpoint_encode_binary(test::sample())).substr(0, 200))},
      {"announced length past the end", from_hex("86" + str_hex("workflow_name") + "db7fffffff61")},
      {"bin as a JSON value", map_record({{"workflow_name", kName},
                                          {"run_id", kRunId},
                                          {"timestamp", kTime},
                                          {"state", "81a16ec40101"},
                                          {"pending_events", "90"},
                                          {"metadata", "80"}})},
      {"ext as a JSON value", map_record({{"workflow_name", kName},
                                          {"run_id", kRunId},
                                          {"timestamp", kTime},
                                          {"state", "81a16ed40101"},
                                          {"pending_events", "90"},
                                          {"metadata", "80"}})},
      {"event without data", map_record({{"workflow_name", kName},
                                         {"run_id", kRunId},
                                         {"timestamp", kTime},
                                         {"state", "80"},
                                         {"pending_events", "9181a56576656e74a145"},
                                         {"metadata", "80"}})},
      {"nil field key", from_hex("81c0c0")},
      {"object key an integer", map_record({{"workflow_name", kName},
                                            {"run_id", kRunId},
                                            {"timestamp", kTime},
                                            {"state", "81a16e810101"},
                                            {"pending_events", "90"},
                                            {"metadata", "80"}})},
  };
  // Only the refusal is tested and not its reason, so the name of the row is the sole hint when
  // one is accepted.
  for (const auto& c : cases) EXPECT_FALSE(checkpoint_decode_binary(c.bytes)) << c.what;
}

json::Value nested_arrays(std::size_t levels) {
  // The innermost empty array is already one level, so the loop wraps it levels - 1 times: 3 gives
  // [[[]]].
  json::Value v = json::Value::array();
  for (std::size_t k = 1; k < levels; ++k) v = json::Value::array({std::move(v)});
  return v;
}

// 1,021 arrays inside the record and its state make 1,023 levels: read. One more is refused by the
// reader, and the writer refuses it too, so a saved record can always be read back.
TEST(CheckpointMsgpack, NestingLimit) {
  WorkflowCheckpoint ok = test::sample();
  ok.state = {{"deep", nested_arrays(1021)}};
  auto bytes = checkpoint_encode_binary(ok);
  ASSERT_TRUE(bytes);
  // Reading back proves that the deepest record the writer accepts is also within the reader's
  // limit.
  EXPECT_EQ(*checkpoint_decode_binary(*bytes), ok);

  WorkflowCheckpoint deep = test::sample();
  deep.state = {{"deep", nested_arrays(1022)}};
  auto refused = checkpoint_encode_binary(deep);
  ASSERT_FALSE(refused);
  // The same bytes, written by hand, are refused by the reader.
  Bytes hand = *bytes;
  const std::string hex = to_hex(hand);
  // 91 is the header of an array with one element. Putting one more in front of the nested run
  // wraps it once more, taking 1,021 arrays to 1,022 without going through the writer.
  const auto at = hex.find("9191");
  auto deeper = from_hex(hex.substr(0, at) + "91" + hex.substr(at));
  EXPECT_FALSE(checkpoint_decode_binary(deeper));

  // An event's data sits one level deeper than a state value.
  WorkflowCheckpoint ev = test::sample();
  // The record, the event list and the event are three levels, so 1,020 arrays reach 1,023 and the
  // 1,021 below go one over.
  ev.pending_events[0].data = nested_arrays(1020);
  EXPECT_TRUE(checkpoint_encode_binary(ev));
  ev.pending_events[0].data = nested_arrays(1021);
  EXPECT_FALSE(checkpoint_encode_binary(ev));
}

TEST(CheckpointMsgpack, WriterRefusesInvalidUtf8) {
  WorkflowCheckpoint c = test::sample();
  // c3 starts a two-byte character, but 28 cannot continue one. The reader refuses the same two
  // bytes as a name.
  c.workflow_name = "\xc3\x28";
  EXPECT_FALSE(checkpoint_encode_binary(c));
  // Starting again from a valid record makes sure the second refusal comes from the state key and
  // not from the name.
  c = test::sample();
  c.state = {{"\xff", 1}};
  EXPECT_FALSE(checkpoint_encode_binary(c));
}

// A header announcing four billion entries reserves no more than the input can fill.
TEST(CheckpointMsgpack, HugeAnnouncedCountsFailWithoutReserving) {
  // df announces 4,294,967,295 map entries and the input ends right there, so reading has to stop
  // at the missing first entry.
  auto bytes = from_hex("86" + str_hex("workflow_name") + kName + str_hex("state") + "dfffffffff");
  EXPECT_FALSE(checkpoint_decode_binary(bytes));
  // dd is the same for an array. Since fields may come in any order, the event list can be the
  // first one here.
  auto arr = from_hex("86" + str_hex("pending_events") + "ddffffffff");
  EXPECT_FALSE(checkpoint_decode_binary(arr));
}

}  // namespace
}  // namespace vornex::persist

namespace vornex::persist {
namespace {

// Stored bytes are outside data: mutated and truncated records must be read or refused, never
// crash, and whatever is read must encode again.
TEST(CheckpointReaders, SurviveMutatedInput) {
  std::vector<Bytes> seeds;
  for (const auto& [name, hex] : golden()) seeds.push_back(from_hex(hex));
  // A JSON record joins the binary seeds, because random edits of MessagePack bytes would hardly
  // ever produce JSON that reads.
  seeds.push_back(
      bytes_of(R"({"workflow_name":"wf","run_id":"00112233-4455-6677-8899-aabbccddeeff",)"
               R"("timestamp":"2024-05-06T07:08:09Z","state":{"a":[1,{"b":null}]},)"
               R"("pending_events":[["E",1]],"metadata":{}})"));
  // A fixed start value makes every run produce the same inputs, so a failure can be repeated. It
  // must not be zero, since shifts and xors of zero only give zero.
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  int read = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = seeds[next() % seeds.size()];
    const int edits = 1 + static_cast<int>(next() % 4);
    // An earlier cut at position 0 can leave nothing, and the remainder by b.size() needs a size
    // above zero.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      const std::size_t at = next() % b.size();
      switch (next() % 4) {
        case 0:
          b[at] = static_cast<std::uint8_t>(next());
          break;
        case 1:
          // `at` is below the size, so this cuts off at least one byte.
          b.resize(at);
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(next()));
          break;
        default:
          // Flipping one bit always changes the byte, while the random overwrite above may happen
          // to write the same value again.
          b[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
          break;
      }
    }
    // Both readers get every input, whichever form its seed had, so each also meets bytes meant
    // for the other.
    if (auto c = checkpoint_decode_binary(b)) {
      ++read;
      EXPECT_TRUE(checkpoint_encode_binary(*c));
    }
    // A record read from JSON has to fit the binary writer too. Its limit of 127 levels lies well
    // below the writer's 1,023.
    if (auto c = checkpoint_decode_json(b)) EXPECT_TRUE(checkpoint_encode_binary(*c));
  }
  // If no binary record were ever read, the encoding check in the loop would never run and the
  // test would prove little.
  EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace vornex::persist
