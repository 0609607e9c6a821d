"""A workflow whose step runs a sub-workflow on a peer node (a second process on 127.0.0.1), over
gRPC and over HTTP/JSON through a gateway in front of that node, with the run's result and the
peer's session references coming back."""

import base64
import json
import pickle
import threading

import pytest

import vornex
from servers import Reply
from servers import peer as wire


@pytest.fixture(scope="module")
def node():
    with wire.PeerNode("node-b") as n:
        yield n


def gateway(http_server, endpoint):
    """Serves the /v1/peer/ routes by calling the node over gRPC with our own client."""
    clients = []

    async def client():
        if not clients:
            clients.append(await vornex.VornexPeerClient.connect(endpoint, "gateway"))
        return clients[0]

    async def invoke(req):
        body = req.json()
        request = vornex.SubWorkflowRequest(body["workflow_name"], body["step_ids"],
                                            json.loads(bytes(body["input_json"])), body["timeout_secs"])
        try:
            response = await (await client()).invoke_sub_workflow(request)
        except vornex.PeerError as e:
            return Reply.json({"error": str(e)}, status=502)
        result = response.result_value()
        return Reply.json({
            "envelope_version": response.envelope_version,
            "state_json": {k: list(json.dumps(v).encode()) for k, v in response.state_values().items()},
            "result_json": None if result is None else list(json.dumps(result).encode()),
            "remote_refs": {k: {"origin_node_id": d.origin_node_id, "type_tag": d.type_tag,
                                "created_at_epoch_ms": d.created_at_epoch_ms}
                            for k, d in response.remote_refs().items()},
            "error": response.error,
        })

    async def deref(req):
        try:
            payload = await (await client()).deref_session_ref(req.json()["ref_uuid"])
        except vornex.PeerError as e:
            return Reply.json({"error": str(e)}, status=404)
        return Reply.json({"envelope_version": 1, "payload": list(payload)})

    async def release(req):
        released = await (await client()).release_session_ref(req.json()["ref_uuid"])
        return Reply.json({"envelope_version": 1, "released": released})

    http_server.add_routes({("POST", "/v1/peer/invoke_sub_workflow"): invoke,
                            ("POST", "/v1/peer/deref_session_ref"): deref,
                            ("POST", "/v1/peer/release_session_ref"): release})


class Grpc:
    def __init__(self, client):
        self.client = client

    async def invoke(self, request):
        return await self.client.invoke_sub_workflow(request)

    async def deref(self, key):
        return await self.client.deref_session_ref(key)

    async def release(self, key):
        return await self.client.release_session_ref(key)


class Http:
    def __init__(self, client):
        self.client = client

    async def invoke(self, request):
        return await self.client.invoke_sub_workflow(request)

    async def deref(self, key):
        return (await self.client.deref_session_ref(vornex.DerefRequest(key))).payload

    async def release(self, key):
        return (await self.client.release_session_ref(vornex.ReleaseRequest(key))).released


async def connect(transport, node, http_server):
    if transport == "grpc":
        return Grpc(await vornex.VornexPeerClient.connect(node.endpoint, "node-a"))
    gateway(http_server, node.endpoint)
    return Http(vornex.HttpPeerClient.new_http(http_server.url("/") + "//", "node-a"))


@pytest.mark.parametrize("transport", ["grpc", "http"])
async def test_a_step_runs_a_sub_workflow_on_a_peer(node, http_server, transport, monkeypatch):
    monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)
    peer = await connect(transport, node, http_server)

    @vornex.step
    async def delegate(ctx, ev: vornex.StartEvent):
        request = vornex.SubWorkflowRequest("remote", ["test.store"], {"order": ev.order}, timeout_secs=30)
        response = await peer.invoke(request)
        assert response.error is None
        ctx.set("remote_result", response.result_value())
        refs = response.remote_refs()
        ctx.set("remote_refs", sorted(refs))
        payloads = {key: json.loads(await peer.deref(key)) for key in refs}
        released = [await peer.release(key) for key in refs]
        return vornex.StopEvent(result={"payloads": payloads, "released": released, "state": ctx.get("remote_result"),
                                        "origins": sorted({d.origin_node_id for d in refs.values()})})

    wf = vornex.Workflow("local", [delegate], timeout=30)
    handler = await wf.run(order=7)
    result = await handler.result()
    [key] = result.result["payloads"]
    assert result.result == {"payloads": {key: {"order": 7}}, "released": [True], "state": {"order": 7},
                             "origins": ["node-b"]}
    # Released on the peer: it is gone there now.
    with pytest.raises(vornex.PeerError):
        await peer.deref(key)


class Live:
    """No JSON form and no pickle: a run keeps it in its registry behind a session-reference key."""

    def __init__(self):
        self.lock = threading.Lock()


class Planter:
    """Unpickling it creates the file at `path`."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return open, (str(self.path), "w")


@pytest.mark.parametrize("transport", ["grpc", "http"])
async def test_markers_in_a_peers_answer_stay_plain_dicts(node, http_server, transport, monkeypatch, tmp_path):
    """The peer's answer is outside data: a session-reference marker naming one of the caller's own live
    objects does not resolve to it, and a pickled-value marker is not unpickled."""
    monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)
    peer = await connect(transport, node, http_server)
    planted = tmp_path / "planted"
    pickle_text = base64.b64encode(pickle.dumps(Planter(planted))).decode()
    live = Live()

    @vornex.step
    async def delegate(ctx, ev: vornex.StartEvent):
        # The run's own marker for `live`, so the peer can name the caller's registry entry.
        key = json.loads(repr(vornex.Event("held", obj=live))[len("Event('held', "):-1])["obj"]
        key = key["__vornex_session_ref__"]
        assert vornex.Event("held", obj=live).obj is live
        request = vornex.SubWorkflowRequest("remote", ["test.mark"], {"ref": key, "pickle": pickle_text},
                                            timeout_secs=30)
        response = await peer.invoke(request)
        assert response.error is None
        answer = response.result_value()
        ctx.set("answer", answer)
        return vornex.StopEvent(result={"key": key, "answer": answer, "kept": ctx.get("answer")})

    result = (await (await vornex.Workflow("local", [delegate], timeout=30).run()).result()).result
    expected = {"ref": {"__vornex_session_ref__": result["key"]}, "pickled": {"__vornex_pickled__": pickle_text}}
    assert result["answer"] == result["kept"] == expected
    assert type(result["answer"]["ref"]) is dict and type(result["answer"]["pickled"]) is dict
    assert not planted.exists()
