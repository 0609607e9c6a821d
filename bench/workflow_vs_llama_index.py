"""Events per second of vornex workflows against llama-index-workflows, timed side by side.

Two workflows, written for both: a 1,000-event ping-pong between two Python steps, and a fan-out of
100 events to a worker step joined by a collecting step. llama-index-workflows is only needed here;
`bench/run` installs it into an environment of its own (~/.cache/vornex-bench-venv) and runs this file
with that interpreter. Without it, vornex is timed alone. Rounds alternate between the sides; each line
gives events per second from the median wall time per run, the cores each side kept busy (process CPU
over wall) and the ratio of the medians.
"""

import asyncio
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers"))
from vornex_workflows import FAN_OUT, PING_PONG_EVENTS, vx_fan_out_workflow, vx_ping_pong_workflow, vx_run  # noqa: E402

ROUNDS = 11


# --- llama-index-workflows -----------------------------------------------------------------

try:
    from workflows import Context, Workflow, step
    from workflows.events import Event, StartEvent, StopEvent

    class LPing(Event):
        n: int

    class LPong(Event):
        n: int

    class LWork(Event):
        i: int

    class LDone(Event):
        i: int

    class LlamaPingPong(Workflow):
        @step
        async def kickoff(self, ev: StartEvent) -> LPing:
            return LPing(n=0)

        @step
        async def ping(self, ev: LPing) -> LPong:
            return LPong(n=ev.n + 1)

        @step
        async def pong(self, ev: LPong) -> LPing | StopEvent:
            if ev.n >= PING_PONG_EVENTS:
                return StopEvent(result=ev.n)
            return LPing(n=ev.n + 1)

    class LlamaFanOut(Workflow):
        @step
        async def fan(self, ctx: Context, ev: StartEvent) -> LWork | None:
            for i in range(FAN_OUT):
                ctx.send_event(LWork(i=i))
            return None

        @step(num_workers=FAN_OUT)
        async def work(self, ev: LWork) -> LDone:
            return LDone(i=ev.i)

        @step
        async def collect(self, ctx: Context, ev: LDone) -> StopEvent | None:
            events = ctx.collect_events(ev, [LDone] * FAN_OUT)
            if events is None:
                return None
            return StopEvent(result=len(events))

    async def llama_run(workflow):
        return await workflow.run()

    HAVE_LLAMA = True
except ImportError:
    HAVE_LLAMA = False


# --- timing --------------------------------------------------------------------------------


async def timed(run, workflow):
    wall, cpu = time.perf_counter(), time.process_time()
    answer = await run(workflow)
    return answer, time.perf_counter() - wall, time.process_time() - cpu


async def main():
    # Events routed per run: ping-pong 1,000 step outputs plus start and stop; fan-out 100 work items,
    # 100 results, start and stop. Rounds alternate between the two sides; figures are medians.
    cases = [
        ("ping-pong", PING_PONG_EVENTS + 2, PING_PONG_EVENTS + 1,
         vx_ping_pong_workflow(),
         lambda: LlamaPingPong(timeout=60)),
        ("fan-out", 2 * FAN_OUT + 2, FAN_OUT, vx_fan_out_workflow(), lambda: LlamaFanOut(timeout=60)),
    ]
    print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores; medians of {ROUNDS} interleaved rounds")
    if not HAVE_LLAMA:
        print("llama-index-workflows is not installed: timing vornex alone")
    for name, events, expected, vx_workflow, llama_workflow in cases:
        sides = [("vornex", vx_run, vx_workflow)]
        if HAVE_LLAMA:
            sides.append(("llama-index-workflows", llama_run, llama_workflow()))
        for _, run, workflow in sides:  # warm up and check the answers
            assert await run(workflow) == expected, name
        walls = {side: [] for side, _, _ in sides}
        cpus = {side: [] for side, _, _ in sides}
        for _ in range(ROUNDS):
            for side, run, workflow in sides:
                answer, wall, cpu = await timed(run, workflow)
                assert answer == expected, (name, side, answer)
                walls[side].append(wall)
                cpus[side].append(cpu)
        line = name.ljust(10)
        for side, _, _ in sides:
            wall, cpu = statistics.median(walls[side]), statistics.median(cpus[side])
            line += f"  {side} {events / wall:>10,.0f} events/s ({cpu / wall:.2f} cores)"
        if HAVE_LLAMA:
            ratio = statistics.median(walls["llama-index-workflows"]) / statistics.median(walls["vornex"])
            line += f"   ratio {ratio:.1f}x"
        print(line)


if __name__ == "__main__":
    asyncio.run(main())
