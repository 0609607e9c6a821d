"""Retry, fallback and cache decorators, the middleware stack and the blocking wrappers, over Python models."""

import asyncio
import os
import threading
import time

import pytest

import vornex as v
from vornex import ChatMessage


class Scripted(v.CompletionModel):
    """A model implemented in Python: answers from `script` (exceptions are raised), then echoes."""

    def __init__(self, model_id="scripted", script=()):
        super().__init__(model_id=model_id)
        self.script = list(script)
        self.calls = []

    async def complete(self, messages, options=None):
        self.calls.append(([m.content for m in messages], options))
        if self.script:
            step = self.script.pop(0)
            if isinstance(step, BaseException):
                raise step
            return step
        return {"model": self.model_id, "content": f"{self.model_id}: {messages[-1].content}"}


def user(text="q"):
    return [ChatMessage.user(text)]


FAST = v.RetryConfig(max_retries=3, initial_delay_ms=1, max_delay_ms=5, jitter=False)


# --- retry ------------------------------------------------------------------------------------------


def test_retry_config_and_stack_copy_in_and_out():
    c = v.RetryConfig()
    assert repr(c) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    assert (c.honor_retry_after, c.jitter) == (True, True)
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            v.RetryConfig(max_retries=bad)
    with pytest.raises(TypeError):
        v.RetryConfig(3)
    stack = v.RetryStack()
    assert repr(stack) == "RetryStack(provider=false, pipeline=false, workflow=false, step=false)"
    assert repr(stack.resolve()) == repr(v.RetryConfig())
    step = v.RetryConfig(max_retries=1)
    stack.step = step
    step.max_retries = 9
    assert stack.step.max_retries == 1
    read = stack.step
    read.max_retries = 7
    assert stack.step.max_retries == 1
    stack2 = v.RetryStack(provider=v.RetryConfig(max_retries=4), workflow=v.RetryConfig(max_retries=5))
    assert stack2.resolve().max_retries == 5
    assert stack2.resolve(v.RetryConfig(max_retries=0)).max_retries == 0
    with pytest.raises(TypeError):
        v.RetryStack(v.RetryConfig())
    assert repr(v.RetryHttpClient()) == "RetryHttpClient(max_retries=3, initial_delay_ms=1000)"
    assert repr(v.RetryHttpClient().config) == repr(v.RetryConfig())
    assert repr(v.RetryMiddleware()) == "RetryMiddleware(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"


async def test_retry_calls_until_an_answer_and_reports_the_last_error():
    inner = Scripted(script=[RuntimeError("a"), RuntimeError("b"), RuntimeError("c")])
    model = v.RetryCompletionModel(inner, FAST)
    assert model.model_id == "scripted" and repr(model) == "RetryCompletionModel(model_id='scripted')"
    response = await model.complete(user("hi"))
    assert response.content == "scripted: hi" and len(inner.calls) == 4

    failing = Scripted(script=[RuntimeError(str(i)) for i in range(4)])
    with pytest.raises(RuntimeError, match=r"^LLM error: .*RuntimeError: 3$"):
        await v.RetryCompletionModel(failing, FAST).complete(user())
    assert len(failing.calls) == 4

    nested = v.RetryCompletionModel(v.RetryCompletionModel(Scripted(script=[RuntimeError()] * 3),
                                                           v.RetryConfig(max_retries=1, initial_delay_ms=1,
                                                                         jitter=False)).as_model(), FAST)
    assert (await nested.complete(user())).content == "scripted: q"


async def test_retry_embedding_needs_an_engine_model():
    with pytest.raises(ValueError, match="RetryEmbeddingModel: source EmbeddingModel has no inner provider"):
        v.RetryEmbeddingModel(v.EmbeddingModel(model_id="e"))


# --- fallback -----------------------------------------------------------------------------------------


