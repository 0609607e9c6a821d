"""Requests per second and cost per request of the platform HTTP client.

One keep-alive server on 127.0.0.1 (the C++ test server of build/bench/.../http_load, in a process of
its own) answers every client, in interleaved rounds:
- the client's cost per request against its floor, both driven from C++ (the platform client is only
  called from engine code): GET /ping from the platform client driven from the shared runtime, and
  from a bare libcurl multi loop on one thread, at 1 and at 64 requests in flight;
- against aiohttp, both driven from Python as users do: 64 asyncio tasks each calling
  `CompletionModel.complete` (the OpenAI-compatible provider: a POST of the chat request, the JSON
  reply parsed into a response) against 64 tasks each POSTing the same request with one aiohttp session
  and parsing the JSON reply.
Each side checks every answer (status and body; the completion's text) and counts failures. Figures
are medians over the rounds of wall time per request and CPU time per request (the client's process,
every thread).
"""

import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = pathlib.Path(os.environ.get("VORNEX_HTTP_LOAD", ROOT / "build/bench/bench/cpp/http_load"))
SECONDS = float(os.environ.get("VORNEX_HTTP_BENCH_SECONDS", "2"))
ROUNDS = int(os.environ.get("VORNEX_HTTP_BENCH_ROUNDS", "5"))
WARM_UP = 0.5
CONCURRENCY = (1, 64)
PY_CONCURRENCY = 64
REPLY_TEXT = "Hello there, how can I help you today?"


def run_tool(client, url, concurrency):
    out = subprocess.run(
        [str(TOOL), "run", client, url, str(concurrency), str(SECONDS)],
        check=True,
        capture_output=True,
        text=True,
    )
    if out.stderr:
        sys.exit(f"{client}: {out.stderr.strip()}")
    return json.loads(out.stdout)


async def window(worker, concurrency):
    """Runs `concurrency` copies of `worker(count)` and measures a window after a warm-up."""
    counts = [0] * concurrency
    stop = asyncio.Event()

    async def loop(i):
        while not stop.is_set():
            await worker()
            counts[i] += 1

    tasks = [asyncio.create_task(loop(i)) for i in range(concurrency)]
    await asyncio.sleep(WARM_UP)
    n0, c0, t0 = sum(counts), time.process_time(), time.perf_counter()
    await asyncio.sleep(SECONDS)
    n1, c1, t1 = sum(counts), time.process_time(), time.perf_counter()
    stop.set()
    await asyncio.gather(*tasks)
    return {"requests": n1 - n0, "seconds": t1 - t0, "cpu_seconds": c1 - c0}


async def vornex_window(port):
    import vornex as vx

    model = vx.CompletionModel.ollama("127.0.0.1", port, "bench")
    messages = [vx.ChatMessage.user("hello")]

    async def one():
        response = await model.complete(messages)
        if response.content != REPLY_TEXT:
            raise RuntimeError(f"vornex got {response.content!r}")

    return await window(one, PY_CONCURRENCY)


async def aiohttp_window(port):
    import aiohttp

    url = f"http://127.0.0.1:{port}/v1/chat/completions"
    body = {"model": "bench", "messages": [{"role": "user", "content": "hello"}], "stream": False}
    connector = aiohttp.TCPConnector(limit=PY_CONCURRENCY)
    async with aiohttp.ClientSession(connector=connector) as session:

        async def one():
            async with session.post(url, json=body) as resp:
                reply = await resp.json()
                if resp.status != 200 or reply["choices"][0]["message"]["content"] != REPLY_TEXT:
                    raise RuntimeError(f"aiohttp got {resp.status} {reply!r}")

        return await window(one, PY_CONCURRENCY)


def per_request(runs):
    """Medians of wall and CPU microseconds per request."""
    wall = statistics.median(1e6 * r["seconds"] / max(1, r["requests"]) for r in runs)
    cpu = statistics.median(1e6 * r["cpu_seconds"] / max(1, r["requests"]) for r in runs)
    return wall, cpu


def main():
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: build the bench preset first (scripts/build bench)")
    try:
        import aiohttp  # noqa: F401

        have_aiohttp = True
    except ImportError:
        have_aiohttp = False
        print("aiohttp is not installed: timing the platform client and the floor only")

    server = subprocess.Popen([str(TOOL), "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    results = {}
    try:
        port = int(server.stdout.readline())
        url = f"http://127.0.0.1:{port}/ping"
        for _ in range(ROUNDS):
            # Interleaved, so that a burst of other work on the machine hits every client alike.
            for concurrency in CONCURRENCY:
                results.setdefault(("platform", concurrency), []).append(run_tool("platform", url, concurrency))
                results.setdefault(("curl", concurrency), []).append(run_tool("curl", url, concurrency))
            results.setdefault(("vornex", PY_CONCURRENCY), []).append(asyncio.run(vornex_window(port)))
            if have_aiohttp:
                results.setdefault(("aiohttp", PY_CONCURRENCY), []).append(asyncio.run(aiohttp_window(port)))
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    print(f"medians of {ROUNDS} interleaved rounds of {SECONDS:g} s; every answer checked")
    print(f"{'client':<34}{'in flight':>10}{'req/s':>10}{'us/req':>9}{'CPU us/req':>12}")
    rows = [("platform (C++)", "platform", c) for c in CONCURRENCY] + [("libcurl loop (C++)", "curl", c) for c in CONCURRENCY]
    rows += [("vornex model.complete (Python)", "vornex", PY_CONCURRENCY), ("aiohttp POST + json (Python)", "aiohttp", PY_CONCURRENCY)]
    for name, key, concurrency in rows:
        runs = results.get((key, concurrency))
        if not runs:
            continue
        wall, cpu = per_request(runs)
        print(f"{name:<34}{concurrency:>10}{1e6 / wall:>10.0f}{wall:>9.1f}{cpu:>12.1f}")
    parts = []
    for concurrency in CONCURRENCY:
        pw, pc = per_request(results[("platform", concurrency)])
        fw, fc = per_request(results[("curl", concurrency)])
        parts.append(f"cost per request {pw / fw:.2f}x the libcurl loop at {concurrency} in flight (CPU {pc / fc:.2f}x)")
    if have_aiohttp:
        vw, vc = per_request(results[("vornex", PY_CONCURRENCY)])
        aw, ac = per_request(results[("aiohttp", PY_CONCURRENCY)])
        parts.append(f"{aw / vw:.2f}x aiohttp's requests per second from Python at {PY_CONCURRENCY} (CPU {ac / vc:.2f}x less)")
    print("ratio: " + "; ".join(parts) + " (goal: at most 1.3x the loop at 64)")


if __name__ == "__main__":
    main()
