"""The OTLP trace export: OtlpConfig, init_otlp, and what a collector on 127.0.0.1 receives from a
workflow run and a model call. The export is process-wide once set up, so each run happens in a
child interpreter."""

import os
import textwrap
import time

import pytest

import vornex as v
from servers import Reply
from servers.otlp import OtlpCollector, attributes

pytest.importorskip("grpc")

# A workflow whose second step calls a model twice wrapped in tracing, and one whose step fails.
# The last line printed is the time the script finished its work.
RUN = textwrap.dedent(
    """
    import asyncio, os, sys, time
    import vornex as v

    v.init_otlp(v.OtlpConfig(endpoint=os.environ.get("COLLECTOR", ""), service_name="svc"))
    model = v.wrap_with_tracing(
        v.CompletionModel.openai(options=v.ProviderOptions(api_key="k", model="m", base_url=os.environ["LLM"])),
        "wrapped")

    class Go(v.Event):
        pass

    @v.step
    async def begin(ctx, ev: v.StartEvent):
        return Go(n=1)

    @v.step
    async def call(ctx, ev: Go):
        r = await model.complete([v.ChatMessage.user("hi")])
        return v.StopEvent(result=r.content)

    @v.step
    async def broken(ctx, ev: v.StartEvent):
        raise ValueError("no")

    async def main():
        handler = await v.Workflow("flow", [begin, call], timeout=30).run()
        print((await handler.result()).result)
        try:
            await (await v.Workflow("failing", [broken], timeout=30).run()).result()
        except Exception as e:
            print("failed:", type(e).__name__)

    for _ in range(int(os.environ.get("ROUNDS", "1"))):
        asyncio.run(main())
    time.sleep(float(os.environ.get("LINGER", "0")))
    print(time.time())
    """
)


def chat_reply():
    return Reply.json({
        "id": "c1", "object": "chat.completion", "model": "served",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 5, "total_tokens": 8},
    })


@pytest.fixture
def collector():
    with OtlpCollector() as c:
        yield c


def run(run_python, collector, http_server, **env):
    http_server.route("POST", "/v1/chat/completions", chat_reply())
    base = {"COLLECTOR": collector.endpoint if collector else "", "LLM": http_server.url("/v1")}
    base.update(env)
    return run_python(RUN, env=base)


def by_name(spans, name):
    return [s for _, _, s in spans if s.name == name]


