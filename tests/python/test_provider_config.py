"""ProviderConfig, ProviderCapabilities, the provider interface bases, model subclass records, and
format_provider_http_tail."""
import asyncio

import pytest

import vornex as v

# --- ProviderConfig and ProviderCapabilities ------------------------------------------------------


def test_provider_config_values_copies_and_repr():
    pricing = v.ModelPricing(input_per_million=1.0, output_per_million=2.0)
    caps = v.ModelCapabilities(chat=True, vision=True)
    c = v.ProviderConfig(name="n", model_id="m", provider_id="p", base_url="http://x", context_length=8192,
                         max_output_tokens=2**64 - 1, vram_estimate_bytes=0, pricing=pricing, capabilities=caps)
    assert (c.name, c.model_id, c.provider_id, c.base_url) == ("n", "m", "p", "http://x")
    assert (c.context_length, c.max_output_tokens, c.vram_estimate_bytes) == (8192, 2**64 - 1, 0)
    assert c.pricing.output_per_million == 2.0 and c.pricing is not c.pricing
    assert c.capabilities.vision and not c.capabilities.streaming
    assert repr(c) == 'ProviderConfig(name=Some("n"), provider_id=Some("p"), model_id=Some("m"))'
    assert repr(v.ProviderConfig()) == "ProviderConfig(name=None, provider_id=None, model_id=None)"
    assert v.ProviderConfig(name="").name == ""
    with pytest.raises(AttributeError):
        c.name = "other"


@pytest.mark.parametrize("kwargs, error, name", [
    ({"context_length": -1}, OverflowError, None),
    ({"context_length": 2**64}, OverflowError, None),
    ({"context_length": 8192.0}, TypeError, "context_length"),
    ({"pricing": {}}, TypeError, "pricing"),
    ({"capabilities": v.ProviderCapabilities()}, TypeError, "capabilities"),
    ({"model_id": 3}, TypeError, "model_id"),
])
def test_provider_config_refuses(kwargs, error, name):
    with pytest.raises(error) as e:
        v.ProviderConfig(**kwargs)
    if name:
        assert f"argument '{name}'" in str(e.value)


def test_provider_capabilities():
    c = v.ProviderCapabilities()
    assert not any((c.streaming, c.tool_calling, c.structured_output, c.vision, c.model_listing, c.embeddings))
    assert repr(c) == "ProviderCapabilities(streaming=false, tool_calling=false, vision=false, embeddings=false)"
    only = v.ProviderCapabilities(structured_output=True, model_listing=True)
    assert repr(only) == repr(c) and only.structured_output and only.model_listing
    np = pytest.importorskip("numpy")
    assert v.ProviderCapabilities(streaming=np.bool_(True)).streaming is True
    for bad in (1, None):
        with pytest.raises(TypeError, match="argument 'streaming'"):
            v.ProviderCapabilities(streaming=bad)
    with pytest.raises(TypeError):
        v.ProviderCapabilities(True)
    with pytest.raises(AttributeError):
        c.vision = True


@pytest.mark.parametrize("cls", [v.ProviderConfig, v.ProviderCapabilities])
def test_records_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


# --- interface bases --------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, method, args", [
    (v.ProviderInfo, "provider_name", ()), (v.ProviderInfo, "base_url", ()), (v.ProviderInfo, "capabilities", ()),
    (v.ModelRegistry, "list_models", ()), (v.ModelRegistry, "get_model", ("abc",)),
    (v.StructuredOutput, "extract", (None,)), (v.Tool, "definition", ()), (v.Tool, "execute", ({"a": 1},)),
    (v.ImageModel, "generate_image", (None,)), (v.ImageModel, "upscale_image", (object(),)),
])
def test_base_methods_ask_for_an_override(cls, method, args):
    with pytest.raises(NotImplementedError, match=rf"^subclass must override {method}\(\)$"):
        getattr(cls(), method)(*args)


def test_base_argument_checks_come_first():
    registry = v.ModelRegistry()
    with pytest.raises(TypeError, match="argument '_model_id'"):
        registry.get_model(5)
    with pytest.raises(NotImplementedError):
        registry.get_model(_model_id="abc")
    with pytest.raises(TypeError):
        registry.get_model()
    with pytest.raises(TypeError):
        v.ProviderInfo().provider_name(1)
    with pytest.raises(TypeError):
        v.ModelRegistry.list_models(v.Tool())
    for cls in (v.ProviderInfo, v.ModelRegistry, v.StructuredOutput, v.Tool, v.ImageModel):
        with pytest.raises(TypeError):
            cls(1)
        with pytest.raises(TypeError):
            cls(x=1)


