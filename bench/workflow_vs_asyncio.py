"""Python workflows against the same routing written on bare asyncio, timed side by side.

The floor is what a user would write without a framework: a queue of events, a router that takes
them in order and starts one asyncio task per step that accepts the event, and steps that put their
output back on the queue. vornex runs the same steps as a workflow. Two shapes: a 1,000-event
ping-pong between two steps, and a fan-out of 100 events to a worker step joined by a collecting
step. Rounds alternate between the two sides; each line gives the medians of wall and process CPU
time (every thread) per run, vornex's speed as a share of the floor's (ratio of the median walls:
at least 1.0x means vornex is as fast) and the cores each side kept busy (CPU over wall). Both sides
must give the same answer.
"""

import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers"))
from vornex_workflows import FAN_OUT, PING_PONG_EVENTS, vx_fan_out_workflow, vx_ping_pong_workflow, vx_run  # noqa: E402

ROUNDS = 21


# --- bare asyncio --------------------------------------------------------------------------------


class AEvent:
    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n


class AStart(AEvent):
    pass


class AStop(AEvent):
    pass


class APing(AEvent):
    pass


class APong(AEvent):
    pass


class AWork(AEvent):
    pass


class ADone(AEvent):
    pass


async def asyncio_route(steps, start):
    """Routes events from one queue to a task per accepting step until a stop event comes."""
    queue = asyncio.Queue()
    running = set()

    async def call(step, event):
        out = await step(event)
        if out is None:
            return
        if isinstance(out, list):
            for e in out:
                queue.put_nowait(e)
        else:
            queue.put_nowait(out)

    queue.put_nowait(start)
    try:
        while True:
            event = await queue.get()
            if type(event) is AStop:
                return event.n
            for step in steps[type(event)]:
                task = asyncio.create_task(call(step, event))
                running.add(task)
                task.add_done_callback(running.discard)
    finally:
        for task in running:
            task.cancel()


async def a_kickoff(ev):
    return APing(0)


async def a_ping(ev):
    return APong(ev.n + 1)


async def a_pong(ev):
    if ev.n >= PING_PONG_EVENTS:
        return AStop(ev.n)
    return APing(ev.n + 1)


def asyncio_fan_out():
    done = {"count": 0}

    async def fan(ev):
        done["count"] = 0
        return [AWork(i) for i in range(FAN_OUT)]

    async def work(ev):
        return ADone(ev.n)

    async def collect(ev):
        done["count"] += 1
        if done["count"] == FAN_OUT:
            return AStop(done["count"])

    return {AStart: [fan], AWork: [work], ADone: [collect]}


PING_PONG_STEPS = {AStart: [a_kickoff], APing: [a_ping], APong: [a_pong]}


# --- timing --------------------------------------------------------------------------------


async def timed(run):
    wall, cpu = time.perf_counter(), time.process_time()
    answer = await run()
    return answer, time.perf_counter() - wall, time.process_time() - cpu


async def compare(name, ours, floor, expected):
    for run in (ours, floor):  # warm up and check the answers
        assert await run() == expected, name
    walls = {"vornex": [], "asyncio": []}
    cpus = {"vornex": [], "asyncio": []}
    for _ in range(ROUNDS):
        for side, run in (("vornex", ours), ("asyncio", floor)):
            answer, wall, cpu = await timed(run)
            assert answer == expected, (name, side, answer)
            walls[side].append(wall)
            cpus[side].append(cpu)
    med = {side: (statistics.median(walls[side]), statistics.median(cpus[side])) for side in walls}
    (vw, vc), (aw, ac) = med["vornex"], med["asyncio"]
    print(
        f"{name:<10} vornex {vw * 1e3:7.2f} ms wall {vc * 1e3:7.2f} ms CPU ({vc / vw:.2f} cores)   "
        f"asyncio {aw * 1e3:7.2f} ms wall {ac * 1e3:7.2f} ms CPU ({ac / aw:.2f} cores)   "
        f"ratio {aw / vw:.2f}x of the asyncio floor"
    )


async def main():
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {ROUNDS} interleaved rounds")
    ping_pong = vx_ping_pong_workflow()
    fan_out = vx_fan_out_workflow()
    fan_out_steps = asyncio_fan_out()
    await compare("ping-pong", lambda: vx_run(ping_pong), lambda: asyncio_route(PING_PONG_STEPS, AStart(0)),
                  PING_PONG_EVENTS + 1)
    await compare("fan-out", lambda: vx_run(fan_out), lambda: asyncio_route(fan_out_steps, AStart(0)), FAN_OUT)


if __name__ == "__main__":
    asyncio.run(main())
