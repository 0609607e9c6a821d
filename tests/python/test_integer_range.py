"""Python integers on the routes that turn values into JSON for storage or the wire: every
integer of the signed and unsigned 64-bit ranges stays an integer, and a larger one is refused
with "JSON number out of range" instead of turning into a float (on the routes out of the process,
a TypeError naming the parameter)."""
import asyncio

import pytest

import vornex as v
from vornex import (Artifact, Citation, PersistedEvent, RemoteWorkflowResponse, ToolCall, ToolOutput,
                    WorkflowCheckpoint)

INT64_MIN = -(2**63)
UINT64_MAX = 2**64 - 1
KEPT = [0, 2**63 - 1, 2**63, UINT64_MAX, INT64_MIN]
REFUSED = [2**64, 2**64 + 1, 2**100, -(2**63) - 1, 2**200]


async def memory_metadata(value):
    mem = v.Memory.local(v.InMemoryBackend())
    await mem.add("a", "t", {"k": value})
    return (await mem.get("a"))["metadata"]["k"]


# Each route: a value in, the value as the route reads it back.
ROUTES = {
    "checkpoint state": lambda x: WorkflowCheckpoint("w", state={"k": x}).state["k"],
    "checkpoint metadata": lambda x: WorkflowCheckpoint("w", metadata={"k": x}).metadata["k"],
    "checkpoint queued event": lambda x: WorkflowCheckpoint(
        "w", pending_events=[{"event_type": "e", "data": x}]).pending_events[0].data,
    "persisted event": lambda x: PersistedEvent("e", [x]).data[0],
    "tool output": lambda x: ToolOutput({"k": x}).data["k"],
    "tool call arguments": lambda x: ToolCall(id="c", name="n", arguments={"k": x}).arguments["k"],
    "artifact metadata": lambda x: Artifact.custom("chart", "x", metadata={"k": x}).metadata["k"],
    "citation metadata": lambda x: Citation(url="u", title="t", snippet="s", start=0, end=1,
                                            document_id="d", metadata={"k": x}).metadata["k"],
    "peer message result": lambda x: RemoteWorkflowResponse(result={"k": x}).result_value()["k"],
    "content tool input": lambda x: v.content_ref_required_object(
        "doc", v.ContentKind.Image, "d", extra_properties={"k": {"default": x}})["properties"]["k"]["default"],
    "memory metadata": lambda x: asyncio.run(memory_metadata(x)),
}

# The routes whose values leave the process, and the parameter their errors name.
OUTBOUND = {
    "tool output": "data",
    "tool call arguments": "arguments",
    "artifact metadata": "metadata",
    "citation metadata": "metadata",
    "content tool input": "extra_properties",
    "memory metadata": "metadata",
}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("value", KEPT, ids=str)
def test_integers_of_the_64_bit_ranges_stay_integers(route, value):
    back = ROUTES[route](value)
    assert back == value and type(back) is int


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("value", REFUSED, ids=str)
def test_larger_integers_are_refused(route, value):
    if route in OUTBOUND:
        with pytest.raises(TypeError, match=f"^{OUTBOUND[route]}: JSON number out of range: "):
            ROUTES[route](value)
        return
    with pytest.raises(ValueError, match="^JSON number out of range$"):
        ROUTES[route](value)


class BigNumbers(v.CustomProvider):
    async def complete(self, request):
        return {"content": "x", "model": "m", "metadata": {"n": self.value}}


@pytest.mark.parametrize("value", KEPT + REFUSED, ids=str)
async def test_custom_provider_result(value):
    provider = BigNumbers("big")
    provider.value = value
    call = provider.inner.complete([v.ChatMessage.user("x")])
    if value in KEPT:
        response = await asyncio.wait_for(call, 10)
        assert response["metadata"] == {"n": value} and type(response["metadata"]["n"]) is int
        return
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(call, 10)
    # A host result's converter tells an integer beyond 128 bits apart from one that only leaves 64.
    detail = "Python int larger than 128 bits" if abs(value) >= 2**128 else "JSON number out of range"
    assert str(info.value).endswith("ValueError: failed to depythonize result: " + detail)
