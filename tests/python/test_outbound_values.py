"""Values bound for a provider or a peer leave the process as plain JSON: a tuple is an array, an int key a
string, an integer of the 64-bit ranges exact. A value without a JSON form is refused with a TypeError naming
its parameter before any request, and nothing the run keeps for itself (a pickled value, a session reference)
is ever sent, inside a workflow step or outside one."""
import asyncio
import json
import math

import pytest

import vornex as v
from servers import Reply
from vornex import ChatMessage, StartEvent, StopEvent, Workflow, step


class Opaque:
    """An object with no JSON form (it can be pickled, so only the plain conversion tells it apart)."""


class Refused:
    """The TypeError a value must raise: its text after "<parameter>: "."""

    def __init__(self, text):
        self.text = text


# A JSON schema (or part of one) as the caller gives it, and what the provider must receive.
VALUES = {
    "tuple enum": ({"type": "string", "enum": ("a", "b")}, {"type": "string", "enum": ["a", "b"]}),
    "int key": ({"type": "object", "properties": {1: {"type": "integer"}}},
                {"type": "object", "properties": {"1": {"type": "integer"}}}),
    "nested tuple": ({"prefixItems": ({"const": (1, (2, (3,)))},)}, {"prefixItems": [{"const": [1, [2, [3]]]}]}),
    "2**64-1": ({"type": "integer", "maximum": 2**64 - 1}, {"type": "integer", "maximum": 2**64 - 1}),
    "-2**63": ({"type": "integer", "minimum": -(2**63)}, {"type": "integer", "minimum": -(2**63)}),
    "NaN": ({"type": "number", "minimum": math.nan}, {"type": "number", "minimum": None}),
    "infinities": ({"enum": [math.inf, -math.inf, 1.5]}, {"enum": [None, None, 1.5]}),
    "2**64": ({"type": "integer", "maximum": 2**64}, Refused("JSON number out of range")),
    "a set": ({"type": "string", "enum": {"a"}}, Refused("not JSON-serializable: set")),
    "an object": ({"type": "object", "default": Opaque()}, Refused("not JSON-serializable: Opaque")),
    "keys that merge": ({"properties": {1: {}, "1": {"type": "string"}}},
                        Refused('not JSON-serializable: a dict with two keys that both become the JSON key "1"')),
}


def exact(value):
    """JSON text that tells an integer from a float, for an exact comparison."""
    return json.dumps(value, sort_keys=True)


def openai_reply(content):
    return Reply.json({"id": "c", "object": "chat.completion", "model": "m",
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                                    "finish_reason": "stop"}]})


def anthropic_reply(content):
    return Reply.json({"id": "m1", "type": "message", "role": "assistant", "model": "claude-x",
                       "content": [{"type": "text", "text": content}], "stop_reason": "end_turn",
                       "usage": {"input_tokens": 1, "output_tokens": 1}})


def gemini_reply(content):
    return Reply.json({"candidates": [{"content": {"parts": [{"text": content}]}, "finishReason": "STOP"}]})


def openai_schema(body):
    return body["response_format"]["json_schema"]["schema"]


def anthropic_schema(body):
    # The schema is written, pretty, into the system text between blank lines.
    return json.loads(body["system"].split("\n\n")[1])


def gemini_schema(body):
    return body["generationConfig"]["responseSchema"]


def options(server, base, **extra):
    return v.ProviderOptions(api_key="k", base_url=server.url(base), **extra)


def compat_config(server):
    return v.OpenAiCompatConfig(provider_name="gw", base_url=server.url("/v1"), api_key="k", default_model="m")


# name: (path, reply, the schema as the body carries it, the format's completion model)
FORMATS = {
    "openai": ("/v1/chat/completions", openai_reply, openai_schema,
               lambda s: v.CompletionModel.openai(options=options(s, "/v1", model="m"))),
    "openai-compatible": ("/v1/chat/completions", openai_reply, openai_schema,
                          lambda s: v.CustomProvider("gw", v.ApiProtocol.openai(compat_config(s))).inner),
    "azure": ("/openai/deployments/dep/chat/completions", openai_reply, openai_schema,
              lambda s: v.CompletionModel.azure(options=v.AzureOptions("res", "dep", api_key="k", base_url=s.url("")))),
    "gemini": ("/v1beta/models/g:generateContent", gemini_reply, gemini_schema,
               lambda s: v.CompletionModel.gemini(options=options(s, "/v1beta", model="g"))),
    "anthropic": ("/v1/messages", anthropic_reply, anthropic_schema,
                  lambda s: v.CompletionModel.anthropic(options=options(s, "/v1", model="m"))),
}


def response_format(schema):
    return {"type": "json_schema", "json_schema": {"name": "answer", "schema": schema}}


async def refusal(call, *args):
    """The text of the TypeError `call(*args)` raises (building its awaitable or awaiting it), or None."""
    try:
        await call(*args)
    except TypeError as e:
        return str(e)
    return None


