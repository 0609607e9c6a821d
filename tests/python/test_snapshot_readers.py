"""The snapshot readers fed mutated input: every input ends in a value or a Python exception, never in
a crash; and what they accept their writers can write back."""
import json
import subprocess
import sys
import textwrap

import pytest

from vornex import PipelineSnapshot, WorkflowCheckpoint, WorkflowSnapshot

BASE = {
    "version": 1,
    "workflow_name": "wf",
    "run_id": "f9815422-a5e8-4a40-bc1b-74ea6b761c1c",
    "timestamp": "2026-12-16T17:25:22.833801182Z",
    "context_state": {
        "count": {"Json": {"n": [1, -2, 2.5, "héllo ☃", None, True, {"deep": [[[]]]}]}},
        "raw": {"Bytes": [0, 1, 255]},
        "pickled": {"Native": [128, 4, 75, 5, 46]},
        "plan.__vornex_meta__": {"Json": {"class_module": "m", "class_name": "P", "fields": ["x"], "transient": []}},
    },
    "collected_events": {"vornex::StartEvent": [{"data": {"body": "x"}}], "Job": [{"data": {"i": 1}}]},
    "pending_events": [{"event_type": "Job", "data": {"i": 2}, "source_step": "start"},
                       {"event_type": "Job", "data": {"i": 3}, "source_step": None}],
    "metadata": {"workflow_name": "wf", "run_id": "f9815422-a5e8-4a40-bc1b-74ea6b761c1c", "k": {"v": [1]}},
}

# The fuzz loop runs in a child, so that a crash fails this test with the child's signal instead of
# killing the test run.
FUZZ = textwrap.dedent(
    r"""
    import asyncio, json, random, sys
    from vornex import PipelineSnapshot, Workflow, WorkflowCheckpoint, WorkflowSnapshot, StartEvent, StopEvent, step

    base_text = sys.argv[1]
    rounds = int(sys.argv[2])
    rng = random.Random(16)
    packed = WorkflowSnapshot.from_json(base_text).to_msgpack()
    base = json.loads(base_text)
    # The other records that hold a run: a checkpoint's stored form and a pipeline snapshot.
    checkpoint = WorkflowCheckpoint(base["workflow_name"], base["run_id"], base["timestamp"],
                                    {"count": base["context_state"]["count"]["Json"], "s": "héllo"},
                                    [{"event_type": "Job", "data": {"i": 2}}], {"k": [1, "☃"]}).to_bytes()
    pipeline_text = json.dumps({
        "pipeline_name": "p", "run_id": base["run_id"], "timestamp": base["timestamp"], "current_stage_index": 1,
        "completed_stages": [{"name": "a", "output": {"x": ["é", 1.5]}, "skipped": False, "duration_ms": 4}],
        "active_snapshots": [{"stage_name": "b", "branch_name": "x", "workflow_snapshot": base}],
        "shared_state": {"k": [1]}, "input": {"in": None}})
    # Bytes that are not UTF-8 on their own, and escapes of lone surrogates.
    bad_bytes = [b"\xff", b"\xc3", b"\xed\xa0\x80", b"\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf"]
    bad_escapes = ["\\ud800", "\\udfff", "\\u0000", "\\ud83d\\u0041"]

    def mutate_bytes(data):
        data = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            choice = rng.random()
            at = rng.randrange(len(data) + 1)
            if choice < 0.3 and data:
                data[min(at, len(data) - 1)] = rng.randrange(256)
            elif choice < 0.55 and data:
                # in place, so that length prefixes still hold and the bytes reach a string's reader
                data[min(at, len(data) - 1)] = rng.choice([0xFF, 0xC3, 0x80, 0xED, 0xF4])
            elif choice < 0.6:
                data[at:at] = rng.choice(bad_bytes)
            elif choice < 0.75:
                del data[at:at + rng.randint(1, 8)]
            elif choice < 0.9:
                data = data[:at]
            else:
                data[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 6)))
        return bytes(data)

    def mutate_text(text):
        for _ in range(rng.randint(1, 3)):
            at = rng.randrange(len(text) + 1)
            choice = rng.random()
            if choice < 0.4:
                # inside a string: an escape that is not a whole character
                quote = text.find('"', at)
                if quote >= 0:
                    text = text[:quote + 1] + rng.choice(bad_escapes) + text[quote + 1:]
            elif choice < 0.6:
                text = text[:at] + rng.choice(["{", "[", "]", "}", ",", ":", '"', "1e999", "-", "9" * 30]) + text[at:]
            elif choice < 0.8:
                text = text[:at] + text[at + rng.randint(1, 6):]
            else:
                text = text[:at]
        return text

    def views(snapshot):
        for name in ("metadata", "context_state", "collected_events", "pending_events", "to_json", "to_msgpack",
                     "workflow_name", "run_id", "timestamp"):
            try:
                value = getattr(snapshot, name)
                value = value() if callable(value) else value
                if name == "context_state":
                    for item in value.values():
                        item.to_dict()
            except Exception:
                pass

    @step
    def start(ctx, ev: StartEvent):
        return StopEvent(result=1)

    async def resume_all(texts):
        wf = Workflow("wf", [start], timeout=5)
        for text in texts:
            for resume in (Workflow.resume, Workflow.resume_with_session_refs):
                try:
                    handler = await resume(text, wf)
                except Exception:
                    continue
                try:
                    await handler.abort()
                except Exception:
                    pass

    def checkpoint_views(record):
        for name in ("workflow_name", "run_id", "timestamp", "state", "metadata", "pending_events", "to_bytes"):
            try:
                value = getattr(record, name)
                value = value() if callable(value) else value
                if name == "pending_events":
                    for event in value:
                        event.data
            except Exception:
                pass
        repr(record)

    def pipeline_views(snapshot):
        for name in ("timestamp", "run_id", "input", "shared_state", "completed_stages", "active_snapshots", "to_json"):
            try:
                value = getattr(snapshot, name)
                value = value() if callable(value) else value
                if name == "completed_stages":
                    for stage in value:
                        stage.output
                if name == "active_snapshots":
                    for active in value:
                        views(WorkflowSnapshot.from_json(active.workflow_snapshot_json()))
            except Exception:
                pass

    texts = []
    for i in range(rounds):
        blob = mutate_bytes(packed)
        try:
            views(WorkflowSnapshot.from_msgpack(blob))
        except Exception:
            pass
        try:
            checkpoint_views(WorkflowCheckpoint.from_bytes(mutate_bytes(checkpoint)))
        except Exception:
            pass
        pipeline_raw = mutate_bytes(pipeline_text.encode()).decode("utf-8", "surrogateescape")
        for candidate in (pipeline_raw, mutate_text(pipeline_text)):
            try:
                pipeline_views(PipelineSnapshot.from_json(candidate))
            except Exception:
                pass
        raw = mutate_bytes(base_text.encode())
        text = raw.decode("utf-8", "surrogateescape")
        for candidate in (text, mutate_text(base_text)):
            try:
                views(WorkflowSnapshot.from_json(candidate))
            except Exception:
                pass
        if i % 10 == 0:
            texts.append(mutate_text(base_text))
    asyncio.run(resume_all(texts))
    print("ok")
    """
)


