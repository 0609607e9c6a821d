"""Sub-workflow and parallel sub-workflow steps from Python."""
import pytest

from vornex import (
    Event,
    JoinStrategy,
    ParallelSubWorkflowsStep,
    StartEvent,
    StopEvent,
    SubWorkflowStep,
    Workflow,
    WorkflowBuilder,
    step,
)


@step
async def double(ctx, ev: StartEvent):
    return StopEvent(result=ev.x * 2)


@step
def square(ctx, ev: StartEvent):
    return StopEvent(result=ev.x * ev.x)


@step
async def emit_job(ctx, ev: StartEvent):
    return Event("Job", x=ev.x)


def collector(*types):
    @step(accepts=list(types))
    async def collect(ctx, ev):
        got = ctx.get("got", {})
        got[ev.event_type] = ev.to_dict()
        ctx.set("got", got)
        if len(got) == len(types):
            return StopEvent(result=got)

    return collect


async def test_subworkflow_step_result_re_enters_as_output_event():
    child = Workflow("child", [double], timeout=10)
    enrich = SubWorkflowStep("enrich", ["Job"], ["enrich::output"], child, timeout=5)
    assert repr(enrich) == "SubWorkflowStep(name='enrich', accepts=[\"Job\"], emits=[\"enrich::output\"])"
    wf = (
        WorkflowBuilder("parent")
        .step(emit_job)
        .add_subworkflow_step(enrich)
        .step(collector("enrich::output"))
        .timeout(10)
        .build()
    )
    result = await (await wf.run(x=21)).result()
    assert result.result == {"enrich::output": 42}


async def test_parallel_subworkflows_wait_for_all_branches():
    a = SubWorkflowStep("a", ["Job"], [], Workflow("double", [double], timeout=10))
    b = SubWorkflowStep("b", ["Job"], [], Workflow("square", [square], timeout=10))
    fan = ParallelSubWorkflowsStep("fan", ["Job"], [], [a, b])
    assert fan.join_strategy is JoinStrategy.WaitAll
    assert repr(fan) == "ParallelSubWorkflowsStep(name='fan', branches=2, join_strategy=WaitAll)"
    wf = (
        WorkflowBuilder("fan-out")
        .step(emit_job)
        .add_parallel_subworkflows(fan)
        .step(collector("a::output", "b::output"))
        .timeout(10)
        .build()
    )
    result = await (await wf.run(x=5)).result()
    assert result.result == {"a::output": 10, "b::output": 25}


async def test_failing_child_fails_the_parent():
    @step
    async def broken(ctx, ev: StartEvent):
        raise KeyError("nope")

    sub = SubWorkflowStep("sub", ["Job"], [], Workflow("broken", [broken], timeout=10))
    wf = WorkflowBuilder("p").step(emit_job).add_subworkflow_step(sub).no_retry().timeout(10).build()
    with pytest.raises(RuntimeError, match="KeyError"):
        await (await wf.run(x=1)).result()


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(accepts="Job"), TypeError),
        (dict(workflow="nope"), TypeError),
        (dict(timeout=-1.0), ValueError),
        (dict(timeout=float("nan")), ValueError),
    ],
)
def test_subworkflow_step_argument_errors(kwargs, error):
    args = dict(name="s", accepts=["Job"], emits=[], workflow=Workflow("c", [double]))
    args.update(kwargs)
    with pytest.raises(error):
        SubWorkflowStep(**args)


def test_subworkflow_request_values():
    from vornex import SubWorkflowRequest

    bare = SubWorkflowRequest("child")
    assert (bare.envelope_version, bare.step_ids, bare.timeout_secs, bare.input_value()) == (1, [], None, {})
    assert repr(bare) == 'SubWorkflowRequest(workflow_name="child", steps=0, timeout_secs=None)'
    full = SubWorkflowRequest("child", ["a", "b"], {"b": 1, "a": 2}, 30)
    assert repr(full) == 'SubWorkflowRequest(workflow_name="child", steps=2, timeout_secs=Some(30))'
    assert list(full.input_value()) == ["a", "b"]
    with pytest.raises(TypeError, match="input"):
        SubWorkflowRequest("child", input=[1])
    with pytest.raises(OverflowError):
        SubWorkflowRequest("child", timeout_secs=-1)
