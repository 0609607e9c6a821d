"""A program that passes arguments of the wrong type; `mypy --strict` must report each marked line."""

from vornex import ChatMessage, EmbeddingModel, InMemoryBackend, Memory


async def misuse(embedder: EmbeddingModel) -> None:
    memory = Memory(embedder, InMemoryBackend())
    await memory.search(42)  # error: arg-type
    await memory.add("doc-1", "text", metadata=None)
    ChatMessage.user(["not", "a", "str"])  # error: arg-type
    await memory.search("query", limit="five")  # error: arg-type
