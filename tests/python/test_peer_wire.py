"""The peer protocol checked against an implementation we did not write: a grpcio client, generated
by grpcio-tools from our .proto, calls our server, and our client calls a grpcio server."""

import asyncio
import json
import threading
import time
import uuid
from concurrent import futures

import grpc
import pytest

import vornex
from servers import peer as wire


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    return wire.grpc_stubs(tmp_path_factory.mktemp("peer-stubs"))


@pytest.fixture(scope="module")
def node():
    with wire.PeerNode("node-b") as n:
        yield n


# --- a grpcio client against our server --------------------------------------------------------------


def call(stubs, target, method, payload, metadata=()):
    pb2, pb2_grpc = stubs
    with grpc.insecure_channel(target) as channel:
        stub = pb2_grpc.VornexPeerStub(channel)
        rpc = getattr(stub, method)
        reply = rpc(pb2.PeerRequestEnvelope(encoded_message=payload), timeout=10, metadata=metadata)
        if method == "StreamSubWorkflowEvents":
            return list(reply)
        return reply.encoded_message


def test_grpcio_client_runs_a_workflow_and_reaches_its_reference(stubs, node):
    request = wire.sub_workflow_request("wf", ["test.store"], b'{"b":1, "a":[true]}', timeout=30)
    answer = wire.Reader(call(stubs, node.target, "InvokeSubWorkflow", request)).sub_workflow_response()
    assert answer["version"] == 1 and answer["error"] is None and answer["state"] == {}
    assert answer["result"] == b'{"a":[true],"b":1}'
    [(key, (origin, tag, created))] = answer["refs"].items()
    assert (origin, tag) == ("node-b", "test.json") and abs(created - time.time() * 1000) < 60_000

    for _ in range(2):  # dereferencing is repeatable
        deref = wire.Reader(call(stubs, node.target, "DerefSessionRef", wire.keyed_request(key)))
        assert deref.varint() == 1 and json.loads(deref.blob()) == {"a": [True], "b": 1}
    released = [call(stubs, node.target, "ReleaseSessionRef", wire.keyed_request(key)) for _ in range(2)]
    assert released == [b"\x01\x01", b"\x01\x00"]
    with pytest.raises(grpc.RpcError) as e:
        call(stubs, node.target, "DerefSessionRef", wire.keyed_request(key))
    assert e.value.code() == grpc.StatusCode.NOT_FOUND and e.value.details() == f"session ref {key} not found"


@pytest.mark.parametrize("method,payload,code,details", [
    ("InvokeSubWorkflow", wire.sub_workflow_request("wf", ["test.echo", "missing"], b"{}"),
     grpc.StatusCode.NOT_FOUND, "unknown step id `missing`"),
    ("InvokeSubWorkflow", wire.sub_workflow_request("wf", [], b"{}"),
     grpc.StatusCode.INTERNAL, "workflow build failed: workflow validation failed: workflow must have at least one step"),
    ("InvokeSubWorkflow", wire.sub_workflow_request("wf", ["test.echo"], b"{} x"),
     grpc.StatusCode.INVALID_ARGUMENT, "invalid input JSON: "),
    ("InvokeSubWorkflow", wire.sub_workflow_request("wf", ["test.echo"], b"{}", version=2),
     grpc.StatusCode.FAILED_PRECONDITION, "envelope version 2 is newer than supported 1"),
    ("DerefSessionRef", b"\x01\x0f" + bytes(15),
     grpc.StatusCode.INVALID_ARGUMENT, "compact decode failed: "),
    ("ReleaseSessionRef", b"",
     grpc.StatusCode.INVALID_ARGUMENT, "compact decode failed: Hit the end of buffer, expected more data"),
    ("StreamSubWorkflowEvents", b"",
     grpc.StatusCode.UNIMPLEMENTED, "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)"),
])
def test_grpcio_client_sees_the_statuses_of_failed_requests(stubs, node, method, payload, code, details):
    with pytest.raises(grpc.RpcError) as e:
        call(stubs, node.target, method, payload)
    assert e.value.code() == code
    assert e.value.details().startswith(details), e.value.details()


