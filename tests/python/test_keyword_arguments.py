"""Methods that pass their keyword arguments on (template variables, a run's input, an event's
payload) take their own leading parameters by position only, so a keyword of the same name is
passed on instead of clashing with them."""

import inspect

import pytest

import vornex as v

# (owner, method): every method of the module that forwards `**variables` or `**kwargs`.
FORWARDING = [
    (v.PromptRegistry, "render"),
    (v.PromptTemplate, "render"),
    (v.Workflow, "run"),
    (v.Pipeline, "start"),
    (v.DynamicEvent, None),  # the constructor
]


@pytest.mark.parametrize("owner, method", FORWARDING, ids=[f"{o.__name__}.{m}" for o, m in FORWARDING])
def test_parameters_before_the_keywords_are_positional_only(owner, method):
    sig = inspect.signature(owner if method is None else getattr(owner, method))
    *leading, last = sig.parameters.values()
    assert last.kind is inspect.Parameter.VAR_KEYWORD
    assert [p.kind for p in leading] == [inspect.Parameter.POSITIONAL_ONLY] * len(leading)


def greeting_registry():
    registry = v.PromptRegistry()
    registry.register("g2", v.PromptTemplate("Hello {{name}} from {{event_type}}"))
    return registry


def self_registry():
    registry = v.PromptRegistry()
    registry.register("s", v.PromptTemplate("{{self}}"))
    return registry


@pytest.mark.parametrize("call, expected", [
    (lambda: greeting_registry().render("g2", name="Ada", event_type="x").content, "Hello Ada from x"),
    (lambda: greeting_registry().get("g2").render(name="Ada", event_type="x").content, "Hello Ada from x"),
    (lambda: v.PromptTemplate("{{self}}").render(self="me").content, "me"),
    (lambda: self_registry().render("s", self="me").content, "me"),
    (lambda: v.DynamicEvent("T", event_type="inner", name="n").to_dict(), {"event_type": "inner", "name": "n"}),
    (lambda: v.DynamicEvent("T", event_type="inner").event_type, "T"),
])
def test_a_keyword_named_like_a_parameter_is_passed_on(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, message", [
    (lambda: greeting_registry().render(name="Ada"), r"^PromptRegistry.render\(\) missing 1 required positional argument: 'name'$"),
    (lambda: v.DynamicEvent(event_type="T"), r"^DynamicEvent.__new__\(\) missing 1 required positional argument: 'event_type'$"),
    (lambda: greeting_registry().render(3), r"^argument 'name': "),
    (lambda: v.DynamicEvent(3), r"^argument 'event_type': "),
])
def test_the_positional_parameter_is_still_required_and_checked(call, message):
    with pytest.raises(TypeError, match=message):
        call()



@pytest.mark.asyncio
async def test_a_run_input_may_be_called_self():
    @v.step
    async def echo(ctx, ev: v.StartEvent) -> v.StopEvent:
        return v.StopEvent(result=ev.self)

    handler = await v.Workflow("w", [echo], timeout=20).run(self="me")
    assert (await handler.result()).result == "me"
