"""A program that passes arguments of the wrong type; `mypy --strict` must report each marked line."""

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
    StopEvent,
    Workflow,
    WorkflowBuilder,
    step,
)


@step(accepts=["vornex::InputResponseEvent"])
async def decide(ctx: Context, ev: Event) -> StopEvent:
    return StopEvent(result=ev.response)


async def misuse(embedder: EmbeddingModel, ctx: Context) -> None:
    memory = Memory(embedder, InMemoryBackend())
    await memory.search(42)  # error: arg-type
    await memory.add("doc-1", "text", metadata=None)
    ChatMessage.user(["not", "a", "str"])  # error: arg-type
    await memory.search("query", limit="five")  # error: arg-type
    model = CompletionModel.openai()
    await model.complete("hello")  # error: arg-type
    model.with_retry(RetryConfig(max_retries=2)).retry_later()  # error: attr-defined
    CompletionModel.with_fallback([model, "gpt-4o"])  # error: list-item
    Workflow("w", steps=42)  # error: arg-type
    WorkflowBuilder("w").step(decide).timeout("ten seconds")  # error: arg-type
    PipelineBuilder("p").stage(Stage("s", "not a workflow"))  # error: arg-type
    await decide(ctx, "not an event")  # error: arg-type
