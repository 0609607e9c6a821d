// The compact encoding: byte layouts and the faults of undecodable input.
#include "peer/wire.h"

#include <gtest/gtest.h>

#include "peer/error.h"

using namespace vornex;
using namespace vornex::peer;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the compact encoding to exact bytes, then checks that decoding reverses encoding and that
// bad input yields the expected DecodeFault. The layouts show the building blocks: integers as
// varints of seven bits per byte, a length or count before variable data, and one tag byte before
// an optional value. Fields carry no names, so their order is part of the format. The last test
// fixes the wording of PeerError messages.
TEST(PeerWire, Layouts) {
  auto one = serde::Uuid::parse("00000000-0000-0000-0000-000000000001");
  ASSERT_TRUE(one);
  // Version 1, then the length 16 (0x10), then the UUID's bytes. Resizing to 17 adds 15 zeros and
  // the final push makes 18 bytes in all.
  Bytes deref{0x01, 0x10};
  deref.resize(17, 0);
  deref.push_back(0x01);
  EXPECT_EQ(encode(DerefRequest{1, *one}), deref);
  EXPECT_EQ(encode(ReleaseResponse{1, true}), (Bytes{0x01, 0x01}));
  EXPECT_EQ(encode(SubWorkflowResponse{}), (Bytes{0x01, 0x00, 0x00, 0x00, 0x00}));
  SubWorkflowResponse with_ref;
  with_ref.remote_refs.emplace(*one, RemoteRefDescriptor{"", "", 300});
  Bytes encoded = encode(with_ref);
  // 300 is 2 * 128 + 44, so its low group is 44 with the continuation bit set (0xAC), followed by
  // 0x02. The last zero is the absent error.
  EXPECT_EQ((Bytes(encoded.end() - 3, encoded.end())), (Bytes{0xAC, 0x02, 0x00}));
  SubWorkflowRequest empty;
  Bytes req = encode(empty);
  EXPECT_EQ((Bytes(req.end() - 3, req.end())), (Bytes{0x00, 0x00, 0x00}));
}

TEST(PeerWire, RoundTrips) {
  SubWorkflowResponse r;
  r.state_json["k"] = {'1'};
  r.result_json = Bytes{'{', '}'};
  // 1 << 40 does not fit in 32 bits, so a narrower integer on either side would lose it.
  r.remote_refs.emplace(serde::Uuid::random(), RemoteRefDescriptor{"node", "tag", 1ull << 40});
  r.error = "e";
  auto back = decode<SubWorkflowResponse>(encode(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->state_json, r.state_json);
  EXPECT_EQ(back->result_json, r.result_json);
  EXPECT_EQ(back->remote_refs, r.remote_refs);
  EXPECT_EQ(back->error, r.error);
  SubWorkflowRequest q;
  q.workflow_name = "wf";
  q.step_ids = {"a", "b"};
  q.input_json = {'{', '}'};
  q.timeout_secs = 30;
  auto qb = decode<SubWorkflowRequest>(encode(q));
  ASSERT_TRUE(qb);
  EXPECT_EQ(qb->step_ids, q.step_ids);
  EXPECT_EQ(qb->timeout_secs, q.timeout_secs);
}

TEST(PeerWire, Faults) {
  struct Case {
    Bytes in;
    int kind;  // 0 ReleaseResponse, 1 SubWorkflowResponse, 2 DerefRequest
    DecodeFault fault;
  };
  // The length says 15 and all 15 bytes are present, so the fault is the wrong UUID size and not
  // the end of input.
  Bytes short_uuid{0x01, 0x0F};
  short_uuid.resize(17, 0);
  // In the varint row the fifth byte 0x10 would set bit 32, one past a 32-bit version. In the
  // UTF-8 row one state entry has a two-byte key, FF FE.
  for (const auto& c : std::vector<Case>{
           {{}, 0, DecodeFault::UnexpectedEnd},
           {{0x01, 0x02}, 0, DecodeFault::BadBool},
           {{0x01, 0x00, 0x02}, 1, DecodeFault::BadOption},
           {short_uuid, 2, DecodeFault::Custom},
           {{0x80, 0x80, 0x80, 0x80, 0x10, 0x01}, 0, DecodeFault::BadVarint},
           {{0x01, 0x01, 0x02, 0xFF, 0xFE}, 1, DecodeFault::BadUtf8},
       }) {
    DecodeFault got{};
    if (c.kind == 0) got = decode<ReleaseResponse>(c.in).error();
    if (c.kind == 1) got = decode<SubWorkflowResponse>(c.in).error();
    if (c.kind == 2) got = decode<DerefRequest>(c.in).error();
    EXPECT_EQ(got, c.fault);
  }
  // 0x0F in the fifth byte still fits: 15 << 28 is 4026531840. Decoding accepts that version
  // number, so it does not limit versions to the supported one.
  EXPECT_TRUE(decode<ReleaseResponse>(Bytes{0x80, 0x80, 0x80, 0x80, 0x0F, 0x01}));
}

TEST(PeerWire, ErrorTexts) {
  EXPECT_EQ(PeerError(PeerError::EnvelopeVersion{2, 1}).message(),
            "envelope version 2 is newer than supported 1");
  EXPECT_EQ(PeerError(PeerError::UnknownStep{""}).message(), "unknown step id ``");
  EXPECT_EQ(PeerError(PeerError::Tls{""}).message(), "TLS configuration error: ");
  // Each client names the transport it failed on.
  EXPECT_EQ(PeerError(PeerError::Transport{"transport error"}).message(),
            "grpc transport error: transport error");
  EXPECT_EQ(
      PeerError(PeerError::Transport{"http transport: refused", PeerError::Via::Http}).message(),
      "http transport error: http transport: refused");
  EXPECT_EQ(PeerError(PeerError::Encode{DecodeFault::UnexpectedEnd}).message(),
            "compact encoding failed: Hit the end of buffer, expected more data");
}

}  // namespace