def test_a_failed_run_is_an_answer_not_a_status(stubs, node):
    for steps, timeout, error in [(["test.store_fail"], None, "workflow error: "),
                                  (["test.slow"], 0, "workflow timed out after 0s")]:
        payload = wire.sub_workflow_request("wf", steps, b"{}", timeout=timeout)
        answer = wire.Reader(call(stubs, node.target, "InvokeSubWorkflow", payload)).sub_workflow_response()
        assert answer["error"].startswith(error) and answer["refs"] == {} and answer["result"] is None


def test_unknown_methods_are_unimplemented(node):
    with grpc.insecure_channel(node.target) as channel:
        for path in ["/vornex.peer.v1.VornexPeer/invokesubworkflow", "/vornex.peer.v1.Other/X"]:
            rpc = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
            with pytest.raises(grpc.RpcError) as e:
                rpc(b"", timeout=10)
            assert e.value.code() == grpc.StatusCode.UNIMPLEMENTED


def test_the_token_is_checked_on_every_method(stubs):
    key = str(uuid.uuid4())
    with wire.PeerNode(token="s3cret") as n:
        for metadata, admitted in [((), False), ((("authorization", "Bearer other"),), False),
                                   ((("authorization", "s3cret"),), False),
                                   ((("authorization", "Bearer s3cret"),), True)]:
            for method, payload in [("ReleaseSessionRef", wire.keyed_request(key)),
                                    ("InvokeSubWorkflow", wire.sub_workflow_request("wf", ["test.echo"], b"1"))]:
                if admitted:
                    assert call(stubs, n.target, method, payload, metadata)
                    continue
                with pytest.raises(grpc.RpcError) as e:
                    call(stubs, n.target, method, payload, metadata)
                assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED


# --- our client against a grpcio server ---------------------------------------------------------------


class ScriptedPeer:
    """A grpcio server of the peer service that answers from a script and records what it got."""

    def __init__(self, stubs):
        pb2, pb2_grpc = stubs
        self.pb2 = pb2
        self.received = []  # (method, encoded message, metadata dict)
        self.answers = {}
        self.hold = threading.Event()
        peer = self

        class Servicer(pb2_grpc.VornexPeerServicer):
            def _answer(self, method, request, context):
                peer.received.append((method, request.encoded_message, dict(context.invocation_metadata())))
                answer = peer.answers[method]
                if answer == "hang":
                    peer.hold.wait(10)
                    answer = b"\x01\x01"
                if isinstance(answer, tuple):
                    context.abort(*answer)
                return pb2.PeerResponseEnvelope(encoded_message=answer)

            def InvokeSubWorkflow(self, request, context):
                return self._answer("InvokeSubWorkflow", request, context)

            def DerefSessionRef(self, request, context):
                return self._answer("DerefSessionRef", request, context)

            def ReleaseSessionRef(self, request, context):
                return self._answer("ReleaseSessionRef", request, context)

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8))
        pb2_grpc.add_VornexPeerServicer_to_server(Servicer(), self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"http://127.0.0.1:{self.port}"
        self.server.start()

    def close(self):
        self.hold.set()
        self.server.stop(None)


@pytest.fixture
def scripted(stubs):
    peer = ScriptedPeer(stubs)
    yield peer
    peer.close()


async def test_our_client_speaks_every_call_to_a_grpcio_server(scripted, monkeypatch):
    monkeypatch.setenv("VORNEX_PEER_TOKEN", "t0k")
    key = "5f0c6e2a-1b2c-4d3e-8f40-123456789abc"
    scripted.answers = {
        "InvokeSubWorkflow": wire.sub_workflow_response(
            result_json=b'{"z":1,"a":{"__vornex_pickled__":"gASV"}}', refs={key: ("node-x", "tag", 300)},
            state={"s": b"[1,2]", "r": b'{"__vornex_session_ref__":"%s"}' % key.encode()}, version=2),
        "DerefSessionRef": wire.varint(1) + wire.blob(b"\x00\xffpayload"),
        "ReleaseSessionRef": b"\x07\x01",
    }
    client = await vornex.VornexPeerClient.connect(scripted.endpoint, "node-a")
    request = vornex.SubWorkflowRequest("wf", ["a", "b"], {"x": [1, None]}, timeout_secs=5)
    response = await client.invoke_sub_workflow(request)
    assert response.envelope_version == 2 and response.error is None
    # Outside data: a pickled-value or session-reference marker from a peer stays a plain dict.
    assert response.result_value() == {"a": {"__vornex_pickled__": "gASV"}, "z": 1}
    assert response.state_values() == {"s": [1, 2], "r": {"__vornex_session_ref__": key}}
    [(got_key, descriptor)] = response.remote_refs().items()
    assert got_key == key
    assert (descriptor.origin_node_id, descriptor.type_tag, descriptor.created_at_epoch_ms) == ("node-x", "tag", 300)
    assert await client.deref_session_ref(key.upper()) == b"\x00\xffpayload"
    assert await client.release_session_ref(key) is True

    [(m1, invoke, meta), (m2, deref, _), (m3, release, _)] = scripted.received
    assert (m1, m2, m3) == ("InvokeSubWorkflow", "DerefSessionRef", "ReleaseSessionRef")
    sent = wire.Reader(invoke).sub_workflow_request()
    assert sent == {"version": 1, "name": "wf", "steps": ["a", "b"], "input": b'{"x":[1,null]}', "timeout": 5}
    assert deref == release == wire.keyed_request(key) and len(deref) == 18
    assert meta["authorization"] == "Bearer t0k"


async def test_our_client_reports_statuses_and_undecodable_answers(scripted, monkeypatch):
    monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)
    scripted.answers = {
        "InvokeSubWorkflow": (grpc.StatusCode.NOT_FOUND, 'no "such" step'),
        "DerefSessionRef": b"",
        "ReleaseSessionRef": b"\x01\x02",
    }
    client = await vornex.VornexPeerClient.connect(scripted.endpoint, "node-a")
    with pytest.raises(vornex.PeerError) as e:
        await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf"))
    assert str(e.value) == ("grpc transport error: code: 'Some requested entity was not found', "
                            "message: \"no \\\"such\\\" step\"")
    with pytest.raises(vornex.PeerError, match="^compact encoding failed: Hit the end of buffer"):
        await client.deref_session_ref(str(uuid.uuid4()))
    with pytest.raises(vornex.PeerError, match="^compact encoding failed: Found a bool that wasn't 0 or 1$"):
        await client.release_session_ref(str(uuid.uuid4()))
    assert "authorization" not in scripted.received[0][2]


