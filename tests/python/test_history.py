"""WorkflowHistory, HistoryEvent and HistoryEventKind: factories, dict and JSON forms both ways,
the readers' exact messages, and what the classes refuse."""

import dataclasses
import json
import re

import pytest

import vornex
from vornex import HistoryEventKind as K
from vornex import PauseReason, WorkflowHistory

RUN = "00000000-0000-0000-0000-000000000000"
NAMES = (
    "`WorkflowStarted`, `EventReceived`, `StepDispatched`, `StepCompleted`, `StepFailed`, `LlmCallStarted`, "
    "`LlmCallCompleted`, `LlmCallFailed`, `WorkflowPaused`, `WorkflowResumed`, `InputRequested`, "
    "`InputReceived`, `WorkflowCompleted`, `WorkflowFailed`, `WorkflowTimedOut`"
)

# One payload of every kind, with the dict form each must give.
KINDS = [
    (K.workflow_started({"q": "hi", "b": [1, 2.5, None]}), {"type": "WorkflowStarted", "input": {"b": [1, 2.5, None], "q": "hi"}}),
    (K.event_received("E"), {"type": "EventReceived", "event_type": "E", "source_step": None}),
    (K.event_received("E", source_step="s"), {"type": "EventReceived", "event_type": "E", "source_step": "s"}),
    (K.step_dispatched("s", "E"), {"type": "StepDispatched", "step_name": "s", "event_type": "E"}),
    (K.step_completed("s", 7, "O"), {"type": "StepCompleted", "step_name": "s", "duration_ms": 7, "output_type": "O"}),
    (K.step_failed("s", "bad\n\tthing é", 3), {"type": "StepFailed", "step_name": "s", "error": "bad\n\tthing é", "duration_ms": 3}),
    (K.llm_call_started("p", "m"), {"type": "LlmCallStarted", "provider": "p", "model": "m"}),
    (
        K.llm_call_completed("p", "m", 4294967295, 2, 3, 2**64 - 1),
        {"type": "LlmCallCompleted", "provider": "p", "model": "m", "prompt_tokens": 4294967295,
         "completion_tokens": 2, "total_tokens": 3, "duration_ms": 2**64 - 1},
    ),
    (K.llm_call_failed("p", "m", "e", 9), {"type": "LlmCallFailed", "provider": "p", "model": "m", "error": "e", "duration_ms": 9}),
    (K.workflow_paused(PauseReason.InputRequired, 2), {"type": "WorkflowPaused", "reason": "InputRequired", "pending_count": 2}),
    (K.workflow_paused(PauseReason.Manual, 0), {"type": "WorkflowPaused", "reason": "Manual", "pending_count": 0}),
    (K.workflow_resumed(), {"type": "WorkflowResumed"}),
    (K.input_requested("r", "why?"), {"type": "InputRequested", "request_id": "r", "prompt": "why?"}),
    (K.input_received("r"), {"type": "InputReceived", "request_id": "r"}),
    (K.workflow_completed(duration_ms=42), {"type": "WorkflowCompleted", "duration_ms": 42}),
    (K.workflow_failed("e", 1), {"type": "WorkflowFailed", "error": "e", "duration_ms": 1}),
    (K.workflow_timed_out(elapsed_ms=5), {"type": "WorkflowTimedOut", "elapsed_ms": 5}),
]


def full_history():
    h = WorkflowHistory(RUN, "demo")
    for kind, _ in KINDS:
        h.push(kind)
    return h


@pytest.mark.parametrize("kind,expected", KINDS, ids=[d["type"] for _, d in KINDS])
def test_kind_dict_form_and_name(kind, expected):
    d = kind.to_dict()
    assert d == expected
    assert list(d) == list(expected)  # "type" first, then the fields in table order
    assert kind.type_name == expected["type"]
    assert repr(kind) == f"HistoryEventKind({expected['type']})"


def test_push_numbers_and_reads_back():
    h = WorkflowHistory(RUN, "demo")
    assert not h and h.is_empty() and len(h) == 0
    h.push(K.workflow_started({"q": "hi"}))
    h.push(K.workflow_completed(duration_ms=42))
    assert len(h) == h.len() == 2 and not h.is_empty() and h
    assert repr(h) == f"WorkflowHistory(run_id={RUN}, name=demo, events=2)"
    assert [e.sequence for e in h.events] == [0, 1]
    first, second = h.events, h.events
    assert first is not second and first[0] is not second[0]
    assert [e.to_dict() for e in first] == [e.to_dict() for e in second]
    assert repr(first[1]) == "HistoryEvent(seq=1, kind=WorkflowCompleted)"
    assert first[1].kind.to_dict() == {"type": "WorkflowCompleted", "duration_ms": 42}


