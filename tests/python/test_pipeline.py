"""Pipelines from Python: stage classes, the builder, runs with conditions, mappers, parallel joins,
persistence callbacks, events and progress, pause and resume across processes, and the snapshot classes."""
import asyncio
import json
import subprocess
import sys
import textwrap

import pytest

from vornex import (
    Event,
    JoinStrategy,
    ParallelStage,
    PipelineBuilder,
    PipelineError,
    PipelineSnapshot,
    RetryConfig,
    Stage,
    StageKind,
    StartEvent,
    StopEvent,
    VornexError,
    Workflow,
    step,
)

NIL = "00000000-0000-0000-0000-000000000000"


def workflow(name, fn, delay=0.0):
    """A one-step workflow whose result is fn(input)."""

    @step
    async def run(ctx, ev: StartEvent):
        if delay:
            await asyncio.sleep(delay)
        ctx.write_event_to_stream(Event("note", stage=name))
        return StopEvent(result=fn(ev.to_dict()))

    return Workflow(name, [run], timeout=30)


def plus_one(value):
    return value + 1 if isinstance(value, int) else 1


def failing_workflow(name, message):
    @step
    async def run(ctx, ev: StartEvent):
        raise ValueError(message)

    return Workflow(name, [run], timeout=30)


def build(*stages, **settings):
    b = PipelineBuilder("p")
    for s in stages:
        b = b.parallel(s) if isinstance(s, ParallelStage) else b.stage(s)
    for key, value in settings.items():
        getattr(b, key)(value)
    return b.build()


# --- classes and definition checks -------------------------------------------------------------------


def test_stage_classes_and_reprs():
    wf = workflow("w", plus_one)
    s = Stage("ingest", wf, condition=lambda state: True)
    assert s.name == "ingest"
    assert repr(s) == 'Stage(name="ingest", has_input_mapper=false, has_condition=true)'
    assert repr(Stage('a"b', wf, None, None)) == 'Stage(name="a\\"b", has_input_mapper=false, has_condition=false)'
    p = ParallelStage("fanout", [s, s, s])
    assert repr(p) == 'ParallelStage(name="fanout", branches=3, join_strategy=WaitAll)'
    assert p.join_strategy is JoinStrategy.WaitAll
    assert repr(ParallelStage("f", [], JoinStrategy.FirstCompletes)) == (
        'ParallelStage(name="f", branches=0, join_strategy=FirstCompletes)'
    )
    assert JoinStrategy.__doc__ == "How to join the results of parallel branches."
    assert StageKind.Parallel == 1 and int(StageKind.Sequential) == 0 and JoinStrategy.FirstCompletes == 1
    assert JoinStrategy.WaitAll != "WaitAll"
    with pytest.raises(TypeError):
        hash(JoinStrategy.WaitAll)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda wf: Stage("s", 42), "argument 'workflow'"),
        (lambda wf: ParallelStage("p", "ab"), "argument 'branches': Can't extract `str` to `Vec`"),
        (lambda wf: ParallelStage("p", {1}), "argument 'branches'.*Sequence"),
        (lambda wf: ParallelStage("p", [Stage("s", wf), 5]), "argument 'branches'.*Stage"),
        (lambda wf: ParallelStage("p", [], join_strategy="WaitAll"), "argument 'join_strategy'"),
        (lambda wf: PipelineBuilder("p").stage(ParallelStage("x", [])), "argument 'stage'"),
        (lambda wf: PipelineBuilder("p").parallel(Stage("x", wf)), "argument 'parallel'"),
        (lambda wf: PipelineBuilder("p").timeout_per_stage("60"), "argument 'seconds'"),
    ],
)
def test_argument_errors(make, message):
    with pytest.raises(TypeError, match=message):
        make(workflow("w", plus_one))


def test_builder_is_fluent_and_build_moves_the_stages():
    wf = workflow("w", plus_one)
    b = PipelineBuilder("etl")
    assert b.stage(Stage("a", wf)) is b
    for call in (lambda: b.timeout_per_stage(60), lambda: b.total_timeout(1.5), b.no_total_timeout,
                 lambda: b.retry_config(RetryConfig()), b.no_retry, b.clear_retry_config,
                 lambda: b.on_persist(print), lambda: b.on_persist_json(print)):
        assert call() is b
    with pytest.raises(ValueError):
        b.total_timeout(-1)
    p = b.build()
    assert repr(p) == 'Pipeline(name="etl", stages=1)'
    assert repr(b) == 'PipelineBuilder(name="etl", stages=0)'
    with pytest.raises(PipelineError, match="^pipeline validation failed: pipeline must have at least one stage$"):
        b.build()


