"""The `WorkflowCheckpoint` constructor's check of dict entries in `pending_events`."""
import collections

import pytest

from vornex import PersistedEvent, WorkflowCheckpoint

MISSING = "each pending_events entry must have 'event_type'"
WRONG_KIND = "pending_events entries must be PersistedEvent or dict"


class Loud:
    def __hash__(self):
        return hash("event_type")

    def __eq__(self, other):
        raise KeyError("lookup failed")


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"pending_events": [{}]}, TypeError, MISSING),
        ({"pending_events": [{"event_type": "A"}, {"data": 1}]}, TypeError, MISSING),
        ({"pending_events": [{"data": 1}, 5]}, TypeError, MISSING),
        ({"pending_events": [5, {"data": 1}]}, TypeError, WRONG_KIND),
        ({"pending_events": [{"Event_type": "A"}]}, TypeError, MISSING),
        ({"pending_events": [{"event_type ": "A"}]}, TypeError, MISSING),
        ({"pending_events": [collections.defaultdict(lambda: "A")]}, TypeError, MISSING),
        ({"pending_events": [{}], "metadata": 3}, TypeError, MISSING),
        ({"pending_events": [{}], "run_id": "not-a-uuid"}, ValueError, None),
        ({"pending_events": [{Loud(): 1}]}, KeyError, None),
    ],
)
def test_entries_without_an_event_type_are_refused(kwargs, exc, message):
    with pytest.raises(exc) as info:
        WorkflowCheckpoint("w", **kwargs)
    if message is not None:
        assert type(info.value) is exc and info.value.args == (message,)


def test_accepted_entries():
    with pytest.raises(TypeError) as info:
        WorkflowCheckpoint("w", pending_events=[{"event_type": None}])
    assert str(info.value) != MISSING  # the text conversion's own error
    for empty in (None, []):
        assert WorkflowCheckpoint("w", pending_events=empty).pending_events == []
    cp = WorkflowCheckpoint("w", pending_events=[PersistedEvent("A"), {"event_type": "B", "extra": 1}])
    assert [(e.event_type, e.data) for e in cp.pending_events] == [("A", None), ("B", None)]
