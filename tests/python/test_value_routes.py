"""Values given by the program come back as they were, by every route into a run: a dict shaped
like one of the module's markers stays that dict (its pickle never runs), and values that JSON
would change (huge ints, NaN, tuples, non-str keys) come back unchanged."""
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
    StartEvent,
    StateValue,
    StopEvent,
    SubWorkflowRequest,
    Workflow,
    WorkflowSnapshot,
    step,
)


class WritesFile:
    """Unpickling this creates the file: proof that a pickle from data ran."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


@pytest.fixture
def hostile(tmp_path):
    target = tmp_path / "pwned"
    marker = {"__vornex_pickled__": base64.b64encode(pickle.dumps(WritesFile(str(target)))).decode()}
    yield marker
    assert not target.exists(), "a pickle from user data ran"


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
    "sub-workflow input": lambda v: SubWorkflowRequest("w", None, {"k": v}).input_value()["k"],
    "state value": lambda v: StateValue.json(v).as_json(),
    "state value dict": lambda v: StateValue.from_dict({"Json": v}).to_dict()["Json"],
}

# Values whose JSON form would read back as something else.
CHANGED_BY_JSON = [2**64, -(2**70), (1, 2), {1: "a", "1": "b"}, [(1,), {2: 3}], "lone \ud800 surrogate",
                   {"__vornex_session_ref__": "00000000-0000-4000-8000-000000000000"}]


@pytest.mark.parametrize("route", SYNC_ROUTES)
def test_marker_shaped_dict_stays_a_dict(route, hostile):
    back = SYNC_ROUTES[route](hostile)
    assert back == hostile and type(back) is dict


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
    ctx.write_event_to_stream(Event("started", body=ev.body))
    return Event("vornex::InputRequestEvent", request_id="r", prompt="", metadata={"body": ev.body})


@step(accepts=["vornex::InputResponseEvent"])
def echo_response(ctx, ev):
    return StopEvent(result={"response": ev.response})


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
    return seen


async def test_run_routes_keep_marker_shaped_dicts(hostile):
    seen = await run_routes(hostile)
    for route in ("stream", "collected", "msgpack", "response"):
        assert seen[route] == hostile, route


@pytest.mark.parametrize("value", CHANGED_BY_JSON, ids=repr)
async def test_run_routes_keep_values(value):
    seen = await run_routes(value)
    for route in ("stream", "collected", "msgpack", "response"):
        assert seen[route] == value and type(seen[route]) is type(value), route


async def test_run_refuses_a_marker_key_as_its_only_keyword(hostile):
    with pytest.raises(ValueError, match="reserved"):
        await Workflow("routes", [echo_body, echo_response], timeout=20).run(**hostile)
