"""UsageEvent, the emitter classes and the usage-recording decorators: one event per successful call,
a coroutine `emit` awaited on the caller's loop, failures of `emit` kept away from the call."""

import asyncio
import logging
import uuid

import pytest

import vornex as v
from vornex import ChatMessage, UsageEvent


class ScriptedModel(v.CompletionModel):
    """A Python model answering with a fixed usage and cost, or failing when told to."""

    def __init__(self, fail=False):
        super().__init__(model_id="scripted-m")
        self.fail = fail

    async def complete(self, messages, options=None):
        if self.fail:
            raise RuntimeError("model down")
        return {"content": "hi", "model": "served", "cost": 0.5,
                "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12, "reasoning_tokens": 3,
                          "cached_input_tokens": 2, "audio_input_tokens": 4, "audio_output_tokens": 6}}


class Collecting(v.UsageEmitter):
    def __init__(self):
        self.events = []

    def emit(self, event):
        self.events.append(event)


def test_event_defaults_repr_and_run_ids():
    a = UsageEvent(provider="openai", model="m")
    b = UsageEvent(provider="openai", model="m")
    assert repr(a) == "UsageEvent(provider=openai, model=m, modality=Llm, total_tokens=0, cost_usd=None)"
    assert a.modality.kind == "Llm" and a.prompt_tokens == 0 and a.audio_seconds == 0.0 and a.cost_usd is None
    assert uuid.UUID(a.run_id).version == 4 and a.run_id != b.run_id
    upper = "6F1C3A52-6A55-4E5B-9D6B-1C2D3E4F5A6B"
    assert UsageEvent(provider="p", model="m", run_id=upper).run_id == upper.lower()
    assert UsageEvent(provider="p", model="m", run_id="urn:uuid:" + upper).run_id == upper.lower()


@pytest.mark.parametrize("kwargs, text", [
    ({"cost_usd": 0.25}, "cost_usd=Some(0.25)"),
    ({"cost_usd": 1}, "cost_usd=Some(1.0)"),
    ({"cost_usd": 0.00001}, "cost_usd=Some(1e-5)"),
    ({"modality": v.Modality.custom('x"y')}, r'modality=Custom("x\"y")'),
    ({"modality": v.Modality.audio_tts(), "total_tokens": 9}, "modality=AudioTts, total_tokens=9"),
])
def test_event_repr_forms(kwargs, text):
    assert text in repr(UsageEvent(provider="p", model="m", **kwargs))


def test_event_argument_errors():
    with pytest.raises(TypeError):
        UsageEvent("openai", "m")
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            UsageEvent(provider="p", model="m", prompt_tokens=bad)
    with pytest.raises(ValueError, match="^invalid run_id: "):
        UsageEvent(provider="p", model="m", run_id="not-a-uuid")
    with pytest.raises(TypeError, match="run_id"):
        UsageEvent(provider="p", model="m", run_id=5)
    with pytest.raises(TypeError):
        class Sub(UsageEvent):
            pass
    with pytest.raises(TypeError):
        class SubNoop(v.NoopUsageEmitter):
            pass


def test_emitter_bases():
    with pytest.raises(NotImplementedError, match=r"^subclass must override emit\(\)$"):
        v.UsageEmitter().emit(None)
    assert v.NoopUsageEmitter().emit(object()) is None
    assert repr(v.NoopUsageEmitter()) == "NoopUsageEmitter()"
    assert isinstance(v.NoopUsageEmitter(), v.UsageEmitter)
    with pytest.raises(TypeError, match="^expected NoopUsageEmitter or UsageEmitter subclass$"):
        v.UsageRecordingCompletionModel(ScriptedModel(), print, "label")


