"""The Langfuse exporter from Python: its configuration class, and the batches a workflow run with
a model call sends to a local ingestion server."""

import base64
import json
import re
import subprocess
import sys
import textwrap

import pytest
from servers import Reply

import vornex as v


def test_config_defaults_properties_and_repr():
    c = v.LangfuseConfig("pk-1", "sk-secret")
    assert (c.public_key, c.secret_key, c.host, c.batch_size, c.flush_interval_ms) == ("pk-1", "sk-secret", None, 100, 5000)
    assert repr(c) == "LangfuseConfig(public_key=pk-1, host=None, batch_size=100, flush_interval_ms=5000)"
    c.host = 'http://h"x\\'
    c.batch_size = 0
    c.flush_interval_ms = 2**64 - 1
    assert repr(c) == ('LangfuseConfig(public_key=pk-1, host=Some("http://h\\"x\\\\"), batch_size=0, '
                       "flush_interval_ms=18446744073709551615)")
    assert "sk-secret" not in repr(c)
    c.host = None
    assert c.host is None
    k = v.LangfuseConfig(public_key="a", secret_key="b", host="https://x", batch_size=1, flush_interval_ms=0)
    assert (k.host, k.batch_size, k.flush_interval_ms) == ("https://x", 1, 0)
    assert v.LangfuseConfig.__text_signature__ == "(public_key, secret_key, host=None, batch_size=100, flush_interval_ms=5000)"
    assert v.LangfuseConfig.__doc__.startswith("Configuration for the Langfuse LLM observability exporter.")


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((1, "s"), {}, TypeError, "public_key"),
    (("p", None), {}, TypeError, "secret_key"),
    (("p", "s", 3), {}, TypeError, "host"),
    (("p", "s"), {"batch_size": "1"}, TypeError, "batch_size"),
    (("p",), {}, TypeError, "secret_key"),
    (("p", "s"), {"batch_size": -1}, OverflowError, "negative"),
    (("p", "s"), {"flush_interval_ms": 2**64}, OverflowError, None),
])
def test_config_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc, match=text):
        v.LangfuseConfig(*args, **kwargs)


def test_config_setter_refuses_wrong_types_and_keeps_the_value():
    c = v.LangfuseConfig("p", "s", host="https://h")
    for attr, bad in [("public_key", 1), ("host", 2), ("batch_size", -3), ("flush_interval_ms", "x")]:
        before = getattr(c, attr)
        with pytest.raises((TypeError, OverflowError)):
            setattr(c, attr, bad)
        assert getattr(c, attr) == before


@pytest.mark.parametrize("args", [(), (1,), ("cfg",)])
def test_init_langfuse_argument_errors(args):
    with pytest.raises(TypeError):
        v.init_langfuse(*args)


# The exporter is process-wide, so each run happens in a child process; its exit sends what is
# still queued (the interpreter-exit flush).
RUN = textwrap.dedent(
    """
    import asyncio, sys, time
    import vornex as v
    from vornex import ChatMessage, StartEvent, StopEvent, Workflow, step

    host, batch_size = sys.argv[1], int(sys.argv[2])
    v.init_langfuse(v.LangfuseConfig("pk-lf-1", "sk-lf-2", host=host, batch_size=batch_size,
                                     flush_interval_ms=3_600_000))

    class Echo(v.CompletionModel):
        def __init__(self):
            super().__init__(model_id="echo-1")

        async def complete(self, messages, options=None):
            return {"model": "echo-1", "content": "re: " + messages[-1].content, "finish_reason": "stop",
                    "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}

    model = v.wrap_with_tracing(Echo(), "echo")

    @step
    async def ask(ctx, ev: StartEvent):
        r = await model.complete([ChatMessage.user(ev.q)])
        return StopEvent(result=r.content)

    async def main():
        for q in sys.argv[3:]:
            handler = await Workflow("lf-demo", [ask], timeout=10).run(q=q)
            print((await handler.result()).result, flush=True)

    started = time.monotonic()
    asyncio.run(main())
    print(f"ran in {time.monotonic() - started:.1f}s", flush=True)
    """
)


def run_child(host, batch_size, *questions, timeout=60):
    return subprocess.run([sys.executable, "-c", RUN, host, str(batch_size), *questions], capture_output=True,
                          text=True, timeout=timeout)


def test_workflow_run_and_model_call_reach_the_ingestion_api(http_server):
    http_server.route("POST", "/api/public/ingestion", Reply.json({"successes": [], "errors": []}, status=207))
    out = run_child(http_server.url(""), 100, "hi")
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[0] == "re: hi"
    assert http_server.wait_for_requests(1)
    [request] = http_server.requests
    assert (request.method, request.target) == ("POST", "/api/public/ingestion")
    assert request.header("authorization") == "Basic " + base64.b64encode(b"pk-lf-1:sk-lf-2").decode()
    assert request.header("content-type") == "application/json"
    assert request.body == json.dumps(request.json(), separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()

    events = {e["type"]: e for e in request.json()["batch"]}
    assert list(events) == ["generation-create", "span-create", "trace-create"]  # in the order spans closed
    trace, span, generation = events["trace-create"], events["span-create"], events["generation-create"]
    run_id = trace["body"]["id"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", run_id)
    assert trace["body"]["name"] == "lf-demo"
    assert trace["body"]["metadata"] == {"run_id": run_id, "workflow_name": "lf-demo"}
    assert trace["body"]["timestamp"] == trace["timestamp"]
    assert set(trace["body"]) == {"id", "metadata", "name", "timestamp"}

    assert span["body"]["name"] == "ask"
    assert (span["body"]["traceId"], span["body"]["parentObservationId"]) == (run_id, run_id)
    assert span["body"]["level"] == "DEFAULT"
    assert span["body"]["metadata"]["step_name"] == "ask"

    body = generation["body"]
    assert (body["name"], body["model"]) == ("echo/echo-1", "echo-1")
    assert body["traceId"] == run_id
    assert body["parentObservationId"] == span["body"]["id"]
    assert body["usage"] == {"input": 1, "output": 2, "total": 3}
    assert body["metadata"]["finish_reason"] == "stop"
    assert isinstance(body["metadata"]["duration_ms"], int)
    for key in ("model", "provider", "prompt_tokens", "completion_tokens", "total_tokens"):
        assert key not in body["metadata"]
    for e in events.values():
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e["timestamp"])
    assert len({e["id"] for e in events.values()}) == 3


def test_stalled_ingestion_server_neither_blocks_the_runs_nor_the_exit(http_server):
    http_server.route("POST", "/api/public/ingestion", Reply(never_answer=True))
    out = run_child(http_server.url(""), 1, *[f"q{i}" for i in range(30)], timeout=120)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[:30] == [f"re: q{i}" for i in range(30)]
    assert http_server.requests  # the first batch went out and was never answered
