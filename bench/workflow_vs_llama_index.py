"""Events per second of vornex workflows against llama-index-workflows, timed side by side.

Two workflows, written for both: a 1,000-event ping-pong between two Python steps, and a fan-out of
100 events to a worker step joined by a collecting step. llama-index-workflows is only needed here;
install it into a separate environment (for example
`python -m venv --system-site-packages ~/.cache/vornex-bench-venv` and
`~/.cache/vornex-bench-venv/bin/pip install llama-index-workflows`) and run this file with that
interpreter. Without it, vornex is timed alone.
"""

import asyncio
import time

import vornex as vx

PING_PONG_EVENTS = 1000
FAN_OUT = 100
ROUNDS = 5


# --- vornex ----------------------------------------------------------------------------


class Ping(vx.Event):
    pass


class Pong(vx.Event):
    pass


class Work(vx.Event):
    pass


class Done(vx.Event):
    pass


@vx.step
async def vx_kickoff(ctx, ev: vx.StartEvent):
    return Ping(n=0)


@vx.step
async def vx_ping(ctx, ev: Ping):
    return Pong(n=ev.n + 1)


@vx.step
async def vx_pong(ctx, ev: Pong):
    if ev.n >= PING_PONG_EVENTS:
        return vx.StopEvent(result=ev.n)
    return Ping(n=ev.n + 1)


def vx_fan_out_workflow():
    done = {"count": 0}

    @vx.step
    async def fan(ctx, ev: vx.StartEvent):
        done["count"] = 0
        return [Work(i=i) for i in range(FAN_OUT)]

    @vx.step
    async def work(ctx, ev: Work):
        return Done(i=ev.i)

    @vx.step
    async def collect(ctx, ev: Done):
        done["count"] += 1
        if done["count"] == FAN_OUT:
            return vx.StopEvent(result=done["count"])

    return vx.WorkflowBuilder("fan-out").step(fan).step(work).step(collect).auto_publish_events(False).build()


async def vx_run(workflow):
    handler = await workflow.run()
    return (await handler.result()).result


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


async def events_per_second(run, workflow, events, expected):
    assert await run(workflow) == expected  # warm up and check the answer
    start = time.perf_counter()
    for _ in range(ROUNDS):
        await run(workflow)
    return events * ROUNDS / (time.perf_counter() - start)


async def main():
    # Events routed per run: ping-pong 1,000 step outputs plus start and stop; fan-out 100 work items,
    # 100 results, start and stop.
    cases = [
        ("ping-pong", PING_PONG_EVENTS + 2, PING_PONG_EVENTS + 1,
         vx.Workflow("ping-pong", [vx_kickoff, vx_ping, vx_pong], timeout=60),
         lambda: LlamaPingPong(timeout=60)),
        ("fan-out", 2 * FAN_OUT + 2, FAN_OUT, vx_fan_out_workflow(), lambda: LlamaFanOut(timeout=60)),
    ]
    if not HAVE_LLAMA:
        print("llama-index-workflows is not installed: timing vornex alone")
    for name, events, expected, vx_workflow, llama_workflow in cases:
        ours = await events_per_second(vx_run, vx_workflow, events, expected)
        line = f"{name:<10} vornex {ours:>10,.0f} events/s"
        if HAVE_LLAMA:
            theirs = await events_per_second(llama_run, llama_workflow(), events, expected)
            line += f"   llama-index-workflows {theirs:>10,.0f} events/s   ratio {ours / theirs:.1f}x"
        print(line)


if __name__ == "__main__":
    asyncio.run(main())