def test_timestamp_forms_denote_the_same_instant():
    h = WorkflowHistory(RUN, "w")
    h.push(K.workflow_resumed())
    e = h.events[0]
    assert e.timestamp.endswith("+00:00")
    assert e.to_dict()["timestamp"].endswith("Z")
    assert e.timestamp[: -len("+00:00")] == e.to_dict()["timestamp"][:-1]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?Z", e.to_dict()["timestamp"])


@pytest.mark.parametrize(
    "given", [RUN.upper(), RUN.replace("-", ""), "{" + RUN + "}", "urn:uuid:" + RUN, "URN:UUID:" + RUN.upper()][:4]
)
def test_run_id_forms(given):
    assert WorkflowHistory(given, "w").run_id == RUN


def test_round_trips_keep_everything():
    h = full_history()
    text = h.to_json()
    assert " " not in text.replace("why?", "").replace("thing é", "")  # compact
    doc = json.loads(text)
    assert list(doc) == ["run_id", "workflow_name", "events"]
    assert list(doc["events"][0]) == ["timestamp", "sequence", "kind"]
    assert doc["events"][1]["kind"]["source_step"] is None
    assert doc == h.to_dict()
    for rebuilt in (WorkflowHistory.from_json(text), WorkflowHistory.from_dict(h.to_dict())):
        assert rebuilt.to_json() == text
        assert rebuilt.run_id == RUN and rebuilt.workflow_name == "demo" and len(rebuilt) == len(KINDS)


def test_rebuilt_sequences_kept_and_push_counts_entries():
    d = {
        "run_id": RUN,
        "workflow_name": "w",
        "events": [
            {"timestamp": "2024-03-01 12:00:00+02:00", "sequence": 5, "kind": {"type": "WorkflowResumed"}},
            {"timestamp": "2024-03-01T10:00:00.5z", "sequence": 2, "kind": ("StepDispatched", "s", "E")},
        ],
    }
    h = WorkflowHistory.from_dict(d)
    h.push(K.workflow_resumed())
    out = h.to_dict()["events"]
    assert [e["sequence"] for e in out] == [5, 2, 2]
    assert out[0]["timestamp"] == "2024-03-01T10:00:00Z"
    assert out[1]["timestamp"] == "2024-03-01T10:00:00.500Z"
    assert out[1]["kind"] == {"type": "StepDispatched", "step_name": "s", "event_type": "E"}


@pytest.mark.parametrize("given,written", [
    ("2024-03-01T12:00:00+02:00", "2024-03-01T10:00:00Z"),
    ("2024-03-01 12:00:00+0200", "2024-03-01T10:00:00Z"),
    ("2024-03-01t10:00:00utc", "2024-03-01T10:00:00Z"),
    ("2024-03-01T10:00:00.1234567891Z", "2024-03-01T10:00:00.123456789Z"),
    ("2024-03-01T10:00:00.000100-01:30", "2024-03-01T11:30:00.000100Z"),
])
def test_timestamp_forms_read(given, written):
    h = WorkflowHistory.from_dict(doc_with(timestamp=given))
    assert h.to_dict()["events"][0]["timestamp"] == written
    assert WorkflowHistory.from_json(json.dumps(doc_with(timestamp=given))).to_json() == h.to_json()


@dataclasses.dataclass
class Entry:
    timestamp: str
    sequence: int
    kind: dict


def test_python_reader_accepts_other_shapes():
    d = {
        "extra": object(),
        "events": (
            Entry("2024-01-01T00:00:00Z", 0, {"x": 1, "step_name": "s", "event_type": "E", "type": "StepDispatched"}),
            {"timestamp": "2024-01-01T00:00:00Z", "sequence": 1, "kind": {"type": "EventReceived", "event_type": b"E"}},
            {"timestamp": "2024-01-01T00:00:00Z", "sequence": 2,
             "kind": {"type": "WorkflowPaused", "reason": {"Manual": {}}, "pending_count": 1}},
            {"timestamp": "2024-01-01T00:00:00Z", "sequence": 3, "kind": {"type": "WorkflowStarted", "input": float("nan")}},
        ),
        "workflow_name": "w",
        "run_id": RUN,
    }
    kinds = [e["kind"] for e in WorkflowHistory.from_dict(d).to_dict()["events"]]
    assert kinds == [
        {"type": "StepDispatched", "step_name": "s", "event_type": "E"},
        {"type": "EventReceived", "event_type": "E", "source_step": None},
        {"type": "WorkflowPaused", "reason": "Manual", "pending_count": 1},
        {"type": "WorkflowStarted", "input": None},
    ]


