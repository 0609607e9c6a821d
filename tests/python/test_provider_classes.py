"""The hosted provider classes: construction, repr, calls against a scripted server, retry copies."""

import asyncio
import json

import pytest

import vornex as v
from vornex import ChatMessage
from servers import Reply
from test_model_providers import KEY_VARS, chat_reply, sse_reply, user

CLASSES = [
    (v.AnthropicProvider, "anthropic", "ANTHROPIC_API_KEY", "claude-sonnet-4-5-20250929"),
    (v.GeminiProvider, "gemini", "GEMINI_API_KEY", "gemini-2.5-flash"),
    (v.MistralProvider, "mistral", "MISTRAL_API_KEY", "mistral-large-latest"),
    (v.OpenRouterProvider, "openrouter", "OPENROUTER_API_KEY", "openai/gpt-4.1"),
    (v.GroqProvider, "groq", "GROQ_API_KEY", "llama-3.3-70b-versatile"),
    (v.TogetherProvider, "together", "TOGETHER_API_KEY", "meta-llama/Llama-3.3-70B-Instruct-Turbo"),
    (v.DeepSeekProvider, "deepseek", "DEEPSEEK_API_KEY", "deepseek-chat"),
    (v.FireworksProvider, "fireworks", "FIREWORKS_API_KEY", "accounts/fireworks/models/llama-v3p3-70b-instruct"),
    (v.PerplexityProvider, "perplexity", "PERPLEXITY_API_KEY", "sonar-pro"),
    (v.XaiProvider, "xai", "XAI_API_KEY", "grok-3"),
    (v.CohereProvider, "cohere", "COHERE_API_KEY", "command-a-08-2025"),
]
OPENAI_FORMAT = [c for c in CLASSES if c[1] not in ("anthropic", "gemini")]


@pytest.fixture(autouse=True)
def no_keys(monkeypatch):
    for name in KEY_VARS:
        monkeypatch.delenv(name, raising=False)


@pytest.mark.parametrize("cls, name, var, default", CLASSES)
def test_construction_defaults_repr_and_missing_key(cls, name, var, default, monkeypatch):
    if name != "gemini":
        with pytest.raises(v.AuthError) as e:
            cls()
        assert str(e.value) == f"no API key for {name}: set the {var} environment variable or pass api_key in options"
    monkeypatch.setenv(var, "env-key")
    monkeypatch.setenv("GOOGLE_API_KEY", "env-key")
    p = cls(options=None)
    assert p.model_id == default
    assert repr(p) == f"{cls.__name__}(model_id='{default}')"
    assert "env-key" not in repr(p)
    assert cls(options=v.ProviderOptions(api_key="k", model="it's")).model_id == "it's"
    with pytest.raises(TypeError):
        cls(v.ProviderOptions(api_key="k"))
    with pytest.raises(TypeError, match="options"):
        cls(options={"api_key": "k"})
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("cls, name, var, default", OPENAI_FORMAT)
async def test_openai_format_classes_call_the_configured_base_url(cls, name, var, default, http_server):
    http_server.route("POST", "/v1/chat/completions", chat_reply("hi"))
    p = cls(options=v.ProviderOptions(api_key="pk", base_url=http_server.url("/v1")))
    response = await asyncio.wait_for(p.complete(user()), 10)
    assert response.content == "hi"
    req = http_server.requests[0]
    assert req.json()["model"] == default and req.header("authorization") == "Bearer pk"


async def test_complete_stream_and_errors_use_the_module_exceptions(http_server):
    p = v.GroqProvider(options=v.ProviderOptions(api_key="pk", base_url=http_server.url("/v1")))
    http_server.route("POST", "/v1/chat/completions", chat_reply("x"))
    await asyncio.wait_for(p.complete(user(), v.CompletionOptions(model="other")), 10)
    await asyncio.wait_for(p.complete(user()), 10)
    assert [r.json()["model"] for r in http_server.requests] == ["other", "llama-3.3-70b-versatile"]
    assert p.model_id == "llama-3.3-70b-versatile"

    http_server.route("POST", "/v1/chat/completions", sse_reply(["a", "b"]))

    async def collect():
        return [c async for c in p.stream(user())]

    chunks = await asyncio.wait_for(collect(), 10)
    assert "".join(c.get("delta", "") for c in chunks) == "ab"

    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "bad"}}, status=401))
    with pytest.raises(v.AuthError):
        await asyncio.wait_for(p.complete(user()), 10)
    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "slow"}}, status=429))
    with pytest.raises(v.RateLimitError):
        await asyncio.wait_for(p.complete(user()), 10)
    with pytest.raises(TypeError, match="messages"):
        p.complete("hi")


async def test_anthropic_class_speaks_its_own_format(http_server):
    http_server.route("POST", "/v1/messages", Reply.json({
        "id": "m1", "type": "message", "role": "assistant", "model": "claude-x",
        "content": [{"type": "text", "text": "bonjour"}], "stop_reason": "end_turn",
        "usage": {"input_tokens": 3, "output_tokens": 1}}))
    p = v.AnthropicProvider(options=v.ProviderOptions(api_key="ak", base_url=http_server.url("/v1")))
    response = await asyncio.wait_for(p.complete(user()), 10)
    assert response.content == "bonjour"
    assert http_server.requests[0].header("x-api-key") == "ak"