async def test_definition_checks_at_start():
    wf = workflow("w", plus_one)
    dup = build(Stage("a", wf), Stage("b", wf), Stage("a", wf))
    with pytest.raises(PipelineError, match="^pipeline validation failed: duplicate stage name: 'a'$") as info:
        dup.start()  # raised at the call, before any await
    assert isinstance(info.value, VornexError)
    # Branch names take no part in the check.
    ok = build(Stage("a", wf), ParallelStage("fan", [Stage("x", wf), Stage("x", wf), Stage("a", wf)]))
    result = await (await ok.start()).result()
    assert [r.name for r in result.stage_results] == ["a", "fan"]
    with pytest.raises(TypeError):
        ok.start(1)
    with pytest.raises(TypeError, match="argument 'snapshot'"):
        ok.resume(5)


def test_start_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        build(Stage("a", workflow("w", plus_one))).start()


# --- running --------------------------------------------------------------------------------------------


async def test_sequential_stages_pass_outputs_with_conditions_and_mappers():
    seen = []

    def keep_state(state):
        seen.append((state.input, state.last_result(), state.stage_result("first"), state.get("nothing")))
        return True

    wf = workflow("w", lambda v: [v])
    pipeline = build(
        Stage("first", wf, condition=keep_state),
        Stage("skipped", wf, condition=lambda state: 1),  # a truthy non-bool does not run the stage
        Stage("after", wf),
        Stage("mapped", wf, input_mapper=lambda state: f"from {state.stage_result('first')}"),
        Stage("async_cond", wf, condition=lambda state: asyncio.sleep(0)),  # a coroutine skips it
    )
    handler = await pipeline.start(x=1)
    result = await handler.result()
    assert seen == [({"x": 1}, {"x": 1}, None, None)]
    assert [(r.name, r.skipped) for r in result.stage_results] == [
        ("first", False), ("skipped", True), ("after", False), ("mapped", False), ("async_cond", True)]
    assert result.stage_results[2].output == [[{"x": 1}]]
    assert result.final_output == ["from [{'x': 1}]"]
    assert result.stage_results[1].output is None
    assert repr(result.stage_results[1]).startswith('StageResult(name="skipped", skipped=true, duration_ms=')
    assert result.usage_total.prompt_tokens == 0 and result.cost_total_usd == 0.0
    assert result.stage_results[0].usage is None and result.stage_results[0].cost_usd is None
    assert result.shared_state == {}
    assert repr(result) == f'PipelineResult(pipeline_name="p", run_id={result.run_id}, stage_count=5)'


@pytest.mark.parametrize("where", ["condition", "input_mapper"])
async def test_a_raising_callable_fails_its_stage(where):
    def boom(state):
        raise ValueError("no luck")

    pipeline = build(Stage("bad", workflow("w", plus_one), **{where: boom}), Stage("never", failing_workflow("n", "ran")))
    handler = await pipeline.start()
    with pytest.raises(PipelineError, match="^stage 'bad' failed: ValueError: no luck$"):
        await handler.result()


async def test_a_kept_state_view_refuses_reads_after_its_call():
    kept = []
    pipeline = build(Stage("a", workflow("w", plus_one), condition=lambda s: kept.append(s) or True))
    await (await pipeline.start()).result()
    with pytest.raises(RuntimeError):
        kept[0].input


async def test_stage_failures_and_time_outs():
    handler = await build(Stage("s", failing_workflow("f", "boom"))).start()
    with pytest.raises(PipelineError, match="^stage 's' failed: .*ValueError: boom"):
        await handler.result()
    slow = build(Stage("slow", workflow("w", plus_one, delay=5)), timeout_per_stage=0.05)
    with pytest.raises(PipelineError, match="^stage 'slow' failed: workflow timed out after 50ms$"):
        await (await slow.start()).result()
    total = build(Stage("slow", workflow("w", plus_one, delay=5)), total_timeout=0.1)
    with pytest.raises(PipelineError, match="^pipeline timed out after 100ms$"):
        await (await total.start()).result()


