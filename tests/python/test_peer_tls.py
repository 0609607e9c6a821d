"""TLS between peers: configurations loaded and checked from PEM files made by the openssl tool,
mutual TLS between our client and server, and what is refused."""

import asyncio
import os
import pathlib
import subprocess
import sys
import uuid

import grpc
import pytest

import vornex
from servers import peer as wire


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return wire.make_certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="module")
def tls_node(certs):
    with wire.PeerNode("node-tls", tls=(certs["server"], certs["server_key"], certs["ca"])) as n:
        yield n


def test_loading_checks_the_files(certs, tmp_path):
    server = vornex.load_server_tls(certs["server"], certs["server_key"], pathlib.Path(certs["ca"]))
    client = vornex.load_client_tls(cert_pem_path=str(certs["client"]), key_pem_path=str(certs["client_key"]),
                                    ca_pem_path=str(certs["ca"]))
    assert (repr(server), repr(client)) == ("PeerTlsConfig(server)", "PeerTlsConfig(client)")

    missing = tmp_path / "missing.pem"
    garbage = tmp_path / "garbage.pem"
    garbage.write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    empty = tmp_path / "empty.pem"
    empty.write_text("")
    cases = [
        # The first file that cannot be read is named, later ones are not read.
        (vornex.load_server_tls, (certs["server"], missing, missing),
         f"TLS configuration error: failed to read server key {missing}: No such file or directory"),
        (vornex.load_client_tls, (missing, certs["client_key"], certs["ca"]),
         f"TLS configuration error: failed to read client cert {missing}: "),
        (vornex.load_client_tls, (certs["client"], certs["client_key"], missing),
         f"TLS configuration error: failed to read CA cert {missing}: "),
        # Readable files that are not what they should be are refused when loaded.
        (vornex.load_server_tls, (garbage, certs["server_key"], certs["ca"]),
         f"TLS configuration error: invalid server cert {garbage}: "),
        (vornex.load_client_tls, (empty, empty, empty), f"TLS configuration error: invalid client cert {empty}: "),
        (vornex.load_server_tls, (certs["server"], certs["server"], certs["ca"]),
         f"TLS configuration error: invalid server key {certs['server']}: "),
        (vornex.load_server_tls, (certs["server"], certs["client_key"], certs["ca"]),
         f"TLS configuration error: server key {certs['client_key']} does not match the certificate"),
        (vornex.load_client_tls, (certs["client"], certs["client_key"], certs["client_key"]),
         f"TLS configuration error: invalid CA cert {certs['client_key']}: "),
    ]
    for load, paths, message in cases:
        with pytest.raises(vornex.PeerError) as e:
            load(*paths)
        assert str(e.value).startswith(message), str(e.value)
    with pytest.raises(TypeError):
        vornex.load_server_tls(1, certs["server_key"], certs["ca"])


async def test_mutual_tls_between_our_client_and_server(certs, tls_node):
    client_tls = vornex.load_client_tls(certs["client"], certs["client_key"], certs["ca"])
    client = await vornex.VornexPeerClient.connect(f"https://127.0.0.1:{tls_node.port}", "node-a", tls=client_tls)
    response = await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", ["test.store"], {"k": 1}))
    [key] = response.remote_refs()
    assert await client.deref_session_ref(key) == b'{"k":1}'
    assert await client.release_session_ref(key) is True


async def test_the_wrong_ca_or_no_tls_is_refused(certs, tls_node):
    https = f"https://127.0.0.1:{tls_node.port}"
    wrong_ca = vornex.load_client_tls(certs["client"], certs["client_key"], certs["other_ca"])
    with pytest.raises(vornex.PeerError, match="^grpc transport error: transport error$"):
        await vornex.VornexPeerClient.connect(https, "node-a", tls=wrong_ca)
    with pytest.raises(vornex.PeerError, match="transport error"):
        await vornex.VornexPeerClient.connect(f"http://127.0.0.1:{tls_node.port}", "node-a")
    server_tls = vornex.load_server_tls(certs["server"], certs["server_key"], certs["ca"])
    with pytest.raises(ValueError, match="load_server_tls"):
        vornex.VornexPeerClient.connect(https, "node-a", tls=server_tls)


