"""complete_batch, BatchConfig and BatchResult over a Python model."""

import asyncio

import pytest

import vornex as v
from vornex import BatchConfig, BatchResult, ChatMessage, complete_batch


class Keyed(v.CompletionModel):
    """Answers by the text of the last message: "fail..." raises; `plan` gives delay, usage and cost."""

    def __init__(self, plan=None):
        super().__init__(model_id="keyed")
        self.plan = plan or {}
        self.in_flight = 0
        self.max_in_flight = 0

    async def complete(self, messages, options=None):
        text = messages[-1].content
        delay, usage, cost = self.plan.get(text, (0, None, None))
        self.in_flight += 1
        self.max_in_flight = max(self.max_in_flight, self.in_flight)
        try:
            await asyncio.sleep(delay)
        finally:
            self.in_flight -= 1
        if text.startswith("fail"):
            raise RuntimeError(f"refused {text}")
        answer = {"model": "keyed", "content": text}
        if usage is not None:
            answer["usage"] = {"prompt_tokens": usage, "completion_tokens": 0, "total_tokens": usage}
        if cost is not None:
            answer["cost"] = cost
        return answer


def convos(*texts):
    return [[ChatMessage.user(t)] for t in texts]


def batch(*args, **kwargs):
    """Awaits complete_batch on a fresh loop; the call itself needs the running loop."""

    async def go():
        return await asyncio.wait_for(complete_batch(*args, **kwargs), 30)

    return asyncio.run(go())


def test_empty_batch():
    r = batch(Keyed(), [])
    assert isinstance(r, BatchResult)
    assert (len(r), r.responses, r.errors, r.total_usage, r.total_cost) == (0, [], [], None, None)
    assert (r.success_count, r.failure_count) == (0, 0)
    assert repr(r) == "BatchResult(total=0, succeeded=0, failed=0, cost=None)"


def test_failures_per_entry_and_totals():
    model = Keyed({"a": (0, 10, 0.5), "fail-b": (0, 1000, 9.0), "c": (0, 20, 0.25), "d": (0, None, None)})
    r = batch(model, convos("a", "fail-b", "c", "d"), concurrency=1)
    assert [x.content if x else None for x in r.responses] == ["a", None, "c", "d"]
    assert r.errors[0] is None and r.errors[2] is None and "refused fail-b" in r.errors[1]
    assert (len(r), r.success_count, r.failure_count) == (4, 3, 1)
    assert r.total_usage.prompt_tokens == 30
    assert r.total_cost == 0.75
    assert repr(r) == "BatchResult(total=4, succeeded=3, failed=1, cost=Some(0.75))"
    assert r.responses[0] is not r.responses[0]

    none = batch(Keyed(), convos("x", "fail", "y"))
    assert (none.total_usage, none.total_cost, none.success_count) == (None, None, 2)


@pytest.mark.parametrize("kwargs, expected", [
    ({"config": BatchConfig(concurrency=2), "concurrency": 10}, 2),
    ({"config": None, "concurrency": 3}, 3),
    ({"config": BatchConfig.unlimited(), "concurrency": 1}, 8),
    ({}, 8),
    ({"concurrency": 1}, 1),
])
def test_limit_and_input_order(kwargs, expected):
    texts = [f"r{i}" for i in range(8)]
    # later requests finish sooner, yet the results keep input order
    model = Keyed({t: (0.08 - 0.01 * i, None, None) for i, t in enumerate(texts)})
    r = batch(model, convos(*texts), **kwargs)
    assert model.max_in_flight == expected
    assert [x.content for x in r.responses] == texts


def test_batch_config():
    assert BatchConfig().concurrency == 0 and BatchConfig.unlimited().concurrency == 0
    assert repr(BatchConfig(concurrency=4)) == "BatchConfig(concurrency=4)"
    with pytest.raises(TypeError):
        BatchConfig(4)
    with pytest.raises(OverflowError):
        BatchConfig(concurrency=-1)
    with pytest.raises(TypeError):
        BatchResult()


@pytest.mark.parametrize("args, kwargs, message", [
    ((Keyed(), "abc"), {}, "argument 'requests'"),
    ((Keyed(), ["abc"]), {}, "argument 'requests'"),
    ((Keyed(), [[ChatMessage.user("x"), 3]]), {}, "argument 'requests'"),
    (("model", []), {}, "argument 'model'"),
    ((Keyed(), []), {"config": 4}, "argument 'config'"),
    ((Keyed(), []), {"concurrency": "4"}, "argument 'concurrency'"),
    ((Keyed(), []), {"options": {}}, "argument 'options'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        batch(*args, **kwargs)


def test_needs_a_running_loop():
    with pytest.raises(RuntimeError):
        complete_batch(Keyed(), convos("x"))


def test_a_request_that_cannot_be_built_fails_the_call_and_sends_nothing():
    model = Keyed()
    options = v.CompletionOptions(response_format=object())  # no JSON form outside a run
    with pytest.raises(TypeError):
        batch(model, convos("a", "b"), options=options)
    assert model.max_in_flight == 0
