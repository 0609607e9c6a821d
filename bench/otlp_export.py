"""The workflow ping-pong with the OTLP trace export on, against the same run with it off.

One run of this script times both, in child interpreters that alternate: with no exporter, and
after init_otlp pointed at a local collector (bench/helpers/otlp_collector.py, a separate process,
so its work does not share the timed interpreter). Each ping-pong run exports one span per step and
one for the run; spans still queued when a child ends are sent by its exit flush. Target: the export
costs at most 15%.
"""
import asyncio
import os
import subprocess
import sys
import time

import vornex as vx

EVENTS = 2000
ROUNDS = 20
PAIRS = 3


class Ping(vx.Event):
    pass


class Pong(vx.Event):
    pass


@vx.step
async def kickoff(ctx, ev: vx.StartEvent):
    return Ping(n=0)


@vx.step
async def ping(ctx, ev: Ping):
    return Pong(n=ev.n + 1)


@vx.step
async def pong(ctx, ev: Pong):
    if ev.n >= EVENTS:
        return vx.StopEvent(result=ev.n)
    return Ping(n=ev.n + 1)


WORKFLOW = vx.Workflow("ping-pong", [kickoff, ping, pong], timeout=120)


async def run_once():
    handler = await WORKFLOW.run()
    return (await handler.result()).result


async def seconds_per_run():
    assert await run_once() == EVENTS + 1  # warm up and check the answer
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        await run_once()
        best = min(best, time.perf_counter() - start)
    return best


def child(mode, port):
    if mode == "on":
        vx.init_otlp(vx.OtlpConfig(endpoint=f"http://127.0.0.1:{port}", service_name="bench"))
    print(asyncio.run(seconds_per_run()))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers", "otlp_collector.py")
    collector = subprocess.Popen([sys.executable, helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = collector.stdout.readline().strip()
    # Off and on alternate, each in a fresh interpreter (the export cannot be switched off again once
    # set up), so a busy machine's drift falls on both alike; the best run of each counts.
    best = {"off": float("inf"), "on": float("inf")}
    for _ in range(PAIRS):
        for mode in ("off", "on"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", mode, port],
                                 capture_output=True, text=True, check=True).stdout
            best[mode] = min(best[mode], float(out.split()[-1]))
    collector.stdin.close()
    received = int(collector.stdout.readline())
    collector.wait()
    off, on = best["off"], best["on"]
    events = EVENTS + 2
    print(f"ping-pong {EVENTS} events: export off {off * 1e3:.1f} ms/run ({events / off:,.0f} events/s), "
          f"on {on * 1e3:.1f} ms/run ({events / on:,.0f} events/s); ratio {on / off:.3f} (target <= 1.15); "
          f"{received} spans received")


if __name__ == "__main__":
    main()
