"""The provider defaults classes and BaseProvider: copy and share rules of the records, the builders,
the defaults applied on the wire in their fixed order, and structured extraction."""

import asyncio
import json

import pytest

import vornex as v
from vornex import ChatMessage, ToolDefinition
from servers import Reply


def tool(name, description="d"):
    return ToolDefinition(name=name, description=description, parameters={"type": "object"})


def chat_reply(content="ok"):
    return Reply.json({
        "id": "c1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
    })


def local_model(server):
    return v.CompletionModel.ollama("127.0.0.1", server.port, "llama-test")


# --- the defaults records ------------------------------------------------------------------------

ROLE_CLASSES = ["AudioSpeechProviderDefaults", "AudioMusicProviderDefaults", "VoiceCloningProviderDefaults",
                "ImageGenerationProviderDefaults", "ImageUpscaleProviderDefaults", "VideoProviderDefaults",
                "TranscriptionProviderDefaults", "ThreeDProviderDefaults", "BackgroundRemovalProviderDefaults"]


def test_empty_records_and_their_reprs():
    d = v.CompletionProviderDefaults()
    assert (d.system_prompt, d.tools, d.response_format, d.before_completion, d.base.before_request) == \
        (None, [], None, None, None)
    assert repr(d) == ("CompletionProviderDefaults(has_system_prompt=false, tools_len=0, "
                       "has_response_format=false, has_before_completion=false)")
    assert repr(v.BaseProviderDefaults()) == "BaseProviderDefaults(has_before_request=false)"
    assert repr(v.EmbeddingProviderDefaults(v.BaseProviderDefaults(print))) == "EmbeddingProviderDefaults()"
    for name in ROLE_CLASSES:
        cls = getattr(v, name)
        assert repr(cls()) == f"{name}(has_before=false)"
        hook = object()
        assert cls(None, hook).before is hook


def test_prompt_tools_and_flags():
    d = v.CompletionProviderDefaults(system_prompt="", tools=(tool("a"), tool("b")), response_format={"type": "x"})
    assert d.system_prompt == ""
    assert repr(d) == ("CompletionProviderDefaults(has_system_prompt=true, tools_len=2, "
                       "has_response_format=true, has_before_completion=false)")
    d.system_prompt = None
    d.response_format = None
    assert "has_system_prompt=false" in repr(d) and "has_response_format=false" in repr(d)


@pytest.mark.parametrize("value, message", [
    ("abc", "argument 'tools': Can't extract `str` to `Vec`"),
    ([{"name": "a"}], "argument 'tools': 'dict' object is not an instance of 'ToolDefinition'"),
    (5, "argument 'tools': 'int' object is not an instance of 'Sequence'"),
])
def test_tool_argument_errors(value, message):
    with pytest.raises(TypeError) as info:
        v.CompletionProviderDefaults(tools=value)
    assert str(info.value) == message


def test_copy_and_share_rules():
    d = v.CompletionProviderDefaults(tools=[tool("a")])
    d.tools.append(tool("b"))  # a read is a copy
    assert [t.name for t in d.tools] == ["a"]
    d.tools = [tool("c")]
    assert [t.name for t in d.tools] == ["c"]
    with pytest.raises(TypeError, match="^argument 'value': "):
        d.tools = None

    base = v.BaseProviderDefaults()
    d.base = base
    base.before_request = print  # the record took a copy
    assert d.base.before_request is None
    assert d.base is not d.base
    d.base.before_request = print  # a read is a copy too
    assert d.base.before_request is None
    with pytest.raises(TypeError, match="BaseProviderDefaults"):
        d.base = None

    fmt = {"type": "json_object"}
    shared = v.CompletionProviderDefaults(response_format=fmt)
    assert shared.response_format is fmt
    fmt["extra"] = 1
    assert shared.response_format["extra"] == 1
    for hook in ("text", 3, print):
        assert v.BaseProviderDefaults(hook).before_request is hook


