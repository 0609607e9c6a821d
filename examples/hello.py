"""A first look at vornex: a three-step workflow with a custom event, its streamed events and its result."""

import asyncio

import vornex
from vornex import Event, StartEvent, StopEvent, Workflow, step


class Greeting(Event):
    """A custom event: its type name is the class name."""


@step
async def greet(ctx, ev: StartEvent):
    ctx.write_event_to_stream(Event("progress", note=f"greeting {ev.name}"))
    return Greeting(text=f"hello, {ev.name}")


@step
def shout(ctx, ev: Greeting):  # plain functions are steps too
    return StopEvent(result={"text": ev.text.upper()})


async def main():
    print(f"vornex {vornex.__version__}")
    workflow = Workflow("hello", [greet, shout], timeout=10)
    handler = await workflow.run(name="world")
    async for event in handler.stream_events():
        if event.event_type == "progress":
            print("streamed:", event.note)
    result = await handler.result()
    print("result:", result.result)


asyncio.run(main())
