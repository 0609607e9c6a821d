"""The event, step, builder and enumeration classes on their own."""
import pytest

from vornex import (
    DynamicEvent,
    Event,
    EventEnvelope,
    InputRequestEvent,
    InputResponseEvent,
    PauseReason,
    SessionPausePolicy,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowBuilder,
    WorkflowResult,
    step,
)


class AnalyzeEvent(Event):
    pass


class GreetEvent(Event):
    def __init__(self, **kwargs):  # replaced by the generated one
        raise AssertionError("not called")


def test_event_payload_attributes_repr_and_order():
    ev = Event("x", b=1, a=[1, 2])
    assert ev.event_type == "x"
    assert ev.a == [1, 2] and ev.b == 1
    assert ev.to_dict() == {"a": [1, 2], "b": 1}
    assert list(ev.to_dict()) == ["a", "b"]
    assert repr(ev) == str(ev) == "Event('x', {\"a\":[1,2],\"b\":1})"
    assert repr(Event()) == "Event('', {})"
    with pytest.raises(AttributeError, match="^'Event' object has no attribute 'missing'$"):
        ev.missing
    assert callable(Event(to_dict=1).to_dict)
    with pytest.raises(TypeError):
        Event(3)


def test_subclasses_are_named_after_the_class():
    ev = GreetEvent(name="ada", style="warm")
    assert ev.event_type == "GreetEvent" and ev.name == "ada"
    assert isinstance(ev, Event) and type(ev) is GreetEvent
    assert repr(ev).startswith("Event('GreetEvent'")

    class Sub(GreetEvent, flavour="x"):  # class keywords are accepted and ignored
        pass

    assert Sub().event_type == "Sub"

    class StopEvent(Event):  # noqa: F811 - a user class with a built-in name keeps the base constructor
        pass

    assert StopEvent().event_type == ""


def test_start_and_stop_events():
    stop = StopEvent(result={"k": 1})
    assert stop.event_type == "vornex::StopEvent" and stop.result == {"k": 1}
    assert repr(StartEvent(a=1)) == "Event('vornex::StartEvent', {\"a\":1})"


def test_other_event_classes():
    dyn = DynamicEvent("T", v=1)
    assert repr(dyn) == "DynamicEvent('T', {\"v\":1})" and dyn.to_dict() == {"v": 1}
    env = EventEnvelope(StopEvent(result=1), "step_a")
    assert repr(env) == "EventEnvelope(event_type='vornex::StopEvent', source_step=Some(\"step_a\"))"
    assert type(env.event) is Event and env.event is not env.event
    with pytest.raises(TypeError, match="event"):
        EventEnvelope(dyn)
    req = InputRequestEvent("r1")
    assert req.prompt == "" and req.metadata is None
    assert repr(req) == "InputRequestEvent(request_id='r1', prompt='', metadata=null)"
    with pytest.raises(TypeError, match="metadata"):
        InputRequestEvent("r1", metadata=[1])
    resp = InputResponseEvent("r1", {"a": 1})
    assert resp.response == {"a": 1}
    assert repr(resp) == "InputResponseEvent(request_id='r1', response={\"a\":1})"


async def analyze(ctx, ev: AnalyzeEvent):
    return None


@pytest.mark.parametrize(
    "hint, accepts",
    [
        ("AnalyzeEvent", ["AnalyzeEvent"]),
        ("StartEvent", ["vornex::StartEvent"]),
        ("StopEvent", ["vornex::StopEvent"]),
        ("Event", ["vornex::StartEvent"]),
        ("dict", ["vornex::StartEvent"]),
        ("AnalyzeEvent | GreetEvent", ["vornex::StartEvent"]),
        ("Unresolvable", ["vornex::StartEvent"]),
    ],
)
def test_accepts_inferred_from_the_hint(hint, accepts):
    namespace = {}
    exec(f"def f(ctx, ev: '{hint}'): pass", globals(), namespace)
    assert step(namespace["f"]).accepts == accepts


def test_step_wrapper_metadata():
    wrapped = step(analyze)
    assert (wrapped.name, wrapped.accepts, wrapped.emits, wrapped.max_concurrency) == (
        "analyze", ["AnalyzeEvent"], [], 0)
    assert repr(wrapped) == "_StepWrapper(name='analyze', accepts=[\"AnalyzeEvent\"], emits=[])"

    def both(ctx, event: GreetEvent, ev: AnalyzeEvent = None):
        return 1

    assert step(both).accepts == ["AnalyzeEvent"]
    assert step(both)(None, None) == 1
    deco = step(emits=["Done"], accepts=[])
    assert deco(both).emits == ["Done"] and deco(both).accepts == []
    with pytest.raises(IndexError):
        deco()
    wrapped.accepts.append("x")
    assert wrapped.accepts == ["AnalyzeEvent"]
    wrapped.max_concurrency = 3
    assert wrapped.max_concurrency == 3
    with pytest.raises(AttributeError):
        wrapped.name = "other"
    for name in ("accepts", "emits", "max_concurrency"):
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(wrapped, name)
    assert wrapped.max_concurrency == 3
    with pytest.raises(TypeError, match="accepts"):
        step(accepts="Start")
    with pytest.raises(OverflowError):
        step(max_concurrency=-1)