def test_subclasses_and_no_attribute_dict():
    class MyVideo(v.VideoProviderDefaults):
        pass

    assert repr(MyVideo()).startswith("VideoProviderDefaults(has_before=")
    with pytest.raises(AttributeError):
        v.CompletionProviderDefaults().unknown = 1


# --- BaseProvider --------------------------------------------------------------------------------

class Inner(v.CompletionModel):
    model_id_value = "inner-m"

    def __init__(self, model_id=None, provider_id=None):
        super().__init__(model_id="x")
        if model_id is not None:
            self.custom_model_id = model_id
        self.provider_id = provider_id

    async def complete(self, messages, options=None):
        return {"content": "{}", "model": "m"}


def test_builders_copy_and_return_plain_providers():
    inner = v.CompletionModel.ollama("127.0.0.1", 1, "llama-test")
    p = v.BaseProvider(inner)
    assert p.defaults.system_prompt is None and repr(p) == "BaseProvider(model_id=llama-test)"
    q = p.with_system_prompt("be terse")
    assert p.defaults.system_prompt is None and q.defaults.system_prompt == "be terse"
    assert q.inner is inner and p.inner is inner
    assert p.with_response_format(None).defaults.response_format is None
    assert "has_response_format=true" in repr(p.with_response_format(None).defaults)
    assert p.with_tools([]).defaults.tools == []
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        p.with_tools("abc")
    with pytest.raises(TypeError):
        p.with_defaults(None)
    with pytest.raises(TypeError, match="inner"):
        v.BaseProvider("model")
    with pytest.raises(TypeError, match="defaults"):
        v.BaseProvider(inner, "defaults")
    assert p.defaults is not p.defaults

    class Mine(v.BaseProvider):
        pass

    mine = Mine(inner, v.CompletionProviderDefaults(system_prompt="s"))
    assert type(mine) is Mine and type(mine.with_tools([tool("a")])) is v.BaseProvider
    assert p.provider_id is None


@pytest.mark.parametrize("attrs, model_id, provider_id", [
    ({"model_id": 5, "provider_id": 5}, "", None),
    ({"provider_id": "prov"}, "x", "prov"),
])
def test_model_and_provider_id_fallbacks(attrs, model_id, provider_id):
    class Odd(v.CompletionModel):
        pass

    for name, value in attrs.items():
        setattr(Odd, name, value)
    p = v.BaseProvider(Odd(model_id="x"))
    assert (p.model_id, p.provider_id) == (model_id, provider_id)


class TerseProvider(v.BaseProvider):
    """A provider class of the user's own, built on BaseProvider."""


async def test_defaults_reach_the_wire_in_their_order(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply())
    loop = asyncio.get_running_loop()
    seen = []

    async def before_request(method, body):
        seen.append((method, len(body["messages"]), [t["name"] for t in body["tools"]],
                     asyncio.get_running_loop() is loop))
        body["max_tokens"] = 7
        body["trace_id"] = "dropped"

    def before_completion(request):  # a plain function works too
        seen.append(("typed", [m["role"] for m in request["messages"]], [t["name"] for t in request["tools"]]))
        request["temperature"] = 0.5

    defaults = v.CompletionProviderDefaults(system_prompt="be terse", tools=[tool("a"), tool("b")],
                                            response_format={"type": "json_object"},
                                            before_completion=before_completion)
    provider = TerseProvider(local_model(http_server), defaults).with_before_request(before_request)
    opts = v.CompletionOptions(tools=[v.ToolDef(name="b", description="mine", parameters={"type": "object"},
                                                handler=print)])
    response = await asyncio.wait_for(provider.complete([ChatMessage.user("hi")], opts), 10)
    assert response.content == "ok"
    body = http_server.requests[0].json()
    assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert body["messages"][0]["content"] == "be terse"
    assert [(t["function"]["name"], t["function"]["description"]) for t in body["tools"]] == \
        [("b", "mine"), ("a", "d")]
    assert body["response_format"] == {"type": "json_object"}
    assert body["max_tokens"] == 7 and body["temperature"] == 0.5 and "trace_id" not in body
    assert seen == [("complete", 1, ["b"], True), ("typed", ["system", "user"], ["b", "a"])]


