"""CustomProvider in its two modes, the protocol configuration classes, and CompletionModel.custom: host
dispatch with its failure texts and cancellation, collection of dropped providers, and the
OpenAI-compatible protocol on the wire."""

import asyncio
import gc
import json
import weakref

import pytest

import vornex as v
from vornex import ChatMessage
from servers import Reply


def chat_reply(content="ok"):
    return Reply.json({
        "id": "c1", "object": "chat.completion", "model": "served",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop"}],
    })


def config(server=None, **kwargs):
    base = dict(provider_name="gw", base_url=server.url("/v1") if server else "http://127.0.0.1:1/v1", api_key="",
                default_model="dm")
    base.update(kwargs)
    return v.OpenAiCompatConfig(**base)


def user(text="hi"):
    return [ChatMessage.user(text)]


# --- the configuration classes ---------------------------------------------------------------------

def test_auth_method_members():
    assert int(v.AuthMethod.AzureApiKey) == 2 and v.AuthMethod.KeyPrefix == 3
    assert v.AuthMethod.Bearer != "Bearer" and repr(v.AuthMethod.ApiKeyHeader) == "AuthMethod.ApiKeyHeader"
    with pytest.raises(TypeError):
        v.AuthMethod.Bearer < v.AuthMethod.KeyPrefix
    with pytest.raises(TypeError):
        hash(v.AuthMethod.Bearer)
    for cls in (v.AuthMethod, v.ApiProtocol):
        with pytest.raises(TypeError):
            cls()


def test_config_and_protocol():
    cfg = config(provider_name='a"b', api_key="secret-key")
    assert repr(cfg) == r'OpenAiCompatConfig(provider_name="a\"b", base_url="http://127.0.0.1:1/v1", default_model="dm")'
    assert "secret" not in repr(cfg) and (cfg.provider_name, cfg.default_model) == ('a"b', "dm")
    with pytest.raises(ValueError, match="^AuthMethod.ApiKeyHeader requires api_key_header to be set$"):
        config(auth_method=v.AuthMethod.ApiKeyHeader)
    for bad in ({"X": "1"}, "XY", [("a", 1)]):
        with pytest.raises(TypeError, match="extra_headers"):
            config(extra_headers=bad)
    proto = v.ApiProtocol.openai(cfg)
    assert proto.kind == "openai" and proto.config is not proto.config and proto.config.default_model == "dm"
    assert repr(proto) == r'ApiProtocol.openai(provider_name="a\"b", base_url="http://127.0.0.1:1/v1")'
    custom = v.ApiProtocol.custom()
    assert (custom.kind, custom.config, repr(custom)) == ("custom", None, "ApiProtocol.custom()")


# --- construction ----------------------------------------------------------------------------------

class Empty(v.CustomProvider):
    pass


def test_the_class_itself_needs_an_openai_protocol():
    with pytest.raises(ValueError, match="without subclassing requires a `protocol` argument"):
        v.CustomProvider("x")
    with pytest.raises(ValueError, match=r"ApiProtocol.custom\(\) requires subclassing"):
        v.CustomProvider("x", v.ApiProtocol.custom())
    p = v.CustomProvider("x", v.ApiProtocol.openai(config()))
    assert (p.provider_id, repr(p), p.inner.model_id) == ("x", 'CustomProvider(provider_id="x")', "dm")
    assert isinstance(p.http_client(), v.HttpClientHandle)
    assert p.defaults.system_prompt is None and isinstance(p, v.BaseProvider)


def test_subclass_mode_identity():
    p = Empty("x", v.ApiProtocol.openai(config()))  # the protocol is not used
    assert (p.provider_id, p.http_client(), p.inner.model_id) == ("x", None, "x")
    with pytest.raises(TypeError, match="protocol"):
        Empty("x", 5)
    with pytest.raises(TypeError):
        Empty("x", api_key="k")

    class Named(v.CustomProvider):
        provider_id = "y"

    named = Named("x")
    assert (named.provider_id, named.inner.model_id) == ("y", "x")

    class PassesOther(v.CustomProvider):
        def __init__(self, pid):
            super().__init__("other")

    assert PassesOther("x").provider_id == "x"


async def test_without_the_base_init_everything_is_unsupported():
    class NoInit(v.CustomProvider):
        def __init__(self, pid):
            pass

        async def complete(self, request):
            return {"model": "m"}

    p = NoInit("x")
    assert p.provider_id == "x"
    # Through a CompletionModel, engine errors arrive as built-in exceptions.
    with pytest.raises(RuntimeError, match=r"^LLM error: unsupported: CustomProvider::complete not implemented$"):
        await asyncio.wait_for(p.inner.complete(user()), 10)


