"""HttpPeerClient against the scripted HTTP server: what it sends, what it reads, what it reports."""

import asyncio
import json
import uuid

import pytest

import vornex
from servers import Reply

KEY = "0b7d7a8e-3c1f-4e2a-9d5b-6f7e8a9b0c1d"
ROUTES = {
    "invoke": "/v1/peer/invoke_sub_workflow",
    "deref": "/v1/peer/deref_session_ref",
    "release": "/v1/peer/release_session_ref",
}


@pytest.fixture(autouse=True)
def no_token(monkeypatch):
    monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)


def call(client, kind):
    if kind == "invoke":
        return client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["a"], {"b": 2, "a": 1}))
    if kind == "deref":
        return client.deref_session_ref(vornex.DerefRequest(KEY))
    return client.release_session_ref(request=vornex.ReleaseRequest(KEY))


async def test_requests_and_answers(http_server, monkeypatch):
    http_server.add_routes({
        ("POST", ROUTES["invoke"]): Reply.json({
            "envelope_version": 1, "state_json": {"s": [91, 93]}, "result_json": list(b'{"ok":true}'),
            "remote_refs": {KEY.upper(): ["node-b", "tag", 5]}, "error": None, "extra": 1}),
        ("POST", ROUTES["deref"]): Reply.json({"envelope_version": 9, "payload": [0, 255]}),
        ("POST", ROUTES["release"]): Reply.json([7, True]),
    })
    monkeypatch.setenv("VORNEX_PEER_TOKEN", "t0k")
    client = vornex.HttpPeerClient.new_http(http_server.url("/") + "///", "")
    assert repr(client) == "HttpPeerClient(...)"
    response = await call(client, "invoke")
    assert (response.result_value(), response.state_values(), response.error) == ({"ok": True}, {"s": []}, None)
    assert list(response.remote_refs()) == [KEY]
    deref = await call(client, "deref")
    assert (deref.envelope_version, deref.payload) == (1, b"\x00\xff")
    release = await call(client, "release")
    assert (release.envelope_version, release.released) == (1, True)

    invoke, deref_req, release_req = http_server.requests
    assert [r.path for r in http_server.requests] == list(ROUTES.values())
    assert all(r.method == "POST" for r in http_server.requests)
    assert [(n, v) for n, v in invoke.headers if n in ("content-type", "x-vornex-peer-node-id", "authorization")] == [
        ("content-type", "application/json"), ("x-vornex-peer-node-id", ""), ("authorization", "Bearer t0k")]
    assert invoke.body == (b'{"envelope_version":1,"workflow_name":"wf","step_ids":["a"],'
                           b'"input_json":[123,34,97,34,58,49,44,34,98,34,58,50,125],"timeout_secs":null}')
    assert deref_req.json() == release_req.json() == {"envelope_version": 1, "ref_uuid": KEY}


@pytest.mark.parametrize("kind,reply,message", [
    ("deref", Reply.json({"error": "gone"}, status=404), "HTTP 404 from /v1/peer/deref_session_ref: gone"),
    ("invoke", Reply.text("boom", status=500), "HTTP 500 from /v1/peer/invoke_sub_workflow: boom"),
    ("invoke", Reply.json({"error": 5}, status=502), 'HTTP 502 from /v1/peer/invoke_sub_workflow: {"error": 5}'),
    ("release", Reply(status=503), "HTTP 503 from /v1/peer/release_session_ref: "),
    ("release", Reply(status=418, body=b"\xff!"), "HTTP 418 from /v1/peer/release_session_ref: \ufffd!"),
    ("release", Reply.json({"envelope_version": 1}), "json deserialize: missing field `released`"),
    ("invoke", Reply(body=b""), "json deserialize: "),
    ("deref", Reply(body=b'{"envelope_version":1,"payload":[]} x'), "json deserialize: "),
    ("invoke", Reply.json({"envelope_version": 1, "result_json": None, "remote_refs": {}, "error": None}),
     "json deserialize: missing field `state_json`"),
])
async def test_failures_carry_the_status_and_body(http_server, kind, reply, message):
    http_server.route("POST", ROUTES[kind], reply)
    client = vornex.HttpPeerClient.new_http(http_server.url(""), "node-a")
    with pytest.raises(vornex.PeerError) as e:
        await call(client, kind)
    assert str(e.value).startswith("http transport error: " + message), str(e.value)
    assert "authorization" not in dict(http_server.requests[0].headers)


async def test_a_failed_run_is_returned_and_transport_failures_are_reported(http_server):
    http_server.route("POST", ROUTES["invoke"], Reply.json(
        {"envelope_version": 1, "state_json": {}, "remote_refs": {}, "error": "workflow error: x"}))
    client = vornex.HttpPeerClient.new_http(http_server.url(""), "n")
    response = await call(client, "invoke")
    assert (response.error, response.result_value()) == ("workflow error: x", None)
    broken = vornex.HttpPeerClient.new_http("not a url", "n")
    with pytest.raises(vornex.PeerError, match="^http transport error: http transport: "):
        await call(broken, "release")


async def test_calls_on_one_client_do_not_wait_for_each_other(http_server):
    http_server.route("POST", ROUTES["release"], Reply.json({"envelope_version": 1, "released": False}))
    http_server.route("POST", ROUTES["deref"], Reply(never_answer=True))
    client = vornex.HttpPeerClient.new_http(http_server.url(""), "n")
    stuck = asyncio.ensure_future(call(client, "deref"))
    assert (await asyncio.wait_for(call(client, "release"), 10)).released is False
    stuck.cancel()


def test_arguments_are_checked():
    client = vornex.HttpPeerClient.new_http("http://127.0.0.1:1", "n")
    with pytest.raises(TypeError):
        client.deref_session_ref(KEY)
    with pytest.raises(TypeError):
        vornex.HttpPeerClient()
    with pytest.raises(TypeError):
        client.release_session_ref(vornex.DerefRequest(str(uuid.uuid4())))


MAX_REFS = 10000  # what a peer node keeps for its callers at once


def refs_answer(n, form="object"):
    refs = {str(uuid.UUID(int=i + 1)): ["node-b", "tag", i] for i in range(n)}
    if form == "array":
        return [1, {}, None, refs, None]
    return {"envelope_version": 1, "state_json": {}, "result_json": None, "remote_refs": refs, "error": None}


@pytest.mark.parametrize("n,form,refused", [
    (MAX_REFS, "object", False),
    (MAX_REFS, "array", False),
    (MAX_REFS + 1, "object", True),
    (MAX_REFS + 1, "array", True),
    (300_000, "object", True),
])
async def test_an_answer_carries_at_most_as_many_references_as_a_node_keeps(http_server, n, form, refused):
    http_server.route("POST", ROUTES["invoke"], Reply.json(refs_answer(n, form)))
    client = vornex.HttpPeerClient.new_http(http_server.url(""), "n")
    if refused:
        with pytest.raises(vornex.PeerError) as e:
            await call(client, "invoke")
        assert str(e.value) == f"http transport error: the answer carries more than {MAX_REFS} remote references"
    else:
        response = await call(client, "invoke")
        refs = response.remote_refs()
        assert len(refs) == n and refs[str(uuid.UUID(int=n))].created_at_epoch_ms == n - 1
