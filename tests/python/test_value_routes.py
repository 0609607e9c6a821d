"""Values given by the program come back as they were, by every route into a run: a dict shaped
like one of the module's markers stays that dict (its pickle never runs), and values that JSON
would change (huge ints, NaN, tuples, non-str keys) come back unchanged. Routes that keep values as
JSON only (checkpoints, sub-workflow inputs, tool values) refuse a dict that would read back as a marker."""
import asyncio
import base64
import json
import math
import pickle

import pytest

from vornex import (
    DynamicEvent,
    Event,
    InputRequestEvent,
    InputResponseEvent,
    PersistedEvent,
    PipelineBuilder,
    RemoteWorkflowRequest,
    Stage,
    StartEvent,
    StateValue,
    StopEvent,
    SubWorkflowRequest,
    ToolCall,
    ToolOutput,
    Workflow,
    WorkflowCheckpoint,
    WorkflowSnapshot,
    step,
)


class WritesFile:
    """Unpickling this creates the file: proof that a pickle from data ran."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


class StrIsKey:
    """A dict key that is not a str but whose str() is the given text."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text

    def __eq__(self, other):
        return isinstance(other, StrIsKey) and other.text == self.text

    def __hash__(self):
        return hash(("StrIsKey", self.text))


@pytest.fixture
def payload(tmp_path):
    """The base64 of a pickle that writes a file when it runs."""
    target = tmp_path / "pwned"
    yield base64.b64encode(pickle.dumps(WritesFile(str(target)))).decode()
    assert not target.exists(), "a pickle from user data ran"


@pytest.fixture
def hostile(payload):
    return {"__vornex_pickled__": payload}


# Dicts that a conversion through str() of their keys would turn into a pickled-value marker.
MARKER_LIKE = {
    "marker": lambda p: {"__vornex_pickled__": p},
    "key whose str() is the marker's": lambda p: {StrIsKey("__vornex_pickled__"): p},
    "keys that merge into the marker's": lambda p: {"__vornex_pickled__": p, StrIsKey("__vornex_pickled__"): p},
    "key whose str() is a session reference's": lambda p: {StrIsKey("__vornex_session_ref__"): p},
}


@pytest.fixture(params=MARKER_LIKE)
def marker_like(request, payload):
    return MARKER_LIKE[request.param](payload)


class UserRequest(Event):
    pass


SYNC_ROUTES = {
    "event field": lambda v: Event("UserRequest", note=v).note,
    "event to_dict": lambda v: Event("UserRequest", note=v).to_dict()["note"],
    "event subclass": lambda v: UserRequest(note=v).note,
    "dynamic event": lambda v: DynamicEvent("UserRequest", note=v).to_dict()["note"],
    "start event": lambda v: StartEvent(body=v).body,
    "stop event": lambda v: StopEvent(result=v).result,
    "nested in a list": lambda v: Event("x", items=[1, v]).items[1],
    "input request metadata": lambda v: InputRequestEvent("r", metadata={"k": v}).metadata["k"],
    "input response": lambda v: InputResponseEvent("r", v).response,
    "state value": lambda v: StateValue.json(v).as_json(),
    "state value dict": lambda v: StateValue.from_dict({"Json": v}).to_dict()["Json"],
}

# Values whose JSON form would read back as something else.
CHANGED_BY_JSON = [2**64, -(2**70), (1, 2), {1: "a", "1": "b"}, [(1,), {2: 3}], "lone \ud800 surrogate",
                   {"__vornex_session_ref__": "00000000-0000-4000-8000-000000000000"}]


@pytest.mark.parametrize("route", SYNC_ROUTES)
def test_marker_shaped_dict_stays_a_dict(route, marker_like):
    back = SYNC_ROUTES[route](marker_like)
    assert back == marker_like and type(back) is dict


# Routes that keep values as JSON only (nothing is pickled into them): a dict that would come out
# shaped like a marker is refused.
JSON_ONLY_ROUTES = {
    "input request metadata": lambda v: InputRequestEvent("r", metadata=v),
    "sub-workflow input": lambda v: SubWorkflowRequest("w", None, v),
    "remote request input": lambda v: RemoteWorkflowRequest("w", None, v),
    "checkpoint state": lambda v: WorkflowCheckpoint("w", state={"k": v}),
    "checkpoint metadata": lambda v: WorkflowCheckpoint("w", metadata=v),
    "checkpoint queued event": lambda v: WorkflowCheckpoint("w", pending_events=[{"event_type": "x", "data": v}]),
    "persisted event": lambda v: PersistedEvent("x", [v]),
    "tool output": lambda v: ToolOutput({"k": v}),
    "tool call arguments": lambda v: ToolCall(id="c", name="n", arguments=v),
}


@pytest.mark.parametrize("route", JSON_ONLY_ROUTES)
def test_json_only_routes_refuse_what_would_read_back_as_a_marker(route, marker_like):
    with pytest.raises(ValueError, match="`__vornex_(pickled|session_ref)__` cannot be converted to JSON: that key is "
                                         "reserved"):
        JSON_ONLY_ROUTES[route](marker_like)


@pytest.mark.parametrize("route", SYNC_ROUTES)
@pytest.mark.parametrize("value", CHANGED_BY_JSON, ids=repr)
def test_values_come_back_unchanged(route, value):
    back = SYNC_ROUTES[route](value)
    assert back == value and type(back) is type(value)