def test_anthropic_method_docstrings():
    assert v.AnthropicProvider.http_client.__text_signature__ == "($self)"
    assert v.AnthropicProvider.http_client.__doc__ == (
        "Return an opaque handle to the underlying HTTP client.\n\n"
        "Escape hatch for power users who need to issue raw HTTP requests\n(custom headers, endpoints not yet "
        "covered by Vornex's typed\nsurface, debugging) while reusing the same connection pool, TLS\nconfig, "
        "and timeouts as this provider.")
    assert v.AnthropicProvider.with_retry_config.__doc__.endswith(
        "Pipeline / workflow /\nstep / call scopes can override this; if all are unset, this is the\nfallback.")
    assert v.GroqProvider.http_client.__doc__ == "Return an opaque handle to the underlying HTTP client."


async def test_with_retry_config_is_a_new_object_on_the_same_client(http_server):
    p = v.MistralProvider(options=v.ProviderOptions(api_key="k", base_url=http_server.url("/v1")))
    q = p.with_retry_config(v.RetryConfig(max_retries=1))
    assert type(q) is v.MistralProvider and q is not p and q.model_id == p.model_id
    assert isinstance(p.http_client(), v.HttpClientHandle)
    with pytest.raises(TypeError, match="config"):
        p.with_retry_config(None)
    http_server.route("POST", "/v1/chat/completions", chat_reply("r"))
    assert (await asyncio.wait_for(q.complete(user()), 10)).content == "r"


# --- Azure, Bedrock, OpenAI, embeddings of a provider -----------------------------------------------------

@pytest.fixture
def cloud_env(monkeypatch):
    for name in ("AZURE_OPENAI_API_KEY", "AWS_ACCESS_KEY_ID"):
        monkeypatch.delenv(name, raising=False)


def test_azure_and_bedrock_options(cloud_env):
    a = v.AzureOptions("res", "dep", api_key="secret", api_version="2025-04-01-preview")
    assert repr(a) == 'AzureOptions(resource_name="res", deployment_name="dep", api_version=Some("2025-04-01-preview"))'
    a.api_version = None
    assert a.api_version is None and "secret" not in repr(a)
    with pytest.raises(TypeError, match="value"):
        a.resource_name = None
    b = v.BedrockOptions("us-east-1", api_key="secret")
    assert repr(b) == 'BedrockOptions(region="us-east-1")'
    with pytest.raises(TypeError):
        v.BedrockOptions("us-east-1", "k")  # the rest is keyword-only
    for cls in (v.AzureOptions, v.BedrockOptions):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_azure_and_bedrock_construction(cloud_env, monkeypatch):
    with pytest.raises(v.AuthError, match="AZURE_OPENAI_API_KEY"):
        v.AzureOpenAiProvider(options=v.AzureOptions("res", "dep"))
    with pytest.raises(v.AuthError, match="AWS_ACCESS_KEY_ID"):
        v.BedrockProvider(options=v.BedrockOptions("us-east-1"))
    for bad in ((), (None,), (v.ProviderOptions(api_key="k"),)):
        with pytest.raises(TypeError):
            v.AzureOpenAiProvider(**({"options": bad[0]} if bad else {}))
        with pytest.raises(TypeError):
            v.CompletionModel.azure(**({"options": bad[0]} if bad else {}))
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "az")
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "aws")
    assert repr(v.AzureOpenAiProvider(options=v.AzureOptions("res", "dep"))) == "AzureOpenAiProvider(model_id='dep')"
    assert v.CompletionModel.azure(options=v.AzureOptions("res", "dep")).model_id == "dep"
    assert v.BedrockProvider(options=v.BedrockOptions("us-east-1")).model_id == "anthropic.claude-sonnet-4-5-20250929-v1:0"
    assert v.CompletionModel.bedrock(options=v.BedrockOptions("us-east-1", model="m")).model_id == "m"


async def test_azure_calls_the_deployment(cloud_env, http_server):
    http_server.route("POST", "/openai/deployments/dep/chat/completions", chat_reply("azure"))
    p = v.AzureOpenAiProvider(options=v.AzureOptions("res", "dep", api_key="az", base_url=http_server.url("")))
    assert (await asyncio.wait_for(p.complete(user()), 10)).content == "azure"
    req = http_server.requests[0]
    assert req.query == "api-version=2025-04-01-preview" and req.header("api-key") == "az"


AZURE_BUILDS = [pytest.param(lambda o: v.AzureOpenAiProvider(options=o), id="class"),
                pytest.param(lambda o: v.CompletionModel.azure(options=o), id="factory")]
REFUSED_PATH = ' may hold only letters, digits, ".", "_", "/" and "-", with no empty, "." or ".." segment'


