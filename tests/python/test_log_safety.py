"""What reaches log lines and error texts from outside: no user information of a URL, no raw control
characters, no unbounded fields, and no listener whose log its clients can grow at will."""

import asyncio
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

import vornex


@pytest.fixture
def answering():
    """A server on 127.0.0.1 that answers every POST with the (status, JSON body) it is given."""
    reply = {"status": 503, "body": {"error": {"message": "busy"}}}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", 0)))
            body = json.dumps(reply["body"]).encode()
            self.send_response(reply["status"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.reply = reply
    yield server
    server.shutdown()
    server.server_close()


def test_user_information_of_a_base_url_is_in_no_error_text_or_retry_warning(answering, run_python):
    base = f"http://user:pass@127.0.0.1:{answering.server_address[1]}"
    code = f"""
import asyncio, vornex as v
fast = v.RetryConfig(max_retries=1, initial_delay_ms=1, max_delay_ms=2, jitter=False)
async def main():
    # Providers do not retry on their own: the retry decorator does, and warns on each retry.
    for make, path in ((v.CompletionModel.mistral, "/v1"), (v.CompletionModel.anthropic, "/v1"),
                       (v.CompletionModel.gemini, "/v1beta")):
        model = make(options=v.ProviderOptions(api_key="k", base_url="{base}" + path)).with_retry(fast)
        try:
            await model.complete([v.ChatMessage.user("hi")])
        except Exception as e:
            print(make.__name__, type(e).__name__, e)
        try:
            async for _ in model.stream([v.ChatMessage.user("hi")]):
                pass
        except Exception as e:
            print(make.__name__, type(e).__name__, e)
asyncio.run(main())
"""
    proc = run_python(code, env={"VORNEX_LOG": "warn"})
    texts = proc.stdout.splitlines()
    assert len(texts) == 6, proc.stdout + proc.stderr
    for text in texts:
        assert "503" in text and f"127.0.0.1:{answering.server_address[1]}" in text, text
    warnings = [line for line in proc.stderr.splitlines() if "retrying" in line]
    assert len(warnings) == 6, proc.stderr
    assert "user:pass" not in proc.stdout + proc.stderr and "pass@" not in proc.stdout + proc.stderr


def test_tool_call_arguments_that_are_not_json_make_one_escaped_cut_log_line(answering, run_python):
    arguments = "not json\nFORGED 2026-01-01T00:00:00Z ERROR line \x1b[31mred\\" + "x" * 200_000
    answering.reply.update(status=200, body={
        "id": "c1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
            "role": "assistant", "content": None,
            "tool_calls": [{"id": "t1", "type": "function", "function": {"name": "f", "arguments": arguments}}]}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}})
    code = f"""
import asyncio, vornex as v
p = v.MistralProvider(options=v.ProviderOptions(api_key="k", base_url="http://127.0.0.1:{answering.server_address[1]}/v1"))
async def main():
    return await p.complete([v.ChatMessage.user("hi")])
r = asyncio.run(main())
print(len(r.tool_calls[0].arguments))
"""
    proc = run_python(code, env={"VORNEX_LOG": "warn", "NO_COLOR": "1"})
    assert proc.stdout.strip() == str(len(arguments))  # the caller still gets all of it, as text
    lines = proc.stderr.splitlines()
    warned = [line for line in lines if "tool call arguments are not JSON" in line]
    assert len(warned) == 1, proc.stderr[:2000]
    assert not any(line.startswith("FORGED") for line in lines)
    assert "\x1b" not in proc.stderr
    line = warned[0]
    assert "\\nFORGED" in line and "\\x1b[31mred\\\\x" in line
    assert len(line.encode()) < 1000 and f"({len(arguments)} bytes)" in line


# A listener in a child process, serving until its standard input closes. The clients run in the
# test, so that the child's standard error holds only what the listener logs.
LISTENER = """
import asyncio, sys, vornex as v
async def main():
    kind, port = sys.argv[1], int(sys.argv[2])
    if kind == "prometheus":
        v.init_prometheus(port)
    else:
        tls = v.load_server_tls(*sys.argv[3:6]) if len(sys.argv) > 3 else None
        server = asyncio.ensure_future(v.VornexPeerServer("node").serve(f"127.0.0.1:{port}", tls=tls))
    await asyncio.to_thread(sys.stdin.read)
asyncio.run(main())
"""

BAD_CONNECTIONS = 500


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(port):
    for _ in range(600):  # the child imports the module first
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except ConnectionRefusedError:
            time.sleep(0.05)
    raise AssertionError("the listener did not come up")


def send_bad_connections(port, payload, count=BAD_CONNECTIONS):
    """Each connection sends `payload` and waits until the listener closes it: by then the listener
    has logged what it had to say about it."""
    for _ in range(count):
        with connect(port) as c:
            c.sendall(payload)
            while c.recv(4096):
                pass


async def call_unknown_steps(port):
    for _ in range(600):
        try:
            client = await vornex.VornexPeerClient.connect(f"http://127.0.0.1:{port}", "caller")
            break
        except vornex.PeerError:
            await asyncio.sleep(0.05)
    for i in range(BAD_CONNECTIONS):
        with pytest.raises(vornex.PeerError, match="unknown step id"):
            await client.invoke_sub_workflow(vornex.SubWorkflowRequest("wf", [f"no.such.step{i}"]))


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    from servers import peer as wire

    return wire.make_certs(tmp_path_factory.mktemp("certs"))


