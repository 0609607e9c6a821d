"""End-to-end runs of Python workflows: steps, events, streams, input requests, errors and time-outs."""
import asyncio
import gc
import re
import threading

import pytest

from vornex import (
    Event,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowBuilder,
    step,
)


class GreetEvent(Event):
    pass


class ShoutEvent(Event):
    pass


@step
async def greet(ctx, ev: StartEvent):
    return GreetEvent(name=ev.name)


@step
def shout(ctx, ev: GreetEvent):  # a plain function step
    return ShoutEvent(text=f"hello {ev.name}".upper())


@step
async def finish(ctx, event: ShoutEvent):
    return StopEvent(result={"text": event.text})


async def test_three_steps_with_custom_events_run_to_result():
    assert greet.accepts == ["vornex::StartEvent"]
    assert shout.accepts == ["GreetEvent"]
    assert finish.accepts == ["ShoutEvent"]
    wf = Workflow("greeting", [greet, shout, finish], timeout=10)
    handler = await wf.run(name="ada")
    result = await handler.result()
    assert result.event_type == "vornex::StopEvent"
    assert result.result == {"text": "HELLO ADA"}


async def test_stream_yields_published_events_in_order_then_ends():
    @step
    async def publish(ctx, ev: StartEvent):
        for i in range(3):
            ctx.write_event_to_stream(Event("progress", n=i))
        return StopEvent(result="done")

    handler = await WorkflowBuilder("pub").step(publish).auto_publish_events(False).build().run()
    seen = [(e.event_type, e.n) async for e in handler.stream_events()]
    result = await handler.result()
    assert seen == [("progress", 0), ("progress", 1), ("progress", 2)]
    assert result.result == "done"


async def wait_for_input_request(handler):
    """The request id once the run has routed the request (and so waits for its answer)."""
    async for ev in handler.stream_events():
        if ev.event_type == "vornex::lifecycle" and ev.kind == "event_routed":
            if ev.to_dict()["event_type"] == "vornex::InputRequestEvent":
                return
    raise AssertionError("stream ended before an input request")


async def test_input_request_answered_from_python():
    @step
    async def ask(ctx, ev: StartEvent):
        return Event("vornex::InputRequestEvent", request_id="r1", prompt="name?", metadata=None)

    @step(accepts=["vornex::InputResponseEvent"])
    async def done(ctx, ev):
        return StopEvent(result=ev.response)

    handler = await Workflow("ask", [ask, done], timeout=10).run()
    await wait_for_input_request(handler)
    assert await handler.respond_to_input("r1", {"name": "ada"}) == ()
    result = await handler.result()
    assert result.result == {"name": "ada"}


async def test_step_error_reaches_caller_with_type_and_message():
    @step
    async def analyze(ctx, ev: StartEvent):
        raise ValueError("boom")

    handler = await Workflow("err", [analyze], timeout=10).run()
    with pytest.raises(RuntimeError) as info:
        await handler.result()
    assert str(info.value) == "Workflow error: step 'analyze' failed: Workflow error: ValueError: boom"


@pytest.mark.parametrize(
    "returned, message",
    [
        ((), "step must return an Event, list of Events, or None: 'tuple' object is not an instance of 'Event'"),
        ([StopEvent(result=1), 3], "'int' object is not an instance of 'Event'"),
        ({"a": 1}, "step must return an Event, list of Events, or None: 'dict' object is not an instance of 'Event'"),
    ],
)
async def test_wrong_step_results_fail_the_step(returned, message):
    @step
    def bad(ctx, ev: StartEvent):
        return returned

    handler = await Workflow("bad", [bad], timeout=10).run()
    with pytest.raises(RuntimeError) as info:
        await handler.result()
    assert str(info.value) == f"Workflow error: step 'bad' failed: Workflow error: {message}"


async def test_run_timeout_is_timeout_error():
    @step
    async def slow(ctx, ev: StartEvent):
        await asyncio.sleep(5)

    handler = await WorkflowBuilder("slow").step(slow).timeout(0.2).build().run()
    with pytest.raises(TimeoutError) as info:
        await handler.result()
    assert re.fullmatch(r"workflow timed out after \d+(\.\d+)?ms", str(info.value))


