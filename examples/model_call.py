"""A model call against a local OpenAI-compatible server (llama.cpp's llama-server), with retry,
fallback to a second server, a response cache, the cost of each call, and the totals of a workflow
run whose step calls the model.

    llama-server -m model.gguf --alias my-model --port 8080 &
    python examples/model_call.py

LLM_BASE_URL is the server's OpenAI root (default http://127.0.0.1:8080/v1). PRIMARY_BASE_URL is
a server tried first; the default is a port where nothing listens, so every call falls back.
"""

import asyncio
import os

from vornex import (
    CacheConfig,
    ChatMessage,
    CompletionModel,
    ModelPricing,
    OpenAiCompatConfig,
    RetryConfig,
    StartEvent,
    StopEvent,
    UsageEmitter,
    UsageRecordingCompletionModel,
    Workflow,
    register_pricing,
    step,
)

LLM_BASE_URL = os.environ.get("LLM_BASE_URL", "http://127.0.0.1:8080/v1")
PRIMARY_BASE_URL = os.environ.get("PRIMARY_BASE_URL", "http://127.0.0.1:9/v1")


def server(name, base_url):
    """A model on an OpenAI-compatible server; `name` labels it in errors and usage records."""
    config = OpenAiCompatConfig(provider_name=name, base_url=base_url, api_key="", default_model="local")
    return CompletionModel.openai_compat(name, config)


class Tally(UsageEmitter):
    """Counts the calls that reached a server, with their tokens and cost."""

    def __init__(self):
        self.calls, self.tokens, self.cost = 0, 0, 0.0

    def emit(self, event):
        self.calls += 1
        self.tokens += event.total_tokens
        self.cost += event.cost_usd or 0.0


async def main():
    # Retry the primary twice, 0.1 s then 0.2 s apart, before the fallback takes over.
    primary = server("primary", PRIMARY_BASE_URL).with_retry(
        RetryConfig(max_retries=2, initial_delay_ms=100, max_delay_ms=1000, jitter=False))
    local = server("llama-server", LLM_BASE_URL)
    chain = CompletionModel.with_fallback([primary, local])
    # Usage is recorded inside the cache, so that answers served from the cache are not counted.
    tally = Tally()
    counted = UsageRecordingCompletionModel(chain, tally, "local").as_model()
    model = counted.with_cache(CacheConfig(ttl_seconds=600))

    first = await model.complete([ChatMessage.user("Say hello.")])
    print("answer:", first.content)
    print("served as:", first.model)
    print("cost without pricing:", first.cost)

    # Cost is looked up under the model id the server reports in its answer, not the one asked for.
    register_pricing(first.model, ModelPricing(input_per_million=0.5, output_per_million=1.5))
    second = await model.complete([ChatMessage.user("Say hello again.")])
    usage = second.usage
    print(f"tokens: {usage.prompt_tokens} in, {usage.completion_tokens} out")
    print(f"cost: {second.cost:.10f}")

    again = await model.complete([ChatMessage.user("Say hello again.")])
    print("cached answer is the same:", again.content == second.content)
    print(f"calls that reached a server: {tally.calls}, tokens {tally.tokens}, cost {tally.cost:.10f}")

    # A call that a step makes counts in its run's totals, and shows on the run's stream.
    @step
    async def ask(ctx, ev: StartEvent):
        answer = await local.complete([ChatMessage.user(ev.question)])
        return StopEvent(result=answer.usage.total_tokens)

    handler = await Workflow("ask", [ask], timeout=60).run(question="Say hello.")
    usage_events = [e async for e in handler.stream_events() if e.event_type == "vornex::UsageEvent"]
    result = await handler.result()
    print(f"the step's call: {result.result} tokens")
    total = result.usage_total
    print(f"run totals: {total.prompt_tokens} in, {total.completion_tokens} out, cost {result.cost_total_usd:.10f}")
    print("usage events on the stream:", [e.total_tokens for e in usage_events])


asyncio.run(main())