async def run_step(body):
    """Runs `body()` inside the one step of a workflow (where the run's registry is installed)."""

    @step
    async def only(ctx, ev: StartEvent):
        return StopEvent(result=await body())

    handler = await Workflow("outbound", [only], timeout=20).run()
    return (await asyncio.wait_for(handler.result(), 20)).result


async def sent_or_refused(server, fmt, call, parameter, expected, refusal=TypeError):
    """Runs `call()`; checks the schema the server received, or the error (`refusal`, its text
    starting with `parameter`, then the value's own text) and that nothing was sent."""
    path, reply, schema_of, _ = FORMATS[fmt]
    server.route("POST", path, reply("{}"))
    if isinstance(expected, Refused):
        with pytest.raises(refusal) as info:
            await asyncio.wait_for(call(), 10)
        assert type(info.value) is refusal and str(info.value).startswith(f"{parameter}{expected.text}")
        assert server.requests == []
        return
    await asyncio.wait_for(call(), 10)
    (request,) = server.requests
    assert b"__vornex" not in request.body
    assert exact(schema_of(request.json())) == exact(expected)


@pytest.mark.parametrize("inside_a_step", [False, True], ids=["outside a step", "inside a step"])
@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("value", VALUES)
async def test_completion_options_response_format(http_server, value, fmt, inside_a_step):
    given, expected = VALUES[value]
    model = FORMATS[fmt][3](http_server)
    options = v.CompletionOptions(response_format=response_format(given))

    async def call():
        if not inside_a_step:
            return await model.complete([ChatMessage.user("x")], options)
        error = await run_step(lambda: refusal(model.complete, [ChatMessage.user("x")], options))
        if error is not None:
            raise TypeError(error)

    await sent_or_refused(http_server, fmt, call, "response_format: ", expected)


class Schema:
    """Duck-typed like a pydantic model class, with the schema of the test."""

    schema = None

    @classmethod
    def model_json_schema(cls):
        return cls.schema

    @classmethod
    def model_validate(cls, data):
        return data


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("value", VALUES)
async def test_extract_schema(http_server, value, fmt):
    Schema.schema, expected = VALUES[value]
    provider = v.BaseProvider(FORMATS[fmt][3](http_server))
    # The conversion's own text after the extraction's, without the parameter's name.
    await sent_or_refused(http_server, fmt, lambda: provider.extract(Schema, [ChatMessage.user("x")]),
                          "failed to convert pydantic schema to JSON: ", expected, refusal=ValueError)


@pytest.mark.parametrize("value", VALUES)
async def test_with_response_format(http_server, value):
    given, expected = VALUES[value]
    provider = v.BaseProvider(FORMATS["openai"][3](http_server)).with_response_format(response_format(given))
    await sent_or_refused(http_server, "openai", lambda: provider.complete([ChatMessage.user("x")]),
                          "response_format: ", expected)


async def test_a_python_model_gets_the_format_as_plain_json(http_server):
    """A model written in Python under an engine decorator reads the options back as the JSON sent."""

    class Keeps(v.CompletionModel):
        def __init__(self):
            super().__init__(model_id="keeps")
            self.formats = []

        async def complete(self, messages, options=None):
            self.formats.append(options.response_format)
            return {"model": "keeps", "content": "ok"}

    inner = Keeps()
    model = v.RetryCompletionModel(inner, v.RetryConfig())
    await asyncio.wait_for(model.complete([ChatMessage.user("x")], v.CompletionOptions(
        response_format={"enum": ("a", "b"), 1: 2**64 - 1})), 10)
    assert inner.formats == [{"1": 2**64 - 1, "enum": ["a", "b"]}]
    # Inside a step the run's registry could hold the set; it is refused all the same.
    error = await run_step(lambda: refusal(model.complete, [ChatMessage.user("x")],
                                           v.CompletionOptions(response_format={"a"})))
    assert error == "response_format: not JSON-serializable: set" and len(inner.formats) == 1


# --- the other values that leave the process ----------------------------------------------------

async def memory_add(value):
    await v.Memory.local(v.InMemoryBackend()).add("a", "t", {"k": value})


async def memory_filter(value):
    await v.Memory.local(v.InMemoryBackend()).search_local("q", 5, {"k": value})


