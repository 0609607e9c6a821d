"""What a snapshot and a checkpoint keep of a run: plain data, and the events of a run that waits.

    python examples/snapshot_state.py

A step keeps a chat history twice, as `ChatMessage` objects and as plain data, and asks for input.
The snapshot taken while the run waits, like the checkpoint after the step, holds only the plain
history; the run resumed from the snapshot rebuilds its messages from it. Then a snapshot taken
while a step is still running: it holds no event to go on with, and the run resumed from it waits
for its time-out.
"""

import asyncio
import tempfile
from pathlib import Path

from vornex import (
    ChatMessage,
    Event,
    RedbCheckpointStore,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowBuilder,
    WorkflowSnapshot,
    step,
)


@step
async def ask(ctx, ev: StartEvent):
    question = ChatMessage.user(ev.question)
    # The module's value objects cannot be pickled: this list stays in this process only.
    ctx.set("messages", [question])
    # Plain data goes into snapshots and checkpoints.
    ctx.set("history", [{"role": question.role, "content": question.content}])
    return Event("vornex::InputRequestEvent", request_id="reply", prompt=ev.question, metadata={})


@step(accepts=["vornex::InputResponseEvent"])
async def answer(ctx, ev):
    history = [ChatMessage(role=m["role"], content=m["content"]) for m in ctx.get("history")]
    history.append(ChatMessage(role="assistant", content=ev.response))
    return StopEvent(result={"messages": ctx.get("messages"), "history": [m.content for m in history]})


async def until_input_requested(handler):
    async for event in handler.stream_events():
        if event.event_type == "vornex::lifecycle" and event.kind == "event_routed":
            if event.to_dict()["event_type"] == "vornex::InputRequestEvent":
                return


async def keep_plain_data(folder):
    store = RedbCheckpointStore(str(folder / "checkpoints.db"))
    workflow = (
        WorkflowBuilder("chat").step(ask).step(answer).timeout(60)
        .checkpoint_store(store).checkpoint_after_step(True).build()
    )
    handler = await workflow.run(question="Is it raining?")
    await until_input_requested(handler)
    text = await handler.snapshot()  # taken while the run waits for the answer
    await handler.abort()
    print("snapshot keeps:", sorted(WorkflowSnapshot.from_json(text).context_state()))
    [checkpoint] = await store.list()
    print("checkpoint keeps:", sorted(checkpoint.state))

    handler = await Workflow.resume(text, workflow)
    await handler.respond_to_input("reply", "No, it is sunny.")
    result = (await handler.result()).result
    print("resumed run:", result)


async def snapshot_while_a_step_runs():
    working, go_on = asyncio.Event(), asyncio.Event()

    @step
    async def work(ctx, ev: StartEvent):
        working.set()
        await go_on.wait()
        return StopEvent(result="done")

    workflow = Workflow("busy", [work], timeout=2)
    handler = await workflow.run()
    await working.wait()
    text = await handler.snapshot()  # too early: the step has taken its event and not yet returned one
    go_on.set()
    print("first run:", (await handler.result()).result)
    print("pending events in the snapshot:", len(WorkflowSnapshot.from_json(text).pending_events()))
    resumed = await Workflow.resume(text, workflow)
    try:
        await resumed.result()
    except TimeoutError:
        print("resumed run: nothing to do, timed out")


async def main():
    with tempfile.TemporaryDirectory() as folder:
        await keep_plain_data(Path(folder))
    await snapshot_while_a_step_runs()


asyncio.run(main())
