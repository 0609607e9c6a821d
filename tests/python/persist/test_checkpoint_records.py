"""WorkflowCheckpoint and PersistedEvent: construction, validation, read-only attributes and reprs."""
import re
import uuid
from datetime import datetime, timedelta, timezone

import pytest

import vornex
from vornex import PersistedEvent, WorkflowCheckpoint


def test_defaults():
    before = datetime.now(timezone.utc)
    cp = WorkflowCheckpoint("demo")
    after = datetime.now(timezone.utc)
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", cp.run_id)
    assert before - timedelta(seconds=1) <= datetime.fromisoformat(cp.timestamp) <= after + timedelta(seconds=1)
    assert (cp.state, cp.pending_events, cp.metadata) == ({}, [], {})
    assert WorkflowCheckpoint("demo").run_id != cp.run_id


@pytest.mark.parametrize(
    "given",
    [
        "00112233445566778899AABBCCDDEEFF",
        "{00112233-4455-6677-8899-aabbccddeeff}",
        "urn:uuid:00112233-4455-6677-8899-aabbccddeeff",
    ],
)
def test_run_id_forms(given):
    assert WorkflowCheckpoint("w", run_id=given).run_id == "00112233-4455-6677-8899-aabbccddeeff"


@pytest.mark.parametrize(
    "given, shown",
    [
        ("2024-05-06T09:08:09+02:00", "2024-05-06T07:08:09+00:00"),
        ("2024-05-06T07:08:09.5Z", "2024-05-06T07:08:09.500+00:00"),
        ("2024-05-06T07:08:09Z", "2024-05-06T07:08:09+00:00"),
        ("2024-05-06T07:08:09.123456789Z", "2024-05-06T07:08:09.123456789+00:00"),
        (datetime(2024, 5, 6, 7, 8, 9, tzinfo=timezone.utc).isoformat(), "2024-05-06T07:08:09+00:00"),
    ],
)
def test_timestamps(given, shown):
    assert WorkflowCheckpoint("w", timestamp=given).timestamp == shown


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        (
            {"run_id": "not-a-uuid"},
            ValueError,
            "invalid run_id UUID: invalid character: expected an optional prefix of `urn:uuid:` "
            "followed by [0-9a-fA-F-], found `n` at 1",
        ),
        (
            {"timestamp": "2024-05-06T07:08:09"},
            ValueError,
            "invalid timestamp (expected RFC-3339): premature end of input",
        ),
        # Only "Z", "z" or "+hh:mm" end the text here (stored records are read more leniently).
        *(
            ({"timestamp": text}, ValueError, "invalid timestamp (expected RFC-3339): " + reason)
            for text, reason in [
                ("2024-05-06T07:08:09UTC", "input contains invalid characters"),
                ("2024-05-06T09:08:09+0200", "input contains invalid characters"),
                ("2024-05-06T09:08:09+02", "premature end of input"),
                ("2024-05-06T07:08:09Z ", "trailing input"),
                ("2024-02-30T07:08:09Z", "input is out of range"),
            ]
        ),
        ({"state": [1]}, ValueError, "state must be a dict[str, Any]: invalid type: sequence, expected a map"),
        ({"metadata": 3}, ValueError, "metadata must be a dict[str, Any]: invalid type: integer `3`, expected a map"),
        ({"pending_events": [1]}, TypeError, "pending_events entries must be PersistedEvent or dict"),
        ({"pending_events": [{"data": 1}]}, TypeError, "each pending_events entry must have 'event_type'"),
        ({"pending_events": "abc"}, TypeError, None),
        ({"run_id": None}, TypeError, None),
        ({"state": {"x": object()}}, TypeError, None),
    ],
)
def test_construction_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        WorkflowCheckpoint("w", **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_pending_events():
    cp = WorkflowCheckpoint(
        "w",
        pending_events=(PersistedEvent("A", {"x": [1, 2]}), {"event_type": "B"}, {"event_type": "C", "data": 1.5}),
    )
    events = cp.pending_events
    assert [(e.event_type, e.data) for e in events] == [("A", {"x": [1, 2]}), ("B", None), ("C", 1.5)]
    assert repr(events[0]) == 'PersistedEvent(event_type="A")'
    assert PersistedEvent("E").data is None
    assert PersistedEvent(event_type="E", data=None).data is None


def test_attributes_are_fresh_copies_and_read_only():
    cp = WorkflowCheckpoint("w", state={"n": {"b": 1, "a": [True, None]}}, metadata={"m": "x"})
    s = cp.state
    s["n"]["b"] = 99
    s["new"] = 1
    assert cp.state == {"n": {"a": [True, None], "b": 1}}
    assert list(cp.state["n"]) == ["a", "b"]  # objects keep their keys sorted
    assert cp.state is not cp.state
    with pytest.raises(AttributeError):
        cp.workflow_name = "other"
    with pytest.raises(AttributeError):
        cp.anything = 1


@pytest.mark.parametrize("cls", [WorkflowCheckpoint, PersistedEvent])
def test_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_repr_quotes():
    cp = WorkflowCheckpoint('a"b\\c\n', run_id="00112233-4455-6677-8899-aabbccddeeff", timestamp="2024-05-06T07:08:09.123Z")
    assert repr(cp) == (
        'WorkflowCheckpoint(workflow_name="a\\"b\\\\c\\n", run_id="00112233-4455-6677-8899-aabbccddeeff", '
        'timestamp="2024-05-06T07:08:09.123+00:00")'
    )


def test_persist_error_class():
    assert vornex.PersistError.__name__ == "PersistException"
    assert issubclass(vornex.PersistError, vornex.VornexError)