async def test_parallel_join_strategies():
    def value(name, v, delay):
        return Stage(name, workflow(name, lambda _: v, delay=delay))

    async def final(par):
        return (await (await build(par).start()).result()).final_output

    assert await final(ParallelStage("fan", [value("b", 2, 0.05), value("a", 1, 0.0)])) == {"a": 1, "b": 2}
    assert list((await final(ParallelStage("fan", [value("b", 2, 0.0), value("a", 1, 0.05)]))).keys()) == ["a", "b"]
    assert await final(ParallelStage("fan", [value("slow", 1, 5), value("fast", 2, 0)], JoinStrategy.FirstCompletes)) == {
        "fast": 2}
    assert await final(ParallelStage("fan", [], JoinStrategy.FirstCompletes)) is None
    skipped = Stage("s", workflow("s", plus_one), condition=lambda state: False)
    assert await final(ParallelStage("fan", [skipped])) == {}
    bad = ParallelStage("fan", [value("ok", 1, 0.05), Stage("bad", failing_workflow("b", "boom"))])
    with pytest.raises(PipelineError, match="^stage 'fan::bad' failed: "):
        await final(bad)


async def test_persist_callbacks_sync_and_async_with_failures_mapped():
    calls = []

    async def typed(snapshot):
        await asyncio.sleep(0)
        calls.append(("typed", snapshot.current_stage_index, len(snapshot.completed_stages)))
        if snapshot.current_stage_index == 1:
            raise ValueError("disk full")

    def as_json(text):
        calls.append(("json", json.loads(text)["current_stage_index"]))

    wf = workflow("w", plus_one)
    pipeline = (PipelineBuilder("p").stage(Stage("a", wf)).stage(Stage("b", wf, condition=lambda s: False))
                .on_persist(typed).on_persist_json(as_json).build())
    for _ in range(2):  # the callbacks stay with the pipeline for every run
        calls.clear()
        result = await (await pipeline.start(value=0)).result()
        assert [r.name for r in result.stage_results] == ["a", "b"]
        # The first stage's typed callback failed, so its JSON callback was not called.
        assert calls == [("typed", 1, 1), ("typed", 2, 2), ("json", 2)]

    # A callback that cannot be called at all is a persist failure too; the run completes.
    broken = PipelineBuilder("p").stage(Stage("a", wf)).on_persist(None).build()
    assert (await (await broken.start()).result()).final_output == 1


async def test_events_progress_and_run_ids_then_the_stream_ends_on_its_own():
    wf = workflow("w", plus_one)
    pipeline = build(Stage("a", wf), Stage("b", wf), ParallelStage("fan", [Stage("b1", wf)]))
    handler = await pipeline.start()
    assert repr(handler) == "PipelineHandler(...)"
    events = [e async for e in handler.stream_events()]  # no result(): the stream still ends with the run
    own = [e for e in events if e.event.event_type == "vornex::ProgressEvent" and e.event.kind == "Pipeline"]
    progress = [(e.stage_name, e.event.current, e.event.total, round(e.event.percent, 4)) for e in own]
    assert progress == [("a", 1, 3, 33.3333), ("b", 2, 3, 66.6667), ("fan", 3, 3, 100.0)]
    notes = [e for e in events if e.event.event_type == "note"]
    assert [(e.stage_name, e.branch_name) for e in notes] == [("a", None), ("b", None), ("fan", "b1")]
    assert len({e.workflow_run_id for e in notes}) == 3 and NIL not in {e.workflow_run_id for e in notes}
    assert all(e.workflow_run_id == NIL for e in own)
    assert all(e.workflow_run_id != NIL for e in events if e not in own)
    ends = [e for e in events if e.event.event_type == "vornex::StreamEnd"]
    assert [(e.stage_name, e.branch_name) for e in ends] == [("fan", "b1")]
    assert repr(notes[2]) == 'PipelineEvent(stage_name="fan", branch_name=Some("b1"))'
    assert notes[0].event is not notes[0].event
    assert (await handler.result()).final_output == {"b1": 3}
    assert handler.progress() is None
    stream = handler.stream_events()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


async def test_handler_consumption_and_control():
    pipeline = build(Stage("slow", workflow("w", plus_one, delay=5)))
    handler = await pipeline.start()
    for _ in range(1000):
        if handler.progress().current_stage_index == 1:
            break
        await asyncio.sleep(0.01)
    p = handler.progress()
    assert (p.current_stage_index, p.total_stages, p.percent, p.current_stage_name) == (1, 1, 100.0, None)
    assert repr(p) == "ProgressSnapshot(current_stage_index=1, total_stages=1, percent=100.00)"
    assert await handler.resume_in_place() is None
    with pytest.raises(PipelineError, match="^channel closed$"):
        await handler.snapshot()
    assert await handler.abort() is None
    first, second = await asyncio.gather(handler.result(), handler.result(), return_exceptions=True)
    errors = sorted(str(e) for e in (first, second))
    assert errors == ["Handler already consumed", "pipeline was aborted"]
    for method in (handler.pause, handler.abort, handler.resume_in_place, handler.snapshot):
        with pytest.raises(RuntimeError, match="^Handler already consumed$"):
            await method()


