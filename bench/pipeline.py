"""A pipeline of 10 sequential stages against the same 10 workflows run one after another by hand.

Each stage runs a small Python workflow of two asynchronous steps; by hand, each workflow is started with the
previous one's result and its handler awaited. Both sides pass the same values along and end with the same
output. The figure is the median time of one whole pipeline run over the median time of the ten hand-run
workflows, after warm-up, measured alternately in one process. Target: at most 1.1.
"""

import asyncio
import os
import statistics
import time

import vornex as vx

STAGES = 10
ROUNDS = int(os.environ.get("VORNEX_BENCH_ROUNDS", "200"))


class Middle(vx.Event):
    pass


@vx.step
async def begin(ctx, ev: vx.StartEvent):
    return Middle(value=ev.value)


@vx.step
async def finish(ctx, ev: Middle):
    return vx.StopEvent(result={"value": ev.value + 1})


def workflows():
    return [vx.Workflow(f"stage{i}", [begin, finish], timeout=60) for i in range(STAGES)]


async def by_hand(flows):
    value = {"value": 0}
    for wf in flows:
        handler = await wf.run(**value)
        value = (await handler.result()).result
    return value


async def by_pipeline(pipeline):
    handler = await pipeline.start(value=0)
    return (await handler.result()).final_output


async def main():
    flows = workflows()
    builder = vx.PipelineBuilder("bench")
    for i, wf in enumerate(flows):
        builder.stage(vx.Stage(f"s{i}", wf))
    pipeline = builder.build()
    assert await by_hand(flows) == await by_pipeline(pipeline) == {"value": STAGES}
    for _ in range(20):  # warm-up
        await by_hand(flows)
        await by_pipeline(pipeline)
    hand, piped = [], []
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        await by_hand(flows)
        t1 = time.perf_counter()
        await by_pipeline(pipeline)
        t2 = time.perf_counter()
        hand.append(t1 - t0)
        piped.append(t2 - t1)
    h, p = statistics.median(hand), statistics.median(piped)
    print(f"10 workflows by hand:      {h * 1e3:8.3f} ms (median of {ROUNDS})")
    print(f"pipeline of 10 stages:     {p * 1e3:8.3f} ms")
    print(f"ratio pipeline / by hand:  {p / h:8.3f}  (target <= 1.1)")


if __name__ == "__main__":
    asyncio.run(main())
