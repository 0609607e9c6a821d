"""A pipeline of workflows whose parallel stage runs one branch on a peer node.

    python examples/pipeline_peer.py

PEER_ENDPOINT is the peer node's gRPC address (default http://127.0.0.1:50051) and PEER_STEP the
step it runs (default "test.echo", which ends with its input). A peer runs only steps registered
natively in its own process; this Python process is a client of it. VORNEX_PEER_TOKEN, when set,
is sent to the peer.
"""

import asyncio
import json
import os

from vornex import (
    JoinStrategy,
    ParallelStage,
    PipelineBuilder,
    Stage,
    StartEvent,
    StopEvent,
    SubWorkflowRequest,
    VornexPeerClient,
    Workflow,
    step,
)

PEER_ENDPOINT = os.environ.get("PEER_ENDPOINT", "http://127.0.0.1:50051")
PEER_STEP = os.environ.get("PEER_STEP", "test.echo")
peer = None  # the client, connected in main()


@step
async def clean(ctx, ev: StartEvent):
    # The first stage gets the pipeline's keyword arguments as its start event.
    words = sorted({w.strip().lower() for w in ev.words if w.strip()})
    return StopEvent(result={"words": words})


@step
async def count_locally(ctx, ev: StartEvent):
    # A later stage gets the previous stage's result: here {"words": [...]}.
    return StopEvent(result={"count": len(ev.words), "longest": max(ev.words, key=len)})


@step
async def ask_peer(ctx, ev: StartEvent):
    request = SubWorkflowRequest("remote-words", [PEER_STEP], ev.to_dict(), timeout_secs=30)
    response = await peer.invoke_sub_workflow(request)
    if response.error is not None:
        raise RuntimeError(f"peer failed: {response.error}")
    return StopEvent(result=response.result_value())


@step
async def summarise(ctx, ev: StartEvent):
    # After a parallel stage the input holds each branch's result under the branch's name.
    local, remote = ev.local, ev.remote
    return StopEvent(result={"words": remote["words"], "count": local["count"], "longest": local["longest"]})


def one_step(name, fn):
    return Workflow(name, [fn], timeout=60)


async def main():
    global peer
    peer = await VornexPeerClient.connect(PEER_ENDPOINT, "guide-client")
    pipeline = (
        PipelineBuilder("words")
        .stage(Stage("clean", one_step("clean", clean)))
        .parallel(ParallelStage("enrich", [
            Stage("local", one_step("count", count_locally)),
            Stage("remote", one_step("peer", ask_peer)),
        ], JoinStrategy.WaitAll))
        .stage(Stage("summary", one_step("summary", summarise)))
        .timeout_per_stage(60)  # seconds
        .build()
    )
    handler = await pipeline.start(words=["Pear", "apple", " fig ", "apple", ""])
    result = await handler.result()
    for stage in result.stage_results:
        print(f"stage {stage.name}: skipped={stage.skipped}")
    print("result", json.dumps(result.final_output, sort_keys=True))


asyncio.run(main())
