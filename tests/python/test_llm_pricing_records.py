"""ModelPricing, PricingEntry, ModelCapabilities and ModelInfo."""

import pytest

from vornex import ModelCapabilities, ModelInfo, ModelPricing, PricingEntry

FLAGS = ["chat", "streaming", "tool_use", "structured_output", "vision", "image_generation", "embeddings",
         "video_generation", "text_to_speech", "speech_to_text", "audio_generation", "three_d_generation"]


def test_model_pricing():
    empty = ModelPricing()
    assert [empty.input_per_million, empty.output_per_million, empty.per_image, empty.per_second] == [None] * 4
    assert repr(empty) == "ModelPricing(input_per_million=None, output_per_million=None, per_image=None, per_second=None)"
    p = ModelPricing(input_per_million=1, output_per_million=10.0, per_second=0.00001)
    assert p.input_per_million == 1.0 and isinstance(p.input_per_million, float)
    assert repr(p) == ("ModelPricing(input_per_million=Some(1.0), output_per_million=Some(10.0), per_image=None, "
                       "per_second=Some(1e-5))")


def test_pricing_entry_writes_required_prices_plainly():
    e = PricingEntry(input_per_million=1, output_per_million=2)
    assert (e.input_per_million, e.output_per_million, e.per_image, e.per_second) == (1.0, 2.0, None, None)
    assert repr(e) == "PricingEntry(input_per_million=1, output_per_million=2, per_image=None, per_second=None)"
    assert repr(PricingEntry(input_per_million=2.5, output_per_million=1e20, per_image=0.04, per_second=0.05)) == (
        "PricingEntry(input_per_million=2.5, output_per_million=100000000000000000000, per_image=Some(0.04), "
        "per_second=Some(0.05))")


def test_capabilities():
    caps = ModelCapabilities(embeddings=True)
    assert [getattr(caps, f) for f in FLAGS] == [f == "embeddings" for f in FLAGS]
    assert repr(caps) == "ModelCapabilities(chat=false, streaming=false, tool_use=false, vision=false)"
    assert repr(ModelCapabilities(chat=True, streaming=True)) == (
        "ModelCapabilities(chat=true, streaming=true, tool_use=false, vision=false)")


def test_model_info():
    m = ModelInfo(id="m", provider="p")
    assert (m.name, m.context_length, m.pricing) == (None, None, None)
    assert repr(m) == 'ModelInfo(id="m", provider="p", context_length=None)'
    full = ModelInfo(id='gpt-"4o"\n', provider="openai", name="GPT", context_length=128000,
                     pricing=ModelPricing(input_per_million=2.5), capabilities={"chat": True, "unknown": 1})
    assert repr(full) == 'ModelInfo(id="gpt-\\"4o\\"\\n", provider="openai", context_length=Some(128000))'
    first, second = full.pricing, full.pricing
    assert first is not second and first.input_per_million == second.input_per_million == 2.5
    assert not hasattr(full, "capabilities")


@pytest.mark.parametrize("call,exc,text", [
    (lambda: ModelCapabilities(chat=1), TypeError, "argument 'chat': 'int' object is not an instance of 'bool'"),
    (lambda: ModelCapabilities(chat=None), TypeError, "argument 'chat': "),
    # A flag read from the dict carries no argument prefix.
    (lambda: ModelInfo(id="m", provider="p", capabilities={"chat": 1}), TypeError,
     "'int' object is not an instance of 'bool'"),
    (lambda: ModelInfo(id="m", provider="p", capabilities=ModelCapabilities()), TypeError,
     "argument 'capabilities': 'ModelCapabilities' object is not an instance of 'dict'"),
    (lambda: ModelInfo(id="m", provider="p", context_length=-1), OverflowError, ""),
    (lambda: ModelInfo(id="m", provider="p", context_length=1.5), TypeError, "argument 'context_length': "),
    (lambda: ModelInfo(id="m", provider="p", pricing={}), TypeError,
     "argument 'pricing': 'dict' object is not an instance of 'ModelPricing'"),
    (lambda: PricingEntry(input_per_million=1), TypeError, "PricingEntry.__new__() missing 1 required keyword argument"),
    (lambda: PricingEntry(1, 2), TypeError, ""),
    (lambda: ModelPricing(per_image="1"), TypeError, "argument 'per_image': "),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("cls", [ModelPricing, PricingEntry, ModelCapabilities, ModelInfo])
def test_records_are_final_and_read_only(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    obj = ModelInfo(id="m", provider="p") if cls is ModelInfo else (
        PricingEntry(input_per_million=1, output_per_million=1) if cls is PricingEntry else cls())
    with pytest.raises(AttributeError):
        obj.new_attribute = 1