async def test_fallback_moves_on_after_a_retryable_failure():
    primary = Scripted("a", [RuntimeError("down")])
    backup = Scripted("b")
    model = v.FallbackModel(primary, backup)
    assert model.model_id == "a" and repr(model) == "FallbackModel(model_id='a')"
    assert (await model.complete(user())).content == "b: q"
    assert (await model.as_model().complete(user())).content == "a: q"
    assert len(backup.calls) == 1
    with pytest.raises(ValueError, match="with_fallback requires at least one model"):
        v.CompletionModel.with_fallback([])
    chain = v.CompletionModel.with_fallback([Scripted("x", [RuntimeError()]), Scripted("y", [RuntimeError()]),
                                             Scripted("z")])
    assert (await chain.complete(user())).content == "z: q"
    with pytest.raises(TypeError):
        v.FallbackModel(primary, 3)


# --- cache ----------------------------------------------------------------------------------------------


def test_cache_config_and_strategy():
    c = v.CacheConfig()
    assert c.strategy is v.CacheStrategy.ContentHash and (c.ttl_seconds, c.max_entries) == (300, 1000)
    assert repr(c) == "CacheConfig(strategy=ContentHash, ttl_seconds=300, max_entries=1000)"
    assert repr(v.CacheConfig(strategy=v.CacheStrategy.Off)) == "CacheConfig(strategy=None, ttl_seconds=300, max_entries=1000)"
    assert v.CacheStrategy.Auto == 3 and v.CacheStrategy.Off == v.CacheStrategy.Off and int(v.CacheStrategy.Auto) == 3
    with pytest.raises(TypeError):
        v.CacheStrategy.Off < v.CacheStrategy.Auto
    with pytest.raises(TypeError):
        hash(v.CacheStrategy.Off)
    with pytest.raises(OverflowError):
        v.CacheConfig(ttl_seconds=-1)
    with pytest.raises(TypeError):
        c.strategy = None
    with pytest.raises(TypeError):
        v.CacheConfig(v.CacheStrategy.Auto)
    assert repr(v.CacheMiddleware(v.CacheConfig(ttl_seconds=600))) == "CacheMiddleware(ttl_seconds=600, max_entries=1000)"


async def test_cache_serves_repeats_and_keeps_requests_apart():
    inner = Scripted()
    model = v.CachedCompletionModel(inner)
    assert repr(model) == "CachedCompletionModel(model_id='scripted')"
    first = await model.complete(user())
    second = await model.complete(user())
    assert first.content == second.content and len(inner.calls) == 1
    # A hit is marked on purpose (the guide says so): the answer itself is the stored one.
    assert "cache_hit" not in (first.metadata_extra or {}) and second.metadata_extra["cache_hit"] is True
    await model.as_model().complete(user())  # the returned model shares the cache
    assert len(inner.calls) == 1
    await model.complete(user(), v.CompletionOptions(temperature=0.5))
    await model.complete(user(), v.CompletionOptions(top_p=0.5))
    assert len(inner.calls) == 3

    off = v.CachedCompletionModel(inner, v.CacheConfig(strategy=v.CacheStrategy.Off))
    await off.complete(user("x"))
    await off.complete(user("x"))
    assert len(inner.calls) == 5

    failing = Scripted(script=[RuntimeError("no")])
    cached = v.CachedCompletionModel(failing)
    with pytest.raises(RuntimeError):
        await cached.complete(user())
    assert (await cached.complete(user())).content == "scripted: q"

    middleware = v.CacheMiddleware()
    counted = Scripted()
    a, b = middleware.wrap(counted), middleware.wrap(counted)
    await a.complete(user())
    await b.complete(user())
    assert len(counted.calls) == 2


# --- middleware stack ---------------------------------------------------------------------------------


class Tag(v.Middleware):
    def __init__(self, tag, seen):
        super().__init__()
        self.tag, self.seen = tag, seen

    async def apply(self, model, messages, options=None):
        self.seen.append((self.tag, options))
        return await model.complete(messages + [ChatMessage.user(self.tag)], options)