def doc_with(kind=None, **entry):
    e = {"timestamp": "2024-01-01T00:00:00Z", "sequence": 0, "kind": kind if kind is not None else {"type": "WorkflowResumed"}}
    e.update(entry)
    return {"run_id": RUN, "workflow_name": "w", "events": [e]}


DICT_ERRORS = [
    ({"run_id": RUN, "workflow_name": "w"}, "missing field `events`"),
    ({"run_id": "abc", "workflow_name": "w", "events": []}, "UUID parsing failed: "),
    ({1: 2}, "dict keys must have type str"),
    (doc_with({"step_name": "a"}), "missing field `type`"),
    (doc_with({"type": 3}), "dict keys must have type str"),
    (doc_with({"type": "workflowStarted"}), f"unknown variant `workflowStarted`, expected one of {NAMES}"),
    (doc_with({"type": "StepFailed", "error": "x"}), "missing field `step_name`"),
    (doc_with(["StepDispatched", "s"]),
     "invalid length 1, expected struct variant HistoryEventKind::StepDispatched with 2 elements"),
    (doc_with(["WorkflowResumed", 1]), "invalid length 1, expected 0 elements in sequence"),
    (doc_with("WorkflowStarted"), 'invalid type: string "WorkflowStarted", expected internally tagged enum HistoryEventKind'),
    (doc_with(object()), "unsupported type object"),
    (doc_with({"type": "LlmCallCompleted", "provider": "p", "model": "m", "prompt_tokens": 4294967296,
               "completion_tokens": 0, "total_tokens": 0, "duration_ms": 0}),
     "invalid value: integer `4294967296`, expected u32"),
    (doc_with({"type": "WorkflowCompleted", "duration_ms": 3.0}), "invalid type: floating point `3.0`, expected u64"),
    (doc_with({"type": "WorkflowCompleted", "duration_ms": -1}), "invalid value: integer `-1`, expected u64"),
    (doc_with({"type": "WorkflowCompleted", "duration_ms": 2**64}),
     "invalid type: integer `18446744073709551616` as u128, expected any value"),
    (doc_with({"type": "WorkflowPaused", "reason": "manual", "pending_count": 0}),
     "unknown variant `manual`, expected `Manual` or `InputRequired`"),
    (doc_with({"type": "WorkflowPaused", "reason": {}, "pending_count": 0}),
     "invalid value: map, expected map with a single key"),
    (doc_with({"type": "WorkflowPaused", "reason": 1.5, "pending_count": 0}),
     "invalid type: floating point `1.5`, expected string or map"),
    (doc_with({"type": "InputReceived", "request_id": b"\xff"}), "invalid value: byte array, expected a string"),
    (doc_with({"type": "WorkflowStarted", "input": b"x"}), "invalid type: byte array, expected any valid JSON value"),
    (doc_with(sequence="x"), "TypeError: 'str' object cannot be interpreted as an integer"),
    (doc_with(timestamp="2024-01-01"), "premature end of input"),
    (doc_with(timestamp="2024-01-01T00:00:00Zx"), "trailing input"),
    ({"run_id": RUN, "workflow_name": "w", "events": [["2024-01-01T00:00:00Z", 0, ["WorkflowResumed"]]]},
     "unexpected type: 'list' object is not an instance of 'Mapping'"),
]


@pytest.mark.parametrize("data,message", DICT_ERRORS)
def test_from_dict_errors(data, message):
    with pytest.raises(RuntimeError) as info:
        WorkflowHistory.from_dict(data)
    text = str(info.value)
    assert text.startswith("Serialization error: "), text
    assert text[len("Serialization error: "):].startswith(message), text


