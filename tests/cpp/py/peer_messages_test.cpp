// SubWorkflowResponse as the peer clients hand it to Python: built here from a response
// record, since Python code cannot construct one.
#include "py/peer/peer_messages.h"

#include <gtest/gtest.h>

#include "embedded.h"
#include "py/convert.h"

namespace vornex::py {
namespace {

using test::Snippet;

// Copies the characters without a terminating null, since the payload fields hold raw JSON text as
// bytes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

peer::SubWorkflowResponse sample() {
  peer::SubWorkflowResponse r;
  // In doc, "b" is written before "a" on purpose: the test expects the Python dict to list "a"
  // first, so objects come out in key order and not in payload order.
  r.state_json = {{"count", bytes("3")}, {"doc", bytes(R"({"b":1,"a":[true,null]})")}};
  r.result_json = bytes(R"({"answer":42,"p":{"__vornex_pickled__":"gASVAwAAAAAAAABLAS4="}})");
  // The id is given in upper case, while the test looks it up in lower case, which pins the
  // spelling of the keys in remote_refs().
  r.remote_refs.emplace(*serde::Uuid::parse("6BA7B810-9DAD-41D1-80B4-00C04FD430C8"),
                        peer::RemoteRefDescriptor{"node-a", "my.Type", 300});
  return r;
}

TEST(SubWorkflowResponse, ReadsItsRecord) {
  Snippet s;
  s.with("resp", subworkflow_response_to_py(sample()));
  s.run(R"PY(
import vornex
assert resp.envelope_version == 1 and resp.error is None
assert repr(resp) == "SubWorkflowResponse(refs=1, error=None)"
# A peer's pickled value is not unpickled: it stays a plain dict.
assert resp.result_value() == {"answer": 42, "p": {"__vornex_pickled__": "gASVAwAAAAAAAABLAS4="}}
assert resp.result_value() is not resp.result_value()
state = resp.state_values()
assert state == {"count": 3, "doc": {"a": [True, None], "b": 1}} and list(state["doc"]) == ["a", "b"]
refs = resp.remote_refs()
assert list(refs) == ["6ba7b810-9dad-41d1-80b4-00c04fd430c8"]
d = refs["6ba7b810-9dad-41d1-80b4-00c04fd430c8"]
assert type(d) is vornex.PeerRemoteRefDescriptor and not isinstance(d, vornex.RemoteRefDescriptor)
assert (d.origin_node_id, d.type_tag, d.created_at_epoch_ms) == ("node-a", "my.Type", 300)
assert refs is not resp.remote_refs()
assert resp.result_value.__doc__ == "Decode the JSON-encoded `result_json` payload, if any."
)PY");
  // Python can neither construct nor subclass the type, so the tests get their objects from
  // subworkflow_response_to_py.
  EXPECT_EQ(s.raises("vornex.SubWorkflowResponse()"), "TypeError: cannot create 'SubWorkflowResponse' instances");
  EXPECT_EQ(s.raises("class Sub(vornex.SubWorkflowResponse): pass"),
            "TypeError: type 'SubWorkflowResponse' is not an acceptable base type");
}

TEST(SubWorkflowResponse, FailedRunAndBadPayloads) {
  peer::SubWorkflowResponse r;
  r.error = "boom \"x\"\n";
  // One good entry and one broken one: the bad "b" makes the whole state_values() call raise, with
  // no partial dict. Column 2 is the "o" right after the brace.
  r.state_json = {{"a", bytes("[1]")}, {"b", bytes("{oops")}};
  Snippet s;
  // The conversion succeeds although a payload is broken. Payloads are decoded when the accessor
  // is called, so the error shows up there.
  s.with("resp", subworkflow_response_to_py(r));
  s.run(R"PY(
assert resp.result_value() is None
assert resp.error == 'boom "x"\n'
assert repr(resp) == 'SubWorkflowResponse(refs=0, error=Some("boom \\"x\\"\\n"))', repr(resp)
)PY");
  EXPECT_EQ(s.raises("resp.state_values()"), "PeerException: invalid state JSON: key must be a string at line 1 column 2");
  // The text ends after its third character, hence column 3 in the message. The error set earlier
  // on the same record does not stop result_value() from decoding.
  r.result_json = bytes("[1,");
  s.with("bad", subworkflow_response_to_py(r));
  EXPECT_EQ(s.raises("bad.result_value()"), "PeerException: invalid result JSON: EOF while parsing a value at line 1 column 3");
}

}  // namespace
}  // namespace vornex::py
