// The sub-workflow messages: their JSON forms, the descriptor's reader errors and the
// decoding of the payloads a response carries as JSON text.
#include <gtest/gtest.h>

#include "peer/messages.h"

namespace vornex::peer {
namespace {

// Checks how peer messages move between JSON text and structs. Most tests feed literal text to a
// reader and compare either the fields it filled or the exact error with its line and column.
// Payloads have two layers: the message holds them as arrays of byte values, and result_value and
// state_values parse those bytes as JSON in a second step. A message can therefore read without
// error while its payload still fails to decode.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PeerMessages, ResponseJsonRoundTrip) {
  // The first descriptor is an array in field order: origin node, type tag, creation time. The
  // second is an object with its members in another order plus an unknown member "x", which is
  // skipped.
  const char* text =
      R"({"envelope_version":1,"state_json":{"k":[49]},"result_json":[91,93],)"
      R"("remote_refs":{"{00000000-0000-0000-0000-0000000000AB}":["n","t",300],)"
      R"("000000000000000000000000000000ab":{"type_tag":"u","origin_node_id":"m","created_at_epoch_ms":5,"x":1}},"error":null})";
  auto read = serde::from_json_text<SubWorkflowResponse>(text);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->remote_refs.size(), 1u);  // both keys name one UUID: the later entry wins
  EXPECT_EQ(read->remote_refs.begin()->second, (RemoteRefDescriptor{"m", "u", 5}));
  // Writing normalises what was read: the UUID key comes out hyphenated in lower case, and the
  // array shorthand becomes an object in field order without "x".
  EXPECT_EQ(*serde::to_json_text(*read),
            R"({"envelope_version":1,"state_json":{"k":[49]},"result_json":[91,93],)"
            R"("remote_refs":{"00000000-0000-0000-0000-0000000000ab":{"origin_node_id":"m","type_tag":"u","created_at_epoch_ms":5}},"error":null})");
}

TEST(PeerMessages, ReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Descriptor errors point at the last character consumed: the closing bracket at column 97, the
  // closing brace at 104, the digit 7 at 89. The bad UUID key is reported at column 59, the colon
  // after "abc".
  const Case cases[] = {
      {R"({"envelope_version":1,"state_json":{},"remote_refs":{"abc":["n","t",1]}})",
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 59"},
      {R"({"envelope_version":1,"state_json":{},"remote_refs":{"00000000000000000000000000000000":["n","t"]}})",
       "invalid length 2, expected struct RemoteRefDescriptor with 3 elements at line 1 column 97"},
      {R"({"envelope_version":1,"state_json":{},"remote_refs":{"00000000000000000000000000000000":{"type_tag":"t"}}})",
       "missing field `origin_node_id` at line 1 column 104"},
      {R"({"envelope_version":1,"state_json":{},"remote_refs":{"00000000000000000000000000000000":7}})",
       "invalid type: integer `7`, expected struct RemoteRefDescriptor at line 1 column 89"},
  };
  for (const Case& c : cases) {
    auto read = serde::from_json_text<SubWorkflowResponse>(c.input);
    ASSERT_FALSE(read) << c.input;
    EXPECT_EQ(read.error().text(), c.error) << c.input;
  }
}

TEST(PeerMessages, RequestJsonKeysInDeclarationOrder) {
  SubWorkflowRequest request{kEnvelopeVersion, "w", {"a", "b"}, bytes("{}"), std::nullopt};
  // Bytes are written as numbers, so "{}" becomes [123,125], and an absent timeout is written as
  // null rather than left out.
  EXPECT_EQ(*serde::to_json_text(request),
            R"({"envelope_version":1,"workflow_name":"w","step_ids":["a","b"],"input_json":[123,125],"timeout_secs":null})");
}

TEST(PeerMessages, PayloadDecoding) {
  SubWorkflowResponse response;
  // The outer value tells whether decoding worked, the inner one whether there was a result, so a
  // response without a result is a success holding nullopt.
  EXPECT_EQ(*result_value(response), std::nullopt);
  response.result_json = bytes(R"({"b":1,"a":2})");
  EXPECT_EQ((*result_value(response))->dump(), R"({"a":2,"b":1})");
  response.state_json = {{"good", bytes("[1]")}, {"x", bytes("{\"a\":")}};
  // One bad entry fails the whole call, even though "good" decodes. The column in the error counts
  // inside that entry's payload, whose five bytes end where a value should begin.
  auto state = state_values(response);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "EOF while parsing a value at line 1 column 5");
  response.state_json.erase("x");
  EXPECT_EQ(state_values(response)->at("good").dump(), "[1]");
}

}  // namespace
}  // namespace vornex::peer

namespace vornex::peer {
namespace {

// Error bodies and byte maps read from text: "=> " and what was read, or "!! " and the error.
TEST(PeerBodies, ErrorBodiesAndByteMaps) {
  auto error_body = [](std::string_view input) {
    auto body = deserialize_peer_error_body(input);
    return body ? "=> " + body->error : "!! " + body.error().text();
  };
  auto byte_map = [](std::string_view input) {
    auto map = byte_map_from_json_text(input);
    return map ? "=> " + *serde::to_json_text(*map) : "!! " + map.error().text();
  };
  struct Case {
    std::string (*reader)(std::string_view);
    std::string_view input;
    std::string_view expected;
  };
  // A repeated struct field is an error, but a repeated map key keeps the later value. Unknown
  // members are skipped, while names must match in case, so "Error" leaves `error` missing.
  const Case cases[] = {
      {error_body, R"({"error":"boom","code":7})", "=> boom"},
      {error_body, R"(["boom"])", "=> boom"},
      {error_body, "{\"error\":\"boom\"}\n", "=> boom"},
      {error_body, R"({"error":7})",
       "!! invalid type: integer `7`, expected a string at line 1 column 10"},
      {error_body, R"({"error":"a"} {"error":"b"})", "!! trailing characters at line 1 column 15"},
      {error_body, "", "!! EOF while parsing a value at line 1 column 0"},
      {error_body, R"({"Error":"x"})", "!! missing field `error` at line 1 column 13"},
      {error_body, R"({"error":"x","error":"y"})", "!! duplicate field `error` at line 1 column 20"},
      {error_body, R"(["a","b"])", "!! trailing characters at line 1 column 6"},
      {byte_map, R"({"k": [1, 2, 255]})", R"(=> {"k":[1,2,255]})"},
      {byte_map, R"({"k": [1], "k": [2]})", R"(=> {"k":[2]})"},
      {byte_map, R"({"k": [256]})", "!! invalid value: integer `256`, expected u8 at line 1 column 10"},
      {byte_map, "[]", "!! invalid type: sequence, expected a map at line 1 column 0"},
      {byte_map, R"({"k": "x"})", "!! invalid type: string \"x\", expected a sequence at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reader(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vornex::peer