async def test_stack_layers_wrap_in_the_order_added():
    seen = []
    inner = Scripted()
    stack = v.MiddlewareStack().layer(Tag("a", seen)).layer(Tag("b", seen))
    assert len(stack) == 2 and repr(stack) == "MiddlewareStack(layers=2)"
    model = stack.apply(inner)
    assert model.model_id == "scripted"
    await model.complete(user())
    assert inner.calls[0][0] == ["q", "a", "b"] and [t for t, _ in seen] == ["a", "b"]
    stack.with_cache()
    assert len(stack) == 3
    await model.complete(user())  # a layer added after apply changes nothing
    assert len(inner.calls) == 2


async def test_retry_added_first_is_outermost():
    seen = []
    outer_retry = v.MiddlewareStack().with_retry(FAST).layer(Tag("t", seen)).apply(Scripted(script=[RuntimeError()]))
    await outer_retry.complete(user())
    assert len(seen) == 2  # the retry repeats the layer inside it
    seen.clear()
    inner_retry = v.MiddlewareStack().layer(Tag("t", seen)).with_retry(FAST).apply(Scripted(script=[RuntimeError()]))
    await inner_retry.complete(user())
    assert len(seen) == 1


async def test_middleware_gets_options_or_none():
    seen = []
    model = v.MiddlewareStack().layer(Tag("t", seen)).apply(Scripted())
    await model.complete(user())
    await model.complete(user(), v.CompletionOptions(temperature=0.25, max_tokens=5))
    assert seen[0][1] is None
    assert (seen[1][1].temperature, seen[1][1].max_tokens) == (0.25, 5)

    class NoDefault(v.Middleware):  # written to the documented three-argument signature
        async def apply(self, model, messages, options):
            return await model.complete(messages, options)

    assert (await v.MiddlewareStack().layer(NoDefault()).apply(Scripted()).complete(user())).content == "scripted: q"


class Raising(v.Middleware):
    def apply(self, model, messages, options=None):
        raise ValueError("boom")


class NotAwaitable(v.Middleware):
    def apply(self, model, messages, options=None):
        return {"model": "m"}


class RaisingLater(v.Middleware):
    async def apply(self, model, messages, options=None):
        raise ValueError("boom")


class BadResult(v.Middleware):
    async def apply(self, model, messages, options=None):
        return {"content": "no model"}


class DictResult(v.Middleware):
    async def apply(self, model, messages, options=None):
        return {"model": "from-dict", "content": "ok"}


@pytest.mark.parametrize("layer, message", [
    (Raising(), "middleware error: dispatch setup failed: RuntimeError: Middleware.apply() raised before "
                "yielding a coroutine: ValueError: boom"),
    (NotAwaitable(), "middleware error: dispatch setup failed: TypeError: Middleware.apply() must be an async def "
                     "returning a coroutine"),
    (RaisingLater(), "middleware error: Middleware.apply() raised: ValueError: boom"),
    (BadResult(), "middleware error: failed to decode Middleware.apply() result: ValueError: Middleware.apply() "
                  "must return CompletionResponse or a compatible dict: "),
    (v.Middleware(), "middleware error: dispatch setup failed: RuntimeError: Middleware.apply() raised before "
                     "yielding a coroutine: NotImplementedError: Middleware subclass must override apply"),
])
async def test_failing_middleware_gives_its_error(layer, message):
    model = v.MiddlewareStack().layer(layer).apply(Scripted())
    with pytest.raises(RuntimeError) as info:
        await asyncio.wait_for(model.complete(user()), 10)
    assert str(info.value).startswith("LLM error: " + message), str(info.value)


async def test_dict_results_and_layer_kinds():
    assert (await v.MiddlewareStack().layer(DictResult()).apply(Scripted()).complete(user())).model == "from-dict"
    with pytest.raises(TypeError, match="layer\\(\\) expects a RetryMiddleware, CacheMiddleware, or Middleware"):
        v.MiddlewareStack().layer(3)
    stack = v.MiddlewareStack().layer(v.RetryMiddleware(FAST)).layer(v.CacheMiddleware())
    inner = Scripted(script=[RuntimeError()])
    model = stack.apply(inner)
    await model.complete(user())
    await model.complete(user())
    assert len(inner.calls) == 2  # one retry, then the cached answer