def test_a_client_without_a_certificate_is_refused(certs, tls_node, tmp_path_factory):
    """grpcio with the right CA but no client certificate: the handshake fails."""
    pb2, pb2_grpc = wire.grpc_stubs(tmp_path_factory.mktemp("stubs"))
    creds = grpc.ssl_channel_credentials(root_certificates=pathlib.Path(certs["ca"]).read_bytes())
    with grpc.secure_channel(f"127.0.0.1:{tls_node.port}", creds) as channel:
        stub = pb2_grpc.VornexPeerStub(channel)
        with pytest.raises(grpc.RpcError) as e:
            stub.ReleaseSessionRef(pb2.PeerRequestEnvelope(encoded_message=wire.keyed_request(str(uuid.uuid4()))),
                                   timeout=5)
        assert e.value.code() == grpc.StatusCode.UNAVAILABLE
    key = pathlib.Path(certs["client_key"]).read_bytes()
    chain = pathlib.Path(certs["client"]).read_bytes()
    creds = grpc.ssl_channel_credentials(pathlib.Path(certs["ca"]).read_bytes(), key, chain)
    with grpc.secure_channel(f"127.0.0.1:{tls_node.port}", creds) as channel:
        stub = pb2_grpc.VornexPeerStub(channel)
        answer = stub.ReleaseSessionRef(pb2.PeerRequestEnvelope(encoded_message=wire.keyed_request(str(uuid.uuid4()))),
                                        timeout=5)
        assert answer.encoded_message == b"\x01\x00"


SERVE_TLS = """
import asyncio, sys, vornex
async def main():
    tls = vornex.load_server_tls(*sys.argv[2:5])
    await vornex.VornexPeerServer("py-node").serve(sys.argv[1], tls=tls)
asyncio.run(main())
"""


async def test_the_python_server_serves_over_mutual_tls(certs):
    port = wire_free_port()
    env = dict(os.environ)
    env.pop("VORNEX_PEER_TOKEN", None)
    proc = subprocess.Popen([sys.executable, "-c", SERVE_TLS, f"127.0.0.1:{port}",
                             str(certs["server"]), str(certs["server_key"]), str(certs["ca"])], env=env)
    try:
        client_tls = vornex.load_client_tls(certs["client"], certs["client_key"], certs["ca"])
        for _ in range(400):  # the child imports the module first; allow a slow machine
            try:
                client = await vornex.VornexPeerClient.connect(f"https://127.0.0.1:{port}", "a", tls=client_tls)
                break
            except vornex.PeerError:
                await asyncio.sleep(0.05)
        else:
            raise AssertionError("the TLS peer did not come up")
        assert await client.release_session_ref(str(uuid.uuid4())) is False
    finally:
        proc.kill()
        proc.wait()


async def test_the_token_is_not_sent_in_clear_to_another_host(monkeypatch):
    monkeypatch.setenv("VORNEX_PEER_TOKEN", "s3cret")
    with pytest.raises(vornex.PeerError, match="refusing to send the peer token without TLS"):
        await vornex.VornexPeerClient.connect("http://192.0.2.1:7443", "a")
    http = vornex.HttpPeerClient.new_http("http://192.0.2.1:7443", "a")
    with pytest.raises(vornex.PeerError, match="refusing to send the peer token without TLS"):
        await http.release_session_ref(vornex.ReleaseRequest(str(uuid.uuid4())))


def wire_free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def test_clients_made_and_dropped_in_a_row(certs, tls_node):
    """Each dropped client may be the last gRPC object of the process; a connect right after must
    not race gRPC's teardown of its shared queue (that aborted the process)."""
    wrong = vornex.load_client_tls(certs["client"], certs["client_key"], certs["other_ca"])
    good = vornex.load_client_tls(certs["client"], certs["client_key"], certs["ca"])
    https = f"https://127.0.0.1:{tls_node.port}"
    for i in range(60):
        with pytest.raises(vornex.PeerError):
            await vornex.VornexPeerClient.connect(https, "a", tls=wrong)
        client = await vornex.VornexPeerClient.connect(https, "a", tls=good)
        assert await client.release_session_ref(str(uuid.uuid4())) is False
        del client
        await asyncio.sleep(0.001 * (i % 5))