async def test_step_timeout_fails_with_step_text():
    @step
    async def slow(ctx, ev: StartEvent):
        await asyncio.sleep(5)

    handler = await WorkflowBuilder("slow").step(slow).step_timeout(0.2).build().run()
    with pytest.raises(RuntimeError) as info:
        await handler.result()
    assert str(info.value) == "Workflow error: step 'slow' timed out after 200ms"


async def test_sync_step_sees_the_run_registry_and_the_variable_is_reset():
    import contextvars

    live = object()

    @step
    def probe(ctx, ev: StartEvent):
        # A value without a JSON form becomes a session reference of the run's registry.
        return StopEvent(result=Event("x", live=live).to_dict()["live"] is live)

    handler = await Workflow("probe", [probe], timeout=10).run()
    result = await handler.result()
    assert result.result is True
    assert result.session_refs.len() == 1  # the run's registry still holds the object
    with pytest.raises(TypeError):
        Event("x", live=live)  # outside any run there is no registry


async def test_handler_consumed_and_closed_channel_errors():
    @step
    async def one(ctx, ev: StartEvent):
        return StopEvent(result=1)

    handler = await Workflow("one", [one]).run()
    assert repr(handler) == "WorkflowHandler(...)"
    assert (await handler.result()).result == 1
    for op in (handler.result, handler.pause, handler.snapshot, handler.usage_total):
        with pytest.raises(RuntimeError, match="^Workflow error: Handler already consumed$"):
            await op()


async def test_run_refusals_at_the_call():
    wf = Workflow("empty", [])
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        wf.run()
    with pytest.raises(TypeError):
        Workflow("x", [greet]).run({"a": 1})
    with pytest.raises(ValueError):
        Workflow("x", [greet], timeout=-1)
    with pytest.raises(ValueError):
        WorkflowBuilder("x").step_timeout(float("inf"))
    with pytest.raises(NotImplementedError, match="^with_history is not supported yet: a workflow run does not record"):
        WorkflowBuilder("x").with_history()


def test_run_without_event_loop_raises():
    with pytest.raises(RuntimeError):
        Workflow("x", [greet]).run()


async def test_thousand_runs_leave_no_growth():
    @step
    async def quick(ctx, ev: StartEvent):
        return StopEvent(result=ev.i)

    wf = Workflow("quick", [quick], timeout=10)

    async def one(i):
        handler = await wf.run(i=i)
        return (await handler.result()).result

    for i in range(50):  # warm the runtime and its pools
        await one(i)
    gc.collect()
    objects_before = len(gc.get_objects())
    threads_before = threading.active_count()
    for i in range(1000):
        assert await one(i) == i
    gc.collect()
    assert threading.active_count() <= threads_before
    assert len(gc.get_objects()) - objects_before < 200


async def test_abort_cancels_a_running_step_coroutine():
    started = asyncio.Event()
    cancelled = asyncio.Event()

    @step
    async def sleeper(ctx, ev: StartEvent):
        started.set()
        try:
            await asyncio.sleep(30)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    handler = await Workflow("sleepy", [sleeper], timeout=60).run()
    await started.wait()
    assert await handler.abort() == ()
    with pytest.raises(RuntimeError):
        await handler.result()
    await asyncio.wait_for(cancelled.wait(), 5)


async def test_respond_to_input_argument_rules():
    from vornex import InputResponseEvent

    @step
    async def wait(ctx, ev: StartEvent):
        return Event("vornex::InputRequestEvent", request_id="r1", prompt="", metadata=None)

    @step(accepts=["vornex::InputResponseEvent"])
    async def done(ctx, ev):
        return StopEvent(result=ev.response)

    handler = await Workflow("ask", [wait, done], timeout=10).run()
    with pytest.raises(TypeError, match="^respond_to_input: 'response' is required when 'request_id' is a string$"):
        handler.respond_to_input("r1")
    with pytest.raises(TypeError):
        handler.respond_to_input(5, 1)
    await wait_for_input_request(handler)
    # With an InputResponseEvent the second argument is ignored, even one without a JSON form.
    assert await handler.respond_to_input(InputResponseEvent("r1", 9), object()) == ()
    assert (await handler.result()).result == 9
