"""Batch completion: 1,000 completions at 64 in flight, vornex's complete_batch beside the PyPI `openai`
client driven by asyncio.gather under a semaphore of 64.

One keep-alive server on 127.0.0.1 (the C++ test server of build/bench/.../http_load, in a process of its
own, answering a fixed chat completion) takes both batches in turn, each on a fresh asyncio loop. Target:
complete_batch finishes at least 3x the completions per second of the `openai` client.
"""

import asyncio
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = pathlib.Path(os.environ.get("VORNEX_HTTP_LOAD", ROOT / "build/bench/bench/cpp/http_load"))
ROUNDS = int(os.environ.get("VORNEX_BENCH_ROUNDS", "3"))
REQUESTS = 1000
CONCURRENCY = 64


async def vornex_batch(port):
    import vornex as v

    model = v.CompletionModel.ollama("127.0.0.1", port, "bench")
    requests = [[v.ChatMessage.user("hello")] for _ in range(REQUESTS)]
    await v.complete_batch(model, requests[:CONCURRENCY], concurrency=CONCURRENCY)  # warm the connections
    start = time.perf_counter()
    result = await v.complete_batch(model, requests, concurrency=CONCURRENCY)
    elapsed = time.perf_counter() - start
    assert result.success_count == REQUESTS, result.errors[:3]
    return REQUESTS / elapsed


async def openai_batch(port):
    import openai

    client = openai.AsyncOpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="bench", max_retries=0)
    messages = [{"role": "user", "content": "hello"}]
    limit = asyncio.Semaphore(CONCURRENCY)

    async def one():
        async with limit:
            return await client.chat.completions.create(model="bench", messages=messages)

    try:
        await asyncio.gather(*[one() for _ in range(CONCURRENCY)])  # warm the connections
        start = time.perf_counter()
        responses = await asyncio.gather(*[one() for _ in range(REQUESTS)])
        elapsed = time.perf_counter() - start
        assert len(responses) == REQUESTS
        return REQUESTS / elapsed
    finally:
        await client.close()


def main():
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build the bench preset first (scripts/build bench)")
    server = subprocess.Popen([str(TOOL), "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    rates = {"vornex": [], "openai": []}
    try:
        port = int(server.stdout.readline())
        for _ in range(ROUNDS):
            # Interleaved, so that other work on the machine hits both clients alike.
            rates["vornex"].append(asyncio.run(vornex_batch(port)))
            rates["openai"].append(asyncio.run(openai_batch(port)))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    print(f"{'client':<28}{'completions/s':>14}")
    print(f"{'complete_batch':<28}{max(rates['vornex']):>14.0f}")
    print(f"{'openai + gather + semaphore':<28}{max(rates['openai']):>14.0f}")
    ratio = max(rates["vornex"]) / max(rates["openai"])
    print(f"{REQUESTS} completions at {CONCURRENCY} in flight: {ratio:.1f}x "
          f"(target >= 3x: {'met' if ratio >= 3 else 'MISSED'})")


if __name__ == "__main__":
    main()