async def test_pause_after_the_run_ended_returns_its_outcome():
    handler = await build(Stage("a", workflow("w", plus_one))).start()
    [e async for e in handler.stream_events()]  # the stream ends when the run has ended
    with pytest.raises(PipelineError, match="^channel closed$"):
        await handler.abort()
    outcome = await handler.pause()
    assert outcome.final_output == 1  # the run's own result, never lost


RESUME_SCRIPT = textwrap.dedent(
    """
    import asyncio, json, sys
    from vornex import PipelineBuilder, PipelineSnapshot, Stage, StartEvent, StopEvent, Workflow, step

    @step
    async def add(ctx, ev: StartEvent):
        return StopEvent(result=ev.to_dict() + 10)

    def pipeline():
        wf = Workflow("add", [add])
        return (PipelineBuilder("etl").stage(Stage("one", wf))
                .stage(Stage("skip", wf, condition=lambda s: False))
                .stage(Stage("two", wf)).stage(Stage("three", wf)).build())

    async def main():
        snapshot = PipelineSnapshot.from_json(sys.stdin.read())
        result = await (await pipeline().resume(snapshot)).result()
        print(json.dumps([result.run_id, result.final_output, [r.name for r in result.stage_results]]))

    asyncio.run(main())
    """
)


async def test_pause_snapshot_and_resume_in_a_new_process_give_the_same_result():
    @step
    async def add(ctx, ev: StartEvent):
        value = ev.to_dict()
        if value == 11:  # the second stage that runs waits to be paused
            await asyncio.sleep(30)
        return StopEvent(result=value + 10)

    wf = Workflow("add", [add])
    # The keyword input is an object: the chain starts from a number through the first stage's mapper.
    handler = await (PipelineBuilder("etl").stage(Stage("one", wf, input_mapper=lambda s: 1))
                     .stage(Stage("skip", wf, condition=lambda s: False))
                     .stage(Stage("two", wf)).stage(Stage("three", wf)).build()).start()
    for _ in range(1000):
        p = handler.progress()
        if p is not None and p.current_stage_index == 3:
            break
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.05)
    snapshot = await handler.pause()
    assert isinstance(snapshot, PipelineSnapshot)
    assert snapshot.current_stage_index == 2
    assert [(r.name, r.skipped) for r in snapshot.completed_stages] == [("one", False), ("skip", True)]
    assert repr(snapshot) == 'PipelineSnapshot(pipeline_name="etl", current_stage_index=2, completed_stages=2)'
    assert snapshot.timestamp.endswith("+00:00") and json.loads(snapshot.to_json())["timestamp"].endswith("Z")
    text = snapshot.to_json()
    assert PipelineSnapshot.from_json(snapshot.to_json_pretty()).to_json() == text
    done = subprocess.run([sys.executable, "-c", RESUME_SCRIPT], input=text, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    run_id, final, names = json.loads(done.stdout)
    assert run_id == snapshot.run_id
    # 1 -> 11 (one), skipped, 21 (two), 31 (three): the same as an uninterrupted run of that input.
    assert final == 31
    assert names == ["one", "skip", "two", "three"]


async def test_resume_checks_raise_when_awaited():
    wf = workflow("w", plus_one)
    text = json.dumps({
        "pipeline_name": "other", "run_id": NIL, "timestamp": "2025-03-02T10:30:00Z", "current_stage_index": 0,
        "completed_stages": [], "active_snapshots": [], "shared_state": {"b": 2, "a": 1}, "input": None})
    snapshot = PipelineSnapshot.from_json(text)
    assert list(snapshot.shared_state) == ["a", "b"]
    assert snapshot.completed_stages is not snapshot.completed_stages
    pending = build(Stage("a", wf)).resume(snapshot)  # the checks run in the awaitable
    with pytest.raises(PipelineError, match="^pipeline validation failed: snapshot pipeline name 'other' does not "
                                            "match this pipeline 'p'$"):
        await pending


@pytest.mark.parametrize(
    "text, message",
    [
        ("", r"^serialization error: EOF while parsing a value at line 1 column \d+$"),
        ("[1]", r"^serialization error: invalid type: integer `1`, expected a string at line 1 column \d+$"),
        ('{"pipeline_name": "p"}', r"^serialization error: missing field `run_id` at line 1 column \d+$"),
    ],
)
def test_snapshot_reader_errors(text, message):
    with pytest.raises(PipelineError, match=message):
        PipelineSnapshot.from_json(text)


async def test_letting_go_of_the_handler_aborts_the_run_and_ends_its_stream():
    import gc

    handler = await build(Stage("slow", workflow("w", plus_one, delay=30))).start()
    events = handler.stream_events()
    del handler
    gc.collect()
    seen = await asyncio.wait_for(_collect(events), timeout=10)
    assert all(e.stage_name == "slow" for e in seen)


async def _collect(stream):
    return [e async for e in stream]


def test_snapshot_read_from_text_with_active_workflows_and_usage():
    workflow_snapshot = {
        "version": 1, "workflow_name": "wf", "run_id": NIL, "timestamp": "2025-03-02T10:30:00Z",
        "context_state": {}, "collected_events": {}, "pending_events": [], "metadata": {}}
    text = json.dumps({
        "pipeline_name": "etl", "run_id": "6F9619FF8B86D011B42D00C04FC964FF", "timestamp": "2025-03-02T10:30:00.12Z",
        "current_stage_index": 1,
        "completed_stages": [{"name": "a", "output": {"b": 1, "a": 2}, "skipped": False, "duration_ms": 4,
                              "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3},
                              "cost_usd": 2}],
        "active_snapshots": [{"stage_name": "b", "workflow_snapshot": workflow_snapshot},
                             {"stage_name": "fan", "branch_name": "x", "workflow_snapshot": workflow_snapshot}],
        "shared_state": {}, "input": None})
    snapshot = PipelineSnapshot.from_json(text)
    assert snapshot.run_id == "6f9619ff-8b86-d011-b42d-00c04fc964ff"
    assert snapshot.timestamp == "2025-03-02T10:30:00.120+00:00"
    stage = snapshot.completed_stages[0]
    assert stage.output == {"a": 2, "b": 1} and list(stage.output) == ["a", "b"]
    assert (stage.usage.prompt_tokens, stage.usage.total_tokens, stage.usage.reasoning_tokens) == (1, 3, 0)
    assert stage.cost_usd == 2.0
    first, second = snapshot.active_snapshots
    assert (first.stage_name, first.branch_name, second.branch_name) == ("b", None, "x")
    assert repr(second) == 'ActiveWorkflowSnapshot(stage_name="fan", branch_name=Some("x"))'
    assert json.loads(first.workflow_snapshot_json()) == workflow_snapshot
    assert snapshot.input is None


def test_snapshot_text_writes_exponents_with_their_sign():
    # Plain notation from 1e-5 up to below 1e16, exponent form beyond with the sign written
    # both ways, at every depth; the nested workflow snapshot's own text keeps its own rule.
    workflow_snapshot = {
        "version": 1, "workflow_name": "wf", "run_id": NIL, "timestamp": "2025-03-02T10:30:00Z",
        "context_state": {}, "collected_events": {}, "pending_events": [], "metadata": {"m": 1e21}}
    text = json.dumps({
        "pipeline_name": "etl", "run_id": NIL, "timestamp": "2025-03-02T10:30:00Z", "current_stage_index": 1,
        "completed_stages": [{"name": "a", "output": None, "skipped": False, "duration_ms": 4, "cost_usd": 1e16}],
        "active_snapshots": [{"stage_name": "b", "workflow_snapshot": workflow_snapshot}],
        "shared_state": {"k": 1e300},
        "input": [1e16, 1.7976931348623157e308, -2.5e20, 1e15, 0.00001, 1e-6, 1.5e-7]})
    snapshot = PipelineSnapshot.from_json(text)
    compact = snapshot.to_json()
    assert '"cost_usd":1e+16}' in compact
    assert '"input":[1e+16,1.7976931348623157e+308,-2.5e+20,1000000000000000.0,0.00001,1e-6,1.5e-7]' in compact
    assert '"shared_state":{"k":1e+300}' in compact and '"metadata":{"m":1e+21}' in compact
    pretty = snapshot.to_json_pretty()
    assert '"cost_usd": 1e+16\n' in pretty and "    1.7976931348623157e+308,\n" in pretty
    for written in (compact, pretty):
        assert PipelineSnapshot.from_json(written).to_json() == compact
        assert json.loads(written)["input"] == json.loads(text)["input"]
    assert '"m":1e21' in snapshot.active_snapshots[0].workflow_snapshot_json()
