"""The Python peer server and gRPC client, with the server in a second process on 127.0.0.1."""

import asyncio
import os
import socket
import subprocess
import sys
import uuid

import pytest

import vornex

SERVER = """
import asyncio, sys, vornex
async def main():
    await vornex.VornexPeerServer("node-b").serve(sys.argv[1])
asyncio.run(main())
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_peer(token=None):
    port = free_port()
    env = dict(os.environ)
    env.pop("VORNEX_PEER_TOKEN", None)
    if token:
        env["VORNEX_PEER_TOKEN"] = token
    proc = subprocess.Popen([sys.executable, "-c", SERVER, f"127.0.0.1:{port}"], env=env)
    return proc, f"http://127.0.0.1:{port}"


async def connect(endpoint):
    for _ in range(100):
        try:
            return await vornex.VornexPeerClient.connect(endpoint, "node-a")
        except vornex.PeerError:
            await asyncio.sleep(0.05)
    raise AssertionError("peer did not come up")


@pytest.fixture(scope="module")
def peer():
    proc, endpoint = start_peer()
    yield endpoint
    proc.kill()
    proc.wait()


async def test_calls_reach_the_peer_and_failures_carry_its_status(peer, monkeypatch):
    monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)
    client = await connect(peer)
    assert repr(client) == "VornexPeerClient(...)"
    with pytest.raises(vornex.PeerError) as e:
        await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["missing"]))
    assert str(e.value) == (
        "grpc transport error: code: 'Some requested entity was not found', message: \"unknown step id `missing`\""
    )
    with pytest.raises(vornex.PeerError, match="workflow must have at least one step"):
        await client.invoke_sub_workflow(request=vornex.SubWorkflowRequest("wf"))
    key = str(uuid.uuid4())
    assert await client.release_session_ref(key) is False
    with pytest.raises(vornex.PeerError, match=f"session ref {key} not found"):
        await client.deref_session_ref(key)
    with pytest.raises(vornex.PeerError, match="^invalid UUID: "):
        client.deref_session_ref("xyz")


async def test_connect_and_serve_refuse_bad_input():
    with pytest.raises(vornex.PeerError, match="^grpc transport error: empty string$"):
        await vornex.VornexPeerClient.connect("", "a")
    server = vornex.VornexPeerServer("n")
    with pytest.raises(vornex.PeerError, match="invalid socket address localhost:1: invalid socket address syntax"):
        server.serve("localhost:1")
    with pytest.raises(vornex.PeerError, match="refusing to serve on non-loopback address"):
        await server.serve("0.0.0.0:0")
    # The first serve took the server, even though it failed.
    with pytest.raises(vornex.PeerError, match=r"server already consumed by serve\(\)"):
        await server.serve("127.0.0.1:0")
    with pytest.raises(TypeError):
        vornex.VornexPeerClient()


async def test_the_peer_token_is_checked(monkeypatch):
    proc, endpoint = start_peer(token="s3cret")
    try:
        for token, admitted in [(None, False), ("wrong", False), ("s3cret", True)]:
            if token:
                monkeypatch.setenv("VORNEX_PEER_TOKEN", token)
            else:
                monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)
            client = await connect(endpoint)
            if admitted:
                assert await client.release_session_ref(str(uuid.uuid4())) is False
            else:
                with pytest.raises(vornex.PeerError, match="valid authentication credentials"):
                    await client.release_session_ref(str(uuid.uuid4()))
    finally:
        proc.kill()
        proc.wait()
