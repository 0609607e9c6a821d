"""Local embeddings into long-term memory, then a similarity search.

    python examples/memory_search.py [MEMORY_FILE]

The embedding model runs in this process on the ONNX engine. Its files come from the model cache:
with EMBED_MODEL=AllMiniLML6V2 (the default here) the cache must hold

    $VORNEX_CACHE_DIR/models/Qdrant/all-MiniLM-L6-v2-onnx/model.onnx
    $VORNEX_CACHE_DIR/models/Qdrant/all-MiniLM-L6-v2-onnx/tokenizer.json

(without VORNEX_CACHE_DIR: ~/.cache/vornex/models/...). Missing files are downloaded from the
model hub on first use. The memory lives in MEMORY_FILE (default memory.jsonl), one entry a line.
"""

import asyncio
import os
import sys

from vornex import EmbedOptions, EmbeddingModel, JsonlBackend, Memory

NOTES = [
    {"id": "fox", "text": "the quick brown fox jumps over the lazy dog", "metadata": {"topic": "animals"}},
    {"id": "cat", "text": "a cat sat on the mat", "metadata": {"topic": "animals"}},
    {"id": "search", "text": "vector search in a local memory engine", "metadata": {"topic": "tech"}},
    {"id": "tokens", "text": "this sentence is split into tokens by the model", "metadata": {"topic": "tech"}},
]


async def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "memory.jsonl"
    # Loads (or downloads) the model now, on this thread; EmbeddingModel.local is not awaited.
    embedder = EmbeddingModel.local(options=EmbedOptions(model_name=os.environ.get("EMBED_MODEL", "AllMiniLML6V2")))
    print(f"model {embedder.model_id}, {embedder.dimensions} dimensions")

    memory = Memory(embedder, await JsonlBackend.create(path))
    await memory.add_many(NOTES)  # an entry with an id already stored replaces it
    print("entries:", await memory.count())

    for query in ["the cat sat on a mat", "local vector search engine"]:
        hits = await memory.search(query, limit=2)
        print(f"{query!r}:", ", ".join(f"{h.id} ({h.score:.2f})" for h in hits))
    hits = await memory.search("quick brown dog", limit=1, metadata_filter={"topic": "tech"})
    print("'quick brown dog' among tech:", hits[0].id)
    entry = await memory.get("cat")
    print("stored:", entry["text"], entry["metadata"])


asyncio.run(main())
