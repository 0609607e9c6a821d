"""Requests per second of the platform HTTP client, side by side with its floor and with aiohttp.

One keep-alive server on 127.0.0.1 (the C++ test server, in a process of its own, answering a small
fixed reply) takes GET requests from three clients in turn, at 1 and at 64 requests in flight:
- platform: vornex's platform client driven from the shared runtime (build/bench/.../http_load);
- curl: a bare libcurl multi loop on one thread, the floor (same tool);
- aiohttp: PyPI aiohttp on asyncio, what a Python user would otherwise use.
Targets: the platform client costs at most 1.2x the floor per request (wall time per request at the
same concurrency), and at 64 in flight it makes at least 3x aiohttp's requests per second.
"""

import asyncio
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
TOOL = pathlib.Path(os.environ.get("VORNEX_HTTP_LOAD", ROOT / "build/bench/bench/cpp/http_load"))
SECONDS = float(os.environ.get("VORNEX_HTTP_BENCH_SECONDS", "3"))
WARM_UP = 0.5
CONCURRENCY = (1, 64)
ROUNDS = int(os.environ.get("VORNEX_HTTP_BENCH_ROUNDS", "3"))


def run_tool(client, url, concurrency):
    out = subprocess.run(
        [str(TOOL), "run", client, url, str(concurrency), str(SECONDS)],
        check=True,
        capture_output=True,
        text=True,
    )
    if out.stderr:
        sys.stderr.write(out.stderr)
    return json.loads(out.stdout)


async def aiohttp_window(url, concurrency):
    import aiohttp

    counts = [0] * concurrency
    stop = False

    async def worker(i, session):
        while not stop:
            async with session.get(url) as resp:
                await resp.read()
                if resp.status != 200:
                    raise RuntimeError(f"status {resp.status}")
            counts[i] += 1

    connector = aiohttp.TCPConnector(limit=concurrency)
    async with aiohttp.ClientSession(connector=connector) as session:
        tasks = [asyncio.create_task(worker(i, session)) for i in range(concurrency)]
        await asyncio.sleep(WARM_UP)
        n0, c0, t0 = sum(counts), time.process_time(), time.perf_counter()
        await asyncio.sleep(SECONDS)
        n1, c1, t1 = sum(counts), time.process_time(), time.perf_counter()
        stop = True
        await asyncio.gather(*tasks)
    return {"requests": n1 - n0, "seconds": t1 - t0, "cpu_seconds": c1 - c0}


def best(runs):
    """The round with the most requests per second: the least disturbed by other work on the machine."""
    return max(runs, key=lambda r: r["requests"] / r["seconds"])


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
    try:
        port = int(server.stdout.readline())
        url = f"http://127.0.0.1:{port}/ping"
        results = {}
        for concurrency in CONCURRENCY:
            for _ in range(ROUNDS):
                # Interleaved, so that a burst of other work on the machine hits every client alike.
                results.setdefault(("platform", concurrency), []).append(run_tool("platform", url, concurrency))
                results.setdefault(("curl", concurrency), []).append(run_tool("curl", url, concurrency))
                if have_aiohttp:
                    results.setdefault(("aiohttp", concurrency), []).append(
                        asyncio.run(aiohttp_window(url, concurrency))
                    )
    finally:
        server.stdin.close()
        server.wait(timeout=10)

    print(f"{'client':<10}{'in flight':>10}{'req/s':>12}{'us/req':>10}{'cpu us/req':>12}")
    for concurrency in CONCURRENCY:
        for client in ("platform", "curl", "aiohttp"):
            runs = results.get((client, concurrency))
            if not runs:
                continue
            r = best(runs)
            rps = r["requests"] / r["seconds"]
            cpu = 1e6 * r["cpu_seconds"] / max(1, r["requests"])
            print(f"{client:<10}{concurrency:>10}{rps:>12.0f}{1e6 / rps:>10.1f}{cpu:>12.1f}")
    for concurrency in CONCURRENCY:
        p = best(results[("platform", concurrency)])
        f = best(results[("curl", concurrency)])
        ratio = (f["requests"] / f["seconds"]) / (p["requests"] / p["seconds"])
        verdict = "met" if ratio <= 1.2 else "MISSED"
        print(f"cost per request vs the floor at {concurrency}: {ratio:.2f}x (target <= 1.2x: {verdict})")
    if have_aiohttp:
        p = best(results[("platform", 64)])
        a = best(results[("aiohttp", 64)])
        ratio = (p["requests"] / p["seconds"]) / (a["requests"] / a["seconds"])
        verdict = "met" if ratio >= 3 else "MISSED"
        print(f"requests per second vs aiohttp at 64: {ratio:.2f}x (target >= 3x: {verdict})")


if __name__ == "__main__":
    main()
