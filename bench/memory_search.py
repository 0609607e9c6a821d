"""Long-term memory on 100,000 entries of 384-dimensional vectors in the in-memory backend: add
throughput, and search queries per second beside an exact numpy top-10 over the same vectors (what a
user would write by hand), in one run, with the recall@10 of the module's search against the exact
answer. Queries are stored vectors with a little noise, as a user's queries sit near the data.
"""
import asyncio
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import vornex

N = int(os.environ.get("MEMORY_BENCH_N", "100000"))
DIM = 384
QUERIES = 200
BATCH = 1000


class Lookup(vornex.EmbeddingModel):
    """Hands back the prepared vector of each text ("d{i}" or "q{i}")."""

    def __init__(self, data, queries):
        super().__init__()
        self.data = data
        self.queries = queries

    async def embed(self, texts):
        out = []
        for t in texts:
            table = self.data if t[0] == "d" else self.queries
            out.append(table[int(t[1:])].tolist())
        return {"embeddings": out, "model": "lookup", "metadata": None}


async def main():
    rng = np.random.default_rng(7)
    data = rng.standard_normal((N, DIM)).astype(np.float32)
    picks = rng.integers(0, N, QUERIES)
    queries = (data[picks] + 0.25 * rng.standard_normal((QUERIES, DIM))).astype(np.float32)

    mem = vornex.Memory(Lookup(data, queries), vornex.InMemoryBackend())
    start = time.perf_counter()
    for lo in range(0, N, BATCH):
        await mem.add_many([{"id": f"d{i}", "text": f"d{i}"} for i in range(lo, min(N, lo + BATCH))])
    add_s = time.perf_counter() - start
    print(f"add: {N} entries in {add_s:.1f} s, {N / add_s:,.0f} entries/s")

    start = time.perf_counter()
    found = []
    for q in range(QUERIES):
        hits = await mem.search(f"q{q}", 10)
        found.append({int(h.id[1:]) for h in hits})
    ours_s = time.perf_counter() - start

    unit = data / np.linalg.norm(data, axis=1, keepdims=True)
    start = time.perf_counter()
    exact = []
    for q in range(QUERIES):
        v = queries[q] / np.linalg.norm(queries[q])
        scores = unit @ v
        top = np.argpartition(-scores, 10)[:10]
        exact.append(set(top.tolist()))
    numpy_s = time.perf_counter() - start

    recall = sum(len(a & b) for a, b in zip(found, exact)) / (10 * QUERIES)
    ours_qps, numpy_qps = QUERIES / ours_s, QUERIES / numpy_s
    print(f"search: vornex {ours_qps:,.0f} q/s, numpy exact top-10 {numpy_qps:,.0f} q/s, "
          f"ratio {ours_qps / numpy_qps:.1f}x (target 10x), recall@10 {recall:.3f}")
    await valkey(data, queries)


async def valkey(data, queries):
    """The same search against the Valkey backend on a local redis-server (the test harness's)."""
    if not shutil.which("redis-server"):
        print("valkey: redis-server not installed, skipped")
        return
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
    from servers.redis import RedisServer

    n = min(len(data), int(os.environ.get("MEMORY_BENCH_VALKEY_N", "20000")))
    with tempfile.TemporaryDirectory() as d, RedisServer(Path(d), tls=False) as server:
        mem = vornex.Memory(Lookup(data, queries), vornex.ValkeyBackend(server.url()))
        start = time.perf_counter()
        for lo in range(0, n, BATCH):
            await mem.add_many([{"id": f"d{i}", "text": f"d{i}"} for i in range(lo, min(n, lo + BATCH))])
        add_s = time.perf_counter() - start
        start = time.perf_counter()
        for q in range(QUERIES):
            await mem.search(f"q{q}", 10)
        search_s = time.perf_counter() - start
        print(f"valkey ({n} entries): add {n / add_s:,.0f} entries/s, search {QUERIES / search_s:,.0f} q/s")


asyncio.run(main())