def test_run_and_model_call_reach_the_collector(run_python, collector, http_server):
    proc = run(run_python, collector, http_server,
               OTEL_SERVICE_NAME="other", OTEL_RESOURCE_ATTRIBUTES="a=b",
               OTEL_EXPORTER_OTLP_HEADERS="x-team=blue,Authorization=Bearer%20t0k")
    assert proc.stdout.splitlines()[:2] == ["pong", "failed: RuntimeError"]
    # Exported at interpreter exit, long before the 5 s schedule delay.
    assert collector.wait_for_spans(1, timeout=1)
    spans = collector.spans()

    # One resource with the configured service name only, one scope.
    assert {tuple(sorted(r.items())) for r, _, _ in spans} == {(("service.name", "svc"),)}
    assert {(s.name, s.version) for _, s, _ in spans} == {("vornex", "")}
    meta = collector.exports[0].metadata
    assert meta["x-team"] == "blue"
    assert meta["authorization"] == "Bearer t0k"

    runs = {attributes(s.attributes)["workflow_name"]: s for s in by_name(spans, "workflow.run")}
    assert set(runs) == {"flow", "failing"}
    flow = runs["flow"]
    flow_attrs = attributes(flow.attributes)
    assert len(flow_attrs["run_id"]) == 36 and flow_attrs["target"] == "vornex_core::event_loop"
    assert flow.parent_span_id == b""
    assert len(flow.trace_id) == 16 and len(flow.span_id) == 8
    assert flow.start_time_unix_nano <= flow.end_time_unix_nano
    # An event inside the run becomes a span event; the run span itself has no level.
    [done] = [e for e in flow.events if e.name == "workflow completed via StopEvent"]
    assert attributes(done.attributes) == {"level": "INFO", "target": "vornex_core::event_loop"}
    assert flow.start_time_unix_nano <= done.time_unix_nano <= flow.end_time_unix_nano
    assert "level" not in flow_attrs

    steps = {attributes(s.attributes)["step_name"]: s for s in by_name(spans, "workflow.step")}
    assert set(steps) == {"begin", "call", "broken"}
    for name, run_name in [("begin", "flow"), ("call", "flow"), ("broken", "failing")]:
        step = steps[name]
        assert step.parent_span_id == runs[run_name].span_id
        assert step.trace_id == runs[run_name].trace_id
        assert runs[run_name].start_time_unix_nano <= step.start_time_unix_nano
        assert step.end_time_unix_nano <= runs[run_name].end_time_unix_nano
        a = attributes(step.attributes)
        assert isinstance(a["duration_ms"], int)
        assert isinstance(a["thread.id"], int)
    assert runs["flow"].trace_id != runs["failing"].trace_id
    ok, error = 1, 2  # STATUS_CODE_OK, STATUS_CODE_ERROR
    assert steps["begin"].status.code == ok and attributes(steps["begin"].attributes)["otel.status_code"] == "OK"
    assert steps["broken"].status.code == error

    # The wrapper's span encloses the provider's own, in one trace.
    calls = by_name(spans, "llm.complete")
    assert len(calls) == 2
    outer = next(s for s in calls if attributes(s.attributes)["provider"] == "wrapped")
    inner = next(s for s in calls if s is not outer)
    assert inner.parent_span_id == outer.span_id and inner.trace_id == outer.trace_id
    a = attributes(outer.attributes)
    assert a["model"] == "m" and a["target"] == "vornex_telemetry::spans"
    assert (a["prompt_tokens"], a["completion_tokens"], a["total_tokens"]) == (3, 5, 8)
    assert a["finish_reason"] == "stop" and isinstance(a["duration_ms"], int)
    assert "level" not in a


def test_spans_go_in_batches_while_the_program_runs(run_python, collector, http_server):
    # Every round gives 7 spans: 2 runs, 3 steps, 2 model calls (one of them the wrapper's);
    # batches of 4 leave as soon as they fill, well before the program ends.
    proc = run(run_python, collector, http_server, ROUNDS="3", LINGER="2",
               OTEL_BSP_MAX_EXPORT_BATCH_SIZE="4", OTEL_BSP_SCHEDULE_DELAY="60000")
    finished = float(proc.stdout.splitlines()[-1])
    sizes = [sum(len(ss.spans) for rs in e.request.resource_spans for ss in rs.scope_spans)
             for e in collector.exports]
    assert max(sizes) == 4
    assert sum(sizes) == 21
    full = [e for e, n in zip(collector.exports, sizes) if n == 4]
    assert len(full) == 5 and all(e.received < finished for e in full)


@pytest.mark.parametrize("fail", [True, False], ids=["refusing", "stalled"])
def test_a_collector_that_is_down_does_not_hold_the_program(run_python, http_server, fail):
    import socket

    if fail:
        # A collector that answers every export with an error.
        with OtlpCollector(fail=True) as refusing:
            proc = run(run_python, refusing, http_server, ROUNDS="2", OTEL_BSP_MAX_EXPORT_BATCH_SIZE="2")
            assert refusing.exports
    else:
        # A listener that never answers: exports wait out their time-out off the program's threads,
        # and the exit flush waits a bounded time only.
        with socket.socket() as stalled:
            stalled.bind(("127.0.0.1", 0))
            stalled.listen(64)
            endpoint = f"http://127.0.0.1:{stalled.getsockname()[1]}"
            started = time.monotonic()
            proc = run(run_python, None, http_server, ROUNDS="2", COLLECTOR=endpoint,
                       OTEL_EXPORTER_OTLP_TIMEOUT="60000", OTEL_BSP_EXPORT_TIMEOUT="60000")
            assert time.monotonic() - started < 40  # not the export time-out
    assert proc.returncode == 0
    assert proc.stdout.splitlines()[:4] == ["pong", "failed: RuntimeError"] * 2
    if fail:
        assert "OTLP export of" in proc.stderr


