"""Every provider and client that joins a configured base URL with its service's path: exactly one
"/" between them, whether the base ends in "/" or not; an empty key is no key (no auth header, and
no fallback to the environment), a key goes in the service's own header."""

import asyncio

import pytest

import vornex as v
from servers import Reply, RezQueue
from servers import file_services

KEY = "k-123"


def chat_reply():
    return Reply.json({
        "id": "c1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
    })


def user():
    return [v.ChatMessage.user("hi")]


def options(key, base, **extra):
    return v.ProviderOptions(api_key=key, base_url=base, **extra)


def compat_config(key, base):
    return v.OpenAiCompatConfig(provider_name="gw", base_url=base, api_key=key, default_model="m")


async def openai_chat(server, key, base):
    server.route("POST", "/v1/chat/completions", chat_reply())
    await v.CompletionModel.openai(options=options(key, base)).complete(user())


async def hosted_chat(server, key, base):
    server.route("POST", "/v1/chat/completions", chat_reply())
    await v.CompletionModel.groq(options=options(key, base)).complete(user())


async def bedrock_chat(server, key, base):
    server.route("POST", "/v1/chat/completions", chat_reply())
    opts = v.BedrockOptions("us-east-1", api_key=key, base_url=base)
    await v.CompletionModel.bedrock(options=opts).complete(user())


async def azure_chat(server, key, base):
    server.route("POST", "/openai/deployments/dep/chat/completions", chat_reply())
    opts = v.AzureOptions("res", "dep", api_key=key, base_url=base)
    await v.AzureOpenAiProvider(options=opts).complete(user())


async def compat_chat(server, key, base):
    server.route("POST", "/v1/chat/completions", chat_reply())
    await v.OpenAiCompatProvider(config=compat_config(key, base)).complete(user())


async def protocol_chat(server, key, base):
    server.route("POST", "/v1/chat/completions", chat_reply())
    provider = v.CustomProvider("gw", v.ApiProtocol.openai(compat_config(key, base)))
    await provider.inner.complete(user())


async def anthropic_chat(server, key, base):
    server.route("POST", "/v1/messages", Reply.json({
        "id": "m1", "type": "message", "role": "assistant", "model": "claude-x",
        "content": [{"type": "text", "text": "hi"}], "stop_reason": "end_turn",
        "usage": {"input_tokens": 1, "output_tokens": 1}}))
    await v.CompletionModel.anthropic(options=options(key, base)).complete(user())


async def gemini_chat(server, key, base):
    server.route("POST", "/v1beta/models/g:generateContent", Reply.json({
        "candidates": [{"content": {"parts": [{"text": "hi"}]}, "finishReason": "STOP"}]}))
    await v.CompletionModel.gemini(options=options(key, base, model="g")).complete(user())


EMBEDDINGS = Reply.json({"object": "list", "model": "e",
                         "data": [{"object": "embedding", "index": 0, "embedding": [0.5]}]})


async def openai_embed(server, key, base):
    server.route("POST", "/v1/embeddings", EMBEDDINGS)
    await v.EmbeddingModel.openai(options=options(key, base)).embed(["a"])


async def compat_embed(server, key, base):
    server.route("POST", "/v1/embeddings", EMBEDDINGS)
    await v.OpenAiCompatEmbeddingModel(config=compat_config(key, base), model="e", dimensions=1).embed(["a"])


async def rez_submit(server, key, base):
    RezQueue(server).job("m/x", {"ok": True})
    provider = v.RezProvider(options=v.RezOptions(api_key=key, base_url=base))
    await provider.submit(v.ComputeRequest(model="m/x", input={}))


async def openai_files(server, key, base):
    file_services.openai_files(server)
    await v.ContentStore.openai_files(key, base_url=base).put(b"data")


async def anthropic_files(server, key, base):
    file_services.anthropic_files(server)
    await v.ContentStore.anthropic_files(key, base_url=base).put(b"data")


async def gemini_files(server, key, base):
    file_services.gemini_files(server)
    await v.ContentStore.gemini_files(key, base_url=base).put(b"data")


async def rez_storage(server, key, base):
    file_services.rez_storage(server)
    await v.ContentStore.rez_storage(key, base_url=base).put(b"data")


async def upstash(server, key, base):
    server.route("POST", "/", Reply.json({"result": 0}))
    await v.Memory.local(v.UpstashBackend(base, key)).count()


