"""The vornex side of the workflow benchmarks: a ping-pong between two Python steps and a fan-out
to a worker step joined by a collecting step, each ending with the number of events it routed."""

import vornex as vx

PING_PONG_EVENTS = 1000
FAN_OUT = 100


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


def vx_ping_pong_workflow():
    return vx.Workflow("ping-pong", [vx_kickoff, vx_ping, vx_pong], timeout=60)