async def test_concurrency_limit_beyond_the_limiter_is_refused():
    wrapped = step(analyze)
    wrapped.max_concurrency = 2**62
    with pytest.raises(ValueError, match="max_concurrency"):
        Workflow("w", [wrapped]).run()


def test_builder_repr_and_chaining():
    b = WorkflowBuilder("my-wf")
    assert repr(b) == 'WorkflowBuilder(name="my-wf", steps=0, timeout=Some(300.0))'
    assert b.timeout(60) is b
    assert repr(b).endswith("timeout=Some(60.0))")
    assert repr(b.timeout(0.25)).endswith("timeout=Some(0.25))")
    assert repr(b.no_timeout()).endswith("timeout=None)")
    assert repr(b.step(step(analyze))) == 'WorkflowBuilder(name="my-wf", steps=1, timeout=None)'
    assert b.no_retry() is b and b.clear_retry_config() is b
    assert b.checkpoint_after_step(False) is b
    with pytest.raises(ValueError, match="^workflow must have at least one step$"):
        WorkflowBuilder("e").build()
    assert repr(b.build()) == "Workflow(...)"
    with pytest.raises(TypeError, match="steps"):
        Workflow("w", "abc")


@pytest.mark.parametrize("seconds, shown", [
    (300, "Some(300.0)"),
    (0.25, "Some(0.25)"),
    (0.0001, "Some(0.0001)"),      # the smallest magnitude still written plainly
    (0.00001, "Some(1e-5)"),       # below 1e-4: exponent form
    (2.5e-7, "Some(2.5e-7)"),
    (5e-324, "Some(5e-324)"),
    (0, "Some(0.0)"),
    (9e9, "Some(9000000000.0)"),   # about the longest time-out a run can take
])
def test_builder_repr_writes_its_time_out_in_the_short_float_form(seconds, shown):
    assert repr(WorkflowBuilder("w").timeout(seconds)) == f'WorkflowBuilder(name="w", steps=0, timeout={shown})'


@pytest.mark.parametrize("cls, members", [
    (SessionPausePolicy, ["PickleOrError", "PickleOrSerialize", "WarnDrop", "HardError"]),
    (PauseReason, ["Manual", "InputRequired"]),
])
def test_enumerations(cls, members):
    for number, name in enumerate(members):
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert int(member) == number and member == number and member != number + 1
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert member != float(number) and member != name
    with pytest.raises(TypeError):
        hash(getattr(cls, members[0]))
    with pytest.raises(TypeError):
        getattr(cls, members[0]) < getattr(cls, members[1])
    with pytest.raises(TypeError):
        cls()
    assert getattr(cls, members[1]) == True  # noqa: E712


def test_workflow_result_from_parts():
    r = WorkflowResult(StopEvent(result=5))
    assert r.result == 5 and r.cost_total_usd == 0.0
    assert r.session_refs.len() == 0 and r.session_refs is not r.session_refs
    assert r.usage_total.total_tokens == 0 and r.usage_total is not r.usage_total
    assert repr(r) == (
        "WorkflowResult(event=..., usage_total=TokenUsage { prompt_tokens: 0, completion_tokens: 0, "
        "total_tokens: 0, reasoning_tokens: 0, cached_input_tokens: 0, audio_input_tokens: 0, "
        "audio_output_tokens: 0 }, cost_total_usd=0)")
    assert WorkflowResult(Event("x", a=1)).result == {"a": 1}
    assert WorkflowResult(Event("x"), cost_total_usd=1).cost_total_usd == 1.0
    with pytest.raises(TypeError, match="cost_total_usd"):
        WorkflowResult(Event("x"), cost_total_usd=None)
    with pytest.raises(TypeError, match="event"):
        WorkflowResult(DynamicEvent("x"))
    with pytest.raises(TypeError, match="session_refs"):
        WorkflowResult(Event("x"), session_refs={})


def test_step_output_values():
    from vornex import StepOutput

    ev = StopEvent(result=1)
    single = StepOutput.single(ev)
    assert single.kind == "single" and single.events()[0] is ev and not single.is_none()
    many = StepOutput.multiple((ev, GreetEvent()))
    assert repr(many) == "StepOutput(kind=multiple, count=2)"
    assert StepOutput.multiple([]).events() == []
    assert StepOutput.none().is_none() and repr(StepOutput.none()) == "StepOutput(kind=none, count=0)"
    with pytest.raises(TypeError, match="event"):
        StepOutput.single(DynamicEvent("x"))
    with pytest.raises(TypeError, match="events"):
        StepOutput.multiple("abc")
    with pytest.raises(TypeError):
        StepOutput()