async def peer(server, key, base, monkeypatch):
    server.route("POST", "/v1/peer/release_session_ref", Reply.json([1, True]))
    monkeypatch.setenv("VORNEX_PEER_TOKEN", key)  # an empty variable is no token
    client = v.HttpPeerClient.new_http(base, "n")
    await client.release_session_ref(v.ReleaseRequest("67e55044-10b1-426f-9247-bb680e5fe0c8"))


# (name, call, base path, path the first request must reach, auth header, its value for KEY)
CLIENTS = [
    ("openai", openai_chat, "/v1", "/v1/chat/completions", "authorization", "Bearer " + KEY),
    ("groq", hosted_chat, "/v1", "/v1/chat/completions", "authorization", "Bearer " + KEY),
    ("bedrock", bedrock_chat, "/v1", "/v1/chat/completions", "authorization", "Bearer " + KEY),
    ("azure", azure_chat, "", "/openai/deployments/dep/chat/completions", "api-key", KEY),
    ("compat", compat_chat, "/v1", "/v1/chat/completions", "authorization", "Bearer " + KEY),
    ("protocol", protocol_chat, "/v1", "/v1/chat/completions", "authorization", "Bearer " + KEY),
    ("anthropic", anthropic_chat, "/v1", "/v1/messages", "x-api-key", KEY),
    ("gemini", gemini_chat, "/v1beta", "/v1beta/models/g:generateContent", "x-goog-api-key", KEY),
    ("openai-embed", openai_embed, "/v1", "/v1/embeddings", "authorization", "Bearer " + KEY),
    ("compat-embed", compat_embed, "/v1", "/v1/embeddings", "authorization", "Bearer " + KEY),
    ("rez", rez_submit, "/queue", "/queue/m/x", "authorization", "Key " + KEY),
    ("openai-files", openai_files, "/v1", "/v1/files", "authorization", "Bearer " + KEY),
    ("anthropic-files", anthropic_files, "/v1", "/v1/files", "x-api-key", KEY),
    ("gemini-files", gemini_files, "", "/upload/v1beta/files", "x-goog-api-key", KEY),
    ("rez-storage", rez_storage, "", "/storage/upload/initiate", "authorization", "Key " + KEY),
    ("upstash", upstash, "", "/", "authorization", "Bearer " + KEY),
    ("peer", peer, "", "/v1/peer/release_session_ref", "authorization", "Bearer " + KEY),
]


@pytest.fixture
def keys_in_env(monkeypatch):
    """Every provider's key variable set: an empty key must still send none of them."""
    pairs = v.PROVIDER_ENV_VARS.items() if isinstance(v.PROVIDER_ENV_VARS, dict) else v.PROVIDER_ENV_VARS
    for _provider, variable in pairs:
        monkeypatch.setenv(variable, "from-env")


@pytest.mark.parametrize("key", [KEY, ""], ids=["key", "no-key"])
@pytest.mark.parametrize("slash", ["", "/"], ids=["bare", "slash"])
@pytest.mark.parametrize("name, call, prefix, path, header, value", CLIENTS, ids=[c[0] for c in CLIENTS])
async def test_one_slash_and_the_key_only_when_given(http_server, keys_in_env, monkeypatch,
                                                     name, call, prefix, path, header, value, slash, key):
    base = http_server.url(prefix + slash)
    args = (http_server, key, base) + ((monkeypatch,) if call is peer else ())
    await asyncio.wait_for(call(*args), 10)
    first = http_server.requests[0]
    assert first.path == path
    sent = [(n, val) for n, val in first.headers if n == header]
    assert sent == ([(header, value)] if key else [])
    for request in http_server.requests:
        assert "from-env" not in str(request.headers)


def test_a_plaintext_warning_only_for_a_key_to_a_remote_host(run_python):
    # Nothing listens at these addresses: building the clients is enough to warn.
    code = """
import vornex as v
for key in ("", "k-123"):
    base = "http://192.0.2.1/v1"
    v.CompletionModel.openai(options=v.ProviderOptions(api_key=key, base_url=base))
    v.OpenAiCompatProvider(config=v.OpenAiCompatConfig(provider_name="gw", base_url=base, api_key=key,
                                                       default_model="m"))
    v.ContentStore.openai_files(key, base_url=base)
    v.UpstashBackend("http://192.0.2.1", key)
    v.CompletionModel.openai(options=v.ProviderOptions(api_key=key, base_url="http://127.0.0.1:9/v1"))
"""
    err = run_python(code, env={"VORNEX_LOG": "warn"}).stderr
    assert err.count("without TLS") + err.count("without encryption") == 4, err
    assert "k-123" not in err
