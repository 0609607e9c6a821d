"""Completion calls per second from Python: vornex's CompletionModel beside the PyPI `openai` client.

One keep-alive server on 127.0.0.1 (the C++ test server of build/bench/.../http_load, in a process of its
own, answering a fixed chat completion) takes calls from both clients in turn, at 1 and at 64 calls in
flight, each on a fresh asyncio loop. Target: at 64 in flight, CompletionModel makes at least 3x the calls
per second of the `openai` client.
"""

import asyncio
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = pathlib.Path(os.environ.get("VORNEX_HTTP_LOAD", ROOT / "build/bench/bench/cpp/http_load"))
SECONDS = float(os.environ.get("VORNEX_BENCH_SECONDS", "3"))
ROUNDS = int(os.environ.get("VORNEX_BENCH_ROUNDS", "3"))
CONCURRENCY = (1, 64)


async def window(call, concurrency):
    count = 0
    stop = False

    async def worker():
        nonlocal count
        while not stop:
            await call()
            count += 1

    tasks = [asyncio.create_task(worker()) for _ in range(concurrency)]
    await asyncio.sleep(0.3)
    n0, t0 = count, time.perf_counter()
    await asyncio.sleep(SECONDS)
    n1, t1 = count, time.perf_counter()
    stop = True
    await asyncio.gather(*tasks)
    return (n1 - n0) / (t1 - t0)


async def vornex_rate(port, concurrency):
    import vornex as v

    model = v.CompletionModel.ollama("127.0.0.1", port, "bench")
    messages = [v.ChatMessage.user("hello")]
    return await window(lambda: model.complete(messages), concurrency)


async def openai_rate(port, concurrency):
    import openai

    client = openai.AsyncOpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="bench", max_retries=0)
    messages = [{"role": "user", "content": "hello"}]
    try:
        return await window(lambda: client.chat.completions.create(model="bench", messages=messages), concurrency)
    finally:
        await client.close()


def main():
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build the bench preset first (scripts/build bench)")
    server = subprocess.Popen([str(TOOL), "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    results = {}
    try:
        port = int(server.stdout.readline())
        for concurrency in CONCURRENCY:
            for _ in range(ROUNDS):
                # Interleaved, so that other work on the machine hits both clients alike.
                results.setdefault(("vornex", concurrency), []).append(asyncio.run(vornex_rate(port, concurrency)))
                results.setdefault(("openai", concurrency), []).append(asyncio.run(openai_rate(port, concurrency)))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    print(f"{'client':<10}{'in flight':>10}{'calls/s':>12}")
    for concurrency in CONCURRENCY:
        for client in ("vornex", "openai"):
            print(f"{client:<10}{concurrency:>10}{max(results[(client, concurrency)]):>12.0f}")
    ratio = max(results[("vornex", 64)]) / max(results[("openai", 64)])
    print(f"CompletionModel vs openai at 64 in flight: {ratio:.1f}x (target >= 3x: {'met' if ratio >= 3 else 'MISSED'})")


if __name__ == "__main__":
    main()
