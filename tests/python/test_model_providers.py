"""CompletionModel's provider factories and its complete/stream calls against a scripted OpenAI-format server."""

import asyncio
import json

import pytest

import vornex as v
from vornex import ChatMessage
from servers import Reply

KEY_VARS = ["OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "OPENROUTER_API_KEY",
            "GROQ_API_KEY", "TOGETHER_API_KEY", "MISTRAL_API_KEY", "DEEPSEEK_API_KEY", "FIREWORKS_API_KEY",
            "PERPLEXITY_API_KEY", "XAI_API_KEY", "COHERE_API_KEY"]


@pytest.fixture(autouse=True)
def no_keys(monkeypatch):
    for name in KEY_VARS:
        monkeypatch.delenv(name, raising=False)


def chat_reply(content="4", model="m-served", finish="stop"):
    return Reply.json({
        "id": "c1", "object": "chat.completion", "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": finish}],
        "usage": {"prompt_tokens": 5, "completion_tokens": 1, "total_tokens": 6},
    })


def sse_reply(pieces, delay=0.0):
    events = [json.dumps({"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {"content": p},
                                                                 "finish_reason": None}]}) for p in pieces]
    events.append(json.dumps({"id": "c1", "model": "m", "choices": [{"index": 0, "delta": {},
                                                                     "finish_reason": "stop"}]}))
    events.append("[DONE]")
    return Reply.sse(events, chunk_delay=delay)


def user(text="What is 2+2?"):
    return [ChatMessage.user(text)]


def local_openai(server, key="sk-test", model="gpt-test"):
    return v.CompletionModel.openai(options=v.ProviderOptions(api_key=key, model=model, base_url=server.url("/v1")))


# --- options -----------------------------------------------------------------------------------------

def test_provider_options_values_repr_and_errors():
    o = v.ProviderOptions(api_key="sk-secret", model="abc")
    assert (o.api_key, o.model, o.base_url) == ("sk-secret", "abc", None)
    assert repr(o) == 'ProviderOptions(model=Some("abc"), base_url=None)'
    assert "sk-secret" not in repr(o)
    o.model = None
    o.base_url = 'a"b'
    assert repr(o) == r'ProviderOptions(model=None, base_url=Some("a\"b"))'
    assert v.ProviderOptions(api_key="").api_key == ""
    with pytest.raises(TypeError, match="^argument 'value'"):
        o.model = 3
    with pytest.raises(AttributeError, match="^property has no deleter$"):
        del o.model
    assert o.model is None and o.base_url == 'a"b'
    with pytest.raises(TypeError):
        v.ProviderOptions("k")
    with pytest.raises(TypeError, match="argument 'api_key'"):
        v.ProviderOptions(api_key=1)


@pytest.mark.parametrize("cls", [v.ProviderOptions, v.CompletionOptions])
def test_option_records_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_completion_options_float32_and_overflow():
    o = v.CompletionOptions(0.7, 1000, top_p=0.9)
    assert (o.temperature, o.max_tokens, o.top_p) == (0.699999988079071, 1000, 0.8999999761581421)
    assert v.CompletionOptions(max_tokens=4294967295).max_tokens == 4294967295
    for bad in (4294967296, -1):
        with pytest.raises(OverflowError):
            v.CompletionOptions(max_tokens=bad)
    with pytest.raises(TypeError, match="max_tokens"):
        v.CompletionOptions(max_tokens=1.5)


# --- factories ---------------------------------------------------------------------------------------

HOSTED = [
    ("openai", "OPENAI_API_KEY"), ("anthropic", "ANTHROPIC_API_KEY"), ("openrouter", "OPENROUTER_API_KEY"),
    ("groq", "GROQ_API_KEY"), ("together", "TOGETHER_API_KEY"), ("mistral", "MISTRAL_API_KEY"),
    ("deepseek", "DEEPSEEK_API_KEY"), ("fireworks", "FIREWORKS_API_KEY"), ("perplexity", "PERPLEXITY_API_KEY"),
    ("xai", "XAI_API_KEY"), ("cohere", "COHERE_API_KEY"),
]