@pytest.mark.parametrize("route", SYNC_ROUTES)
def test_nan_comes_back_as_nan(route):
    assert math.isnan(SYNC_ROUTES[route](float("nan")))


@pytest.mark.parametrize(
    "make",
    [
        lambda m: Event("x", **m),
        lambda m: StartEvent(**m),
        lambda m: InputRequestEvent("r", metadata=m),
        lambda m: SubWorkflowRequest("w", None, m),
    ],
    ids=["event", "start event", "metadata", "sub-workflow input"],
)
def test_a_marker_key_cannot_be_the_only_field(make, hostile):
    with pytest.raises(ValueError, match="`__vornex_pickled__` cannot be converted to JSON: that key is reserved"):
        make(hostile)


@step
def echo_body(ctx, ev: StartEvent):
    ctx.set("body", ev.body)
    ctx.write_event_to_stream(Event("started", body=ev.body))
    return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata={"body": ev.body})


@step(accepts=["vornex::InputResponseEvent"])
def echo_response(ctx, ev):
    return StopEvent(result={"response": ev.response, "context": ctx.get("body")})


async def run_routes(value):
    """What the program reads back of `value` given to `run`, to `respond_to_input`, and in a
    loaded snapshot's views."""
    wf = Workflow("routes", [echo_body, echo_response], timeout=20)
    handler = await wf.run(body=value)
    seen = {}
    async for ev in handler.stream_events():
        if ev.event_type == "started":
            seen["stream"] = ev.body
            break
    snapshot = WorkflowSnapshot.from_json(await handler.snapshot())
    seen["collected"] = snapshot.collected_events()["vornex::StartEvent"][0]["data"]["body"]
    packed = WorkflowSnapshot.from_msgpack(snapshot.to_msgpack())
    seen["msgpack"] = packed.collected_events()["vornex::StartEvent"][0]["data"]["body"]
    await handler.respond_to_input("r", value)
    result = await handler.result()
    seen["response"] = result.result["response"]
    seen["context"] = result.result["context"]
    return seen


async def test_run_routes_keep_marker_shaped_dicts(marker_like):
    seen = await run_routes(marker_like)
    for route in ("stream", "context", "collected", "msgpack", "response"):
        assert seen[route] == marker_like, route


@pytest.mark.parametrize("value", CHANGED_BY_JSON, ids=repr)
async def test_run_routes_keep_values(value):
    seen = await run_routes(value)
    for route in ("stream", "context", "collected", "msgpack", "response"):
        assert seen[route] == value and type(seen[route]) is type(value), route


async def test_run_refuses_a_marker_key_as_its_only_keyword(hostile):
    with pytest.raises(ValueError, match="reserved"):
        await Workflow("routes", [echo_body, echo_response], timeout=20).run(**hostile)


async def queued_routes(value):
    """What the program reads back of `value` in an event queued while the run was paused: in the
    snapshot's queued events, and in the step that handles it after a resume."""
    release, sent = asyncio.Event(), asyncio.Event()

    @step
    async def send(ctx, ev: StartEvent):
        await release.wait()
        ctx.send_event(Event("Parked", value=ev.body))
        sent.set()
        return None

    @step(accepts=["Parked"])
    def parked(ctx, ev):
        return StopEvent(result=ev.value)

    wf = Workflow("queued", [send, parked], timeout=20)
    handler = await wf.run(body=value)
    await handler.pause()
    release.set()
    await asyncio.wait_for(sent.wait(), 10)
    snapshot = WorkflowSnapshot.from_json(await handler.snapshot())
    await handler.abort()
    seen = {"queued": snapshot.pending_events()[0]["data"]["value"]}
    seen["resumed"] = (await (await Workflow.resume(snapshot.to_json(), wf)).result()).result
    return seen


async def pipeline_routes(value):
    """What the program reads back of `value` given to a pipeline and returned by its stages."""
    seen = {}

    @step
    async def echo(ctx, ev: StartEvent):
        return StopEvent(result=ev.body)

    def look(state):
        seen["input"] = state.input["body"]
        if state.stage_result("a") is not None:
            seen["last result"] = state.last_result()
        return True

    wf = Workflow("echo", [echo], timeout=20)
    pipeline = (PipelineBuilder("p").stage(Stage("a", wf, condition=look))
                .stage(Stage("b", wf, input_mapper=lambda state: {"body": value}, condition=look)).build())
    result = await (await pipeline.start(body=value)).result()
    seen["stage output"] = result.stage_results[0].output
    seen["final output"] = result.final_output
    assert sorted(seen) == ["final output", "input", "last result", "stage output"]
    return seen


@pytest.mark.parametrize("routes", [queued_routes, pipeline_routes], ids=["queued", "pipeline"])
async def test_queued_and_pipeline_routes_keep_marker_shaped_dicts(routes, marker_like):
    for route, got in (await routes(marker_like)).items():
        assert got == marker_like and type(got) is dict, route


@pytest.mark.parametrize("routes", [queued_routes, pipeline_routes], ids=["queued", "pipeline"])
@pytest.mark.parametrize("value", CHANGED_BY_JSON, ids=repr)
async def test_queued_and_pipeline_routes_keep_values(routes, value):
    for route, got in (await routes(value)).items():
        assert got == value and type(got) is type(value), route