def test_endpoint_from_the_environment(run_python, collector, http_server):
    run(run_python, None, http_server, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT=collector.endpoint,
        OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:1")
    assert by_name(collector.spans(), "workflow.run")


def test_filter_comes_from_the_log_variable(run_python, collector, http_server):
    run(run_python, collector, http_server, VORNEX_LOG="warn,vornex_telemetry=info")
    assert {s.name for _, _, s in collector.spans()} == {"llm.complete"}


def test_headers_stay_off_plaintext_to_other_hosts_unless_named(run_python):
    code = textwrap.dedent(
        """
        import vornex as v
        v.init_otlp(v.OtlpConfig(endpoint="", service_name="s"))
        v.init_otlp(v.OtlpConfig(endpoint="http://192.0.2.1:4317", service_name="s"))
        """
    )
    proc = run_python(code, env={"OTEL_EXPORTER_OTLP_ENDPOINT": "http://192.0.2.1:4317",
                                 "OTEL_EXPORTER_OTLP_HEADERS": "api-key=secret"})
    lines = [line for line in proc.stderr.splitlines() if "OTLP headers" in line]
    assert len(lines) == 2
    assert "are not sent to http://192.0.2.1:4317" in lines[0]
    assert "are sent without TLS to http://192.0.2.1:4317" in lines[1]
    assert "secret" not in proc.stderr


# --- the configuration class and the set-up's errors (nothing gets installed) ---------------------

def test_otlp_config_fields_and_repr():
    c = v.OtlpConfig(endpoint="http://h:1,x)", service_name="")
    assert repr(c) == "OtlpConfig(endpoint=http://h:1,x), service_name=)"
    c.service_name = "svc"
    assert (c.endpoint, c.service_name) == ("http://h:1,x)", "svc")
    with pytest.raises(TypeError):
        c.endpoint = 1
    assert c.endpoint == "http://h:1,x)"
    with pytest.raises((AttributeError, TypeError)):
        del c.endpoint


@pytest.mark.parametrize("args, kwargs", [
    (("http://h", "s"), {}),
    ((), {"endpoint": "http://h"}),
    ((), {"endpoint": "http://h", "service_name": "s", "extra": 1}),
    ((), {"endpoint": 1, "service_name": "s"}),
])
def test_otlp_config_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        v.OtlpConfig(*args, **kwargs)


@pytest.mark.parametrize("args", [(), (1,), ("http://127.0.0.1:4317",)])
def test_init_otlp_argument_errors(args):
    with pytest.raises(TypeError):
        v.init_otlp(*args)


@pytest.mark.parametrize("endpoint, env, message", [
    ("http://local host:4317", {}, "invalid URI http://local host:4317. Reason "),
    ("grpc://127.0.0.1:4317", {}, "invalid URI grpc://127.0.0.1:4317. Reason unsupported scheme"),
    ("127.0.0.1:4317", {}, "invalid URI 127.0.0.1:4317. Reason "),
    ("http://127.0.0.1:99999", {}, "invalid URI http://127.0.0.1:99999. Reason invalid port"),
    ("http://127.0.0.1:4317", {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION": "gzip"},
     "feature 'gzip-compression' is required to use the compression algorithm 'gzip'"),
    ("http://127.0.0.1:4317", {"OTEL_EXPORTER_OTLP_COMPRESSION": "zstd"},
     "feature 'zstd-compression' is required to use the compression algorithm 'zstd'"),
    ("", {"OTEL_EXPORTER_OTLP_COMPRESSION": "br"}, "unsupported compression algorithm 'br'"),
])
def test_init_otlp_setup_errors(monkeypatch, endpoint, env, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    with pytest.raises(RuntimeError) as e:
        v.init_otlp(config=v.OtlpConfig(endpoint=endpoint, service_name="s"))
    assert str(e.value).startswith("Workflow error: init_otlp failed: " + message)


# --- where every span sits -------------------------------------------------------------------------

# What both runs below share: the export, a model, and the calls a step can make with it: through the
# provider, through the tracing wrapper, as a stream, as a batch of two, as an agent's loop, and from a
# Python model that the engine calls.
COMMON = textwrap.dedent(
    """
    import asyncio, os
    import vornex as v

    v.init_otlp(v.OtlpConfig(endpoint=os.environ["COLLECTOR"], service_name="svc"))
    model = v.CompletionModel.openai(options=v.ProviderOptions(api_key="k", model="m", base_url=os.environ["LLM"]))
    hi = [v.ChatMessage.user("hi")]

    async def stream():
        assert [c async for c in model.stream(hi)]

    class Delegating(v.CompletionModel):
        async def complete(self, messages, options=None):
            return await model.complete(messages, options)

    CALLS = {
        "complete": lambda: model.complete(hi),
        "traced": lambda: v.wrap_with_tracing(model, "wrapped").complete(hi),
        "stream": stream,
        "batch": lambda: v.complete_batch(model, [hi, hi]),
        "agent": lambda: v.run_agent(model, hi, tools=[]),
        "python-model": lambda: Delegating().with_retry().complete(hi),
    }

    def asking(name, *calls):
        @v.step
        async def ask(ctx, ev: v.StartEvent):
            for call in calls:
                await CALLS[call]()
            return v.StopEvent(result=name)

        return v.Workflow(name, [ask], timeout=30)
    """
)

# A pipeline of a sequential stage and a parallel one of two branches; each workflow's first step
# hands on to a second one, which makes the calls.
PIPELINE = COMMON + textwrap.dedent(
    """
    class Go(v.Event):
        pass

    def flow(name, *calls):
        @v.step
        async def begin(ctx, ev: v.StartEvent):
            return Go()

        @v.step
        async def work(ctx, ev: Go):
            for call in calls:
                await CALLS[call]()
            return v.StopEvent(result=name)

        return v.Workflow(name, [begin, work], timeout=30)

    async def main():
        pipeline = (v.PipelineBuilder("p")
                    .stage(v.Stage("first", flow("seq", "complete")))
                    .parallel(v.ParallelStage("fan", [v.Stage("a", flow("wa", "traced", "stream")),
                                                      v.Stage("b", flow("wb", "batch", "agent"))]))
                    .build())
        result = await (await pipeline.start()).result()
        print(sorted(result.final_output.items()))

    asyncio.run(main())
    """
)

# A workflow whose job goes to a sub-workflow step and to a parallel sub-workflows step at once; the
# child runs make the calls, and a last step collects their outputs.
SUB_WORKFLOWS = COMMON + textwrap.dedent(
    """
    @v.step
    async def emit(ctx, ev: v.StartEvent):
        return v.Event("Job")

    @v.step(accepts=["one::output", "a::output", "b::output"])
    async def collect(ctx, ev):
        got = ctx.get("got", []) + [ev.event_type]
        ctx.set("got", got)
        if len(got) == 3:
            return v.StopEvent(result=sorted(got))

    async def main():
        one = v.SubWorkflowStep("one", ["Job"], ["one::output"], asking("c1", "complete", "python-model"))
        fan = v.ParallelSubWorkflowsStep("fan", ["Job"], [], [
            v.SubWorkflowStep("a", ["Job"], [], asking("ca", "batch")),
            v.SubWorkflowStep("b", ["Job"], [], asking("cb", "stream"))])
        flow = (v.WorkflowBuilder("parent").step(emit).add_subworkflow_step(one).add_parallel_subworkflows(fan)
                .step(collect).timeout(30).build())
        print((await (await flow.run()).result()).result)

    asyncio.run(main())
    """
)


def run_spans(name, *calls):
    """The spans a one-step workflow run opens when its step handles the start event and makes
    `calls` (lines of the trees below, the run's own first)."""
    return [f"workflow.run {name}",
            "  workflow.event vornex::StartEvent",
            "    workflow.step ask",
            *("      " + call for call in calls),
            "  workflow.event vornex::StopEvent"]


def two_step_run_spans(name, *calls):
    return [f"workflow.run {name}",
            "  workflow.event Go",
            "    workflow.step work",
            *("      " + call for call in calls),
            "  workflow.event vornex::StartEvent",
            "    workflow.step begin",
            "  workflow.event vornex::StopEvent"]


def nest(lines, depth):
    return ["  " * depth + line for line in lines]


# Every span of each run, each under the span that opened it (children in order of their lines), all
# in one trace.
CASES = {
    "pipeline": (PIPELINE, "[('a', 'wa'), ('b', 'wb')]", [
        "pipeline.run p",
        "  pipeline.stage fan",
        "    pipeline.stage.parallel 2",
        *nest(two_step_run_spans("wa", "llm.complete wrapped", "  llm.complete openai", "llm.stream openai"), 3),
        *nest(two_step_run_spans("wb", "llm.complete openai", "llm.complete openai", "llm.complete openai"), 3),
        "  pipeline.stage first",
        "    pipeline.stage.sequential first",
        *nest(two_step_run_spans("seq", "llm.complete openai"), 3),
    ]),
    "sub-workflows": (SUB_WORKFLOWS, "['a::output', 'b::output', 'one::output']", [
        "workflow.run parent",
        "  workflow.event Job",
        "    workflow.parallel_subworkflows fan",
        *nest(run_spans("ca", "llm.complete openai", "llm.complete openai"), 3),
        *nest(run_spans("cb", "llm.stream openai"), 3),
        "    workflow.subworkflow one",
        *nest(run_spans("c1", "llm.complete openai", "llm.complete openai"), 3),
        "  workflow.event a::output",
        "    workflow.step collect",
        "  workflow.event b::output",
        "    workflow.step collect",
        "  workflow.event one::output",
        "    workflow.step collect",
        "  workflow.event vornex::StartEvent",
        "    workflow.step emit",
        "  workflow.event vornex::StopEvent",
    ]),
}

# The attribute that tells spans of one name apart.
LABELS = {"pipeline.run": "pipeline_name", "pipeline.stage": "stage_name", "pipeline.stage.sequential": "stage_name",
          "pipeline.stage.parallel": "branch_count", "workflow.run": "workflow_name", "workflow.event": "event_type",
          "workflow.step": "step_name", "workflow.subworkflow": "step_name",
          "workflow.parallel_subworkflows": "step_name", "llm.complete": "provider", "llm.stream": "provider"}


def span_tree(spans):
    """The spans as indented lines, each under its parent, children sorted by their own lines."""
    by_id = {s.span_id: s for s in spans}
    children = {}
    for s in spans:
        children.setdefault(s.parent_span_id if s.parent_span_id in by_id else b"", []).append(s)

    def lines(span):
        own = [f"{span.name} {attributes(span.attributes).get(LABELS.get(span.name, ''), '')}"]
        for block in sorted((lines(c) for c in children.get(span.span_id, [])), key=lambda b: b[0]):
            own += ["  " + line for line in block]
        return own

    return [line for block in sorted((lines(r) for r in children.get(b"", [])), key=lambda b: b[0])
            for line in block]


def chat_or_stream(request):
    if not request.json().get("stream"):
        return chat_reply()
    chunk = '{"id": "c1", "model": "served", "choices": [{"index": 0, "delta": {"content": "pong"}, "finish_reason": "stop"}]}'
    return Reply.sse([chunk, "[DONE]"])


@pytest.mark.parametrize("case", CASES)
def test_every_span_of_a_run_sits_under_its_parent_in_one_trace(case, run_python, collector, http_server):
    script, printed, expected = CASES[case]
    http_server.route("POST", "/v1/chat/completions", chat_or_stream)
    # The event spans are at debug level; the steps' spans sit in them.
    proc = run_python(script, env={"COLLECTOR": collector.endpoint, "LLM": http_server.url("/v1"),
                                   "VORNEX_LOG": "info,vornex_core::event_loop=debug"})
    assert proc.stdout.splitlines() == [printed]
    spans = [s for _, _, s in collector.spans()]
    assert span_tree(spans) == expected
    assert len({s.trace_id for s in spans}) == 1