def test_factories_and_retry_copies():
    o = v.CustomProvider.ollama("llama3.1")
    assert (o.provider_id, o.inner.model_id, type(Empty.ollama("m"))) == ("ollama", "llama3.1", v.CustomProvider)
    lm = v.CustomProvider.lm_studio("m", port=8080)
    assert lm.provider_id == "lm_studio"
    with pytest.raises(OverflowError):
        v.CustomProvider.lm_studio("m", port=70000)
    assert v.CustomProvider.openai_compat("z", config()).provider_id == "z"
    e = Empty("x")
    copy = e.with_retry_config(v.RetryConfig(max_retries=5))
    assert type(copy) is v.CustomProvider and copy is not e and copy.provider_id == "x"


# --- host dispatch ---------------------------------------------------------------------------------

class Echo(v.CustomProvider):
    async def complete(self, request):
        self.seen = request
        await asyncio.sleep(0)
        return {"content": "echo " + request["messages"][-1]["content"], "model": "m-echo",
                "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}


async def test_complete_reaches_the_subclass_with_the_request_dict():
    p = Echo("echo")
    opts = v.CompletionOptions(temperature=0.7)
    response = await asyncio.wait_for(p.inner.complete(user("yo"), opts), 10)
    assert response.content == "echo yo" and response.usage.total_tokens == 3
    assert p.seen["tools"] == [] and p.seen["messages"] == [{"role": "user", "content": "yo"}]
    assert p.seen["temperature"] == pytest.approx(0.7, abs=1e-6) and "model" not in p.seen
    # The BaseProvider builders work over a custom provider too.
    prompted = p.with_system_prompt("sys")
    await asyncio.wait_for(prompted.complete(user("yo")), 10)
    assert p.seen["messages"][0] == {"role": "system", "content": "sys"}


class Broken(v.CustomProvider):
    async def _raise(self, request):
        raise ValueError("bad voice")

    def _plain(self, request):
        raise KeyError("early")

    async def _none(self, request):
        return None

    async def _no_model(self, request):
        return {"content": "x", "tool_calls": None}

    def __getattribute__(self, name):
        if name == "complete":
            kind = object.__getattribute__(self, "kind")
            if kind == "not_callable":
                return None
            if kind == "lookup":
                raise KeyError("lookup failed")
            return object.__getattribute__(self, "_" + kind)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("kind, message", [
    ("raise", "host method `complete` raised: ValueError: bad voice"),
    ("plain", "dispatch setup failed: RuntimeError: host method `complete` raised before yielding a coroutine: "
              "KeyError: 'early'"),
    ("none", "failed to decode result of `complete`: ValueError: result did not match expected schema: "),
    ("no_model", "failed to decode result of `complete`: ValueError: result did not match expected schema: "),
    ("not_callable", "dispatch setup failed: RuntimeError: host method `complete` raised before"),
    ("lookup", "dispatch setup failed: KeyError: 'lookup failed'"),
])
async def test_host_failures(kind, message):
    with pytest.raises(RuntimeError) as info:
        broken = Broken("b")
        broken.kind = kind
        await asyncio.wait_for(broken.inner.complete(user()), 10)
    assert str(info.value).startswith("LLM error: custom error: ")
    assert message in str(info.value)


async def test_missing_methods_and_streams_are_unsupported():
    with pytest.raises(RuntimeError, match=r"^LLM error: unsupported: CustomProvider::complete not implemented on "
                                           r"Python class$"):
        await asyncio.wait_for(Empty("e").inner.complete(user()), 10)
    with pytest.raises(v.UnsupportedError, match=r"CustomProvider::stream\(\) over a Python instance is not yet"):
        async for _ in Echo("e").inner.stream(user()):
            pass


async def test_cancelling_the_call_cancels_the_host_coroutine():
    started, cancelled = asyncio.Event(), asyncio.Event()

    class Slow(v.CustomProvider):
        async def complete(self, request):
            started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise

    call = asyncio.ensure_future(Slow("s").inner.complete(user()))
    await asyncio.wait_for(started.wait(), 10)
    call.cancel()
    await asyncio.wait_for(cancelled.wait(), 10)


async def test_a_dropped_provider_is_collected():
    p = Echo("echo")
    await asyncio.wait_for(p.inner.complete(user()), 10)
    copy = p.with_retry_config(v.RetryConfig())
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is not None  # the copy still serves its methods
    response = await asyncio.wait_for(copy.inner.complete(user("still")), 10)
    assert response.content == "echo still"
    del copy, response
    gc.collect()
    assert ref() is None

    kept = Echo("echo").inner  # the model object alone keeps its provider whole
    gc.collect()
    assert (await asyncio.wait_for(kept.complete(user("kept")), 10)).content == "echo kept"


async def test_completion_model_custom_over_any_host():
    class Host:
        def provider_id(self):
            return "my-gateway"

        async def complete(self, request):
            return {"content": "from host", "model": "h"}

    class NumberId:
        provider_id = 42

    model = v.CompletionModel.custom(Host())
    assert model.model_id == "my-gateway"
    assert (await asyncio.wait_for(model.complete(user()), 10)).content == "from host"
    assert v.CompletionModel.custom(NumberId()).model_id == "custom"
    assert v.CompletionModel.custom(NumberId(), provider_id="mine").model_id == "mine"
    with pytest.raises(TypeError, match="provider_id"):
        v.CompletionModel.custom(NumberId(), provider_id=3)


# --- protocol mode on the wire ----------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, header, value", [
    ({}, "authorization", None),  # an empty key is no key: no auth header at all
    ({"api_key": "k1"}, "authorization", "Bearer k1"),
    ({"api_key": "k2", "auth_method": v.AuthMethod.ApiKeyHeader, "api_key_header": "X-Key"}, "x-key", "k2"),
    ({"api_key": "k3", "auth_method": v.AuthMethod.AzureApiKey}, "api-key", "k3"),
    ({"api_key": "k4", "auth_method": v.AuthMethod.KeyPrefix}, "authorization", "Key k4"),
])
async def test_protocol_mode_auth_headers(http_server, kwargs, header, value):
    http_server.route("POST", "/v1/chat/completions", chat_reply())
    p = v.CustomProvider("gw", v.ApiProtocol.openai(config(http_server, **kwargs)))
    await asyncio.wait_for(p.inner.complete(user()), 10)
    assert http_server.requests[0].header(header) == value


