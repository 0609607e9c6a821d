"""TokenUsage and RetryConfig, and the workflow classes that take and give them."""

import pytest

from vornex import (
    Event,
    RetryConfig,
    StartEvent,
    StopEvent,
    StreamCompleteEvent,
    SubWorkflowStep,
    TokenUsage,
    Workflow,
    WorkflowBuilder,
    WorkflowResult,
    step,
)

FIELDS = ["prompt_tokens", "completion_tokens", "total_tokens", "reasoning_tokens", "cached_input_tokens",
          "audio_input_tokens", "audio_output_tokens"]


def counts(u):
    return [getattr(u, f) for f in FIELDS]


def test_token_usage_values():
    assert counts(TokenUsage()) == counts(TokenUsage.zero()) == [0] * 7
    assert repr(TokenUsage()) == "TokenUsage(prompt=0, completion=0, total=0, reasoning=0)"
    u = TokenUsage(**{f: i + 1 for i, f in enumerate(FIELDS)})
    assert counts(u) == [1, 2, 3, 4, 5, 6, 7]
    big = TokenUsage(prompt_tokens=4294967295, total_tokens=10)
    s = big.add(other=u)
    assert counts(s) == [4294967295, 2, 13, 4, 5, 6, 7]
    assert counts(big) == [4294967295, 0, 10, 0, 0, 0, 0]  # operands unchanged
    assert TokenUsage() != TokenUsage()
    assert TokenUsage.__text_signature__.startswith("(*, prompt_tokens=0,")


@pytest.mark.parametrize("call,exc,message", [
    (lambda: TokenUsage(prompt_tokens=4294967296), OverflowError,
     "argument 'prompt_tokens': out of range integral type conversion attempted"),
    (lambda: TokenUsage(total_tokens=-1), OverflowError,
     "argument 'total_tokens': out of range integral type conversion attempted"),
    (lambda: TokenUsage(prompt_tokens=None), TypeError, "argument 'prompt_tokens': "),
    (lambda: TokenUsage(reasoning_tokens=1.5), TypeError, "argument 'reasoning_tokens': "),
    (lambda: TokenUsage().add({}), TypeError, "argument 'other': 'dict' object is not an instance of 'TokenUsage'"),
    (lambda: RetryConfig(max_retries=-1), OverflowError, ""),
    (lambda: RetryConfig(jitter=1), TypeError, "argument 'jitter': 'int' object is not an instance of 'bool'"),
    (lambda: RetryConfig(initial_delay_ms="1"), TypeError, "argument 'initial_delay_ms': "),
])
def test_value_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(message), str(info.value)


def test_retry_config_fields():
    r = RetryConfig()
    assert (r.max_retries, r.initial_delay_ms, r.max_delay_ms, r.honor_retry_after, r.jitter) == (3, 1000, 30000, True, True)
    assert repr(r) == "RetryConfig(max_retries=3, initial_delay_ms=1000, max_delay_ms=30000)"
    r.max_retries = 5
    r.jitter = False
    assert repr(r) == "RetryConfig(max_retries=5, initial_delay_ms=1000, max_delay_ms=30000)" and r.jitter is False
    with pytest.raises(TypeError, match="bool"):
        r.honor_retry_after = 0


@step
async def finish(ctx, ev: StartEvent):
    return StopEvent(result=ev.data if hasattr(ev, "data") else 1)


async def test_retry_config_accepted_where_workflows_take_it():
    config = RetryConfig(max_retries=1)
    wf = Workflow("w", [finish], retry_config=config)
    config.max_retries = 9  # the workflow kept a copy
    built = WorkflowBuilder("b").step(finish).retry_config(config).build()
    sub = SubWorkflowStep("child", ["vornex::StartEvent"], [], wf, retry_config=config)
    assert sub.name == "child"
    for workflow in (wf, built):
        result = await (await workflow.run()).result()
        assert result.usage_total.total_tokens == 0 and result.cost_total_usd == 0.0
    for call, name in [
        (lambda: Workflow("w", [finish], retry_config={}), "retry_config"),
        (lambda: WorkflowBuilder("b").retry_config(None), "config"),
        (lambda: SubWorkflowStep("c", [], [], wf, retry_config=3), "retry_config"),
    ]:
        with pytest.raises(TypeError, match=f"^argument '{name}': .* is not an instance of 'RetryConfig'$"):
            call()


async def test_usage_reaches_python_as_token_usage():
    handler = await Workflow("w", [finish]).run()
    usage = await handler.usage_total()
    assert isinstance(usage, TokenUsage) and counts(usage) == [0] * 7
    await handler.result()

    r = WorkflowResult(Event("x"), usage_total=TokenUsage(prompt_tokens=2, total_tokens=3))
    assert counts(r.usage_total) == [2, 0, 3, 0, 0, 0, 0]
    assert r.usage_total is not r.usage_total
    assert "usage_total=TokenUsage { prompt_tokens: 2, completion_tokens: 0, total_tokens: 3," in repr(r)
    with pytest.raises(TypeError, match="^argument 'usage_total': 'dict' object is not an instance of 'TokenUsage'$"):
        WorkflowResult(Event("x"), usage_total={"prompt_tokens": 1})

    done = StreamCompleteEvent(full_text="t", model="m", usage=TokenUsage(completion_tokens=4))
    first, second = done.usage, done.usage
    assert first is not second and counts(first) == counts(second) == [0, 4, 0, 0, 0, 0, 0]
    with pytest.raises(TypeError, match="^argument 'usage': "):
        StreamCompleteEvent(full_text="t", model="m", usage=1)
