"""Human in the loop: a run asks a person for approval, pauses, and goes on in another process.

    python examples/approval.py start   --store approvals.db --snapshot refund.json
    python examples/approval.py answer  --store approvals.db --snapshot refund.json yes
    python examples/approval.py recover --store approvals.db RUN_ID yes

`start` runs the workflow until its step asks for input, prints the question, writes a snapshot of
the waiting run to the snapshot file and ends the run. `answer` resumes that snapshot in a new
process and answers the question. The run also saves a checkpoint after every step; `recover`
resumes from the latest one, as after a crash, and answers the question the run asks again.

`--store` is a checkpoint database file (an embedded LMDB file) or a Valkey/Redis URL such as
redis://127.0.0.1:6379/0.
"""

import argparse
import asyncio
import json

from vornex import (
    Event,
    RedbCheckpointStore,
    StartEvent,
    StopEvent,
    ValkeyCheckpointStore,
    Workflow,
    WorkflowBuilder,
    WorkflowSnapshot,
    step,
)


@step
async def draft(ctx, ev: StartEvent):
    ctx.set("draft", {"customer": ev.customer, "amount": ev.amount})
    # Asking for input: an Event of the type "vornex::InputRequestEvent" with these three fields.
    return Event(
        "vornex::InputRequestEvent",
        request_id="approve-refund",
        prompt=f"Refund {ev.amount} EUR to {ev.customer}?",
        metadata={"amount": ev.amount},
    )


# The answer arrives as an "vornex::InputResponseEvent"; a step takes it by naming that type.
@step(accepts=["vornex::InputResponseEvent"])
async def decide(ctx, ev):
    refund = ctx.get("draft")
    approved = ev.response == "yes"
    return StopEvent(result={**refund, "approved": approved, "answered": ev.request_id})


def refund_workflow(store):
    return (
        WorkflowBuilder("refund")
        .step(draft)
        .step(decide)
        .timeout(600)  # seconds; a run waiting for input counts against it
        .checkpoint_store(store)
        .checkpoint_after_step(True)
        .build()
    )


async def open_store(where):
    if where.startswith(("redis://", "rediss://", "valkey://", "valkeys://")):
        return await ValkeyCheckpointStore.connect(where)
    return RedbCheckpointStore(where)


async def until_input_requested(handler):
    """Waits until the run has taken the input request (and so waits for the answer)."""
    async for event in handler.stream_events():
        if event.event_type == "vornex::lifecycle" and event.kind == "event_routed":
            if event.to_dict()["event_type"] == "vornex::InputRequestEvent":
                return
    raise RuntimeError("the run ended without asking for input")


def pending_request(snapshot_text):
    """The question a paused run waits on: the run keeps it in its metadata."""
    return WorkflowSnapshot.from_json(snapshot_text).metadata()["__input_request"]


async def start(args, workflow):
    handler = await workflow.run(customer="Ada", amount=40)
    await until_input_requested(handler)
    text = await handler.snapshot()
    request = pending_request(text)
    with open(args.snapshot, "w") as f:
        f.write(text)
    print(f"run {WorkflowSnapshot.from_json(text).run_id} asks ({request['request_id']}): {request['prompt']}")
    # The snapshot holds everything; this process need not wait for the person.
    await handler.abort()


async def answer(args, workflow, store):
    with open(args.snapshot) as f:
        text = f.read()
    request = pending_request(text)
    handler = await Workflow.resume(text, workflow)
    await handler.respond_to_input(request["request_id"], args.answer)
    await report(handler, store, WorkflowSnapshot.from_json(text).run_id)


async def recover(args, workflow, store):
    checkpoint = await store.load(args.run_id)
    if checkpoint is None:
        raise SystemExit(f"no checkpoint for run {args.run_id}")
    print("checkpoint holds", json.dumps(checkpoint.state, sort_keys=True),
          "and", [e.event_type for e in checkpoint.pending_events])
    handler = await Workflow.resume_from_checkpoint(checkpoint, workflow)
    # The pending input request runs again: the resumed run asks once more.
    await until_input_requested(handler)
    await handler.respond_to_input("approve-refund", args.answer)
    await report(handler, store, args.run_id)


async def report(handler, store, run_id):
    result = await handler.result()
    print("result", json.dumps(result.result, sort_keys=True))
    # The run is over: its checkpoint is no longer needed.
    await store.delete(run_id)


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=["start", "answer", "recover"])
    parser.add_argument("rest", nargs="*", help="answer: ANSWER; recover: RUN_ID ANSWER")
    parser.add_argument("--store", default="approvals.db")
    parser.add_argument("--snapshot", default="refund.json")
    args = parser.parse_intermixed_args()
    store = await open_store(args.store)
    workflow = refund_workflow(store)
    if args.command == "start":
        await start(args, workflow)
    elif args.command == "answer":
        [args.answer] = args.rest
        await answer(args, workflow, store)
    else:
        args.run_id, args.answer = args.rest
        await recover(args, workflow, store)


asyncio.run(main())