async def test_protocol_mode_headers_query_completion_and_stream(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply("4"))
    cfg = config(http_server, api_key="k", extra_headers=[("X-A", "1"), ("X-A", "2")],
                 query_params=[("v", "1"), ("w", "x y")])
    p = v.CustomProvider.openai_compat("gw", cfg)
    response = await asyncio.wait_for(p.inner.complete(user(), v.CompletionOptions(model="other")), 10)
    assert response.content == "4"
    req = http_server.requests[0]
    assert req.header_values("x-a") == ["1", "2"]
    assert req.query in ("v=1&w=x+y", "v=1&w=x%20y")
    assert req.json()["model"] == "other"

    http_server.route("POST", "/v1/chat/completions", Reply.sse([
        json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"content": "a"}, "finish_reason": None}]}),
        json.dumps({"id": "c", "model": "m", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}),
        "[DONE]"]))
    chunks = [c async for c in p.inner.stream(user())]
    assert "".join(c.get("delta") or "" for c in chunks) == "a"
    assert http_server.requests[-1].json()["model"] == "dm"


# --- OpenAiCompatProvider and OpenAiCompatEmbeddingModel --------------------------------------------

async def test_compat_provider_calls_and_errors(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply("4"))
    p = v.OpenAiCompatProvider(config=config(http_server, api_key="k"))
    assert (p.model_id, repr(p)) == ("dm", f'OpenAiCompatProvider(provider_name="gw", model_id=\'dm\')')
    assert (await asyncio.wait_for(p.complete(user()), 10)).content == "4"
    await asyncio.wait_for(p.complete(user(), v.CompletionOptions(model="other")), 10)
    assert [r.json()["model"] for r in http_server.requests] == ["dm", "other"]
    copy = p.with_retry_config(v.RetryConfig(max_retries=1))
    assert copy is not p and type(copy) is v.OpenAiCompatProvider

    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "bad key"}}, status=401))
    with pytest.raises(v.AuthError):
        await asyncio.wait_for(p.complete(user()), 10)


async def test_compat_stream_is_lazy():
    p = v.OpenAiCompatProvider(config=config())  # nothing listens there
    stream = p.stream(user())
    with pytest.raises(Exception):
        await asyncio.wait_for(stream.__anext__(), 10)


async def test_compat_embeddings(http_server):
    http_server.route("POST", "/v1/embeddings", Reply.json({
        "object": "list", "model": "e", "data": [{"object": "embedding", "index": 0, "embedding": [0.5, 0.25]}]}))
    cfg = config(http_server, api_key="k", extra_headers=[("X-A", "1")])
    model = v.OpenAiCompatProvider(config=cfg).embedding_model(model="e", dimensions=8)
    assert (model.model_id, model.dimensions) == ("e", 8)
    response = await asyncio.wait_for(model.embed(["hello"]), 10)
    assert response.embeddings == [[0.5, 0.25]]
    req = http_server.requests[0]
    assert req.json() == {"input": ["hello"], "model": "e"}  # the declared size is not sent
    assert (req.header("authorization"), req.header("x-a")) == ("Bearer k", "1")

    direct = v.OpenAiCompatEmbeddingModel(config=cfg, model="e", dimensions=3)
    assert repr(direct) == "OpenAiCompatEmbeddingModel(model_id='e', dimensions=3)"
    assert v.OpenAiCompatEmbeddingModel(config=cfg, model="e", dimensions=0).dimensions == 0
    with pytest.raises(OverflowError):
        v.OpenAiCompatEmbeddingModel(config=cfg, model="e", dimensions=-1)
    with pytest.raises(TypeError):
        direct.embed("hello")
    http_server.route("POST", "/v1/embeddings", Reply.json({"error": {"message": "nope"}}, status=401))
    with pytest.raises(ValueError, match="^authentication failed: "):
        await asyncio.wait_for(direct.embed(["x"]), 10)