async def test_one_event_per_successful_call_with_the_response_usage():
    sink = Collecting()
    model = v.UsageRecordingCompletionModel(ScriptedModel(), sink, "lab", run_id="6f1c3a52-6a55-4e5b-9d6b-1c2d3e4f5a6b")
    assert repr(model) == "UsageRecordingCompletionModel(model_id='scripted-m')"
    response = await asyncio.wait_for(model.complete([ChatMessage.user("q")]), 10)
    assert response.content == "hi"
    assert len(sink.events) == 1
    e = sink.events[0]
    assert (e.provider, e.model, e.modality.kind) == ("lab", "scripted-m", "Llm")
    assert (e.prompt_tokens, e.completion_tokens, e.total_tokens, e.reasoning_tokens, e.cached_input_tokens,
            e.audio_input_tokens, e.audio_output_tokens) == (5, 7, 12, 3, 2, 4, 6)
    assert e.cost_usd == 0.5 and e.image_count == 0 and e.video_seconds == 0.0
    assert e.run_id == "6f1c3a52-6a55-4e5b-9d6b-1c2d3e4f5a6b"

    failing = v.UsageRecordingCompletionModel(ScriptedModel(fail=True), sink, "lab")
    with pytest.raises(RuntimeError, match="model down"):
        await asyncio.wait_for(failing.complete([ChatMessage.user("q")]), 10)
    assert len(sink.events) == 1  # a failed call emits nothing


async def test_run_ids_differ_between_decorators_and_bad_ones_are_refused():
    sink = Collecting()
    for _ in range(2):
        await asyncio.wait_for(v.UsageRecordingCompletionModel(ScriptedModel(), sink, "l").complete(
            [ChatMessage.user("q")]), 10)
    assert sink.events[0].run_id != sink.events[1].run_id
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        v.UsageRecordingCompletionModel(ScriptedModel(), sink, "l", run_id="nope")


async def test_async_emit_is_awaited_on_the_callers_loop_before_the_call_returns():
    loop = asyncio.get_running_loop()
    seen = []

    class AsyncSink(v.UsageEmitter):
        async def emit(self, event):
            await asyncio.sleep(0.05)  # the call waits for this
            seen.append((event.total_tokens, asyncio.get_running_loop() is loop))

    model = v.UsageRecordingCompletionModel(ScriptedModel(), AsyncSink(), "l").as_model()
    await asyncio.wait_for(model.complete([ChatMessage.user("q")]), 10)
    assert seen == [(12, True)]


async def test_emit_failures_are_logged_and_the_call_succeeds(capfd):
    class NoOverride(v.UsageEmitter):
        pass

    class Raising(v.UsageEmitter):
        async def emit(self, event):
            raise KeyError("lost")

    for sink in (NoOverride(), Raising()):
        model = v.UsageRecordingCompletionModel(ScriptedModel(), sink, "l")
        response = await asyncio.wait_for(model.complete([ChatMessage.user("q")]), 10)
        assert response.content == "hi"
    err = capfd.readouterr().err
    assert "PyHostUsageEmitter: subclass emit() raised: NotImplementedError: subclass must override emit()" in err
    assert "PyHostUsageEmitter: subclass emit() raised: KeyError: 'lost'" in err


async def test_cancelling_the_call_cancels_the_emit_coroutine():
    started, cancelled = asyncio.Event(), asyncio.Event()

    class Slow(v.UsageEmitter):
        async def emit(self, event):
            started.set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                cancelled.set()
                raise

    call = asyncio.ensure_future(v.UsageRecordingCompletionModel(ScriptedModel(), Slow(), "l").complete(
        [ChatMessage.user("q")]))
    await asyncio.wait_for(started.wait(), 10)
    call.cancel()
    await asyncio.wait_for(cancelled.wait(), 10)


class Embedder(v.EmbeddingModel):
    async def embed(self, texts):
        return {"embeddings": [[0.5]] * len(texts), "model": "e", "metadata": None,
                "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 12}}


def test_embedding_decorator_needs_an_engine_model():
    with pytest.raises(ValueError, match="^UsageRecordingEmbeddingModel: source EmbeddingModel has no inner provider$"):
        v.UsageRecordingEmbeddingModel(Embedder(), v.NoopUsageEmitter(), "l")