@pytest.mark.parametrize("name, var", HOSTED)
def test_factory_without_a_key_names_the_variable(name, var, monkeypatch):
    factory = getattr(v.CompletionModel, name)
    with pytest.raises(v.AuthError) as e:
        factory()
    assert str(e.value) == (f"no API key for {name}: set the {var} environment variable or pass api_key in options")
    monkeypatch.setenv(var, "from-env")
    model = factory(options=None)
    assert isinstance(model, v.CompletionModel) and model.model_id


def test_gemini_factory_needs_a_key():
    with pytest.raises(v.AuthError, match="^no API key for gemini"):
        v.CompletionModel.gemini()
    assert v.CompletionModel.gemini(options=v.ProviderOptions(api_key="k", model="gem-x")).model_id == "gem-x"


def test_factory_arguments():
    with pytest.raises(TypeError):
        v.CompletionModel.openai(v.ProviderOptions(api_key="k"))  # keyword-only
    with pytest.raises(TypeError, match="options"):
        v.CompletionModel.openai(options={"api_key": "k"})
    opts = v.ProviderOptions(api_key="k", model="first")
    model = v.CompletionModel.openai(options=opts)
    opts.model = "second"
    assert model.model_id == "first"
    assert repr(model) == "CompletionModel(model_id='first')"
    assert "k'" not in repr(model)

    class Sub(v.CompletionModel):
        pass

    made = Sub.groq(options=v.ProviderOptions(api_key="k"))
    assert type(made) is v.CompletionModel and made.model_id == "llama-3.3-70b-versatile"


@pytest.mark.parametrize("port, error", [(70000, OverflowError), (-1, OverflowError), ("11434", TypeError)])
def test_local_server_factories_check_the_port(port, error):
    with pytest.raises(error):
        v.CompletionModel.ollama("127.0.0.1", port, "llama3.1")


async def test_hosted_factory_honours_base_url_and_sends_the_key_there(http_server):
    http_server.route("POST", "/gw/chat/completions", chat_reply("via gateway"))
    model = v.CompletionModel.groq(options=v.ProviderOptions(api_key="gk", base_url=http_server.url("/gw")))
    response = await asyncio.wait_for(model.complete(user()), 10)
    assert response.content == "via gateway"
    req = http_server.requests[0]
    assert req.header("authorization") == "Bearer gk"
    assert req.json()["model"] == "llama-3.3-70b-versatile"


async def test_empty_key_means_no_key(http_server, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "from-env")
    http_server.route("POST", "/v1/chat/completions", chat_reply())
    await asyncio.wait_for(local_openai(http_server, key="").complete(user()), 10)
    assert http_server.requests[0].header("authorization") is None


@pytest.mark.parametrize("factory", ["ollama", "lm_studio"])
async def test_local_server_factories_send_no_auth(http_server, factory):
    http_server.route("POST", "/v1/chat/completions", chat_reply("local"))
    model = getattr(v.CompletionModel, factory)("127.0.0.1", http_server.port, "llama3.1")
    assert model.model_id == "llama3.1"
    response = await asyncio.wait_for(model.complete(user()), 10)
    assert response.content == "local"
    req = http_server.requests[0]
    assert req.path == "/v1/chat/completions" and req.header("authorization") is None
    assert req.json()["model"] == "llama3.1"


# --- complete ----------------------------------------------------------------------------------------

async def test_complete_sends_options_and_reads_the_answer(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply("4"))
    model = local_openai(http_server)
    response = await asyncio.wait_for(
        model.complete(user(), v.CompletionOptions(temperature=0.5, max_tokens=7, model="override")), 10)
    assert (response.content, response.model, response.finish_reason) == ("4", "m-served", "stop")
    body = http_server.requests[0].json()
    assert body["model"] == "override" and body["max_completion_tokens"] == 7 and body["temperature"] == 0.5
    assert body["messages"] == [{"role": "user", "content": "What is 2+2?"}]
    assert http_server.requests[0].header("authorization") == "Bearer sk-test"


@pytest.mark.parametrize("status, body, error, prefix", [
    (401, {"error": {"message": "bad key"}}, ValueError, "authentication failed: "),
    (429, {"error": {"message": "slow down"}}, RuntimeError, "LLM error: rate limited"),
])
async def test_complete_errors_are_builtin_exceptions(http_server, status, body, error, prefix):
    http_server.route("POST", "/v1/chat/completions", Reply.json(body, status=status))
    model = local_openai(http_server)
    with pytest.raises(error) as e:
        await asyncio.wait_for(model.complete(user()), 10)
    assert type(e.value) is error and str(e.value).startswith(prefix)