# --- models ---------------------------------------------------------------------------------------------


async def test_a_bare_model_must_be_subclassed():
    m = v.CompletionModel()
    assert m.model_id == "" and repr(m) == "CompletionModel(model_id='')"
    with pytest.raises(NotImplementedError, match="subclass must override complete\\(\\)"):
        await m.complete(user())
    with pytest.raises(TypeError):
        await m.complete("q")


# --- blocking wrappers ------------------------------------------------------------------------------


def thread_names():
    names = set()
    for t in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                names.add(f.read().strip())
        except FileNotFoundError:
            pass  # the thread ended after the listing
    return names


def test_blocking_calls_release_the_interpreter_lock_on_named_threads():
    # A Python model needs an event loop, which a blocking call does not have: its calls fail at once, and the
    # retry layer turns that into a wait of about 30 ms on the blocking runtime.
    slow = v.RetryCompletionModel(Scripted(), v.RetryConfig(max_retries=2, initial_delay_ms=10, jitter=False))
    blocking = v.BlockingCompletionModel(slow.as_model())
    assert repr(blocking) == "BlockingCompletionModel(model_id='scripted')"
    ticks, stop = [0], threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    other = threading.Thread(target=spin)
    other.start()
    with pytest.raises(RuntimeError, match="LLM error: "):
        blocking.complete(user())
    stop.set()
    other.join()
    assert ticks[0] > 0
    assert "vornex-blocking" in thread_names()
    with pytest.raises(TypeError):
        blocking.complete("not a list")


async def test_blocking_call_on_a_loop_thread_refuses_python_work_instead_of_deadlocking():
    model = v.MiddlewareStack().layer(DictResult()).apply(Scripted())
    with pytest.raises(RuntimeError, match="no running event loop"):
        v.BlockingCompletionModel(model).complete(user())


def test_blocking_embedding_needs_an_engine_model():
    with pytest.raises(ValueError, match="BlockingEmbeddingModel: source EmbeddingModel has no inner provider"):
        v.BlockingEmbeddingModel(v.EmbeddingModel())


class PlainRaising(v.CompletionModel):
    def complete(self, messages, options=None):
        raise ValueError("early")


class PlainDict(v.CompletionModel):
    def complete(self, messages, options=None):
        return {"model": "m"}


class BadDict(v.CompletionModel):
    async def complete(self, messages, options=None):
        return {"content": "no model"}


@pytest.mark.parametrize("model, message", [
    (PlainRaising(), "subclass error: dispatch setup failed: RuntimeError: subclass complete() raised before "
                     "yielding a coroutine: ValueError: early"),
    (PlainDict(), "subclass error: dispatch setup failed: TypeError: subclass complete() must be an async def"),
    (BadDict(), "subclass error: failed to decode subclass complete() result: ValueError: subclass complete() "
                "must return CompletionResponse or a compatible dict: "),
])
async def test_a_failing_subclass_reached_through_a_decorator(model, message):
    wrapped = v.RetryCompletionModel(model, v.RetryConfig(max_retries=0))
    with pytest.raises(RuntimeError) as info:
        await wrapped.complete(user())
    assert str(info.value).startswith("LLM error: " + message), str(info.value)


async def test_streaming_a_subclass_through_a_decorator_is_refused():
    stream = v.RetryCompletionModel(Scripted()).stream(user())
    with pytest.raises(v.UnsupportedError, match="stream\\(\\) on subclassed CompletionModel is not yet supported"):
        await stream.__anext__()
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    with pytest.raises(RuntimeError, match="stream\\(\\) on subclassed CompletionModel"):
        await v.CachedCompletionModel(Scripted()).stream(user(), on_chunk=print)
