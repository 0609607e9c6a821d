"""A step with a concurrency limit handles every event it accepts, whatever it returns and however it runs."""
import asyncio

import pytest

from vornex import Event, StartEvent, StopEvent, Workflow, step

EMPTY = {"None": lambda: None, "[]": lambda: []}


def make_workflow(limit, kind, empty):
    seen = []

    @step
    def start(ctx, ev: StartEvent):
        return [Event("Job", i=i) for i in range(5)]

    def handle(ev):
        seen.append(ev.i)
        if len(seen) == 5:
            return StopEvent(result=sorted(seen))
        return EMPTY[empty]()

    if kind == "async":
        @step(accepts=["Job"], max_concurrency=limit)
        async def job(ctx, ev):
            await asyncio.sleep(0)
            return handle(ev)
    else:
        @step(accepts=["Job"], max_concurrency=limit)
        def job(ctx, ev):
            return handle(ev)

    return Workflow("jobs", [start, job], timeout=20)


@pytest.mark.parametrize("limit", [1, 2, 8])
@pytest.mark.parametrize("kind", ["async", "plain"])
@pytest.mark.parametrize("empty", list(EMPTY))
async def test_every_event_is_handled_under_a_concurrency_limit(limit, kind, empty):
    result = await (await make_workflow(limit, kind, empty).run()).result()
    assert result.result == [0, 1, 2, 3, 4]


def thread_count():
    import os
    return len(os.listdir("/proc/self/task"))


async def test_many_plain_steps_at_once_wait_for_threads_instead_of_failing():
    jobs = 200
    seen = []
    counts = []

    @step
    def start(ctx, ev: StartEvent):
        return [Event("Job", i=i) for i in range(jobs)]

    @step(accepts=["Job"])
    def job(ctx, ev):
        import time
        time.sleep(0.01)  # the thread is held while the step sleeps
        counts.append(thread_count())
        seen.append(ev.i)
        if len(seen) == jobs:
            return StopEvent(result=sorted(seen))
        return None

    @step
    def warm(ctx, ev: StartEvent):
        return StopEvent(result=1)

    await (await Workflow("warm", [warm], timeout=20).run()).result()  # the runtime's own threads are up
    before = thread_count()
    result = await (await Workflow("many", [start, job], timeout=60).run()).result()
    assert result.result == list(range(jobs))
    # Plain steps run 64 at a time, and the pool starts a thread only for a job that no idle thread
    # will take: the run adds at most 64 threads, however the machine schedules them.
    assert max(counts) - before <= 64, (before, max(counts))