async def test_bare_model_and_bad_messages():
    bare = v.CompletionModel()
    with pytest.raises(TypeError, match="messages"):
        bare.complete("hi")
    with pytest.raises(NotImplementedError, match=r"subclass must override complete\(\)"):
        bare.complete(user())
    with pytest.raises(NotImplementedError, match=r"subclass must override stream\(\)"):
        bare.stream(user())


# --- stream ------------------------------------------------------------------------------------------

async def test_stream_is_lazy_and_yields_dicts(http_server):
    http_server.route("POST", "/v1/chat/completions", sse_reply(["Hel", "lo"]))
    stream = local_openai(http_server).stream(user())
    assert isinstance(stream, v.CompletionStream)
    await asyncio.sleep(0.05)
    assert http_server.requests == []  # nothing sent before the first __anext__

    async def collect():
        return [chunk async for chunk in stream]

    chunks = await asyncio.wait_for(collect(), 10)
    assert all(isinstance(c, dict) for c in chunks)
    assert "".join(c.get("delta", "") for c in chunks) == "Hello"
    assert chunks[-1]["finish_reason"] == "stop"
    assert http_server.requests[0].json()["stream"] is True
    assert await asyncio.wait_for(collect(), 10) == []


async def test_concurrent_anext_gets_consecutive_chunks(http_server):
    http_server.route("POST", "/v1/chat/completions", sse_reply(["a", "b", "c"], delay=0.02))
    stream = local_openai(http_server).stream(user())
    first, second = await asyncio.wait_for(asyncio.gather(stream.__anext__(), stream.__anext__()), 10)
    assert [first["delta"], second["delta"]] == ["a", "b"]


async def test_stream_open_failure_is_typed_then_exhausted(http_server):
    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "no"}}, status=429))
    stream = local_openai(http_server).stream(user())
    with pytest.raises(v.RateLimitError):
        await asyncio.wait_for(stream.__anext__(), 10)
    with pytest.raises(StopAsyncIteration, match="stream exhausted"):
        await asyncio.wait_for(stream.__anext__(), 10)


async def test_stream_whose_opening_was_cancelled_never_sends_again(http_server):
    # The first POST is held unanswered, so the first __anext__ is cancelled while the stream opens;
    # any later POST would be answered, so a second request would show as chunks.
    def reply(_req):
        return Reply(never_answer=True) if len(http_server.requests) == 1 else sse_reply(["again"])

    http_server.route("POST", "/v1/chat/completions", reply)
    stream = local_openai(http_server).stream(user())
    opening = stream.__anext__()
    assert await asyncio.to_thread(http_server.wait_for_requests, 1, 10)
    opening.cancel()
    with pytest.raises(asyncio.CancelledError):
        await opening
    for _ in range(2):
        with pytest.raises(RuntimeError, match="^LLM error: stream request already consumed$"):
            await asyncio.wait_for(stream.__anext__(), 10)
    assert len(http_server.requests) == 1


async def test_callback_stream_plain_and_coroutine(http_server):
    http_server.route("POST", "/v1/chat/completions", sse_reply(["x", "y"]))
    model = local_openai(http_server)
    seen = []
    assert await asyncio.wait_for(model.stream(user(), seen.append), 10) is None
    assert "".join(c.get("delta", "") for c in seen) == "xy"

    awaited = []

    async def on_chunk(chunk):
        await asyncio.sleep(0.01)
        awaited.append(chunk.get("delta", ""))

    assert await asyncio.wait_for(model.stream(user(), on_chunk=on_chunk), 10) is None
    assert "".join(awaited) == "xy"  # every coroutine ran to its end, in order


async def test_callback_stream_errors(http_server):
    http_server.route("POST", "/v1/chat/completions", sse_reply(["x"]))
    model = local_openai(http_server)

    async def failing(chunk):
        raise KeyError("in callback")

    with pytest.raises(KeyError, match="in callback"):
        await asyncio.wait_for(model.stream(user(), on_chunk=failing), 10)
    with pytest.raises(TypeError):
        await asyncio.wait_for(model.stream(user(), on_chunk=42), 10)
    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "no"}}, status=500))
    with pytest.raises(RuntimeError):
        await asyncio.wait_for(model.stream(user(), on_chunk=print), 10)


