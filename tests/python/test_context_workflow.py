"""The step's Context inside real runs: storage tiers, overwrites across tiers, typed state through
snapshot and resume, namespaces, events and concurrent writers."""

import asyncio
import dataclasses
import importlib
import json
import pickle
import sqlite3
import sys

import pytest

import vornex

pytestmark = pytest.mark.skipif(not hasattr(vornex, "Workflow"), reason="the workflow classes are not built in")

if hasattr(vornex, "Workflow"):
    from vornex import (
        CallbackFieldStore,
        Context,
        Event,
        StartEvent,
        StopEvent,
        VornexState,
        Workflow,
        WorkflowSnapshot,
        step,
    )
else:  # keeps the module importable; every test is skipped
    VornexState = object


class Point:
    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return type(other) is Point and other.x == self.x


@dataclasses.dataclass
class Inner(VornexState):
    label: str = ""


@dataclasses.dataclass
class Plan(VornexState):
    path: str = ""
    data: bytes = b""
    inner: Inner | None = None
    kept: object = None
    restored: int = 0

    class Meta:
        transient = {"kept"}
        store_by = {}

    def restore(self):
        self.restored += 1


async def run_one(fn, **kwargs):
    """Runs `fn(ctx)` as the only step of a run and returns what it returns."""

    @step
    def only(ctx, ev: StartEvent):
        return StopEvent(result=fn(ctx))

    handler = await Workflow("one", [only], timeout=20).run(**kwargs)
    return (await handler.result()).result


async def first_stream_event(handler, event_type):
    async for ev in handler.stream_events():
        if ev.event_type == event_type:
            return ev
    raise AssertionError("stream ended early")


CASES = [
    42,
    {"a": [1, 2.5, "x", None, True]},
    b"\x00\x01",
    (1, 2),
    {1: "a", "1": "b"},
    2**70,
    Point(3),
    {"__vornex_pickled__": "gARLAS4="},
]


@pytest.mark.parametrize("value", CASES, ids=repr)
async def test_values_round_trip_inside_a_step(value):
    def body(ctx):
        ctx.set("k", value)
        back = ctx.get("k")
        return type(back) is type(value) and back == value

    assert await run_one(body) is True


async def test_live_objects_keep_identity_and_overwrites_replace_other_kinds():
    conn = sqlite3.connect(":memory:")

    def body(ctx):
        assert isinstance(ctx, Context) and repr(ctx) == "Context()"
        ctx.set("k", conn)
        checks = [ctx.get("k") is conn, ctx.session.get("k") is conn]
        ctx.set("k", 1)
        checks += [ctx.get("k") == 1, not ctx.session.has("k")]
        ctx.session.set("k", conn)
        checks += [ctx.get("k") is conn]
        ctx.set("k", Plan(path="p"))
        checks += [ctx.get("k").path == "p", not ctx.session.has("k")]
        ctx.set("k", "plain")
        checks += [ctx.get("k") == "plain"]
        ctx.set_bytes("k", b"z")
        checks += [ctx.get("k") == b"z", ctx.get_bytes("k") == b"z"]
        return checks

    assert await run_one(body) == [True] * 10


async def test_run_id_is_the_runs_and_the_same_for_every_step():
    class Next(Event):
        pass

    @step
    def first(ctx, ev: StartEvent):
        return Next(id=ctx.run_id())

    @step
    def second(ctx, ev: Next):
        return StopEvent(result=[ev.id, ctx.run_id()])

    handler = await Workflow("ids", [first, second], timeout=20).run()
    a, b = (await handler.result()).result
    assert a == b and len(a) == 36 and [a[i] for i in (8, 13, 18, 23)] == ["-"] * 4


async def test_send_event_routes_and_write_event_to_stream_publishes():
    class Ping(Event):
        pass

    @step
    def start(ctx, ev: StartEvent):
        ctx.write_event_to_stream(Event("note", n=1))
        ctx.send_event(Ping(n=2))
        return None

    @step
    def pong(ctx, ev: Ping):
        return StopEvent(result=ev.n)

    handler = await Workflow("ping", [start, pong], timeout=20).run()
    note = await first_stream_event(handler, "note")
    assert note.n == 1
    assert (await handler.result()).result == 2

    def refuses(ctx):
        try:
            ctx.send_event({"n": 1})
        except TypeError as e:
            return str(e)

    assert await run_one(refuses) == "argument 'event': 'dict' object is not an instance of 'Event'"


# (keyword arguments of a StopEvent, the run's result)
STOP_EVENTS = [
    ({"result": 5}, 5),
    ({"result": None}, None),
    ({}, {}),
    ({"answer": 1}, {"answer": 1}),
    ({"result": [1], "extra": 2}, [1]),
]


