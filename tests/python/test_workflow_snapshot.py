"""Pause, snapshot (JSON and MessagePack), resume in a new run with the same run id and state."""
import asyncio
import importlib
import json
import sys

import pytest

from vornex import (
    Event,
    SessionPausePolicy,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowBuilder,
    WorkflowSnapshot,
    step,
)


@step
def ask(ctx, ev: StartEvent):
    ctx.set("count", ev.start)
    ctx.write_event_to_stream(Event("asked", run_id=ctx.run_id()))
    return Event("vornex::InputRequestEvent", request_id="r1", prompt="more?", metadata=None)


@step(accepts=["vornex::InputResponseEvent"])
async def done(ctx, ev):
    return StopEvent(result={"total": ctx.get("count") + ev.response, "run_id": ctx.run_id()})


def make_workflow():
    return WorkflowBuilder("counter").step(ask).step(done).timeout(20).build()


async def first_stream_event(handler, event_type):
    async for ev in handler.stream_events():
        if ev.event_type == event_type:
            return ev
    raise AssertionError("stream ended early")


async def test_pause_snapshot_resume_keeps_run_id_and_state():
    wf = make_workflow()
    handler = await wf.run(start=41)
    asked = await first_stream_event(handler, "asked")
    assert await handler.pause() == ()
    text = await handler.snapshot()
    assert isinstance(text, str)
    await handler.abort()

    snap = WorkflowSnapshot.from_json(text)
    assert snap.run_id == asked.run_id
    assert snap.workflow_name == "counter"
    assert snap.timestamp.endswith("+00:00") and snap.timestamp[:-6] in text  # the document holds it with "Z"
    assert snap.context_state()["count"].as_json() == 41
    packed = snap.to_msgpack()
    assert isinstance(packed, bytes)
    again = WorkflowSnapshot.from_msgpack(packed)
    assert again.run_id == snap.run_id and again.context_state()["count"].as_json() == 41
    assert again.metadata() == snap.metadata()

    resumed = await Workflow.resume(again.to_json(), wf)
    await resumed.respond_to_input("r1", 1)
    result = await resumed.result()
    assert result.result == {"total": 42, "run_id": asked.run_id}


async def test_resume_from_step_list_accepts_every_step_kind():
    wf = make_workflow()
    handler = await wf.run(start=1)
    await first_stream_event(handler, "asked")
    text = await handler.snapshot()
    await handler.abort()
    resumed = await Workflow.resume(text, [ask, done], timeout=20)
    await resumed.respond_to_input("r1", 2)
    assert (await resumed.result()).result["total"] == 3


@pytest.mark.parametrize(
    "text, message",
    [
        ("not json", "Workflow error: serialization error: "),
        (None, "Workflow error: snapshot version 2 is newer than supported version 1"),
    ],
)
async def test_resume_refuses_bad_snapshots_at_the_call(text, message):
    if text is None:
        wf = make_workflow()
        handler = await wf.run(start=1)
        await first_stream_event(handler, "asked")
        good = await handler.snapshot()
        await handler.abort()
        text = good.replace('"version":1', '"version":2')
    with pytest.raises(RuntimeError) as info:
        Workflow.resume(text, [ask, done])
    assert str(info.value).startswith(message)


class Counter:
    """A live object that knows how to serialise itself."""

    def __init__(self, n):
        self.n = n

    def __vornex_serialize__(self):
        return str(self.n).encode()

    @classmethod
    def __vornex_deserialize__(cls, data):
        return cls(int(data))


def session_ref_key(event, member):
    """The registry key behind a payload member, read from the event's repr (compact JSON)."""
    prefix = f"Event('{event.event_type}', "
    return json.loads(repr(event)[len(prefix):-1])[member]["__vornex_session_ref__"]


@step
def keep_counter(ctx, ev: StartEvent):
    held = Event("held", counter=Counter(7))  # the run's registry keeps the object behind a key
    ctx.set("key", session_ref_key(held, "counter"))
    ctx.write_event_to_stream(Event("kept"))
    return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)


@step(accepts=["vornex::InputResponseEvent"])
def read_counter(ctx, ev):
    return StopEvent(result=ctx.get("probe").n)


def with_reference_in_state(text, name):
    """The snapshot with a state value that holds the reference kept under the key `key`.

    Only the module writes reference markers into values, so the test puts one into the
    snapshot's own state, which a program loads as its own data."""
    document = json.loads(text)
    key = document["context_state"]["key"]["Json"]
    document["context_state"][name] = {"Json": {"__vornex_session_ref__": key}}
    return json.dumps(document)