async def test_stream_applies_the_defaults_once_and_tells_complete(http_server):
    http_server.route("POST", "/v1/chat/completions", Reply.sse([
        json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"content": "x"}, "finish_reason": None}]}),
        json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}),
        "[DONE]"]))
    methods = []

    async def hook(method, body):
        methods.append(method)

    provider = v.BaseProvider(local_model(http_server)).with_system_prompt("s").with_before_request(hook)
    chunks = [c async for c in provider.stream([ChatMessage.user("hi")])]
    assert chunks and methods == ["complete"]
    assert http_server.requests[0].json()["messages"][0] == {"role": "system", "content": "s"}


async def test_a_failing_hook_stops_the_call(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply())

    async def refuse(method, body):
        raise PermissionError("not today")

    async def drop_tools(method, body):
        del body["tools"]

    for hook, text in ((refuse, "before_request hook raised: PermissionError: not today"),
                       (drop_tools, "serialization error: ")):
        with pytest.raises(RuntimeError) as info:
            await asyncio.wait_for(v.BaseProvider(local_model(http_server)).with_before_request(hook).complete(
                [ChatMessage.user("hi")]), 10)
        assert text in str(info.value)
    assert http_server.requests == []


# --- extract -------------------------------------------------------------------------------------

class Person:
    """Duck-typed like a pydantic model class."""

    def __init__(self, name):
        self.name = name

    @classmethod
    def model_json_schema(cls):
        return {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}

    @classmethod
    def model_validate(cls, data):
        if not isinstance(data, dict) or "name" not in data:
            raise ValueError("name missing")
        return cls(data["name"])


async def test_extract_builds_the_schema_request_and_validates(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply(' {"name": "Ada"} '))
    provider = v.BaseProvider(local_model(http_server)).with_system_prompt("sys").with_tools([tool("t")])
    person = await asyncio.wait_for(provider.extract(Person, [ChatMessage.user("u"), ChatMessage.system("s2")]), 10)
    assert isinstance(person, Person) and person.name == "Ada"
    body = http_server.requests[0].json()
    assert [m["content"] for m in body["messages"]] == ["sys", "u", "s2"]
    assert "tools" not in body or body["tools"] == []
    fmt = body["response_format"]
    assert fmt["type"] == "json_schema"
    assert fmt["json_schema"]["name"] == "Person" and fmt["json_schema"]["strict"] is True
    assert fmt["json_schema"]["schema"] == Person.model_json_schema()


@pytest.mark.parametrize("content, prefix", [
    ('```json\n{"name": "Ada"}\n```', "extract(): provider response was not valid JSON: "),
    ("", "extract(): provider response was not valid JSON: "),
    ('{"age": 3}', "schema.model_validate() raised: ValueError: name missing"),
])
async def test_extract_answer_errors(http_server, content, prefix):
    http_server.route("POST", "/v1/chat/completions", chat_reply(content))
    with pytest.raises(ValueError) as info:
        await asyncio.wait_for(v.BaseProvider(local_model(http_server)).extract(Person, [ChatMessage.user("u")]), 10)
    assert str(info.value).startswith(prefix)
    if "JSON" in prefix:
        assert str(info.value).endswith("; raw content: " + content)


def test_extract_refuses_a_schema_without_model_json_schema():
    provider = v.BaseProvider(v.CompletionModel.ollama("127.0.0.1", 1, "m"))
    with pytest.raises(TypeError, match=r"^schema must be a pydantic BaseModel subclass exposing "
                                        r"model_json_schema\(\): AttributeError: "):
        provider.extract(int, [])