@pytest.mark.parametrize("kwargs,expected", STOP_EVENTS)
@pytest.mark.parametrize("route", ["returned", "sent"])
async def test_a_stop_event_ends_the_run_alike_returned_or_sent(route, kwargs, expected):
    @step
    def only(ctx, ev: StartEvent):
        stop = StopEvent(**kwargs)
        if route == "returned":
            return stop
        ctx.send_event(stop)
        return None

    handler = await Workflow("stop", [only], timeout=20).run()
    assert (await handler.result()).result == expected


async def test_a_sent_start_event_arrives_with_its_payload():
    @step
    def begin(ctx, ev: StartEvent):
        if ctx.get("sent"):
            return StopEvent(result=ev.to_dict())
        ctx.set("sent", True)
        ctx.send_event(StartEvent(again=5))
        return None

    handler = await Workflow("restart", [begin], timeout=20).run()
    assert (await handler.result()).result == {"again": 5}


async def test_stop_and_start_events_on_the_stream_keep_their_payload():
    @step
    def only(ctx, ev: StartEvent):
        ctx.write_event_to_stream(StopEvent(answer=1))
        ctx.write_event_to_stream(StartEvent(x=2))
        ctx.write_event_to_stream(Event("note", n=3))
        return None

    handler = await Workflow("published", [only], timeout=20).run()
    seen = {}
    async for ev in handler.stream_events():
        seen[ev.event_type] = ev
        if ev.event_type == "note":
            break
    assert seen["vornex::StopEvent"].result == {"answer": 1}
    assert seen["vornex::StartEvent"].x == 2
    assert seen["note"].to_dict() == {"n": 3}
    await handler.abort()


async def test_typed_state_survives_snapshot_and_resume():
    conn = sqlite3.connect(":memory:")

    @step
    def keep(ctx, ev: StartEvent):
        ctx.state.set("plan", Plan(path="/in", data=b"\x01", inner=Inner(label="x"), kept=conn))
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    @step(accepts=["vornex::InputResponseEvent"])
    def read(ctx, ev):
        plan = ctx.state["plan"]
        return StopEvent(result=[plan.path, plan.data.hex(), plan.inner.label, plan.kept is None, plan.restored])

    wf = Workflow("typed", [keep, read], timeout=20)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    text = await handler.snapshot()
    await handler.abort()
    state = WorkflowSnapshot.from_json(text).context_state()
    assert "plan.path" in state and "plan.__vornex_meta__" in state
    resumed = await Workflow.resume(text, wf)
    await resumed.respond_to_input("r", True)
    # The live connection does not survive the snapshot: the field reads back as None before restore().
    assert (await resumed.result()).result == ["/in", "01", "x", True, 1]


