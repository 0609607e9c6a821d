"""Model calls made by a workflow's Python steps count in the run's usage and cost totals, each call once."""
import asyncio
import json
import uuid

import pytest

import vornex as v
from servers import Reply
from vornex import ChatMessage, StartEvent, StopEvent, Workflow, step

PROMPT, COMPLETION = 7, 2


def priced_model():
    """A model name of its own, priced at 1 USD per prompt token and 2 USD per completion token."""
    name = f"run-usage-{uuid.uuid4().hex[:12]}"
    v.register_pricing(name, v.ModelPricing(input_per_million=1e6, output_per_million=2e6))
    return name


COST_PER_CALL = PROMPT * 1.0 + COMPLETION * 2.0


def completion_reply(model):
    return Reply.json({
        "id": "c", "object": "chat.completion", "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": PROMPT, "completion_tokens": COMPLETION, "total_tokens": PROMPT + COMPLETION},
    })


def stream_reply(model, counted=True):
    def chunk(delta, finish=None):
        return json.dumps({"id": "c", "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})

    usage = {"prompt_tokens": PROMPT, "completion_tokens": COMPLETION, "total_tokens": PROMPT + COMPLETION}
    events = [chunk({"content": "h"}), chunk({"content": "i"}), chunk({}, "stop")]
    if counted:  # a server that counts a stream sends the counts unasked, after the finish reason
        events.append(json.dumps({"id": "c", "model": model, "choices": [], "usage": usage}))
    return Reply.sse(events + ["[DONE]"])


def serve(server, model):
    server.route("POST", "/v1/chat/completions", completion_reply(model))
    server.route("POST", "/v1/embeddings", Reply.json({
        "object": "list", "model": model, "data": [{"object": "embedding", "index": 0, "embedding": [0.5]}],
        "usage": {"prompt_tokens": 4, "total_tokens": 4}}))


def options(server, model):
    return v.ProviderOptions(api_key="k", model=model, base_url=server.url("/v1"))


async def run(steps):
    handler = await Workflow("usage", steps, timeout=30).run()
    return await asyncio.wait_for(handler.result(), 20)


def counts(usage):
    return (usage.prompt_tokens, usage.completion_tokens, usage.total_tokens)


async def complete(model):
    await model.complete([ChatMessage.user("q")])


async def stream(model):
    assert "".join([c.get("delta", "") async for c in model.stream([ChatMessage.user("q")])]) == "hi"


async def stream_to_callback(model):
    await model.stream([ChatMessage.user("q")], lambda chunk: None)


# call, whether the server streams (and counts the stream), counts and cost of one call
CALLS = {
    "complete": (complete, None, (PROMPT, COMPLETION, PROMPT + COMPLETION), COST_PER_CALL),
    "stream": (stream, "counted", (PROMPT, COMPLETION, PROMPT + COMPLETION), COST_PER_CALL),
    "stream_on_chunk": (stream_to_callback, "counted", (PROMPT, COMPLETION, PROMPT + COMPLETION), COST_PER_CALL),
    # A stream the server does not count adds nothing, and fails nothing.
    "stream_uncounted": (stream, "uncounted", (0, 0, 0), 0.0),
}


@pytest.mark.parametrize("call", CALLS)
async def test_calls_in_a_step_reach_the_totals_of_the_result_and_the_running_handler(call, http_server):
    make_call, streams, one, cost = CALLS[call]
    name = priced_model()
    serve(http_server, name)
    if streams:
        http_server.route("POST", "/v1/chat/completions", stream_reply(name, counted=streams == "counted"))
    model = v.CompletionModel.openai(options=options(http_server, name))
    first_done, go_on = asyncio.Event(), asyncio.Event()

    @step
    async def ask(ctx, ev: StartEvent):
        await make_call(model)
        first_done.set()
        await go_on.wait()
        await make_call(model)
        return StopEvent(result="done")

    handler = await Workflow("usage", [ask], timeout=30).run()
    await asyncio.wait_for(first_done.wait(), 10)
    assert counts(await handler.usage_total()) == one  # counted while the run goes on
    assert await handler.cost_total_usd() == pytest.approx(cost)
    go_on.set()
    result = await asyncio.wait_for(handler.result(), 20)
    assert counts(result.usage_total) == tuple(2 * n for n in one)
    assert result.cost_total_usd == pytest.approx(2 * cost)


async def test_embeddings_in_a_step_count_their_tokens(http_server):
    name = priced_model()
    serve(http_server, name)
    model = v.EmbeddingModel.openai(options=options(http_server, name))

    @step
    async def embed(ctx, ev: StartEvent):
        await model.embed(["a"])
        await model.embed(["b"])
        return StopEvent(result="done")

    result = await run([embed])
    assert counts(result.usage_total) == (8, 0, 8)
    assert result.cost_total_usd == 0.0  # the service gave no cost


async def test_blocking_calls_on_a_thread_of_the_step_count(http_server):
    name = priced_model()
    serve(http_server, name)
    model = v.BlockingCompletionModel(v.CompletionModel.openai(options=options(http_server, name)))

    @step
    async def ask(ctx, ev: StartEvent):
        # The thread runs in a copy of the step's context, so the call is the step's.
        await asyncio.to_thread(model.complete, [ChatMessage.user("q")])
        return StopEvent(result="done")

    result = await run([ask])
    assert counts(result.usage_total) == (PROMPT, COMPLETION, PROMPT + COMPLETION)
    assert result.cost_total_usd == pytest.approx(COST_PER_CALL)


async def test_each_run_counts_its_own_calls_and_calls_outside_runs_count_nowhere(http_server):
    name = priced_model()
    serve(http_server, name)
    model = v.CompletionModel.openai(options=options(http_server, name))
    await complete(model)  # no run to count in

    def asking(times):
        @step
        async def ask(ctx, ev: StartEvent):
            for _ in range(times):
                await complete(model)
            return StopEvent(result=times)

        return ask

    one, two = await asyncio.gather(run([asking(1)]), run([asking(2)]))
    assert one.usage_total.prompt_tokens == PROMPT
    assert two.usage_total.prompt_tokens == 2 * PROMPT


class Delegating(v.CompletionModel):
    """A Python model that answers with another model's answer."""

    def __init__(self, inner):
        super().__init__(model_id="delegating")
        self.inner = inner

    async def complete(self, messages, options=None):
        return await self.inner.complete(messages, options)


class Answering(v.CompletionModel):
    """A Python model that calls nothing and reports its own usage."""

    def __init__(self):
        super().__init__(model_id="answering")

    async def complete(self, messages, options=None):
        return {"content": "hi", "model": "answering", "cost": 0.5,
                "usage": {"prompt_tokens": 5, "completion_tokens": 1, "total_tokens": 6}}


class Collecting(v.UsageEmitter):
    def __init__(self):
        self.events = []

    def emit(self, event):
        self.events.append(event)


@pytest.mark.parametrize("wrap, expected", [
    # the engine calls the Python model, whose own model call is the one that counts
    (lambda real: Delegating(real).with_retry(), (PROMPT, COST_PER_CALL)),
    (lambda real: Delegating(real.with_retry()).with_retry(), (PROMPT, COST_PER_CALL)),
    # a model that calls nothing counts the usage of its answer
    (lambda real: Answering().with_retry(), (5, 0.5)),
    # the usage-recording decorator reports to its emitter and the run counts the call once
    (lambda real: v.UsageRecordingCompletionModel(real, Collecting(), "openai").as_model(), (PROMPT, COST_PER_CALL)),
], ids=["python-model", "python-model-over-decorated", "own-usage", "usage-recording"])
async def test_a_call_is_counted_once_however_it_is_wrapped(wrap, expected, http_server):
    name = priced_model()
    serve(http_server, name)
    model = wrap(v.CompletionModel.openai(options=options(http_server, name)))

    @step
    async def ask(ctx, ev: StartEvent):
        await complete(model)
        return StopEvent(result="done")

    result = await run([ask])
    assert (result.usage_total.prompt_tokens, result.cost_total_usd) == pytest.approx(expected)


async def test_answers_from_the_cache_cost_nothing(http_server):
    name = priced_model()
    serve(http_server, name)
    model = v.CompletionModel.openai(options=options(http_server, name)).with_cache()

    @step
    async def ask(ctx, ev: StartEvent):
        await complete(model)
        await complete(model)  # same request: answered from the cache
        return StopEvent(result="done")

    result = await run([ask])
    assert len(http_server.requests) == 1
    assert result.usage_total.prompt_tokens == PROMPT
    assert result.cost_total_usd == pytest.approx(COST_PER_CALL)


async def test_a_failed_call_counts_nothing(http_server):
    http_server.route("POST", "/v1/chat/completions", Reply.json({"error": {"message": "down"}}, status=500))
    model = v.CompletionModel.openai(options=options(http_server, priced_model()))

    @step
    async def ask(ctx, ev: StartEvent):
        with pytest.raises(RuntimeError):
            await complete(model)
        return StopEvent(result="done")

    result = await run([ask])
    assert counts(result.usage_total) == (0, 0, 0) and result.cost_total_usd == 0.0


async def test_emit_usage_counts_in_the_run_and_appears_on_the_stream():
    @step
    async def custom(ctx, ev: StartEvent):
        ctx.emit_usage(v.UsageEvent(provider="mine", model="m", prompt_tokens=3, total_tokens=3, cost_usd=0.25))
        return StopEvent(result="done")

    handler = await Workflow("usage", [custom], timeout=30).run()
    seen = [ev async for ev in handler.stream_events()]
    result = await asyncio.wait_for(handler.result(), 20)
    assert counts(result.usage_total) == (3, 0, 3)
    assert result.cost_total_usd == 0.25
    assert any(ev.event_type == "vornex::UsageEvent" for ev in seen)


async def test_a_python_model_that_emits_its_own_usage_is_not_counted_again():
    class Reporting(v.CompletionModel):
        def __init__(self, ctx):
            super().__init__(model_id="reporting")
            self.ctx = ctx

        async def complete(self, messages, options=None):
            self.ctx.emit_usage(v.UsageEvent(provider="mine", model="m", prompt_tokens=3, total_tokens=3))
            return {"content": "hi", "model": "m",
                    "usage": {"prompt_tokens": 100, "completion_tokens": 0, "total_tokens": 100}}

    @step
    async def ask(ctx, ev: StartEvent):
        await complete(Reporting(ctx).with_retry())
        return StopEvent(result="done")

    result = await run([ask])
    assert result.usage_total.prompt_tokens == 3


async def test_emit_usage_from_code_no_step_runs_says_so():
    kept, gate = [], asyncio.Event()

    @step
    async def hold(ctx, ev: StartEvent):
        kept.append(ctx)
        await gate.wait()
        return StopEvent(result=1)

    handler = await Workflow("usage", [hold], timeout=30).run()
    while not kept:
        await asyncio.sleep(0.01)
    # The run is open, but this is the test's own code, not the step's.
    with pytest.raises(RuntimeError, match=r"^emit_usage\(\) counts usage in the run whose step is calling"):
        kept[0].emit_usage(v.UsageEvent(provider="p", model="m", prompt_tokens=1))
    gate.set()
    result = await asyncio.wait_for(handler.result(), 20)
    assert result.usage_total.prompt_tokens == 0


# --- model calls made by engine work that a step starts -------------------------------------------

def embedder(server, name):
    """An embedding model whose service gives a 64-long vector per text and 4 tokens per request."""
    def reply(request):
        texts = request.json()["input"]
        return Reply.json({"object": "list", "model": name, "usage": {"prompt_tokens": 4, "total_tokens": 4},
                           "data": [{"object": "embedding", "index": i, "embedding": [1.0] * 64}
                                    for i in range(len(texts))]})

    server.route("POST", "/v1/embeddings", reply)
    return v.EmbeddingModel.openai(options=options(server, name))


def agent_turns(name):
    """A tool call first, then, once the tool's answer is in the conversation, the final answer."""
    def reply(request):
        if any(m.get("role") == "tool" for m in request.json()["messages"]):
            return completion_reply(name)
        call = {"id": "c1", "type": "function", "function": {"name": "look", "arguments": "{}"}}
        return Reply.json({"id": "c", "object": "chat.completion", "model": name,
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": None, "tool_calls": [call]},
                                        "finish_reason": "tool_calls"}],
                           "usage": {"prompt_tokens": PROMPT, "completion_tokens": COMPLETION,
                                     "total_tokens": PROMPT + COMPLETION}})

    return reply