# --- decorators and lifecycle on hosted models --------------------------------------------------------

async def test_lifecycle_methods_answer_clearly_on_hosted_models(http_server):
    model = local_openai(http_server).with_retry()
    with pytest.raises(NotImplementedError, match=r"^load\(\) is only supported for local in-process providers "
                                                  r"\(mistral.rs, llama.cpp, candle\)$"):
        await asyncio.wait_for(model.load(), 10)
    with pytest.raises(NotImplementedError, match=r"^unload\(\) is only supported for local in-process providers$"):
        await asyncio.wait_for(model.unload(), 10)
    assert await asyncio.wait_for(model.is_loaded(), 10) is False
    assert await asyncio.wait_for(model.vram_bytes(), 10) is None


async def test_decorators_over_a_hosted_model(http_server):
    answers = iter(["one", "two", "three"])
    http_server.route("POST", "/v1/chat/completions", lambda req: chat_reply(next(answers)))
    base = local_openai(http_server)
    first, second = base.with_cache(), base.with_cache()
    assert first.model_id == base.model_id == base.with_retry().model_id
    assert (await asyncio.wait_for(first.complete(user()), 10)).content == "one"
    assert (await asyncio.wait_for(first.complete(user()), 10)).content == "one"  # served from its store
    assert (await asyncio.wait_for(second.complete(user()), 10)).content == "two"  # a store of its own
    with pytest.raises(ValueError, match="^with_fallback requires at least one model$"):
        v.CompletionModel.with_fallback([])
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        v.CompletionModel.with_fallback("ab")
    with pytest.raises(TypeError, match="models"):
        v.CompletionModel.with_fallback([base, 5])
    chain = v.CompletionModel.with_fallback((base,))
    assert (await asyncio.wait_for(chain.complete(user()), 10)).content == "three"


# --- a workflow step that calls a model -------------------------------------------------------------------

@pytest.mark.skipif(not hasattr(v, "Workflow"), reason="the workflow classes are not built in")
async def test_workflow_step_streams_model_chunks_to_the_event_stream(http_server):
    http_server.route("POST", "/v1/chat/completions", sse_reply(["wor", "k", "flow"]))
    model = local_openai(http_server)

    @v.step
    async def ask(ctx, ev: v.StartEvent):
        text = ""
        async for chunk in model.stream(user()):
            if "delta" in chunk:
                ctx.write_event_to_stream(v.Event("chunk", delta=chunk["delta"]))
                text += chunk["delta"]
        return v.StopEvent(result=text)

    async def run():
        handler = await v.Workflow("ask", [ask], timeout=20).run()
        deltas = [ev.delta async for ev in handler.stream_events() if ev.event_type == "chunk"]
        return deltas, (await handler.result()).result

    deltas, result = await asyncio.wait_for(run(), 20)
    assert deltas == ["wor", "k", "flow"] and result == "workflow"


# --- tools in the options ---------------------------------------------------------------------------------

def tool(name):
    return v.ToolDef(name=name, description=f"{name} tool", parameters={"type": "object"}, handler=None)


def test_completion_options_tools():
    a, b = tool("a"), tool("b")
    o = v.CompletionOptions(tools=(a, b))
    got = o.tools
    assert got == [a, b] and got[0] is a
    got.append(tool("c"))
    assert len(o.tools) == 2
    assert v.CompletionOptions(tools=()).tools == [] and v.CompletionOptions().tools is None
    for bad in ("ab", [a, 1], (x for x in [a])):
        with pytest.raises(TypeError, match="tools"):
            v.CompletionOptions(tools=bad)


async def test_tools_reach_the_request(http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply())
    await asyncio.wait_for(local_openai(http_server).complete(user(), v.CompletionOptions(tools=[tool("a"), tool("b")])),
                           10)
    sent = http_server.requests[0].json()["tools"]
    assert [t["function"]["name"] for t in sent] == ["a", "b"]
    assert sent[0]["function"]["description"] == "a tool"
