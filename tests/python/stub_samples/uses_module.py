"""A program that uses workflows, the context, models, memory and pipelines as the documentation
shows them; `mypy --strict` must accept it against the module's stubs."""

import asyncio
from typing import Any

import vornex
from vornex import (
    ChatMessage,
    CompletionModel,
    Context,
    EmbeddingModel,
    Event,
    InMemoryBackend,
    Memory,
    PipelineBuilder,
    RetryConfig,
    Stage,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowBuilder,
    step,
)


class Greeting(Event):
    """A custom event: its type name is the class name."""


@step
async def greet(ctx: Context, ev: StartEvent) -> Greeting:
    ctx.set("name", ev.name)
    seen: int = ctx.get("seen", 0)
    ctx.set("seen", seen + 1)
    ctx.write_event_to_stream(Event("progress", note=f"greeting {ev.name}"))
    return Greeting(text=f"hello, {ev.name}")


@step
def shout(ctx: Context, ev: Greeting) -> StopEvent:
    text: str = ev.text
    return StopEvent(result={"text": text.upper(), "run": ctx.run_id()})


@step(accepts=["vornex::InputResponseEvent"], max_concurrency=1)
async def decide(ctx: Context, ev: Event) -> StopEvent:
    answer: str = ev.response
    return StopEvent(result=answer)


def build_workflow() -> Workflow:
    return WorkflowBuilder("ask").step(greet).step(decide).timeout(30.0).build()


def resilient(primary: CompletionModel, backup: CompletionModel) -> CompletionModel:
    retried = primary.with_retry(RetryConfig(max_retries=2))
    return CompletionModel.with_fallback([retried.with_cache(), backup])


async def run_workflow() -> str:
    workflow = Workflow("hello", [greet, shout], timeout=10)
    handler = await workflow.run(name="world")
    async for event in handler.stream_events():
        print(event.event_type)
    result = await handler.result()
    total = await handler.usage_total()
    print(total.total_tokens, await handler.cost_total_usd())
    return str(result.result["text"])


async def ask(model: CompletionModel) -> str:
    messages = [ChatMessage.system("Answer in one word."), ChatMessage.user("Capital of France?")]
    response = await model.complete(messages)
    usage = response.usage
    if usage is not None:
        print(usage.prompt_tokens + usage.completion_tokens)
    return response.content or ""


async def remember(embedder: EmbeddingModel) -> list[str]:
    memory = Memory(embedder, InMemoryBackend())
    await memory.add("doc-1", "Paris is the capital of France.", {"lang": "en"})
    hits = await memory.search("capital", limit=3)
    for hit in hits:
        print(hit.id, hit.score, hit.text)
    print(await memory.count())
    return [hit.id for hit in hits]


async def run_pipeline(workflow: Workflow) -> Any:
    pipeline = PipelineBuilder("etl").stage(Stage("extract", workflow)).build()
    handler = await pipeline.start(source="inbox")
    result = await handler.result()
    return result.final_output


async def main() -> None:
    print(vornex.__version__, await run_workflow())
    model = CompletionModel.openai()
    print(await ask(resilient(model, CompletionModel.anthropic())))
    print(await build_workflow().run())


if __name__ == "__main__":
    asyncio.run(main())