# route: (the call that converts a value, the parameter its errors name)
ROUTES = {
    "tool parameters": (lambda x: v.ToolDefinition(name="t", description="", parameters={"k": x}), "parameters"),
    "tool def parameters": (lambda x: v.ToolDef(name="t", description="", parameters={"k": x}, handler=print),
                            "parameters"),
    "tool call arguments": (lambda x: v.ToolCall(id="c", name="n", arguments={"k": x}), "arguments"),
    "tool output": (lambda x: v.ToolOutput({"k": x}), "data"),
    "json payload": (lambda x: v.LlmPayload.json({"k": x}), "value"),
    "response format schema": (lambda x: v.ResponseFormat.json_schema("n", {"k": x}), "schema"),
    "request response format": (lambda x: v.CompletionRequest(messages=[], response_format={"k": x}),
                                "response_format"),
    "media request parameters": (lambda x: v.ImageRequest(prompt="p", parameters={"k": x}), "parameters"),
    "compute input": (lambda x: v.ComputeRequest(model="m", input={"k": x}), "input"),
    "voice metadata": (lambda x: v.VoiceHandle(id="i", name="n", provider="p", metadata={"k": x}), "metadata"),
    "content tool input": (lambda x: v.content_ref_required_object(
        "doc", v.ContentKind.Image, "d", extra_properties={"k": {"default": x}}), "extra_properties"),
    "sub-workflow input": (lambda x: v.SubWorkflowRequest("w", None, {"k": x}), "input"),
    "memory metadata": (lambda x: asyncio.run(memory_add(x)), "metadata"),
    "memory filter": (lambda x: asyncio.run(memory_filter(x)), "metadata_filter"),
}


@pytest.mark.parametrize("value", ["2**64", "a set", "an object", "keys that merge"])
@pytest.mark.parametrize("route", ROUTES)
def test_values_without_a_json_form_are_refused_naming_the_parameter(route, value):
    convert, parameter = ROUTES[route]
    given, refused = VALUES[value]
    with pytest.raises(TypeError) as info:
        convert(given)
    assert str(info.value).startswith(f"{parameter}: {refused.text}")


async def memory_round_trip(value):
    memory = v.Memory.local(v.InMemoryBackend())
    await memory.add("a", "t", {"k": value})
    return (await memory.get("a"))["metadata"]


# route: what the value reads back as, from the call of ROUTES that converted it
READ_BACK = {
    "tool parameters": lambda x: v.ToolDefinition(name="t", description="", parameters={"k": x}).parameters,
    "tool def parameters": lambda x: v.ToolDef(name="t", description="", parameters={"k": x},
                                               handler=print).parameters,
    "tool call arguments": lambda x: v.ToolCall(id="c", name="n", arguments={"k": x}).arguments,
    "tool output": lambda x: v.ToolOutput({"k": x}).data,
    "json payload": lambda x: v.LlmPayload.json({"k": x}).value,
    "response format schema": lambda x: v.ResponseFormat.json_schema("n", {"k": x}).schema,
    "request response format": lambda x: v.CompletionRequest(messages=[], response_format={"k": x}).response_format,
    "voice metadata": lambda x: v.VoiceHandle(id="i", name="n", provider="p", metadata={"k": x}).metadata,
    "sub-workflow input": lambda x: v.SubWorkflowRequest("w", None, {"k": x}).input_value(),
    "memory metadata": lambda x: asyncio.run(memory_round_trip(x)),
}


@pytest.mark.parametrize("route", READ_BACK)
def test_nan_and_the_infinities_go_out_as_null(route):
    assert READ_BACK[route]([math.nan, math.inf, -math.inf, 0.5]) == {"k": [None, None, None, 0.5]}


def test_a_sub_workflow_input_is_plain_json():
    request = v.SubWorkflowRequest("w", None, {"k": (1, (2,)), 3: 2**64 - 1})
    assert request.input_value() == {"3": 2**64 - 1, "k": [1, [2]]}


async def test_a_sub_workflow_input_reaches_the_peer_as_plain_json(http_server, monkeypatch):
    """A peer refuses an input holding a pickled value; a tuple goes as an array."""
    monkeypatch.delenv("VORNEX_PEER_TOKEN", raising=False)
    http_server.route("POST", "/v1/peer/invoke_sub_workflow", Reply.json({
        "envelope_version": 1, "state_json": {}, "result_json": None, "remote_refs": {}, "error": None}))
    client = v.HttpPeerClient.new_http(http_server.url("/"), "n")
    await asyncio.wait_for(client.invoke_sub_workflow(v.SubWorkflowRequest("w", None, {"k": (1, 2)})), 10)
    assert bytes(http_server.requests[0].json()["input_json"]) == b'{"k":[1,2]}'


async def test_a_before_request_hook_that_leaves_a_set_sends_nothing(http_server):
    http_server.route("POST", "/v1/chat/completions", openai_reply("ok"))

    async def hook(method, body):
        body["stop"] = {"x"}

    provider = v.BaseProvider(FORMATS["openai"][3](http_server)).with_before_request(hook)
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(provider.complete([ChatMessage.user("x")]), 10)
    assert "before_request body: not JSON-serializable: set" in str(info.value)
    assert http_server.requests == []


async def test_a_before_request_hook_that_leaves_nan_sends_null(http_server):
    http_server.route("POST", "/v1/chat/completions", openai_reply("ok"))

    async def hook(method, body):
        body["response_format"] = response_format({"type": "number", "minimum": math.nan})

    provider = v.BaseProvider(FORMATS["openai"][3](http_server)).with_before_request(hook)
    await asyncio.wait_for(provider.complete([ChatMessage.user("x")]), 10)
    assert openai_schema(http_server.requests[0].json()) == {"type": "number", "minimum": None}
