"""EmbeddingModel factories and OpenAiEmbeddingModel against a scripted OpenAI-format server."""

import asyncio

import pytest

import vornex as v
from servers import Reply
from test_model_providers import KEY_VARS


@pytest.fixture(autouse=True)
def no_keys(monkeypatch):
    for name in KEY_VARS:
        monkeypatch.delenv(name, raising=False)


def embeddings_reply(vectors, model="served"):
    # Given out of order: the vectors must come back in input order.
    data = [{"object": "embedding", "index": i, "embedding": vec} for i, vec in enumerate(vectors)]
    return Reply.json({"object": "list", "data": list(reversed(data)), "model": model,
                       "usage": {"prompt_tokens": 4, "total_tokens": 4}})


def opts(server, **extra):
    return v.ProviderOptions(api_key="ek", base_url=server.url("/v1"), **extra)


@pytest.mark.parametrize("kwargs, model_id, dims", [
    ({}, "text-embedding-3-small", 1536),
    ({"dimensions": 256}, "text-embedding-3-small", 256),
    ({"model": "text-embedding-3-large"}, "text-embedding-3-large", 3072),
])
def test_openai_factory_model_and_dimensions(kwargs, model_id, dims):
    m = v.EmbeddingModel.openai(options=v.ProviderOptions(api_key="k"), **kwargs)
    assert (m.model_id, m.dimensions) == (model_id, dims)
    assert repr(m) == f"EmbeddingModel(model_id='{model_id}', dimensions={dims})"


def test_dimensions_never_replace_the_options_model():
    m = v.OpenAiEmbeddingModel(options=v.ProviderOptions(api_key="k", model="custom-embed"), dimensions=8)
    assert (m.model_id, m.dimensions) == ("custom-embed", 8)
    assert repr(m) == "OpenAiEmbeddingModel(model_id='custom-embed', dimensions=8)"
    with pytest.raises(OverflowError):
        v.OpenAiEmbeddingModel(options=v.ProviderOptions(api_key="k"), dimensions=-1)
    with pytest.raises(TypeError):
        type("Sub", (v.OpenAiEmbeddingModel,), {})


@pytest.mark.parametrize("name, var", [("openai", "OPENAI_API_KEY"), ("together", "TOGETHER_API_KEY"),
                                       ("cohere", "COHERE_API_KEY"), ("fireworks", "FIREWORKS_API_KEY")])
def test_missing_key(name, var):
    with pytest.raises(v.AuthError) as e:
        getattr(v.EmbeddingModel, name)()
    assert str(e.value) == f"no API key for {name}: set the {var} environment variable or pass api_key in options"


async def test_openai_factory_honours_options_base_url_and_sends_dimensions(http_server):
    http_server.route("POST", "/v1/embeddings", embeddings_reply([[0.5, 1.0], [2.0, 3.0]]))
    m = v.EmbeddingModel.openai(options=opts(http_server, model="emb-x"), dimensions=2)
    response = await asyncio.wait_for(m.embed(["Hello", "World"]), 10)
    assert response.embeddings == [[0.5, 1.0], [2.0, 3.0]]
    req = http_server.requests[0]
    assert req.json() == {"dimensions": 2, "input": ["Hello", "World"], "model": "emb-x"}
    assert req.header("authorization") == "Bearer ek"


@pytest.mark.parametrize("name", ["together", "cohere", "fireworks"])
async def test_compat_factories_call_the_service(http_server, name):
    http_server.route("POST", "/v1/embeddings", embeddings_reply([[1.0]]))
    m = getattr(v.EmbeddingModel, name)(options=opts(http_server))
    assert (await asyncio.wait_for(m.embed(["a"]), 10)).embeddings == [[1.0]]


SERVICE_DIMENSIONS = [("together", v.TogetherProvider, 768), ("cohere", v.CohereProvider, 1024),
                      ("fireworks", v.FireworksProvider, 768)]


@pytest.mark.parametrize("model", [None, "embed-v4.0", "command-r-plus", "not-a-known-model"])
@pytest.mark.parametrize("name, provider, dims", SERVICE_DIMENSIONS)
async def test_compat_services_report_their_own_dimensions(http_server, name, provider, dims, model):
    # Whatever the model id (a chat model's, one the module does not know), and a reply of
    # another length does not change it.
    options = opts(http_server, model=model)
    for m in (getattr(v.EmbeddingModel, name)(options=options), provider(options=options).embedding_model()):
        assert m.dimensions == dims
        http_server.route("POST", "/v1/embeddings", embeddings_reply([[1.0, 2.0]]))
        await asyncio.wait_for(m.embed(["a"]), 10)
        assert m.dimensions == dims


async def test_embed_errors_and_retry_copy(http_server):
    m = v.OpenAiEmbeddingModel(options=opts(http_server))
    q = m.with_retry_config(v.RetryConfig(max_retries=0))
    assert q is not m and repr(q) == repr(m)
    assert isinstance(m.http_client(), v.HttpClientHandle)
    http_server.route("POST", "/v1/embeddings", Reply.json({"error": {"message": "bad key"}}, status=401))
    with pytest.raises(ValueError, match="^authentication failed"):
        await asyncio.wait_for(q.embed(["a"]), 10)
    http_server.route("POST", "/v1/embeddings", Reply.json({"error": {"message": "down"}}, status=500))
    with pytest.raises(RuntimeError, match="^LLM error: "):
        await asyncio.wait_for(m.embed(["a"]), 10)
    with pytest.raises(TypeError, match="texts"):
        m.embed(3)


async def test_bare_embedding_model():
    bare = v.EmbeddingModel()
    assert repr(bare) == "EmbeddingModel(model_id='', dimensions=0)"
    with pytest.raises(TypeError, match="texts"):
        bare.embed(1)
    with pytest.raises(NotImplementedError, match=r"subclass must override embed\(\)"):
        bare.embed(["a"])


def test_subclass_declares_id_and_dimensions():
    class Mine(v.EmbeddingModel):
        def __init__(self):
            super().__init__(model_id="m", dimensions=8)

        async def embed(self, texts):
            return [[0.0] * 8 for _ in texts]

    m = Mine()
    assert (m.model_id, m.dimensions, repr(m)) == ("m", 8, "EmbeddingModel(model_id='m', dimensions=8)")
    with pytest.raises(OverflowError):
        v.EmbeddingModel(dimensions=-1)