async def test_serialisable_session_ref_comes_back_under_its_key():
    wf = Workflow("refs", [keep_counter, read_counter], timeout=20,
                  session_pause_policy=SessionPausePolicy.PickleOrSerialize)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    text = with_reference_in_state(await handler.snapshot(), "probe")
    await handler.abort()
    resumed = await Workflow.resume_with_session_refs(text, wf)
    await resumed.respond_to_input("r", True)
    assert (await resumed.result()).result == 7


async def test_hard_error_policy_refuses_snapshot_with_live_refs():
    live = object()

    @step
    def keep(ctx, ev: StartEvent):
        Event("held", obj=live)  # a live session reference of the run
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    wf = Workflow("hard", [keep, done], timeout=20, session_pause_policy=SessionPausePolicy.HardError)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    with pytest.raises(RuntimeError, match="session refs cannot be serialized"):
        await handler.snapshot()
    await handler.abort()


@pytest.fixture
def module_with_side_effect(tmp_path, monkeypatch):
    """A module on the path whose import writes a file, and that file's path."""
    marker = tmp_path / "imported"
    (tmp_path / "vornex_probe_tag_module.py").write_text(f"open({str(marker)!r}, 'w').close()\n")
    # An imported module whose attributes are imported lazily, as many packages do.
    (tmp_path / "vornex_probe_lazy_tags.py").write_text(
        "def __getattr__(name):\n    import vornex_probe_tag_module\n    return getattr(vornex_probe_tag_module, name)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.import_module("vornex_probe_lazy_tags")
    yield marker
    del sys.modules["vornex_probe_lazy_tags"]
    assert "vornex_probe_tag_module" not in sys.modules
    assert not marker.exists(), "a type tag made the process import a module"


@pytest.mark.parametrize(
    "path",
    ["vornex_never_imported_module.Evil", "vornex_probe_tag_module.Counter", "vornex_probe_lazy_tags.Counter",
     "os.system", "collections.OrderedDict", "os.system('x')"],
)
async def test_snapshot_naming_a_class_outside_the_protocol_is_refused(module_with_side_effect, path):
    wf = Workflow("refs", [keep_counter, read_counter], timeout=20, session_pause_policy=SessionPausePolicy.PickleOrSerialize)
    handler = await wf.run(start=0)
    await first_stream_event(handler, "kept")
    document = json.loads(await handler.snapshot())
    await handler.abort()
    refs = document["metadata"]["__vornex_serialized_session_refs"]
    for entry in refs.values():
        tag = path.encode()
        entry["data"] = list(len(tag).to_bytes(4, "big") + tag + b"7")
        entry["type_tag"] = path
    with pytest.raises(RuntimeError, match="^Workflow error: session refs cannot be restored from snapshot: .*"
                                           "session ref deserialization failed"):
        await Workflow.resume_with_session_refs(json.dumps(document), wf)
    assert "vornex_never_imported_module" not in sys.modules


async def snapshot_with_one_serialised_reference():
    """A snapshot document whose metadata holds one serialised session reference, its key and record."""
    wf = Workflow("refs", [keep_counter, read_counter], timeout=20,
                  session_pause_policy=SessionPausePolicy.PickleOrSerialize)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    document = json.loads(await handler.snapshot())
    await handler.abort()
    (key, record), = document["metadata"]["__vornex_serialized_session_refs"].items()
    return wf, document, key, record


@pytest.mark.parametrize("data", [7, [256], [1, -1], [1.5], None, {"a": 1}])
@pytest.mark.parametrize("beside_a_readable_one", [False, True])
async def test_a_reference_whose_data_does_not_decode_fails_the_resume(data, beside_a_readable_one):
    wf, document, key, record = await snapshot_with_one_serialised_reference()
    refs = document["metadata"]["__vornex_serialized_session_refs"]
    bad_key = key
    if beside_a_readable_one:
        bad_key = "00000000-0000-4000-8000-000000000001"
    refs[bad_key] = {"type_tag": record["type_tag"], "data": data}
    with pytest.raises(RuntimeError) as info:
        await Workflow.resume_with_session_refs(json.dumps(document), wf)
    assert f"failed to decode data bytes for {bad_key}: " in str(info.value)
    assert str(info.value).count("failed to decode data bytes") == 1


@pytest.mark.parametrize("holding", [[], ["readable"]])
async def test_serialised_references_given_as_an_array_fail_the_resume(holding):
    wf, document, key, record = await snapshot_with_one_serialised_reference()
    document["metadata"]["__vornex_serialized_session_refs"] = [record for _ in holding]
    text = json.dumps(document)
    with pytest.raises(RuntimeError, match=r'^Workflow error: session refs cannot be restored from snapshot: '
                                           r'\["__vornex_serialized_session_refs metadata is not a JSON object"\]$'):
        await Workflow.resume_with_session_refs(text, wf)
    # Plain resume rebuilds no reference, so it reads none of them.
    resumed = await Workflow.resume(text, wf)
    await resumed.abort()


@pytest.mark.parametrize("bad, message", [
    (3, "record for key {key} is not an object"),
    (["tag", [1]], "record for key {key} is not an object"),
    ({"data": [1]}, "record for key {key} missing type_tag"),
    ({"type_tag": 5, "data": [1]}, "record for key {key} missing type_tag"),
])
async def test_a_record_without_a_type_tag_fails_the_resume(bad, message):
    wf, document, key, record = await snapshot_with_one_serialised_reference()
    other_key = "00000000-0000-4000-8000-000000000001"
    # Alone, and beside a readable record: refused the same way.
    for refs, bad_key in [({key: bad}, key), ({key: record, other_key: bad}, other_key)]:
        document["metadata"]["__vornex_serialized_session_refs"] = refs
        with pytest.raises(RuntimeError) as info:
            await Workflow.resume_with_session_refs(json.dumps(document), wf)
        text = str(info.value)
        assert text == ('Workflow error: session refs cannot be restored from snapshot: ["'
                        + message.format(key=bad_key) + '"]'), text


@pytest.mark.parametrize("resume", [Workflow.resume, Workflow.resume_with_session_refs])
@pytest.mark.parametrize("steps", [[], Workflow("none", [])])
async def test_resume_without_steps_starts_and_ends_with_no_handler(resume, steps):
    wf = make_workflow()
    handler = await wf.run(start=1)
    await first_stream_event(handler, "asked")
    document = json.loads(await handler.snapshot())
    await handler.abort()
    document["pending_events"] = [{"event_type": "Nobody", "data": {"i": 1}, "source_step": None}]
    resumed = await resume(json.dumps(document), steps, timeout=20)
    with pytest.raises(RuntimeError, match="no handler for event type: Nobody"):
        await resumed.result()


@pytest.mark.parametrize(
    "policy, outcome",
    [
        (SessionPausePolicy.PickleOrError, "dropped"),
        (SessionPausePolicy.WarnDrop, "dropped"),
        (SessionPausePolicy.PickleOrSerialize, "serialized"),
        (SessionPausePolicy.HardError, "refused"),
    ],
)
async def test_each_pause_policy_on_a_live_and_a_serialisable_reference(policy, outcome):
    @step
    def hold(ctx, ev: StartEvent):
        live = Event("held", obj=object() if outcome != "serialized" else Counter(1))
        ctx.set("key", session_ref_key(live, "obj"))
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    handler = await Workflow("policy", [hold, done], timeout=20, session_pause_policy=policy).run(start=0)
    await first_stream_event(handler, "kept")
    if outcome == "refused":
        with pytest.raises(RuntimeError, match="^Workflow error: session refs cannot be serialized for snapshot"):
            await handler.snapshot()
        await handler.abort()
        return
    snap = WorkflowSnapshot.from_json(await handler.snapshot())
    await handler.abort()
    key = snap.context_state()["key"].as_json()
    metadata = snap.metadata()
    if outcome == "dropped":
        assert key in metadata["__vornex_dropped_session_refs"]
    else:
        assert key in metadata["__vornex_serialized_session_refs"]


async def test_snapshot_of_a_paused_run_holds_its_queued_events_and_a_new_run_handles_each_once():
    release = asyncio.Event()
    sent = asyncio.Event()
    handled = []

    @step
    async def fan(ctx, ev: StartEvent):
        await release.wait()
        for i in range(3):
            ctx.send_event(Event("Item", i=i))
        sent.set()
        return None

    @step(accepts=["Item"])
    def item(ctx, ev):
        # Copies of this step run at once: a read-modify-write of context state here could lose an
        # update and leave the run waiting, so the count is the list every copy appends to.
        handled.append((ctx.run_id(), ev.i))
        return StopEvent(result=[i for _, i in handled]) if len(handled) == 3 else None

    wf = Workflow("fan", [fan, item], timeout=20)
    handler = await wf.run()
    await handler.pause()
    release.set()
    await sent.wait()
    snap = WorkflowSnapshot.from_json(await handler.snapshot())
    await handler.abort()
    assert [(e["event_type"], e["data"]["i"], e["source_step"]) for e in snap.pending_events()] == [
        ("Item", 0, None), ("Item", 1, None), ("Item", 2, None)]
    assert handled == []  # queued while paused, never routed

    resumed = await Workflow.resume(snap.to_json(), wf)
    assert sorted((await resumed.result()).result) == [0, 1, 2]  # the step runs concurrently
    assert sorted(handled) == [(snap.run_id, 0), (snap.run_id, 1), (snap.run_id, 2)]
