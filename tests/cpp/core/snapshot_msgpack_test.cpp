// The MessagePack form of snapshots: golden bytes, the wider reader and its failures.
#include <gtest/gtest.h>

// The allocation tracker below frees with free() what its operator new took with malloc().
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/msgpack.h"
#include "core/snapshot.h"
#include "snapshot_fixtures.h"
#include "support/build_paths.h"

using namespace vornex::core;
using namespace vornex::core::testing;
using vornex::json::Value;

namespace {

// Pins the snapshot encoder to exact bytes and feeds the decoder hand-built input. Reader cases
// mostly start from minimal_fields, swap one encoded value through with(), and reassemble the
// pairs with as_map or as_array before decoding, so an input departs from a valid snapshot in a
// known place. Literal hex fixes the format independently, while str() borrows the library's own
// Writer. The replaced global operator new further down counts only on the thread, and for the
// stretch, where a test switches g_tracking on. The last test passes the bytes to an outside
// MessagePack implementation through a shell command.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Digits are read in pairs and blanks are skipped only between pairs, so literals joined
    // without a blank at the seam, as in kMinimal, still split correctly: 75 followed directly by
    // 6e gives two bytes.
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The result is built in a fresh buffer from copies of the parts, so a caller may pass the
// variable it assigns to, as in out = cat({out, f.value}).
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(std::string_view s) {
  Bytes out;
  msgpack::Writer(out).str(s);
  return out;
}

// The match may lie anywhere in the output, so a needle that begins with its key is a stronger
// check than a bare value.
bool contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

const Bytes kMinimal = hex(
    "88 a7 76 65 72 73 69 6f 6e 01 ad 77 6f 72 6b 66 6c 6f 77 5f 6e 61 6d 65 a4 64 65 6d 6f a6 72 75"
    "6e 5f 69 64 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff a9 74 69 6d 65 73 74 61 6d 70"
    "b4 32 30 32 35 2d 30 31 2d 30 32 54 30 33 3a 30 34 3a 30 35 5a ad 63 6f 6e 74 65 78 74 5f 73 74"
    "61 74 65 80 b0 63 6f 6c 6c 65 63 74 65 64 5f 65 76 65 6e 74 73 80 ae 70 65 6e 64 69 6e 67 5f 65"
    "76 65 6e 74 73 90 a8 6d 65 74 61 64 61 74 61 80");

// The eight (key, value) pairs of the minimal snapshot, to be reassembled by the reader cases.
struct Field {
  // Both hold finished MessagePack items, not plain text, so a case can put an item of any type,
  // even a malformed one, in either place.
  Bytes key, value;
};
// The position of an entry is its field number, 0 for version up to 7 for metadata. as_array, the
// integer keys and the index given to with() all depend on this order.
std::vector<Field> minimal_fields() {
  return {
      {str("version"), hex("01")},
      {str("workflow_name"), str("demo")},
      {str("run_id"), hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff")},
      {str("timestamp"), str("2025-01-02T03:04:05Z")},
      {str("context_state"), hex("80")},
      {str("collected_events"), hex("80")},
      {str("pending_events"), hex("90")},
      {str("metadata"), hex("80")},
  };
}

// The header count comes from the list, so added, repeated or erased fields still give a
// well-formed map and a failure is about the fields, not the framing.
Bytes as_map(const std::vector<Field>& fields) {
  Bytes out;
  msgpack::Writer(out).map_header(fields.size());
  for (const auto& f : fields) out = cat({out, f.key, f.value});
  return out;
}

Bytes as_array(const std::vector<Field>& fields) {
  Bytes out;
  msgpack::Writer(out).array_header(fields.size());
  for (const auto& f : fields) out = cat({out, f.value});
  return out;
}

// The index is unchecked and must be 0 to 7; with(2, ...) replaces the run id and leaves the other
// seven entries valid.
std::vector<Field> with(std::size_t index, Bytes value) {
  auto f = minimal_fields();
  f[index].value = std::move(value);
  return f;
}

// Turns success into "<ok>", so a case that decodes unexpectedly shows up as a text mismatch
// instead of reading an error that is not there.
std::string read_error(const Bytes& in) {
  auto r = workflow_snapshot_from_msgpack(in);
  return r ? std::string("<ok>") : r.error().message();
}

}  // namespace

TEST(SnapshotMsgpack, MinimalSnapshotGoldenBytes) {
  ASSERT_EQ(kMinimal.size(), 144u);
  EXPECT_EQ(workflow_snapshot_to_msgpack(minimal_snapshot()).value(), kMinimal);
  // Each direction is compared with the same constant, so a mistake shared by encoder and decoder
  // cannot cancel out as it could in a round trip.
  EXPECT_EQ(workflow_snapshot_from_msgpack(kMinimal).value(), minimal_snapshot());
}

TEST(SnapshotMsgpack, EntryGoldenBytes) {
  WorkflowSnapshot s = minimal_snapshot();
  s.context_state["n"] = StateValue::of_json(5);
  s.context_state["b"] = StateValue::of_bytes({1, 2});
  // An absent source_step is still written, as nil: the expected event is a three-entry map ending
  // in c0.
  s.pending_events.push_back({"Tick", Value::object(), std::nullopt});
  // Parsed as b, a but expected as a1 61 02 a1 62 01, that is, with a before b.
  s.metadata["o"] = Value::parse(R"({"b":1,"a":2})");
  s.metadata["i"] = Value::parse("[200,-1,-33]");
  // 1.0 and 1 must stay apart: the float takes cb and eight bytes, the integer the single byte 01,
  // and the type checks below confirm that decoding keeps the difference.
  s.metadata["f"] = 1.0;
  s.metadata["u"] = 1;
  const Bytes out = workflow_snapshot_to_msgpack(s).value();
  const Bytes expected[] = {
      hex("a1 6e 81 a4 4a 73 6f 6e 05"),
      hex("a1 62 81 a5 42 79 74 65 73 c4 02 01 02"),
      hex("83 aa 65 76 65 6e 74 5f 74 79 70 65 a4 54 69 63 6b a4 64 61 74 61 80 ab 73 6f 75 72 63 65 5f 73 74 65 "
          "70 c0"),
      hex("a1 6f 82 a1 61 02 a1 62 01"),
      hex("a1 69 93 cc c8 ff d0 df"),
      hex("a1 66 cb 3f f0 00 00 00 00 00 00"),
      hex("a1 75 01"),
  };
  for (const auto& e : expected) EXPECT_TRUE(contains(out, e));
  auto back = workflow_snapshot_from_msgpack(out).value();
  EXPECT_EQ(back, s);
  EXPECT_TRUE(back.metadata["f"].is_number_float());
  EXPECT_TRUE(back.metadata["u"].is_number_unsigned());
}

TEST(SnapshotMsgpack, ShortestForms) {
  struct Case {
    Value value;
    const char* bytes;
  };
  // The values sit at the edges of the size classes. 127 fits in the marker byte, 128 needs cc and
  // one byte, 256 needs cd and two. On the negative side -32 is the single byte e0, -128 still
  // fits d0, and -129 moves to d1 with the two's complement ff 7f.
  const Case cases[] = {
      {127, "7f"},          {128, "cc 80"},           {256, "cd 01 00"},       {65536, "ce 00 01 00 00"},
      {4294967296ULL, "cf 00 00 00 01 00 00 00 00"}, {-32, "e0"},            {-128, "d0 80"},
      {-129, "d1 ff 7f"},   {-32769, "d2 ff ff 7f ff"}, {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
      {nullptr, "c0"},      {true, "c3"},             {false, "c2"},
  };
  for (const auto& c : cases) {
    WorkflowSnapshot s = minimal_snapshot();
    s.metadata["k"] = c.value;
    // The key in front stops a short form such as 7f from matching an unrelated byte elsewhere in
    // the output.
    EXPECT_TRUE(contains(workflow_snapshot_to_msgpack(s).value(), cat({str("k"), hex(c.bytes)}))) << c.bytes;
    EXPECT_EQ(workflow_snapshot_from_msgpack(workflow_snapshot_to_msgpack(s).value()).value(), s) << c.bytes;
  }
  WorkflowSnapshot s = minimal_snapshot();
  s.context_state["e"] = StateValue::of_native({});
  s.context_state["big"] = StateValue::of_bytes(Bytes(256, 7));
  // 40 is above the 31-byte limit of the one-byte string header, so the name is written as d9 with
  // length 28 in hex. Likewise 256 bytes overflow the one-byte length of c4 and give c5 01 00.
  s.workflow_name = std::string(40, 'w');
  const Bytes out = workflow_snapshot_to_msgpack(s).value();
  EXPECT_TRUE(contains(out, hex("a6 4e 61 74 69 76 65 c4 00")));
  EXPECT_TRUE(contains(out, hex("a5 42 79 74 65 73 c5 01 00")));
  EXPECT_TRUE(contains(out, hex("d9 28")));
  EXPECT_EQ(workflow_snapshot_from_msgpack(out).value(), s);
}

TEST(SnapshotMsgpack, RoundTripIsStable) {
  const WorkflowSnapshot s = single_entry_snapshot();
  const Bytes first = workflow_snapshot_to_msgpack(s).value();
  const WorkflowSnapshot back = workflow_snapshot_from_msgpack(first).value();
  EXPECT_EQ(back, s);
  // Comparing bytes as well as objects catches a change of order or number form that object
  // equality might let through.
  EXPECT_EQ(workflow_snapshot_to_msgpack(back).value(), first);
}

TEST(SnapshotMsgpack, ReaderAcceptsWiderForms) {
  auto int_keys = minimal_fields();
  for (std::size_t i = 0; i < int_keys.size(); ++i) int_keys[i].key = Bytes{static_cast<std::uint8_t>(i)};
  auto bin_keys = minimal_fields();
  // Rewrites a short-string key as a byte string: the a7 before "version" becomes c4 07. This
  // works because the keys are under 32 bytes, so the string header is one byte and size() - 1 is
  // the text length.
  for (auto& f : bin_keys) f.key[0] = 0xc4, f.key.insert(f.key.begin() + 1, static_cast<std::uint8_t>(f.key.size() - 1));
  auto no_version = minimal_fields();
  no_version.erase(no_version.begin());
  auto unknown = minimal_fields();
  Bytes deep;
  // Builds 200 nested one-entry maps around a nil. Skipping the unknown value has to consume
  // exactly these bytes, or the next field would be misread.
  for (int i = 0; i < 200; ++i) deep = cat({deep, hex("81 a1 6b")});
  deep = cat({deep, hex("c0")});
  unknown.insert(unknown.begin() + 3, Field{str("extra"), deep});
  unknown.insert(unknown.begin(), Field{hex("08"), hex("c7 01 05 ff")});  // integer key above 7, ext value
  Bytes uuid_array = hex("dc 00 10");
  for (int i = 0; i < 16; ++i) {
    // A byte above 127 does not fit the single-byte integer form and needs cc in front: i = 7
    // gives 77 alone, i = 8 gives cc 88.
    if (i * 0x11 > 127) uuid_array.push_back(0xcc);
    uuid_array.push_back(static_cast<std::uint8_t>(i * 0x11));
  }

  struct Case {
    const char* name;
    Bytes input;
  };
  // The run id text may be upper case or carry the urn prefix. 05:04:05+02:00 is 03:04:05Z once
  // the offset is taken off. b0 announces a 16-byte string; these bytes are not valid UTF-8 and
  // are taken as the raw id. An absent version counts as 1, the version of the minimal snapshot.
  const Case same_as_minimal[] = {
      {"integer keys", as_map(int_keys)},
      {"byte-string keys", as_map(bin_keys)},
      {"array form", as_array(minimal_fields())},
      {"no version", as_map(no_version)},
      {"unknown keys skipped", as_map(unknown)},
      {"run id as text", as_map(with(2, str("00112233-4455-6677-8899-AABBCCDDEEFF")))},
      {"run id as urn", as_map(with(2, str("urn:uuid:00112233-4455-6677-8899-aabbccddeeff")))},
      {"run id as array", as_map(with(2, uuid_array))},
      {"run id as non-utf8 16-byte string",
       as_map(with(2, hex("b0 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff")))},
      {"timestamp with offset and trailing blank",
       as_map(with(3, str("2025-01-02T05:04:05+02:00 ")))},
      {"pending events as empty byte string", as_map(with(6, hex("c4 00")))},
      {"name as utf-8 byte string", as_map(with(1, hex("c4 04 64 65 6d 6f")))},
      {"version as signed form", as_map(with(0, hex("d0 01")))},
  };
  for (const auto& c : same_as_minimal) {
    auto r = workflow_snapshot_from_msgpack(c.input);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, minimal_snapshot()) << c.name;
  }
}

TEST(SnapshotMsgpack, ReaderFieldValues) {
  // Bytes payloads as an array of integers and as a string item.
  auto s = workflow_snapshot_from_msgpack(
               as_map(with(4, cat({hex("82"), str("a"), hex("81"), str("Bytes"), hex("92 01 cc ff"), str("b"),
                                   hex("81 01"), str("hi")}))))
               .value();
  EXPECT_EQ(s.context_state["a"], StateValue::of_bytes({1, 255}));
  // This entry names its kind by index 1 instead of "Bytes", and the string's own bytes become the
  // payload.
  EXPECT_EQ(s.context_state["b"], StateValue::of_bytes({'h', 'i'}));

  // A collected list as a byte string; float forms; duplicate map keys keep the later value.
  s = workflow_snapshot_from_msgpack(as_map(with(5, cat({hex("81"), str("T"), hex("c4 02 01 02")})))).value();
  EXPECT_EQ(s.collected_events["T"], (std::vector<Value>{1, 2}));
  s = workflow_snapshot_from_msgpack(
          as_map(with(7, cat({hex("84"), str("nan"), hex("cb 7f f8 00 00 00 00 00 00"), str("f32"),
                              hex("ca 3f c0 00 00"), str("neg"), hex("d3 00 00 00 00 00 00 00 05"), str("nan"),
                              hex("c3")}))))
          .value();
  // The map header announces four entries but "nan" occurs twice, so three keys remain and the NaN
  // has given way to true.
  EXPECT_EQ(s.metadata.size(), 3u);
  EXPECT_EQ(s.metadata["nan"], true);
  EXPECT_TRUE(s.metadata["f32"].is_number_float());
  EXPECT_EQ(s.metadata["f32"].get<double>(), 1.5);
  // The signed eight-byte form d3 holds 5 here; the value is kept as unsigned although it arrived
  // in a signed form.
  EXPECT_TRUE(s.metadata["neg"].is_number_unsigned());
  s = workflow_snapshot_from_msgpack(as_map(with(7, cat({hex("81"), str("n"), hex("cb 7f f8 00 00 00 00 00 00")}))))
          .value();
  // JSON has no NaN, so the float is read as null.
  EXPECT_TRUE(s.metadata["n"].is_null());

  // Events: map without source_step, with nil, array form.
  s = workflow_snapshot_from_msgpack(
          as_map(with(6, cat({hex("93 82"), str("event_type"), str("A"), str("data"), hex("01"), hex("83 00"),
                              str("B"), hex("01 c0 02 c0 93"), str("C"), hex("c0"), str("s")}))))
          .value();
  ASSERT_EQ(s.pending_events.size(), 3u);
  EXPECT_EQ(s.pending_events[0], (SerializedEvent{"A", 1, std::nullopt}));
  // This event uses the index keys 0, 1 and 2. Its nil data becomes a JSON null, whereas its nil
  // source_step becomes an absent value.
  EXPECT_EQ(s.pending_events[1], (SerializedEvent{"B", nullptr, std::nullopt}));
  EXPECT_EQ(s.pending_events[2], (SerializedEvent{"C", nullptr, "s"}));

  // Version 0 is accepted.
  EXPECT_EQ(workflow_snapshot_from_msgpack(as_map(with(0, hex("00")))).value().version, 0u);
}

TEST(SnapshotMsgpack, ReaderFailures) {
  auto dup = minimal_fields();
  dup.push_back(dup[1]);
  auto no_run_id = minimal_fields();
  no_run_id.erase(no_run_id.begin() + 2);
  auto nil_key = minimal_fields();
  nil_key[0].key = hex("c0");
  auto nine = minimal_fields();
  // as_array drops the keys, so the copied version is not a duplicate field there but a ninth
  // value, one too many.
  nine.push_back(nine[0]);
  // The 16 id bytes start at offset 38, so a cut at 45 leaves 7 of them.
  const Bytes cut_run_id(kMinimal.begin(), kMinimal.begin() + 45);
  // cd promises a two-byte integer and only one byte follows.
  const Bytes cut_length = hex("88 a7 76 65 72 73 69 6f 6e cd 00");

  struct Case {
    const char* name;
    Bytes input;
    std::string message;
  };
  const std::string pre = "binary serialization error: ";
  // For a short array the reported length is the index of the first field that cannot be filled:
  // version may be absent, so [] and [1] both say 1, and three good values say 3. A top-level byte
  // string is read as a sequence of integers, so 01 passes as the version and 02 fails as the
  // name. The "version too new" text alone has no prefix. The header df ff ff ff ff claims 2^32-1
  // entries and must fail on the first missing marker.
  const Case cases[] = {
      {"empty input", {}, pre + "IO error while reading marker: failed to fill whole buffer"},
      {"cut inside run id", cut_run_id,
       pre + "IO error while reading data: unexpected end of file"},
      {"cut inside a number", cut_length,
       pre + "IO error while reading data: failed to fill whole buffer"},
      {"reserved marker", hex("c1"), pre + "wrong msgpack marker Reserved"},
      {"version too new", as_map(with(0, hex("02"))),
       "snapshot version 2 is newer than supported version 1"},
      {"version negative", as_map(with(0, hex("ff"))),
       pre + "invalid value: integer `-1`, expected u32"},
      {"duplicate field", as_map(dup), pre + "duplicate field `workflow_name`"},
      {"missing field", as_map(no_run_id), pre + "missing field `run_id`"},
      {"nil key", as_map(nil_key), pre + "invalid type: unit value, expected field identifier"},
      {"nine-element array", as_array(nine), pre + "array had incorrect length, expected 8"},
      {"empty array", hex("90"),
       pre + "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {"one-element array", hex("91 01"),
       pre + "invalid length 1, expected struct WorkflowSnapshot with 8 elements"},
      {"three-element array",
       hex("93 01 a1 78 c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff"),
       pre + "invalid length 3, expected struct WorkflowSnapshot with 8 elements"},
      {"top-level integer", hex("05"),
       pre + "invalid type: integer `5`, expected struct WorkflowSnapshot"},
      {"top-level byte string", hex("c4 03 01 02 03"),
       pre + "invalid type: integer `2`, expected a string"},
      {"run id of 15 bytes",
       as_map(with(2, hex("c4 0f 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee"))),
       pre + "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"run id array too short", as_map(with(2, hex("92 01 02"))),
       pre + "invalid length 2, expected a formatted UUID string"},
      {"run id array too long",
       as_map(with(2, hex("dc 00 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"))),
       pre + "array had incorrect length, expected 16"},
      {"bad timestamp", as_map(with(3, str("yesterday"))),
       pre + "input contains invalid characters"},
      {"name not utf-8", as_map(with(1, hex("a2 c3 28"))),
       pre + "string found to be invalid utf8: invalid utf-8 sequence from index 0"},
      {"state map of two entries",
       as_map(with(4, cat({hex("81"), str("k"), hex("82"), str("Json"), hex("01"), str("Bytes"),
                           hex("c4 00")}))),
       pre + "array had incorrect length, expected 2"},
      {"state kind lower case",
       as_map(with(4, cat({hex("81"), str("k"), hex("81"), str("json"), hex("01")}))),
       pre + "unknown variant `json`, expected one of `Json`, `Bytes`, `Native`"},
      {"state kind index 3", as_map(with(4, cat({hex("81"), str("k"), hex("81 03 01")}))),
       pre + "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"state bare kind", as_map(with(4, cat({hex("81"), str("k"), str("Json")}))),
       pre + "invalid type: unit variant, expected newtype variant"},
      {"state map not a map", as_map(with(4, hex("90"))),
       pre + "invalid type: sequence, expected a map"},
      {"pending as non-empty bytes", as_map(with(6, hex("c4 01 07"))),
       pre + "invalid type: integer `7`, expected struct SerializedEvent"},
      {"event without data", as_map(with(6, cat({hex("91 81"), str("event_type"), str("A")}))),
       pre + "missing field `data`"},
      {"event array too short", as_map(with(6, cat({hex("91 92"), str("A"), hex("01")}))),
       pre + "invalid length 2, expected struct SerializedEvent with 3 elements"},
      {"event array too long", as_map(with(6, cat({hex("91 94"), str("A"), hex("01 c0 c0")}))),
       pre + "array had incorrect length, expected 3"},
      {"byte string in JSON", as_map(with(7, cat({hex("81"), str("k"), hex("c4 00")}))),
       pre + "invalid type: byte array, expected any valid JSON value"},
      {"JSON map with byte-string first key",
       as_map(with(7, cat({hex("81"), str("k"), hex("81 c4 01 61 01")}))),
       pre + "invalid type: byte array, expected a string key"},
      {"trailing bytes", cat({kMinimal, hex("c1 c1 00")}),
       pre + "trailing bytes after the snapshot (3 bytes)"},
      {"a second snapshot after the first", cat({kMinimal, kMinimal}),
       pre + "trailing bytes after the snapshot (" + std::to_string(kMinimal.size()) + " bytes)"},
      {"huge map header with nothing after", hex("df ff ff ff ff"),
       pre + "IO error while reading marker: failed to fill whole buffer"},
      {"huge metadata header", cat({as_map(with(7, hex("df ff ff ff ff")))}),
       pre + "IO error while reading marker: failed to fill whole buffer"},
      {"huge array header", as_map(with(7, cat({hex("81"), str("k"), hex("dd ff ff ff ff")}))),
       pre + "IO error while reading marker: failed to fill whole buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.name;
}

// The largest single allocation made on this thread while tracking is on.
namespace {
// Per thread, so allocations of other threads are not counted, and off by default, so outside the
// two allocation tests the operator below is a plain malloc.
thread_local bool g_tracking = false;
thread_local std::size_t g_largest = 0;
thread_local std::size_t g_total = 0;
}  // namespace
// Replaces the global operator for the entire test program, not just for this file, so it has to
// keep the usual contract of throwing when memory runs out.
void* operator new(std::size_t n) {
  if (g_tracking) {
    g_largest = std::max(g_largest, n);
    g_total += n;
  }
  // malloc(0) may return null, which would look like a failure, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(SnapshotMsgpack, ForgedLengthsAllocateLittle) {
  // The inputs claim 2^32-1 items or bytes in different places: the snapshot map, metadata,
  // pending events, a collected list, a state payload and the run id.
  const Bytes forged[] = {
      hex("df ff ff ff ff"),
      as_map(with(7, hex("df ff ff ff ff"))),
      as_map(with(6, hex("dd ff ff ff ff"))),
      as_map(with(5, cat({hex("81"), str("k"), hex("dd ff ff ff ff")}))),
      as_map(with(4, cat({hex("81"), str("k"), hex("81"), str("Bytes"), hex("dd ff ff ff ff")}))),
      as_map(with(2, hex("c6 ff ff ff ff 00"))),
  };
  for (const auto& input : forged) {
    g_largest = 0;
    g_tracking = true;
    auto r = workflow_snapshot_from_msgpack(input);
    // Switched off before the expectations, which may allocate on their own account.
    g_tracking = false;
    EXPECT_FALSE(r);
    // Reserving even one byte per claimed item would ask for about 4 GiB in one block.
    EXPECT_LT(g_largest, 4096u);
  }
}

TEST(SnapshotMsgpack, NestedForgedLengthsReserveNoMoreThanTheInputCanFill) {
  // Array and map headers each claiming 2^32-1 items, nested as deep as the reader reads.
  for (const char* header : {"dd ff ff ff ff", "df ff ff ff ff"}) {
    Bytes nested;
    for (int i = 0; i < 1000; ++i) {
      nested = cat({nested, hex(header)});
      // A map needs a key before its value, so "k" follows each df header and the next header
      // nests as that value.
      if (header[1] == 'f') nested = cat({nested, str("k")});
    }
    const Bytes input = as_map(with(7, cat({hex("81"), str("k"), nested})));
    g_total = 0;
    g_tracking = true;
    auto r = workflow_snapshot_from_msgpack(input);
    g_tracking = false;
    EXPECT_FALSE(r);
    // The sum matters here, not the largest block, since a modest reserve at each of 1000 levels
    // would add up. The array headers alone make 5000 bytes, which allows a little over 320,000 in
    // total.
    EXPECT_LT(g_total, 64 * input.size()) << header;
  }
}

TEST(SnapshotMsgpack, LaterJsonKeysMayBeUtf8ByteStrings) {
  // The inner map has a string key first and a byte-string key second. With the byte string first
  // the reader refuses the map, as ReaderFailures checks.
  auto s = workflow_snapshot_from_msgpack(as_map(with(7, cat({hex("81"), str("k"), hex("82 a1 61 01 c4 01 62 02")}))));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->metadata["k"], Value::parse(R"({"a":1,"b":2})"));
}

TEST(SnapshotMsgpack, NestingLimit) {
  WorkflowSnapshot s = minimal_snapshot();
  // This is the deepest state value accepted; the snapshot map, the context_state map and the kind
  // map lie around it and use up depth as well.
  s.context_state["deep"] = StateValue::of_json(nested_arrays(1021));
  const Bytes ok = workflow_snapshot_to_msgpack(s).value();
  EXPECT_EQ(workflow_snapshot_from_msgpack(ok).value(), s);

  // Hand-built input one level deeper than the reader reads.
  Bytes deep = cat({hex("81"), str("deep"), hex("81"), str("Json")});
  // 1021 one-element arrays (91) end in an empty one (90), 1022 in all. They are written by hand
  // because the writer refuses such a value.
  for (int i = 0; i < 1022; ++i) deep.push_back(i == 1021 ? 0x90 : 0x91);
  EXPECT_EQ(read_error(as_map(with(4, cat({deep})))), "binary serialization error: depth limit exceeded");

  // The writer refuses what the reader would reject.
  s.context_state["deep"] = StateValue::of_json(nested_arrays(1022));
  auto w = workflow_snapshot_to_msgpack(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "binary serialization error: depth limit exceeded");

  WorkflowSnapshot e = minimal_snapshot();
  // Event data gets one level less than a state value: 1020 passes and 1021 is refused.
  e.pending_events.push_back({"T", nested_arrays(1020), std::nullopt});
  EXPECT_TRUE(workflow_snapshot_to_msgpack(e));
  e.pending_events[0].data = nested_arrays(1021);
  EXPECT_FALSE(workflow_snapshot_to_msgpack(e));
}

TEST(SnapshotMsgpack, WriterRefusesInvalidUtf8) {
  WorkflowSnapshot s = minimal_snapshot();
  // The byte ff cannot occur in UTF-8, so here the key has to stop the writer, not the value.
  s.metadata[std::string("\xff")] = 1;
  auto w = workflow_snapshot_to_msgpack(s);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is<WorkflowError::BinarySerialization>());
}

// Cross-check with the msgpack package for Python: unpacking our bytes and packing them again must give the
// same bytes (the package also writes shortest forms, float 64 and bin items).
TEST(SnapshotMsgpack, PythonMsgpackRepacksTheSameBytes) {
  const std::string python = vornex::build_paths::python;
  // Tries a bare import first; a non-zero status skips the test, so a machine without the module
  // does not report a failure.
  if (std::system((python + " -c 'import msgpack' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3 msgpack missing";
  }
  WorkflowSnapshot s = single_entry_snapshot();
  // The added values cross the header sizes: 300 bytes need a two-byte length, 70000 characters
  // exceed the 65535 it can hold, and the numbers run from one-byte to eight-byte integers and
  // floats.
  s.context_state["n"] = StateValue::of_native(Bytes(300, 9));
  s.metadata["numbers"] = Value::parse(R"([0,127,128,65536,4294967296,-1,-33,-129,-40000,-3000000000,1.5,1.0])");
  s.metadata["long"] = std::string(70000, 'x');
  const Bytes bytes = workflow_snapshot_to_msgpack(s).value();
  const std::string path = ::testing::TempDir() + "core_snapshot.msgpack";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // The file must be closed, and so flushed, before the other process opens it.
    std::fclose(f);
  }
  // The script uses only single quotes because the shell command wraps it in double quotes.
  // raw=False and use_bin_type=True keep strings and byte strings apart when unpacking and
  // packing. Exit status 0 means the bytes are equal.
  const std::string script =
      "import msgpack,sys\n"
      "data=open(sys.argv[1],'rb').read()\n"
      "obj=msgpack.unpackb(data,raw=False,strict_map_key=False)\n"
      "sys.exit(0 if msgpack.packb(obj,use_bin_type=True)==data else 1)\n";
  const std::string command = python + " -c \"" + script + "\" " + path;
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::remove(path.c_str());
}
