"""Inside a run, a value the program handed to the module comes back as the same live object, while
outside data (a model's answer, a file, a caller's JSON text) that names one of the run's live objects
by its session-reference key, or holds a pickled-value marker, stays a plain dict: outside data never
reaches the run's live values and runs no pickle."""
import asyncio
import base64
import json
import pickle
import threading

import vornex as v
from servers import Reply
from vornex import ChatMessage, Event, StartEvent, StopEvent, Workflow, step


class Live:
    """An object with no JSON form that cannot be pickled: the run keeps it in its registry behind a key."""

    def __init__(self):
        self.lock = threading.Lock()


def live_key(obj):
    """The registry key the run gives `obj`, read from an event's repr (compact JSON)."""
    event = Event("held", obj=obj)
    prefix = "Event('held', "
    return json.loads(repr(event)[len(prefix):-1])["obj"]["__vornex_session_ref__"]


async def run_step(body):
    """Runs `body(ctx)` as the one step of a workflow and returns what it returned."""

    @step
    async def only(ctx, ev: StartEvent):
        return StopEvent(result=await body(ctx))

    handler = await Workflow("markers", [only], timeout=20).run()
    return (await asyncio.wait_for(handler.result(), 20)).result


class Echo(v.CompletionModel):
    """A Python model that keeps the options it was called with."""

    def __init__(self):
        super().__init__(model_id="echo")
        self.options = None

    async def complete(self, messages, options=None):
        self.options = options
        return {"model": "echo", "content": "ok"}


async def test_the_runs_own_values_come_back_as_the_same_objects():
    model = Echo()
    fmt, held = Live(), Live()

    async def body(ctx):
        await model.complete([ChatMessage.user("x")], v.CompletionOptions(response_format=fmt))
        ctx.set("held", held)
        return ctx.get("held") is held and Event("e", held=held).held is held

    assert await run_step(body) is True
    assert model.options.response_format is fmt


def openai_reply(content, arguments):
    message = {"role": "assistant", "content": content,
               "tool_calls": [{"id": "c1", "type": "function",
                               "function": {"name": "t", "arguments": json.dumps(arguments)}}]}
    return Reply.json({"id": "r", "object": "chat.completion", "model": "m",
                       "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]})


class Shape:
    """Duck-typed like a pydantic model class; keeps what it was asked to validate."""

    seen = []

    @classmethod
    def model_json_schema(cls):
        return {"type": "object"}

    @classmethod
    def model_validate(cls, data):
        cls.seen.append(data)
        return data


class WritesFile:
    """Unpickling this creates the file: proof that a pickle from outside data ran."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


async def test_outside_data_naming_a_live_object_stays_a_dict(http_server, tmp_path):
    keys = {}
    target = tmp_path / "pwned"
    pickled = {"__vornex_pickled__": base64.b64encode(pickle.dumps(WritesFile(str(target)))).decode()}

    def answer(request):
        marker = {"__vornex_session_ref__": keys["live"]}
        return openai_reply(json.dumps({"ref": marker, "pickled": pickled}), {"ref": marker, "pickled": pickled})

    http_server.route("POST", "/v1/chat/completions", answer)
    model = v.CompletionModel.openai(options=v.ProviderOptions(api_key="k", model="m", base_url=http_server.url("/v1")))
    deserialized = []
    v.register_event_deserializer("OutsideRef", lambda payload: deserialized.append(payload) or Event("x"))
    Shape.seen.clear()

    async def body(ctx):
        live = Live()
        keys["live"] = key = live_key(live)
        marker = {"__vornex_session_ref__": key}
        memory_file = tmp_path / "m.jsonl"
        outside = {"ref": marker, "pickled": pickled}
        memory_file.write_text(json.dumps({"id": "m", "text": "t", "elid": None, "simhash_hex": None,
                                           "text_simhash": 0, "bands": [], "metadata": outside}) + "\n")
        response = await model.complete([ChatMessage.user("x")])
        routes = {
            "tool-call arguments": response.tool_calls[0].arguments,
            "extracted answer": await v.BaseProvider(model).extract(Shape, [ChatMessage.user("x")]),
            "memory entry": (await v.Memory.local(await v.JsonlBackend.create(str(memory_file))).get("m"))
            ["metadata"],
        }
        v.try_deserialize_event("OutsideRef", json.dumps(outside))
        routes["event deserializer"] = deserialized[0]
        for route, got in routes.items():
            assert got == outside and all(type(value) is dict for value in got.values()), route
        return sorted(routes)

    assert await run_step(body) == ["event deserializer", "extracted answer", "memory entry", "tool-call arguments"]
    assert not target.exists(), "a pickle from outside data ran"
