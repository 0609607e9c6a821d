"""Ctrl-C stops a blocking call: a child process starts one against a server that accepts the
connection and never answers, the test sends SIGINT once the request is on the wire, and the child
must see KeyboardInterrupt and exit cleanly instead of hanging. The child may inherit SIGINT ignored
(a suite started in the background from a script); it puts Python's own handling back first."""
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading

import pytest

PROGRAM = textwrap.dedent(
    """
    import os, signal, sys
    import vornex as v

    signal.signal(signal.SIGINT, signal.default_int_handler)
    call, base = sys.argv[1], sys.argv[2]
    options = v.ProviderOptions(api_key="k", model="m", base_url=base + "/v1")
    try:
        if call == "complete":
            v.BlockingCompletionModel(v.CompletionModel.openai(options=options)).complete(
                [v.ChatMessage.user("hello")])
        elif call == "embed":
            v.BlockingEmbeddingModel(v.EmbeddingModel.openai(options=options)).embed(["hello"])
        elif call == "download":
            os.environ["HF_ENDPOINT"] = base
            v.TractEmbedModel(options=v.TractOptions(cache_dir=sys.argv[3]))
        print("returned")
    except KeyboardInterrupt:
        print("interrupted")
    """
)

# Starts the program given after it with SIGINT ignored, as a shell starts a background job.
IGNORING_SIGINT = ("import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                   "os.execv(sys.executable, [sys.executable] + sys.argv[1:])")


class SilentServer:
    """Accepts connections on 127.0.0.1, reads what comes and never answers."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.connected = threading.Event()
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)
            conn.recv(65536)  # the request has arrived
            self.connected.set()

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


@pytest.fixture
def silent_server():
    server = SilentServer()
    yield server
    server.close()


@pytest.mark.parametrize("sigint", ["inherited", "ignored"])
@pytest.mark.parametrize("call", ["complete", "embed", "download"])
def test_ctrl_c_stops_a_blocking_call(call, sigint, silent_server, tmp_path):
    env = dict(os.environ)
    env.pop("HF_ENDPOINT", None)
    start = [sys.executable] + (["-c", IGNORING_SIGINT] if sigint == "ignored" else [])
    child = subprocess.Popen(start + ["-c", PROGRAM, call, silent_server.url, str(tmp_path)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert silent_server.connected.wait(30), "the call never reached the server"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err[-3000:]
    assert out.strip() == "interrupted"
    assert "Fatal Python error" not in err