def test_from_json_errors_carry_the_position():
    cases = [
        (json.dumps({"run_id": RUN, "workflow_name": "w"}), "missing field `events` at line 1 column "),
        (json.dumps(doc_with({"type": "Nope"})), "unknown variant `Nope`, expected one of "),
        ('{"run_id":"' + RUN + '","workflow_name":"w","events":[]} x', "trailing characters at line 1 column "),
        ('{"run_id":', "EOF while parsing a value at line 1 column 10"),
        ('{"workflow_name":"w","workflow_name":"w"}', "duplicate field `workflow_name` at line 1 column "),
    ]
    for text, message in cases:
        with pytest.raises(RuntimeError, match="^Serialization error: " + re.escape(message)):
            WorkflowHistory.from_json(text)
    # The JSON reader also takes the positional forms the dict reader refuses.
    h = WorkflowHistory.from_json(json.dumps([RUN, "w", [["2024-01-01T00:00:00Z", 4, ["WorkflowResumed"]]]]))
    assert h.events[0].sequence == 4


ARGUMENT_ERRORS = [
    (lambda: WorkflowHistory("abc", "w"), ValueError, "invalid run_id UUID 'abc': "),
    (lambda: WorkflowHistory(1, "w"), TypeError, "argument 'run_id': 'int' object is not an instance of 'str'"),
    (lambda: WorkflowHistory(RUN, None), TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    (lambda: WorkflowHistory(RUN, "w").push({"type": "WorkflowResumed"}), TypeError,
     "argument 'kind': 'dict' object is not an instance of 'HistoryEventKind'"),
    (lambda: K.step_dispatched(1, "E"), TypeError, "argument 'step_name': 'int' object is not an instance of 'str'"),
    (lambda: K.event_received("E", source_step=3), TypeError, "argument 'source_step': "),
    (lambda: K.workflow_paused(0, 1), TypeError, "argument 'reason': 'int' object is not an instance of 'PauseReason'"),
    (lambda: K.workflow_completed("1"), TypeError, "argument 'duration_ms': "),
    (lambda: K.llm_call_completed("p", "m", 4294967296, 0, 0, 0), OverflowError,
     "argument 'prompt_tokens': out of range integral type conversion attempted"),
    (lambda: K.llm_call_completed("p", "m", 0, 0, 0, -1), OverflowError, ""),
    (lambda: K.workflow_started({1: "x"}), RuntimeError, "Serialization error: "),
    (lambda: K.workflow_started(object()), RuntimeError, "Serialization error: unsupported type object"),
    (lambda: WorkflowHistory.from_dict([]), TypeError, "argument 'data': 'list' object is not an instance of 'dict'"),
    (lambda: WorkflowHistory.from_json(b"{}"), TypeError, "argument 'json': "),
    (lambda: vornex.HistoryEvent(), TypeError, "cannot create 'HistoryEvent' instances"),
    (lambda: K(), TypeError, "cannot create 'HistoryEventKind' instances"),
    (lambda: K.workflow_resumed(1), TypeError, "HistoryEventKind.workflow_resumed() takes 0 positional arguments but 1 was given"),
    (lambda: WorkflowHistory(RUN), TypeError, "WorkflowHistory.__new__() missing 1 required positional argument: 'name'"),
    (lambda: WorkflowHistory.from_dict(data={}, extra=1), TypeError,
     "WorkflowHistory.from_dict() got an unexpected keyword argument 'extra'"),
]


@pytest.mark.parametrize("call,exc,message", ARGUMENT_ERRORS)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    assert str(info.value).startswith(message), str(info.value)


def test_failed_push_leaves_history_unchanged():
    h = WorkflowHistory(RUN, "w")
    with pytest.raises(TypeError):
        h.push(None)
    assert len(h) == 0


def test_classes_are_final_and_documented():
    for cls in (WorkflowHistory, vornex.HistoryEvent, K):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert WorkflowHistory.__text_signature__ == "(run_id, name)"
    assert "Append-only history of events for a single workflow run." in WorkflowHistory.__doc__
    assert K.llm_call_completed.__text_signature__ == (
        "(provider, model, prompt_tokens, completion_tokens, total_tokens, duration_ms)"
    )
    assert K.workflow_started.__doc__ == "Workflow started executing with the given JSON-serializable input."
    assert K.to_dict.__doc__.startswith("Convert this event payload to a Python dict")
    assert WorkflowHistory.from_dict.__doc__.endswith("the `to_dict()` shape).")
    # The docstring's own example runs.
    example = WorkflowHistory.__doc__.split("Example::\n\n", 1)[1]
    exec("\n".join(line[4:] for line in example.splitlines()), {})
