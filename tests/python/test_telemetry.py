"""Telemetry entry points: the Prometheus endpoint (its exposition read by prometheus-client) and the
model-call tracing wrapper."""

import asyncio
import http.client
import socket
import subprocess
import sys
import textwrap

import pytest
from prometheus_client.parser import text_string_to_metric_families

import vornex as v
from vornex import ChatMessage

# The recorder is process-wide and installed once, so the endpoint is exercised in a child process.
PROMETHEUS = textwrap.dedent(
    """
    import http.client, socket, sys
    from prometheus_client.parser import text_string_to_metric_families
    import vornex as v

    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def get(port, path, method="GET"):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request(method, path)
        r = c.getresponse()
        return r.status, r.getheader("content-type"), r.read().decode()

    def raises(call):
        try:
            call()
        except RuntimeError as e:
            return str(e)
        return "no error"

    # A port another socket holds: the listener error, and nothing installed.
    with socket.socket() as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        print(raises(lambda: v.init_prometheus(held.getsockname()[1])))
    port = free_port()
    print(v.init_prometheus(port=port))
    for path, method in [("/metrics", "GET"), ("/", "GET"), ("/metrics", "POST"), ("/health", "GET"),
                         ("/health?probe=1", "GET"), ("/healthz", "GET")]:
        status, ctype, body = get(port, path, method)
        families = [] if body == "OK" else list(text_string_to_metric_families(body))
        print(path, method, status, ctype, repr(body), families)
    print(raises(lambda: v.init_prometheus(port)))
    print(raises(lambda: v.init_prometheus(free_port())))
    print(get(port, "/health")[2])
    """
)


def test_prometheus_endpoint_answers_and_installs_once():
    out = subprocess.run([sys.executable, "-c", PROMETHEUS], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("Workflow error: init_prometheus failed: failed to create HTTP listener: ")
    assert lines[1] == "None"
    assert lines[2:8] == [
        "/metrics GET 200 text/plain '' []",
        "/ GET 200 text/plain '' []",
        "/metrics POST 200 text/plain '' []",
        "/health GET 200 text/plain 'OK' []",
        "/health?probe=1 GET 200 text/plain 'OK' []",
        "/healthz GET 200 text/plain '' []",
    ]
    assert lines[8].startswith("Workflow error: init_prometheus failed: failed to create HTTP listener: ")
    assert lines[9] == (
        "Workflow error: init_prometheus failed: failed to install exporter as global recorder: "
        "attempted to set a recorder after the metrics system was already initialized")
    assert lines[10] == "OK"


# Clients that connect and hold their connections without finishing a request: more of them than
# the endpoint has slots, half of them having sent part of a request head.
IDLE_CLIENTS = textwrap.dedent(
    """
    import http.client, socket, time
    from prometheus_client.parser import text_string_to_metric_families
    import vornex as v

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    v.init_prometheus(port)

    def scrape():
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
            c.request("GET", "/metrics")
            r = c.getresponse()
            body = r.read().decode()
            return r.status, r.getheader("content-type"), len(list(text_string_to_metric_families(body)))
        except OSError as e:
            return type(e).__name__

    held = []
    for i in range(300):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        held.append(s)
    time.sleep(0.5)  # let the handshakes finish
    for i, s in enumerate(held):
        if i % 2:
            try:
                s.send(b"GET /metrics HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nX-Slow: ")
            except OSError:
                pass
    print(scrape())
    for s in held:
        s.close()
    print(scrape())
    """
)


def test_prometheus_endpoint_answers_a_new_client_while_idle_ones_hold_its_slots():
    out = subprocess.run([sys.executable, "-c", IDLE_CLIENTS], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["(200, 'text/plain', 0)"] * 2
    assert len(out.stderr) < 1000, out.stderr


@pytest.mark.parametrize("args, error, text", [
    (("9464",), TypeError, "port"),
    ((9.5,), TypeError, "port"),
    ((65536,), OverflowError, "out of range integral type conversion attempted"),
    ((-1,), OverflowError, "out of range integral type conversion attempted"),
    ((), TypeError, "port"),
])
def test_init_prometheus_argument_errors(args, error, text):
    with pytest.raises(error, match=text):
        v.init_prometheus(*args)


def test_init_prometheus_bad_bind_address_is_a_listener_error():
    with pytest.raises(RuntimeError, match="^Workflow error: init_prometheus failed: failed to create HTTP listener: "):
        v.init_prometheus(0, bind_address="not-an-address")


class Echo(v.CompletionModel):
    def __init__(self):
        super().__init__(model_id="echo-1")

    async def complete(self, messages, options=None):
        if messages[-1].content == "fail":
            raise ValueError("refused")
        return {"model": "echo-1", "content": "re: " + messages[-1].content,
                "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}


def test_wrap_with_tracing_passes_calls_and_errors_through():
    inner = Echo()
    traced = v.wrap_with_tracing(inner, provider_name="")
    assert type(traced) is v.CompletionModel
    assert traced.model_id == "echo-1"
    twice = v.wrap_with_tracing(traced, "outer")

    async def main():
        r = await twice.complete([ChatMessage.user("hi")])
        assert r.content == "re: hi"
        assert r.usage.total_tokens == 3
        with pytest.raises(Exception, match="refused"):
            await traced.complete([ChatMessage.user("fail")])
        r = await v.wrap_with_tracing(inner, "again").complete([ChatMessage.user("still")])
        assert r.content == "re: still"  # the given object stays usable

    asyncio.run(main())


@pytest.mark.parametrize("args, name", [((1, "p"), "model"), ((1, 2), "model"), ((Echo(), 2), "provider_name")])
def test_wrap_with_tracing_argument_errors(args, name):
    with pytest.raises(TypeError, match=name):
        v.wrap_with_tracing(*args)