@pytest.mark.parametrize("build", AZURE_BUILDS)
@pytest.mark.parametrize("deployment", [".", "..", "a/..", "../x", "dep?x=1", "dep#x", "a b", "dep\n"])
async def test_azure_refuses_a_deployment_that_moves_the_path(cloud_env, http_server, build, deployment):
    # Normalised, "." and ".." would send the call and its key to another path of the service.
    for path in ("/openai/chat/completions", "/openai/deployments/chat/completions", "/chat/completions"):
        http_server.route("POST", path, chat_reply("elsewhere"))
    options = v.AzureOptions("res", deployment, api_key="az-key", base_url=http_server.url(""))
    with pytest.raises(v.ValidationError) as refused:
        model = build(options)
        await asyncio.wait_for(model.complete(user()), 10)
    assert str(refused.value) == "invalid input: Azure deployment name " + json.dumps(deployment) + REFUSED_PATH
    assert len(http_server.requests) == 0
    assert not any(r.header("api-key") for r in http_server.requests)


@pytest.mark.parametrize("build", AZURE_BUILDS)
@pytest.mark.parametrize("model", ["gpt-4o", "dep", ""])
def test_azure_refuses_a_model(cloud_env, build, model):
    # The deployment picks the model: a model given beside it would be ignored.
    options = v.AzureOptions("res", "dep", api_key="az-key", model=model)
    with pytest.raises(v.ValidationError,
                       match=r"^invalid input: AzureOptions\.model is refused: the deployment picks the model$"):
        build(options)
    options.model = None
    assert build(options).model_id == "dep"


def test_openai_provider_has_no_chat(monkeypatch):
    p = v.OpenAiProvider(options=v.ProviderOptions(api_key="k"))
    for name in ("model_id", "complete", "stream"):
        assert not hasattr(p, name)
    assert type(p.with_retry_config(v.RetryConfig())) is v.OpenAiProvider
    assert isinstance(p.http_client(), v.HttpClientHandle)
    with pytest.raises(v.AuthError, match="OPENAI_API_KEY"):
        v.OpenAiProvider()


@pytest.mark.parametrize("cls, name", [(v.TogetherProvider, "together"), (v.FireworksProvider, "fireworks"),
                                       (v.CohereProvider, "cohere")])
async def test_embedding_model_of_a_provider_uses_its_options(cls, name, http_server):
    http_server.route("POST", "/v1/embeddings", Reply.json({"data": [{"index": 0, "embedding": [1.0, 2.0]}],
                                                            "model": "e"}))
    p = cls(options=v.ProviderOptions(api_key="pk", model="emb", base_url=http_server.url("/v1")))
    em = p.with_retry_config(v.RetryConfig()).embedding_model()
    assert isinstance(em, v.EmbeddingModel) and em.model_id == "emb"
    assert (await asyncio.wait_for(em.embed(["x"]), 10)).embeddings == [[1.0, 2.0]]
    assert http_server.requests[0].header("authorization") == "Bearer pk"
    assert not hasattr(v.GroqProvider, "embedding_model")


def test_provider_helper_functions(monkeypatch):
    assert v.env_var_for_provider("groq") == "GROQ_API_KEY"
    assert v.env_var_for_provider("Groq") is None and v.env_var_for_provider("nope") is None
    assert v.resolve_api_key("groq", explicit="given") == "given"
    assert v.resolve_api_key("groq", explicit="") == ""  # an empty key means "no key"
    with pytest.raises(v.AuthError, match="^no API key for groq: set the GROQ_API_KEY"):
        v.resolve_api_key("groq")
    monkeypatch.setenv("GROQ_API_KEY", "from-env")
    assert v.resolve_api_key("groq") == "from-env"
    with pytest.raises(TypeError):
        v.resolve_api_key("groq", "positional")


async def test_openai_text_to_speech(http_server):
    http_server.route("POST", "/v1/audio/speech", Reply(headers=[("Content-Type", "audio/wav")], body=b"RIFF"))
    p = v.OpenAiProvider(options=v.ProviderOptions(api_key="sk", base_url=http_server.url("/v1")))
    request = v.SpeechRequest(text="Hello, world!", speed=1.5, parameters={"extra": 1})
    result = await p.text_to_speech(request)
    assert isinstance(result, v.AudioResult) and repr(result) == "AudioResult(...)"
    (clip,) = result.audio
    assert (clip.media.base64, clip.media.media_type, clip.media.file_size) == ("UklGRg==", "audio/wav", 4)
    assert result.timing.total_ms is not None and result.cost is None
    sent = http_server.requests[0]
    assert sent.header("authorization") == "Bearer sk"
    assert sent.json() == {"extra": 1, "input": "Hello, world!", "model": "tts-1", "response_format": "mp3",
                           "speed": 1.5, "voice": "alloy"}
    http_server.route("POST", "/v1/audio/speech", Reply.json({"error": {"message": "no"}}, status=401))
    with pytest.raises(v.AuthError):
        await p.text_to_speech(request)
    with pytest.raises(TypeError, match="argument 'request'"):
        p.text_to_speech({"text": "hi"})
