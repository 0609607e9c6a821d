"""The event-type interner, Python event deserializers and the step-builder registry view."""
import pytest

from vornex import (
    Event,
    StepDeserializerRegistry,
    intern_event_type,
    lookup_step_builder,
    register_event_deserializer,
    register_step_builder,
    registered_step_ids,
    try_deserialize_event,
)


def test_intern_event_type_returns_equal_text():
    assert intern_event_type("Custom") == "Custom"
    with pytest.raises(TypeError, match="name"):
        intern_event_type(3)


def test_python_deserializer_round_trip():
    register_event_deserializer("Order", lambda payload: Event("OrderPlaced", **payload))
    ev = try_deserialize_event("Order", '{"id": 7}')
    assert ev.event_type == "OrderPlaced" and ev.id == 7
    register_event_deserializer("Broken", lambda payload: 1 / 0)
    assert try_deserialize_event("Broken", "{}") is None
    register_event_deserializer("NotEvent", lambda payload: payload)
    assert try_deserialize_event("NotEvent", "{}") is None
    assert try_deserialize_event("NeverRegistered", "{}") is None
    with pytest.raises(ValueError, match="^invalid JSON: "):
        try_deserialize_event("Order", "{")


def test_step_builder_registry_is_read_only_from_python():
    with pytest.raises(NotImplementedError, match="^register_step_builder from Python is not yet supported"):
        register_step_builder("mine", lambda: None)
    assert lookup_step_builder("mine") is False
    registry = StepDeserializerRegistry()
    assert registry.contains("mine") is False
    assert registry.len() == len(registered_step_ids())
    assert registry.is_empty() == (registry.len() == 0)
    assert repr(registry) == f"StepDeserializerRegistry(len={registry.len()})"