async def test_a_peer_that_stops_answering_fails_at_the_deadline_and_others_still_work(scripted, stubs):
    scripted.answers = {"ReleaseSessionRef": "hang"}
    live = ScriptedPeer(stubs)
    live.answers = {"ReleaseSessionRef": b"\x01\x01"}
    try:
        stuck = await vornex.VornexPeerClient.connect(scripted.endpoint, "node-a", call_timeout=0.3)
        other = await vornex.VornexPeerClient.connect(live.endpoint, "node-a", call_timeout=5)
        started = time.monotonic()
        with pytest.raises(vornex.PeerError, match="Deadline expired"):
            await stuck.release_session_ref(str(uuid.uuid4()))
        assert time.monotonic() - started < 5
        # The stuck call's handler still hangs on that peer; a later call on the same client and a
        # call to another peer go through regardless.
        scripted.answers = {"ReleaseSessionRef": b"\x01\x00"}
        hung = asyncio.ensure_future(stuck.release_session_ref(str(uuid.uuid4())))
        assert await other.release_session_ref(str(uuid.uuid4())) is True
        assert await hung is False
    finally:
        live.close()


async def test_our_client_refuses_an_answer_with_more_references_than_a_node_keeps(scripted):
    cap = 10000
    client = await vornex.VornexPeerClient.connect(scripted.endpoint, "node-a")
    for n, refused in [(cap, False), (cap + 1, True)]:
        refs = {str(uuid.UUID(int=i + 1)): ("node-b", "t", i) for i in range(n)}
        scripted.answers = {"InvokeSubWorkflow": wire.sub_workflow_response(refs=refs)}
        if refused:
            with pytest.raises(vornex.PeerError) as e:
                await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["a"]))
            assert str(e.value) == f"compact encoding failed: the answer carries more than {cap} remote references"
        else:
            response = await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["a"]))
            assert len(response.remote_refs()) == cap
    # A count over the cap is refused before any entry is read: here none follows it.
    scripted.answers = {"InvokeSubWorkflow": wire.varint(1) + wire.varint(0) + b"\x00" + wire.varint(2**40)}
    with pytest.raises(vornex.PeerError, match="more than 10000 remote references"):
        await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["a"]))


