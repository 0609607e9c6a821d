"""Load of the PyPI `openai` client against a local chat-completions server, for providers_bench.

    .venv/bin/python bench/helpers/openai_client_load.py BASE_URL SECONDS

Prints one JSON line per measurement: {"mode", "concurrency", "calls", "chunks", "seconds"}.
"""
import asyncio
import json
import sys
import time

import openai


async def measure(client, mode, concurrency, seconds):
    calls = chunks = 0
    deadline = time.perf_counter() + seconds

    async def worker():
        nonlocal calls, chunks
        messages = [{"role": "user", "content": "hello"}]
        while time.perf_counter() < deadline:
            if mode == "complete":
                await client.chat.completions.create(model="bench", messages=messages)
            else:
                stream = await client.chat.completions.create(model="bench", messages=messages, stream=True)
                async for _ in stream:
                    chunks += 1
            calls += 1

    start = time.perf_counter()
    await asyncio.gather(*(worker() for _ in range(concurrency)))
    return {"mode": mode, "concurrency": concurrency, "calls": calls, "chunks": chunks,
            "seconds": time.perf_counter() - start}


async def main():
    base_url, seconds = sys.argv[1], float(sys.argv[2])
    client = openai.AsyncOpenAI(base_url=base_url, api_key="bench", max_retries=0)
    for mode in ("complete", "stream"):
        for concurrency in (1, 64):
            print(json.dumps(await measure(client, mode, concurrency, seconds)), flush=True)
    await client.close()


asyncio.run(main())
