// The sub-workflow messages: their JSON forms, the descriptor's reader errors and the
// decoding of the payloads a response carries as JSON text.
#include <gtest/gtest.h>

#include "peer/messages.h"

namespace vornex::peer {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PeerMessages, ResponseJsonRoundTrip) {
  const char* text =
      R"({"envelope_version":1,"state_json":{"k":[49]},"result_json":[91,93],)"
      R"("remote_refs":{"{00000000-0000-0000-0000-0000000000AB}":["n","t",300],)"
      R"("000000000000000000000000000000ab":{"type_tag":"u","origin_node_id":"m","created_at_epoch_ms":5,"x":1}},"error":null})";
  auto read = serde::from_json_text<SubWorkflowResponse>(text);
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->remote_refs.size(), 1u);  // both keys name one UUID: the later entry wins
  EXPECT_EQ(read->remote_refs.begin()->second, (RemoteRefDescriptor{"m", "u", 5}));
  EXPECT_EQ(*serde::to_json_text(*read),
            R"({"envelope_version":1,"state_json":{"k":[49]},"result_json":[91,93],)"
            R"("remote_refs":{"00000000-0000-0000-0000-0000000000ab":{"origin_node_id":"m","type_tag":"u","created_at_epoch_ms":5}},"error":null})");
}

TEST(PeerMessages, ReaderErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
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
  EXPECT_EQ(*serde::to_json_text(request),
            R"({"envelope_version":1,"workflow_name":"w","step_ids":["a","b"],"input_json":[123,125],"timeout_secs":null})");
}

TEST(PeerMessages, PayloadDecoding) {
  SubWorkflowResponse response;
  EXPECT_EQ(*result_value(response), std::nullopt);
  response.result_json = bytes(R"({"b":1,"a":2})");
  EXPECT_EQ((*result_value(response))->dump(), R"({"a":2,"b":1})");
  response.state_json = {{"good", bytes("[1]")}, {"x", bytes("{\"a\":")}};
  auto state = state_values(response);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "EOF while parsing a value at line 1 column 5");
  response.state_json.erase("x");
  EXPECT_EQ(state_values(response)->at("good").dump(), "[1]");
}

}  // namespace
}  // namespace vornex::peer