class RawPeer:
    """A grpcio server that answers every peer method with the raw bytes of `answer` as the response
    envelope, unparsed; with `answer` None it ends the call with OK and no message at all."""

    def __init__(self):
        self.answer = b""
        peer = self

        class Handler(grpc.GenericRpcHandler):
            def service(self, details):
                if peer.answer is None:
                    return grpc.unary_stream_rpc_method_handler(lambda request, context: iter(()))
                return grpc.unary_unary_rpc_method_handler(lambda request, context: peer.answer)

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers((Handler(),))
        self.endpoint = f"http://127.0.0.1:{self.server.add_insecure_port('127.0.0.1:0')}"
        self.server.start()


@pytest.fixture(scope="module")
def raw_peer():
    peer = RawPeer()
    yield peer
    peer.server.stop(None)


def call_raw(client, method):
    if method == "invoke_sub_workflow":
        return client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["a"]))
    return getattr(client, method)(str(uuid.uuid4()))


CALLS = ["invoke_sub_workflow", "deref_session_ref", "release_session_ref"]
UNPARSABLE = "grpc transport error: code: 'Internal error', message: \"Failed to parse response envelope\""
VALID = b"\x0a\x02\x01\x01"  # encoded_message 01 01


@pytest.mark.parametrize("method", CALLS)
@pytest.mark.parametrize("envelope", [
    pytest.param(b"\x0a\x05\x01", id="length-5-holding-1"),
    pytest.param(b"\x0a\x02\x01", id="length-2-holding-1"),
    pytest.param(b"\x0a\x10\x01\x0e" + b"A" * 10, id="length-past-the-end-into-the-parsers-buffer"),
    pytest.param(VALID + b"\x00\x05", id="field-number-0-after-a-valid-field"),
    pytest.param(b"\x0a", id="key-without-its-value"),
    pytest.param(b"\x0a\x80", id="truncated-length-varint"),
    pytest.param(VALID + b"\x88", id="truncated-key-varint"),
    pytest.param(VALID + b"\x80\x80\x80\x80\x10\x00", id="key-past-32-bits"),
    pytest.param(b"\x0f\x01", id="wire-type-7"),
    pytest.param(VALID + b"\x0e\x00", id="wire-type-6-after-a-valid-field"),
    pytest.param(VALID + b"\x0c", id="end-group-without-a-group"),
    pytest.param(b"\x0b" + VALID, id="unterminated-group"),
])
async def test_an_envelope_that_is_not_protobuf_fails_the_call_as_transport(raw_peer, method, envelope):
    raw_peer.answer = envelope
    client = await vornex.VornexPeerClient.connect(raw_peer.endpoint, "node-a")
    with pytest.raises(vornex.PeerError) as e:
        await call_raw(client, method)
    assert str(e.value) == UNPARSABLE


@pytest.mark.parametrize("method,outcome", [
    ("invoke_sub_workflow", "compact encoding failed: Hit the end of buffer, expected more data"),
    ("deref_session_ref", "compact encoding failed: Hit the end of buffer, expected more data"),
    ("release_session_ref", "compact encoding failed: Found a bool that wasn't 0 or 1"),
])
async def test_a_valid_envelope_around_a_malformed_message_fails_as_encode(raw_peer, method, outcome):
    raw_peer.answer = b"\x0a\x03\x01\x05A"
    client = await vornex.VornexPeerClient.connect(raw_peer.endpoint, "node-a")
    with pytest.raises(vornex.PeerError) as e:
        await call_raw(client, method)
    assert str(e.value) == outcome


async def test_envelope_fields_protobuf_skips_are_skipped_and_a_missing_message_fails(raw_peer):
    client = await vornex.VornexPeerClient.connect(raw_peer.endpoint, "node-a")
    # Field 2, and field 1 with another wire type, are unknown fields to protobuf: skipped.
    raw_peer.answer = b"\x08\x07\x12\x00\x0a\x03\x01\x01A"
    assert await call_raw(client, "deref_session_ref") == b"A"
    assert await call_raw(client, "release_session_ref") is True
    raw_peer.answer = None
    for method in CALLS:
        with pytest.raises(vornex.PeerError) as e:
            await call_raw(client, method)
        assert str(e.value) == ("grpc transport error: code: 'Operation is not implemented or not supported', "
                                "message: \"No message returned for unary request\"")
