"""Calls whose arguments do not fit the parameters fail with the interpreter's own wording,
naming the class and method (the constructor as `__new__`); conversion errors of arguments that
do fit keep their own text."""

import pytest

import vornex
from vornex import *  # noqa: F401,F403  (the table names the classes as a user would)

CASES = [
    # A subclass that keeps the constructor of its base is reported under the base's name.
    ("type('Sub', (VornexState,), {})(1)",
     'VornexState.__new__() takes 0 positional arguments but 1 was given'),
    ("Event('a', 'b')",
     'Event.__new__() takes from 0 to 1 positional arguments but 2 were given'),
    ('StopEvent(1)',
     'StopEvent.__new__() takes 0 positional arguments but 1 was given'),
    ('DynamicEvent()',
     "DynamicEvent.__new__() missing 1 required positional argument: 'event_type'"),
    ('InputRequestEvent(1,2,3,4)',
     'InputRequestEvent.__new__() takes from 1 to 3 positional arguments but 4 were given'),
    ("Workflow('w')",
     "Workflow.__new__() missing 1 required positional argument: 'steps'"),
    ("Workflow('w', [], 1, None, None, None, 7)",
     'Workflow.__new__() takes from 2 to 6 positional arguments but 7 were given'),
    ("Workflow('w', [], bogus=1)",
     "Workflow.__new__() got an unexpected keyword argument 'bogus'"),
    ('WorkflowBuilder()',
     "WorkflowBuilder.__new__() missing 1 required positional argument: 'name'"),
    ("WorkflowBuilder('a').no_timeout(1)",
     'WorkflowBuilder.no_timeout() takes 0 positional arguments but 1 was given'),
    ("WorkflowBuilder('a').step(registration=1, registration2=2)",
     "WorkflowBuilder.step() got an unexpected keyword argument 'registration2'"),
    ("SubWorkflowStep('s', [], [])",
     "SubWorkflowStep.__new__() missing 1 required positional argument: 'workflow'"),
    ("ParallelSubWorkflowsStep('p', [], [], [], None, 1)",
     'ParallelSubWorkflowsStep.__new__() takes from 4 to 5 positional arguments but 6 were given'),
    ('WorkflowResult(event=1, event2=2)',
     "WorkflowResult.__new__() got an unexpected keyword argument 'event2'"),
    ("StreamChunkEvent('d', 'm')",
     'StreamChunkEvent.__new__() takes 0 positional arguments but 2 were given'),
    ('ProgressEvent()',
     "ProgressEvent.__new__() missing 3 required keyword arguments: 'kind', 'current', and 'label'"),
    ('Modality.custom()',
     "Modality.custom() missing 1 required positional argument: 'label'"),
    ('WorkflowSnapshot.from_json()',
     "WorkflowSnapshot.from_json() missing 1 required positional argument: 'json'"),
    ('StepOutput.multiple()',
     "StepOutput.multiple() missing 1 required positional argument: 'events'"),
    ("RegistryKey('a', 'b')",
     'RegistryKey.__new__() takes 1 positional arguments but 2 were given'),
    ("RemoteRefDescriptor('a')",
     "RemoteRefDescriptor.__new__() missing 2 required positional arguments: 'type_tag' and 'created_at_epoch_ms'"),
    ('StateValue.json()',
     "StateValue.json() missing 1 required positional argument: 'value'"),
    ('SessionRefRegistry(1)',
     'SessionRefRegistry.__new__() takes 0 positional arguments but 1 was given'),
    ('SessionRefRegistry().len(1)',
     'SessionRefRegistry.len() takes 0 positional arguments but 1 was given'),
    ("intern_event_type(name='a', other=1)",
     "intern_event_type() got an unexpected keyword argument 'other'"),
    ('register_step_builder()',
     "register_step_builder() missing 2 required positional arguments: '_step_id' and '_builder'"),
    ('lookup_step_builder()',
     "lookup_step_builder() missing 1 required positional argument: 'step_id'"),
    ("try_deserialize_event('a')",
     "try_deserialize_event() missing 1 required positional argument: 'json_str'"),
    ('CallbackFieldStore()',
     "CallbackFieldStore.__new__() missing 2 required positional arguments: 'save_fn' and 'load_fn'"),
    ('VornexState(1)',
     'VornexState.__new__() takes 0 positional arguments but 1 was given'),
    ('StepDeserializerRegistry(1)',
     'StepDeserializerRegistry.__new__() takes 0 positional arguments but 1 was given'),
]


@pytest.mark.parametrize("call,message", CASES, ids=[c for c, _ in CASES])
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError) as info:
        eval(call, vars(vornex))
    assert str(info.value) == message


def test_errors_of_calls_that_fit_are_kept():
    builder = WorkflowBuilder("b")
    with pytest.raises(TypeError, match="^argument 'registration': 'int' object is not an instance of '_StepWrapper'$"):
        builder.step(1)
    with pytest.raises(TypeError, match="^argument 'kind': 'int' object is not an instance of 'HistoryEventKind'$"):
        WorkflowHistory("0" * 32, "w").push(kind=1)
    with pytest.raises(TypeError, match="^argument 'name': 'int' object is not an instance of 'str'$"):
        Workflow(1, [])
    # Wrapped methods keep their name, docstring and behaviour.
    assert WorkflowBuilder.timeout.__name__ == "timeout"
    assert "Set the workflow execution time-out in seconds." in WorkflowBuilder.timeout.__doc__
    assert builder.timeout(seconds=5) is builder
    assert Workflow.builder("x").name == "x"