def test_bases_are_subclassable():
    class Mine(v.ProviderInfo):
        def __init__(self):
            super().__init__()
            self.calls = 0

        def provider_name(self):
            self.calls += 1
            return "my-provider"

    mine = Mine()
    assert mine.provider_name() == "my-provider" and mine.calls == 1
    with pytest.raises(NotImplementedError, match=r"base_url\(\)"):
        mine.base_url()
    assert isinstance(mine, v.ProviderInfo) and not isinstance(v.Tool(), v.ToolDef)

    class NeedsArgs(v.ProviderInfo):
        def __init__(self, name):
            self.name = name

    with pytest.raises(TypeError):
        NeedsArgs("x")  # the base's __new__ takes no arguments


# --- model subclass records ------------------------------------------------------------------------

def test_calling_the_model_classes_and_their_initialisers():
    bare = v.CompletionModel()
    assert bare.model_id == "" and repr(bare) == "CompletionModel(model_id='')"

    class Plain(v.CompletionModel):
        def __init__(self, tag):  # never calls the base initialiser
            self.tag = tag

    plain = Plain("t")
    assert plain.tag == "t" and plain.model_id == ""

    class Declared(v.CompletionModel):
        def __init__(self):
            super().__init__(model_id="m", context_length=8192, base_url="http://x", max_output_tokens=10,
                             vram_estimate_bytes=1, pricing=v.ModelPricing(input_per_million=1.0))

    assert repr(Declared()) == "CompletionModel(model_id='m')"
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        v.CompletionModel(5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        v.CompletionModel(bogus=1)

    made = v.CompletionModel.ollama("127.0.0.1", 1, "llama")
    assert made.__init__(model_id="other") is None and made.model_id == "llama"
    made_e = v.EmbeddingModel.openai(options=v.ProviderOptions(api_key="k"))
    made_e.__init__(model_id="x", dimensions=3)
    assert (made_e.model_id, made_e.dimensions) == ("text-embedding-3-small", 1536)


def test_embedding_initialiser():
    class Mine(v.EmbeddingModel):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)

    assert repr(Mine(model_id="m", dimensions=8)) == "EmbeddingModel(model_id='m', dimensions=8)"
    again = Mine(model_id="m", dimensions=8)
    again.__init__(base_url="http://x")  # a second call replaces the whole record
    assert (again.model_id, again.dimensions) == ("", 0)
    with pytest.raises(OverflowError):
        Mine(dimensions=-1)
    with pytest.raises(TypeError, match="argument 'pricing'"):
        Mine(pricing={})


class Answering(v.CompletionModel):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    async def complete(self, messages, options=None):
        return {"model": "x", "content": "ok"}


async def test_the_bridge_reports_the_declared_model_id():
    # The batch runner reads the model through the engine bridge.
    for kwargs, expected in [({}, "subclass"), ({"model_id": ""}, ""), ({"model_id": "mine"}, "mine")]:
        wrapped = Answering(**kwargs).with_retry()
        assert wrapped.model_id == expected
        result = await asyncio.wait_for(v.complete_batch(wrapped, [[v.ChatMessage.user("q")]]), 10)
        assert result.responses[0].content == "ok"


# --- format_provider_http_tail ----------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    (("x" * 250,), {}, "x" * 200),
    (("é" * 250,), {}, "é" * 200),
    (("x",), {"detail": "rate limited", "request_id": "abc"}, "rate limited (request-id=abc)"),
    (("",), {"request_id": "abc"}, " (request-id=abc)"),
    (("body",), {"detail": ""}, ""),
    (("short",), {}, "short"),
])
def test_format_provider_http_tail(args, kwargs, expected):
    assert v.format_provider_http_tail(*args, **kwargs) == expected


def test_format_provider_http_tail_arguments():
    with pytest.raises(TypeError):
        v.format_provider_http_tail()
    with pytest.raises(TypeError):
        v.format_provider_http_tail("x", "detail")  # keyword-only
    with pytest.raises(TypeError, match="raw_body"):
        v.format_provider_http_tail(5)