async def memory_add(server, name, memory):
    await memory.add("b", "more text")


async def memory_add_many(server, name, memory):
    await memory.add_many([{"id": "b", "text": "one"}, {"id": "c", "text": "two"}])


async def memory_search(server, name, memory):
    await memory.search("text")


async def batch(server, name, memory):
    model = v.CompletionModel.openai(options=options(server, name))
    result = await v.complete_batch(model, [[ChatMessage.user("q")], [ChatMessage.user("r")]])
    assert result.success_count == 2


async def agent(server, name, memory):
    server.route("POST", "/v1/chat/completions", agent_turns(name))
    model = v.CompletionModel.openai(options=options(server, name)).with_retry()
    look = v.ToolDef(name="look", description="looks", parameters={"type": "object"}, handler=lambda args: "seen")
    await v.run_agent(model, [ChatMessage.user("q")], tools=[look])


EMBED = (4, 0, 4)  # one embedding request; the service gives no cost
CALL = (PROMPT, COMPLETION, PROMPT + COMPLETION)

# work done in the step, the counts and cost it adds to the run
ENGINE_WORK = {
    "memory-add": (memory_add, EMBED, 0.0),
    "memory-add-many": (memory_add_many, EMBED, 0.0),  # one request for both texts
    "memory-search": (memory_search, EMBED, 0.0),
    "complete-batch": (batch, tuple(2 * n for n in CALL), 2 * COST_PER_CALL),
    "agent-over-retry": (agent, tuple(2 * n for n in CALL), 2 * COST_PER_CALL),  # two turns, each once
}


@pytest.mark.parametrize("work", ENGINE_WORK)
async def test_model_calls_of_engine_work_in_a_step_count_once(work, http_server):
    do, expected, cost = ENGINE_WORK[work]
    name = priced_model()
    serve(http_server, name)
    memory = v.Memory(embedder(http_server, name), v.InMemoryBackend())
    await memory.add("a", "text")  # no run to count in

    @step
    async def busy(ctx, ev: StartEvent):
        await do(http_server, name, memory)
        return StopEvent(result="done")

    result = await run([busy])
    assert counts(result.usage_total) == expected
    assert result.cost_total_usd == pytest.approx(cost)