def test_readers_survive_mutated_input():
    child = subprocess.run([sys.executable, "-c", FUZZ, json.dumps(BASE), "3000"], capture_output=True, text=True,
                           timeout=300)
    assert child.returncode == 0 and child.stdout.strip() == "ok", (child.returncode, child.stderr[-3000:])


def test_texts_that_are_not_utf8_show_escaped():
    packed = bytearray(WorkflowSnapshot.from_json(json.dumps(BASE)).to_msgpack())
    at = packed.index(b"Json")
    packed[at + 1] = 0xFF
    with pytest.raises(Exception) as info:
        WorkflowSnapshot.from_msgpack(bytes(packed))
    assert "unknown variant `J\\xffon`" in str(info.value)
    at = packed.index(b"wf")
    packed[at + 1] = 0xC3
    packed[packed.index(b"J\xffon") + 1] = ord("s")
    with pytest.raises(Exception) as info:
        WorkflowSnapshot.from_msgpack(bytes(packed))
    assert "invalid utf8" in str(info.value)


@pytest.mark.parametrize("stamp, accepted", [
    ("9999-12-31T23:59:59-23:59", False),
    ("0000-01-01T00:00:00+00:01", False),
    ("9999-12-31T22:59:59-01:00", True),
    ("2026-12-16T17:25:22+05:30", True),
])
def test_timestamps_read_are_those_the_writer_can_write_back(stamp, accepted):
    text = json.dumps({**BASE, "timestamp": stamp})
    pipeline_text = json.dumps({"pipeline_name": "p", "run_id": BASE["run_id"], "timestamp": stamp,
                                "current_stage_index": 0, "completed_stages": [], "active_snapshots": [],
                                "shared_state": {}, "input": None})
    readers = [lambda: WorkflowSnapshot.from_json(text), lambda: PipelineSnapshot.from_json(pipeline_text),
               lambda: WorkflowCheckpoint("wf", timestamp=stamp)]
    if not accepted:
        for read in readers:
            with pytest.raises(Exception, match="input is out of range"):
                read()
        return
    snapshot = WorkflowSnapshot.from_json(text)
    again = WorkflowSnapshot.from_json(snapshot.to_json())
    assert WorkflowSnapshot.from_msgpack(again.to_msgpack()).timestamp == snapshot.timestamp
    pipeline = PipelineSnapshot.from_json(pipeline_text)
    assert PipelineSnapshot.from_json(pipeline.to_json()).timestamp == pipeline.timestamp
    checkpoint = WorkflowCheckpoint("wf", timestamp=stamp)
    assert WorkflowCheckpoint.from_bytes(checkpoint.to_bytes()).timestamp == checkpoint.timestamp


def test_bytes_after_a_msgpack_snapshot_are_refused_like_text_after_json():
    text = json.dumps(BASE)
    packed = WorkflowSnapshot.from_json(text).to_msgpack()
    with pytest.raises(Exception, match="trailing characters"):
        WorkflowSnapshot.from_json(text + " {}")
    for extra in (b"\x00", b"\xc1", packed):
        with pytest.raises(Exception, match=r"trailing bytes after the snapshot \(\d+ bytes\)"):
            WorkflowSnapshot.from_msgpack(packed + extra)