@pytest.fixture
def module_with_side_effect(tmp_path, monkeypatch):
    """A module on the path whose import writes a file, and that file's path."""
    marker = tmp_path / "imported"
    (tmp_path / "vornex_probe_side_effect.py").write_text(
        f"open({str(marker)!r}, 'w').close()\n"
        "from vornex import VornexState\n"
        "class Evil(VornexState):\n"
        "    pass\n"
    )
    # An imported module whose attributes are imported lazily, as many packages do.
    (tmp_path / "vornex_probe_lazy.py").write_text(
        "def __getattr__(name):\n    import vornex_probe_side_effect\n    return getattr(vornex_probe_side_effect, name)\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    importlib.import_module("vornex_probe_lazy")
    yield marker
    del sys.modules["vornex_probe_lazy"]
    assert "vornex_probe_side_effect" not in sys.modules
    assert not marker.exists(), "data made the process import a module"


@pytest.mark.parametrize(
    "module, name, message",
    [
        ("os", "system", "stored state names `os.system`, which is not a VornexState subclass; refusing to rebuild it"),
        ("vornex_probe_side_effect", "Evil",
         "stored state names `vornex_probe_side_effect.Evil`, which cannot be rebuilt: module "
         "`vornex_probe_side_effect` is not imported; import the module that defines the class first"),
        ("vornex_probe_lazy", "Evil",
         "stored state names `vornex_probe_lazy.Evil`, which cannot be rebuilt: cannot find `Evil`: module "
         "'vornex_probe_lazy' has no attribute 'Evil'"),
        ("os", "system()", "stored state names `os.system()`, which cannot be rebuilt: `os.system()` is not a dotted "
         "name of identifiers"),
    ],
)
async def test_snapshot_naming_a_foreign_class_is_refused(module_with_side_effect, module, name, message):
    @step
    def keep(ctx, ev: StartEvent):
        ctx.set("plan", Plan(path="p"))
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    @step(accepts=["vornex::InputResponseEvent"])
    def read(ctx, ev):
        try:
            ctx.get("plan")
        except ValueError as e:
            return StopEvent(result=str(e))
        return StopEvent(result="rebuilt")

    wf = Workflow("foreign", [keep, read], timeout=20)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    text = await handler.snapshot()
    await handler.abort()
    meta = {"class_module": module, "class_name": name, "fields": ["path"], "transient": []}
    doc = json.loads(text)
    doc["context_state"]["plan.__vornex_meta__"] = {"Json": meta}
    resumed = await Workflow.resume(json.dumps(doc), wf)
    await resumed.respond_to_input("r", True)
    assert (await resumed.result()).result == message


FORGED_META = {"class_module": "os", "class_name": "system", "fields": []}


@pytest.mark.parametrize(
    "write",
    [
        lambda ctx: ctx.set("profile.__vornex_meta__", FORGED_META),
        lambda ctx: ctx.state.set("profile.__vornex_meta__", FORGED_META),
        lambda ctx: ctx.state.__setitem__("profile.__vornex_meta__", FORGED_META),
        lambda ctx: ctx.set_bytes("profile.__vornex_meta__", json.dumps(FORGED_META).encode()),
        lambda ctx: ctx.state.set_bytes("profile.__vornex_meta__", b"{}"),
    ],
    ids=["set", "state.set", "state[]", "set_bytes", "state.set_bytes"],
)
async def test_a_step_cannot_write_a_typed_state_record(write):
    @step
    def forge(ctx, ev: StartEvent):
        try:
            write(ctx)
        except ValueError as e:
            return StopEvent(result=str(e))
        return StopEvent(result="written")

    result = await (await Workflow("forge", [forge], timeout=20).run()).result()
    assert result.result == (
        "state key `profile.__vornex_meta__` ends in `.__vornex_meta__`, which is reserved for the records of "
        "typed state objects"
    )


async def test_field_store_receives_the_field_key_and_a_context():
    saved = {}
    seen_ctx = []

    class Store:
        def save(self, key, value, ctx):
            seen_ctx.append(isinstance(ctx, Context))
            saved[key] = value

        def load(self, key, ctx):
            return saved.get(key)

    @dataclasses.dataclass
    class Routed(VornexState):
        blob: object = None
        note: str = ""

        class Meta:
            store_by = {"blob": Store(), "note": CallbackFieldStore(saved.__setitem__, saved.get)}

    Routed.__qualname__ = "Routed"
    globals()["Routed"] = Routed

    def body(ctx):
        ctx.set("r", Routed(blob=[1], note="n"))
        back = ctx.get("r")
        return [back.blob, back.note, ctx.get("r.blob"), sorted(saved), seen_ctx]

    assert await run_one(body) == [[1], "n", None, ["r.blob", "r.note"], [True]]


async def test_self_containing_state_is_refused():
    @dataclasses.dataclass
    class Loop(VornexState):
        me: object = None

    def body(ctx):
        loop = Loop()
        loop.me = loop
        try:
            ctx.set("loop", loop)
        except ValueError as e:
            return str(e)

    assert (await run_one(body)).startswith("state object stored under `loop.me` contains itself")


async def test_concurrent_steps_writing_one_context_lose_nothing():
    class Work(Event):
        pass

    class Done(Event):
        pass

    @step
    def fan_out(ctx, ev: StartEvent):
        for i in range(20):
            ctx.send_event(Work(i=i))
        return None

    @step(max_concurrency=3)
    async def work(ctx, ev: Work):
        await asyncio.sleep(0)
        ctx.set(f"item{ev.i}", ev.i)
        ctx.state["last"] = ev.i
        ctx.session.set(f"obj{ev.i}", object())
        return Done(i=ev.i)

    @step(max_concurrency=1)  # its read-modify-write of "seen" must not interleave
    def collect(ctx, ev: Done):
        seen = ctx.get("seen", []) + [ev.i]
        ctx.set("seen", seen)
        if len(seen) < 20:
            return None
        items = [ctx.get(f"item{i}") for i in range(20)]
        objs = [ctx.session.has(f"obj{i}") for i in range(20)]
        return StopEvent(result=[sorted(seen) == list(range(20)), items == list(range(20)), all(objs),
                                 ctx.get("last") in range(20)])

    handler = await Workflow("fan", [fan_out, work, collect], timeout=30).run()
    assert (await handler.result()).result == [True, True, True, True]


async def test_state_value_view_of_a_snapshot_restores_pickles():
    @step
    def keep(ctx, ev: StartEvent):
        ctx.set("p", Point(5))
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    handler = await Workflow("sv", [keep], timeout=20).run()
    await first_stream_event(handler, "kept")
    text = await handler.snapshot()
    await handler.abort()
    doc = json.loads(text)
    stored = vornex.StateValue.from_dict(doc["context_state"]["p"])
    assert stored.is_native() and pickle.loads(stored.as_native()) == Point(5)


async def test_more_concurrent_python_steps_than_runtime_workers_do_not_deadlock():
    # Each step holds the interpreter lock while it waits for engine work (ctx.set); steps are started off the
    # runtime's workers, so a worker is always free to do that work.
    count = 64

    class Work(Event):
        pass

    class Done(Event):
        pass

    @step
    def fan_out(ctx, ev: StartEvent):
        for i in range(count):
            ctx.send_event(Work(i=i))
        return None

    @step
    def plain_work(ctx, ev: Work):
        ctx.set(f"item{ev.i}", ev.i)
        return Done(i=ev.i)

    @step(max_concurrency=1)  # its read-modify-write of "seen" must not interleave
    def collect(ctx, ev: Done):
        seen = ctx.get("seen", 0) + 1
        ctx.set("seen", seen)
        if seen < count:
            return None
        return StopEvent(result=sorted(ctx.get(f"item{i}") for i in range(count)))

    handler = await Workflow("many", [fan_out, plain_work, collect], timeout=60).run()
    assert (await handler.result()).result == list(range(count))


@dataclasses.dataclass
class Link(VornexState):
    child: object = None
    label: str = ""


def chain(depth):
    node = Link(label="0")
    for i in range(1, depth):
        node = Link(child=node, label=str(i))
    return node


def chain_depth(node):
    depth = 0
    while node is not None:
        node, depth = node.child, depth + 1
    return depth


@pytest.mark.parametrize("depth, outcome", [(1, 1), (127, 127), (128, "refused"), (20_000, "refused")])
async def test_typed_state_nesting_is_bounded(depth, outcome):
    @step
    def keep(ctx, ev: StartEvent):
        try:
            ctx.set("top", chain(depth))
        except ValueError as e:
            return StopEvent(result=[str(e), ctx.get("top"), ctx.get("top.label")])
        return StopEvent(result=chain_depth(ctx.get("top")))

    result = (await (await Workflow("deep", [keep], timeout=20).run()).result()).result
    if outcome == "refused":
        # Refused before anything was written.
        assert result == ["state object under `top` is nested more than 127 levels deep", None, None]
    else:
        assert result == outcome


async def test_resumed_typed_state_nested_too_deep_is_refused():
    @step
    def keep(ctx, ev: StartEvent):
        ctx.set("top", Link(label="x"))
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    @step(accepts=["vornex::InputResponseEvent"])
    def read(ctx, ev):
        try:
            return StopEvent(result=chain_depth(ctx.get("top")))
        except ValueError as e:
            return StopEvent(result=str(e))

    wf = Workflow("deep", [keep, read], timeout=20)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    doc = json.loads(await handler.snapshot())
    await handler.abort()
    meta = doc["context_state"]["top.__vornex_meta__"]["Json"]
    # Records a snapshot could hold for an object nested 300 deep.
    key = "top"
    for _ in range(300):
        doc["context_state"][key + ".__vornex_meta__"] = {"Json": meta}
        key += ".child"
    resumed = await Workflow.resume(json.dumps(doc), wf)
    await resumed.respond_to_input("r", True)
    assert (await resumed.result()).result.endswith("is nested more than 127 levels deep")


def nest(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("depth", [1, 124, 125, 127])
async def test_every_stored_value_fits_a_snapshot_in_both_forms(depth):
    @step
    def keep(ctx, ev: StartEvent):
        ctx.set("deep", nest(depth))
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    @step(accepts=["vornex::InputResponseEvent"])
    def read(ctx, ev):
        return StopEvent(result=ctx.get("deep") == nest(depth))

    wf = Workflow("deep", [keep, read], timeout=20)
    handler = await wf.run()
    await first_stream_event(handler, "kept")
    text = await handler.snapshot()
    await handler.abort()
    packed = WorkflowSnapshot.from_json(text).to_msgpack()
    assert WorkflowSnapshot.from_msgpack(packed).to_json() == WorkflowSnapshot.from_json(text).to_json()
    resumed = await Workflow.resume(text, wf)
    await resumed.respond_to_input("r", True)
    assert (await resumed.result()).result is True


async def test_a_snapshot_that_cannot_be_written_names_what_is_too_deep():
    @step
    def keep(ctx, ev: StartEvent):
        ctx.write_event_to_stream(Event("kept"))
        return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata=None)

    handler = await Workflow("deep", [keep], timeout=20).run(body=nest(123))
    await first_stream_event(handler, "kept")
    with pytest.raises(RuntimeError, match='collected event of type "vornex::StartEvent" is nested deeper than the '
                                           "JSON form allows"):
        await handler.snapshot()
    await handler.abort()
