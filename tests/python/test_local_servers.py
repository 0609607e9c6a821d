"""The harness's scripted HTTP server: what it records and how it answers (other suites rely on it)."""

import http.client
import socket

import pytest

from servers import Reply


def connect(server, timeout=5):
    return http.client.HTTPConnection("127.0.0.1", server.port, timeout=timeout)


def test_records_requests_and_answers_from_routes(http_server):
    http_server.route("POST", "/v1/chat", Reply.json({"ok": True}, status=201))
    conn = connect(http_server)
    conn.putrequest("POST", "/v1/chat?x=1&y=a+b")
    conn.putheader("X-Multi", "1")
    conn.putheader("X-Multi", "2")
    conn.putheader("Content-Length", "7")
    conn.endheaders(b'{"a":1}')
    resp = conn.getresponse()
    assert (resp.status, resp.read()) == (201, b'{"ok": true}')
    conn.request("GET", "/missing")
    missing = conn.getresponse()
    assert (missing.status, missing.read()) == (404, b"no route")

    first = http_server.requests[0]
    assert (first.method, first.path, first.query) == ("POST", "/v1/chat", "x=1&y=a+b")
    assert first.header_values("x-multi") == ["1", "2"]
    assert first.json() == {"a": 1}
    assert http_server.connections == 1


def test_chunked_pieces_and_a_silent_route(http_server):
    http_server.add_routes(
        {
            ("GET", "/sse"): Reply.sse(["one", "two"], chunk_delay=0.01),
            ("GET", "/silent"): Reply(never_answer=True),
        }
    )
    conn = connect(http_server)
    conn.request("GET", "/sse")
    assert conn.getresponse().read() == b"data: one\n\ndata: two\n\n"

    silent = connect(http_server, timeout=0.3)
    silent.request("GET", "/silent")
    with pytest.raises(socket.timeout):
        silent.getresponse()
    assert http_server.wait_for_requests(2)
