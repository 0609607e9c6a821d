"""Runs on several event loops: loops in other threads, loops without add_reader, loops that close, abandoned steps."""
import asyncio
import contextvars
import os
import threading

import pytest

from vornex import Event, StartEvent, StopEvent, Workflow, WorkflowBuilder, step


class Ball(Event):
    pass


@step
async def serve(ctx, ev: StartEvent):
    return Ball(n=0, until=ev.until)


@step
async def volley(ctx, ev: Ball):
    if ev.n >= ev.until:
        return StopEvent(result=ev.n)
    await asyncio.sleep(0)  # a step that really suspends on its loop
    return Ball(n=ev.n + 1, until=ev.until)


@step
def plain_volley(ctx, ev: Ball):
    if ev.n >= ev.until:
        return StopEvent(result=ev.n)
    return Ball(n=ev.n + 1, until=ev.until)


RALLY = Workflow("rally", [serve, volley], timeout=30)
PLAIN_RALLY = Workflow("plain-rally", [serve, plain_volley], timeout=30)


async def rally(workflow, until):
    handler = await workflow.run(until=until)
    return (await handler.result()).result


class NoReaderLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, like the proactor loop."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_loop_without_add_reader_still_runs_steps():
    with asyncio.Runner(loop_factory=NoReaderLoop) as runner:
        assert runner.run(rally(RALLY, 200)) == 200
        assert runner.run(rally(PLAIN_RALLY, 20)) == 20


def test_loops_in_several_threads_run_at_once():
    results = {}
    barrier = threading.Barrier(4)

    def worker(i):
        async def main():
            barrier.wait()
            return await asyncio.gather(rally(RALLY, 100 + i), rally(PLAIN_RALLY, 10 + i))

        results[i] = asyncio.run(main())

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == {i: [100 + i, 10 + i] for i in range(4)}


def test_closed_loops_leave_no_descriptors_or_threads():
    for _ in range(5):  # warm the runtime and its pools
        assert asyncio.run(rally(RALLY, 3)) == 3
    fds, threads = open_fds(), threading.active_count()
    for i in range(50):
        assert asyncio.run(rally(RALLY, i)) == i
    assert open_fds() <= fds
    assert threading.active_count() <= threads


@step
async def wait_forever(ctx, ev: StartEvent):
    try:
        await asyncio.Event().wait()
    finally:
        CLEANED_UP.append(True)


CLEANED_UP = []


@pytest.mark.parametrize(
    "workflow, cleaned_up",
    [(RALLY, []), (Workflow("forever", [wait_forever], timeout=30), [True])],
    ids=["steps-coming-and-going", "step-task-pending"],
)
def test_a_run_whose_loop_closes_fails_instead_of_hanging(workflow, cleaned_up):
    CLEANED_UP.clear()
    loop = asyncio.new_event_loop()

    async def start():
        handler = await workflow.run(until=10**9)
        await asyncio.sleep(0.05)  # the run is under way
        return handler

    handler = loop.run_until_complete(start())
    loop.close()

    async def outcome():
        with pytest.raises(RuntimeError, match="Event loop is closed"):
            await asyncio.wait_for(handler.result(), 10)

    asyncio.run(outcome())
    assert CLEANED_UP == cleaned_up  # a pending step's coroutine was closed: its cleanup ran


async def test_step_timeout_cancels_the_step_coroutine():
    cancelled = asyncio.Event()

    @step
    async def stuck(ctx, ev: StartEvent):
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    handler = await WorkflowBuilder("stuck").step(stuck).step_timeout(0.1).build().run()
    with pytest.raises(RuntimeError, match="timed out"):
        await handler.result()
    await asyncio.wait_for(cancelled.wait(), 5)


async def test_held_interpreter_lock_does_not_stall_steps():
    # Plain steps hold the interpreter lock while they wait for engine work (context reads); coroutine steps
    # on the loop keep running meanwhile, and nobody waits for a runtime worker that waits for the lock.
    @step
    def fan(ctx, ev: StartEvent):
        return [Event("sync_work", i=i) for i in range(40)] + [Event("async_work", i=i) for i in range(40)]

    @step(accepts=["sync_work"])
    def sync_work(ctx, ev):
        ctx.set(f"s{ev.i}", ev.i)
        return Event("done", v=ctx.get(f"s{ev.i}"))

    @step(accepts=["async_work"])
    async def async_work(ctx, ev):
        await asyncio.sleep(0)
        return Event("done", v=ev.i)

    @step(accepts=["done"])
    async def collect(ctx, ev):
        seen = (ctx.get("seen") or 0) + 1
        ctx.set("seen", seen)
        if seen == 80:
            return StopEvent(result=seen)

    workflow = Workflow("mixed", [fan, sync_work, async_work, collect], timeout=30)
    handler = await workflow.run()
    assert (await handler.result()).result == 80


RUN_VALUE = contextvars.ContextVar("run_value", default="unset")


class Hop(Event):
    pass


@step
async def first_hop(ctx, ev: StartEvent):
    RUN_VALUE.set("set by a step")  # stays in this step's task
    return Hop(n=0, live=object())  # an object without a JSON form needs the run's registry


@step
async def next_hop(ctx, ev: Hop):
    seen = RUN_VALUE.get()
    RUN_VALUE.set("set by a step")
    if seen != "the run's" or type(ev.live) is not object:
        return StopEvent(result=f"hop {ev.n} saw {seen!r} and {ev.live!r}")
    if ev.n == 200:
        return StopEvent(result="ok")
    return Hop(n=ev.n + 1, live=ev.live)


async def test_back_to_back_steps_each_run_in_a_copy_of_the_run_context():
    # Steps that follow each other at once start while the previous step's task is still on the loop's stack.
    RUN_VALUE.set("the run's")
    handler = await Workflow("hops", [first_hop, next_hop], timeout=30).run()
    assert (await handler.result()).result == "ok"


async def test_a_chain_of_steps_stays_on_the_loops_thread():
    # Each step's outcome is routed, and the next step started, on the loop's thread as the step replies: no
    # thread sleeps and wakes per step. Before that, every step woke a runtime worker and then the loop again,
    # two voluntary context switches or more per step.
    import resource

    async def volleys(n):
        handler = await Workflow("rally-count", [serve, quick_volley], timeout=30).run(until=n)
        return (await handler.result()).result

    assert await volleys(10) == 10  # the runtime's threads are up
    before = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw
    assert await volleys(2000) == 2000
    switches = resource.getrusage(resource.RUSAGE_SELF).ru_nvcsw - before
    assert switches < 200, f"{switches} voluntary context switches for 2,000 steps"


@step
async def quick_volley(ctx, ev: Ball):
    if ev.n >= ev.until:
        return StopEvent(result=ev.n)
    return Ball(n=ev.n + 1, until=ev.until)