# listener, what its log says about each bad client, what the clients do
LISTENERS = {
    "prometheus": ("Error serving connection", lambda port: send_bad_connections(port, b"\x16\x03\x01 not http\r\n\r\n")),
    # A TLS listener that plain clients reach: gRPC's own line about each failed handshake.
    "peer-tls": ("Handshake failed", lambda port: send_bad_connections(port, b"GET / HTTP/1.1\r\n\r\n")),
    "peer-unknown-step": ("unknown step in invoke_sub_workflow", lambda port: asyncio.run(call_unknown_steps(port))),
}


@pytest.mark.parametrize("log", [None, "debug"], ids=["default-log", "debug-log"])
@pytest.mark.parametrize("listener", LISTENERS)
def test_clients_that_do_wrong_to_a_listener_cannot_grow_its_log(listener, log, certs, tmp_path):
    says, clients = LISTENERS[listener]
    port = free_port()
    args = [listener, str(port)]
    if listener == "peer-tls":
        args += [str(certs["server"]), str(certs["server_key"]), str(certs["ca"])]
    env = {k: v for k, v in os.environ.items() if k not in ("VORNEX_LOG", "VORNEX_PEER_TOKEN", "GRPC_VERBOSITY")}
    env.update({"NO_COLOR": "1"} | ({"VORNEX_LOG": log} if log else {}))
    # Standard error goes to a file: a pipe that nobody reads meanwhile would stop the child.
    with open(tmp_path / "stderr", "w") as err:
        child = subprocess.Popen([sys.executable, "-c", LISTENER, *args], env=env, stdin=subprocess.PIPE,
                                 stderr=err, text=True)
        try:
            clients(port)
        finally:
            child.communicate(input="", timeout=60)
    stderr = (tmp_path / "stderr").read_text()
    assert child.returncode == 0, stderr[-2000:]
    lines = [line for line in stderr.splitlines() if says in line]
    if log is None:
        # The first is said; the others are only counted, and the count goes out with a later one.
        assert len(lines) == 1 and len(stderr) < 1000, stderr[:2000]
    else:
        # Each one at debug, the first at its own level.
        assert len(lines) == BAD_CONNECTIONS, stderr[-2000:]
        assert sum(" DEBUG " in line for line in lines) == BAD_CONNECTIONS - 1


def send_tls_without_certificate(port, ca):
    """A TLS client that trusts the listener but shows no certificate of its own."""
    import ssl

    context = ssl.create_default_context(cafile=str(ca))
    context.set_alpn_protocols(["h2"])
    with connect(port) as c, context.wrap_socket(c, server_hostname="127.0.0.1") as t:
        try:
            t.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
            while t.recv(4096):
                pass
        except (ssl.SSLError, OSError):
            pass  # the listener's alert about the missing certificate


REPEATS = 5

# listener, what its log says about each bad client, two kinds of wrong that clients do
DIFFERENT_FAULTS = {
    "prometheus": ("Error serving connection", [
        lambda port, certs: send_bad_connections(port, b"\x16\x03\x01 not http\r\n\r\n", REPEATS),
        lambda port, certs: send_bad_connections(port, b"GET / HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n", REPEATS),
    ]),
    "peer-tls": ("Handshake failed", [
        lambda port, certs: send_bad_connections(port, b"GET / HTTP/1.1\r\n\r\n", REPEATS),
        lambda port, certs: [send_tls_without_certificate(port, certs["ca"]) for _ in range(REPEATS)],
    ]),
}


@pytest.mark.parametrize("listener", DIFFERENT_FAULTS)
def test_a_different_fault_after_a_repeated_one_has_its_own_first_line(listener, certs, tmp_path):
    says, faults = DIFFERENT_FAULTS[listener]
    port = free_port()
    args = [listener, str(port)]
    if listener == "peer-tls":
        args += [str(certs["server"]), str(certs["server_key"]), str(certs["ca"])]
    env = {k: v for k, v in os.environ.items() if k not in ("VORNEX_LOG", "VORNEX_PEER_TOKEN", "GRPC_VERBOSITY")}
    env["NO_COLOR"] = "1"
    with open(tmp_path / "stderr", "w") as err:
        child = subprocess.Popen([sys.executable, "-c", LISTENER, *args], env=env, stdin=subprocess.PIPE,
                                 stderr=err, text=True)
        try:
            for fault in faults:
                fault(port, certs)
        finally:
            child.communicate(input="", timeout=60)
    stderr = (tmp_path / "stderr").read_text()
    assert child.returncode == 0, stderr[-2000:]
    # Within the minute: the first of each kind at its own level, the repeats only counted.
    lines = [line for line in stderr.splitlines() if says in line]
    level = " WARN " if listener == "prometheus" else " ERROR "
    assert len(lines) == 2 and all(level in line for line in lines), stderr[:2000]
    first, second = (line.split(says, 1)[1] for line in lines)
    assert first != second, stderr[:2000]
