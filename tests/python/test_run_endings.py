"""What a program is told when it uses a run that was aborted or has finished."""
import asyncio

import pytest

from vornex import Event, StartEvent, StopEvent, UsageEvent, Workflow, step


async def test_result_after_abort_says_the_run_was_aborted():
    started = asyncio.Event()

    @step
    async def wait(ctx, ev: StartEvent):
        started.set()
        await asyncio.sleep(30)
        return StopEvent(result=1)

    handler = await Workflow("w", [wait], timeout=20).run()
    await asyncio.wait_for(started.wait(), 10)
    await handler.abort()
    with pytest.raises(RuntimeError, match="^Workflow error: workflow aborted$"):
        await handler.result()


@pytest.mark.parametrize("operation", ["pause", "snapshot", "abort", "resume_in_place", "respond_to_input"])
async def test_steering_a_finished_run_says_it_has_finished(operation):
    @step
    def done(ctx, ev: StartEvent):
        ctx.write_event_to_stream(Event("done"))
        return StopEvent(result=1)

    handler = await Workflow("w", [done], timeout=20).run()
    async for ev in handler.stream_events():
        pass  # the stream ends with the run
    await asyncio.sleep(0.05)
    call = getattr(handler, operation)
    with pytest.raises(RuntimeError, match="^Workflow error: workflow run has finished$"):
        await (call("r", 1) if operation == "respond_to_input" else call())
    assert (await handler.result()).result == 1


@pytest.mark.parametrize(
    "use",
    [
        lambda ctx: ctx.set("k", 1),
        lambda ctx: ctx.set_bytes("k", b"x"),
        lambda ctx: ctx.state.set("k", 1),
        lambda ctx: ctx.state.__setitem__("k", 1),
        lambda ctx: ctx.session.set("k", object()),
        lambda ctx: ctx.send_event(Event("late")),
        lambda ctx: ctx.write_event_to_stream(Event("late")),
        lambda ctx: ctx.emit_usage(UsageEvent(provider="p", model="m", prompt_tokens=1)),
    ],
    ids=["set", "set_bytes", "state.set", "state[]", "session.set", "send_event", "write_event_to_stream",
         "emit_usage"],
)
async def test_a_context_used_after_its_run_ended_raises(use):
    kept = []

    @step
    def keep(ctx, ev: StartEvent):
        ctx.set("before", 1)
        kept.append(ctx)
        return StopEvent(result=1)

    await (await Workflow("w", [keep], timeout=20).run()).result()
    ctx = kept[0]
    with pytest.raises(RuntimeError, match="^the workflow run has finished: its context takes no more values or events$"):
        use(ctx)
    assert ctx.get("before") == 1  # reading what the run left stays possible
