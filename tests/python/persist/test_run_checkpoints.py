"""Workflows that checkpoint after each step: what each save holds, a run killed mid-way and resumed in a new
process, a failing store, and the builder's checks."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

from vornex import (
    CheckpointStore,
    Event,
    PersistedEvent,
    PersistError,
    RedbCheckpointStore,
    StartEvent,
    StopEvent,
    Workflow,
    WorkflowBuilder,
    WorkflowCheckpoint,
    step,
)

# Counts to `steps` one step at a time. The state holds a JSON value, a list, a pickled value (a set) and raw
# bytes, so every kind of state value goes through the checkpoints.
PROGRAM = textwrap.dedent(
    """
    import asyncio, json, os, sys, time
    from vornex import Event, RedbCheckpointStore, StartEvent, StopEvent, Workflow, WorkflowBuilder, step

    STEPS = 6
    KILL_AT = int(os.environ.get("KILL_AT", "0"))

    @step
    def begin(ctx, ev: StartEvent):
        ctx.set("n", 0)
        ctx.set("log", [])
        ctx.set("seen", {0})
        ctx.set_bytes("raw", b"\\x00")
        return Event("Tick", i=1)

    @step(accepts=["Tick"])
    def tick(ctx, ev):
        n = ctx.get("n") + 1
        ctx.set("n", n)
        ctx.set("log", ctx.get("log") + [ev.i])
        ctx.set("seen", ctx.get("seen") | {n})
        ctx.set_bytes("raw", ctx.get_bytes("raw") + bytes([n]))
        if n == KILL_AT:
            print("at", n, flush=True)
            time.sleep(60)
        if n == STEPS:
            return StopEvent(result={"n": n, "log": ctx.get("log"), "seen": sorted(ctx.get("seen")),
                                     "raw": ctx.get_bytes("raw").hex()})
        return Event("Tick", i=ev.i + 1)

    async def main(mode, path):
        store = RedbCheckpointStore(path)
        wf = WorkflowBuilder("counter").step(begin).step(tick).checkpoint_store(store).checkpoint_after_step(True).build()
        if mode == "run":
            handler = await wf.run()
        else:
            [latest] = await store.list()
            print("resuming after", latest.state["n"], flush=True)
            handler = await Workflow.resume_from_checkpoint(latest, wf)
        result = await handler.result()
        print("result", json.dumps(result.result), flush=True)

    asyncio.run(main(sys.argv[1], sys.argv[2]))
    """
)


def program_env(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env


def result_of(output):
    [line] = [line for line in output.splitlines() if line.startswith("result ")]
    return json.loads(line[len("result "):])


def test_a_run_killed_mid_way_resumes_in_a_new_process_and_ends_like_a_whole_run(tmp_path):
    script = tmp_path / "counter.py"
    script.write_text(PROGRAM)
    whole = subprocess.run(
        [sys.executable, str(script), "run", str(tmp_path / "whole.db")],
        capture_output=True, text=True, env=program_env(), timeout=60, check=True,
    )
    expected = result_of(whole.stdout)
    assert expected == {"n": 6, "log": [1, 2, 3, 4, 5, 6], "seen": [0, 1, 2, 3, 4, 5, 6], "raw": "00010203040506"}

    killed = subprocess.Popen(
        [sys.executable, str(script), "run", str(tmp_path / "killed.db")],
        stdout=subprocess.PIPE, text=True, env=program_env(KILL_AT="4"),
    )
    try:
        assert killed.stdout.readline().strip() == "at 4"
    finally:
        killed.send_signal(signal.SIGKILL)
        killed.wait(timeout=30)
        killed.stdout.close()
    assert killed.returncode == -signal.SIGKILL

    resumed = subprocess.run(
        [sys.executable, str(script), "resume", str(tmp_path / "killed.db")],
        capture_output=True, text=True, env=program_env(), timeout=60,
    )
    assert resumed.returncode == 0, resumed.stderr
    # The latest checkpoint is the one after the third tick; the fourth runs again.
    assert "resuming after 3" in resumed.stdout
    assert result_of(resumed.stdout) == expected


class Recording(CheckpointStore):
    def __init__(self):
        self.saved = []

    async def save(self, checkpoint):
        self.saved.append(checkpoint)


@step
def first(ctx, ev: StartEvent):
    ctx.set("n", 1)
    ctx.set("kept", (1, 2))  # a tuple is pickled
    return Event("Next", value=ev.start)


@step(accepts=["Next"])
async def second(ctx, ev):
    ctx.set("n", ctx.get("n") + 1)
    return StopEvent(result=ev.value + ctx.get("n"))


def checkpointing(store):
    return WorkflowBuilder("two").step(first).step(second).checkpoint_store(store).checkpoint_after_step(True).build()


async def test_each_step_saves_the_state_and_the_next_events():
    store = Recording()
    handler = await checkpointing(store).run(start=40)
    assert (await handler.result()).result == 42
    assert [c.state["n"] for c in store.saved] == [1, 2]
    assert [[e.event_type for e in c.pending_events] for c in store.saved] == [["Next"], ["vornex::StopEvent"]]
    assert store.saved[0].pending_events[0].data["value"] == 40
    assert {c.workflow_name for c in store.saved} == {"two"}
    assert len({c.run_id for c in store.saved}) == 1
    assert store.saved[0].metadata["run_id"] == store.saved[0].run_id
    # Outside data: the pickled value shows as its marker, a plain dict.
    assert list(store.saved[0].state["kept"]) == ["__vornex_pickled__"]
    # Resumed from the first save, the run ends the same way, and the pickled value is honoured.
    again = Recording()
    resumed = await Workflow.resume_from_checkpoint(store.saved[0], checkpointing(again))
    assert (await resumed.result()).result == 42
    assert [c.run_id for c in again.saved] == [store.saved[0].run_id]


class KeepsBytes(CheckpointStore):
    """A store written in Python that keeps only each checkpoint's stored form, as a database would."""

    def __init__(self):
        self.rows = {}

    async def save(self, checkpoint):
        self.rows[checkpoint.run_id] = checkpoint.to_bytes()

    async def load(self, run_id):
        row = self.rows.get(run_id)
        return None if row is None else WorkflowCheckpoint.from_bytes(row)


async def test_a_python_store_keeping_bytes_resumes_with_pickled_state():
    @step(accepts=["Next"])
    async def check(ctx, ev):
        kept = ctx.get("kept")
        return StopEvent(result=[type(kept).__name__, list(kept), ev.value])

    store = KeepsBytes()
    wf = WorkflowBuilder("b").step(first).step(check).checkpoint_store(store).checkpoint_after_step(True)
    handler = await wf.build().run(start=5)
    assert (await handler.result()).result == ["tuple", [1, 2], 5]
    [(run_id, row)] = store.rows.items()
    # The record read back gives the same bytes again; resuming from it rebuilds the tuple.
    loaded = await store.load(run_id)
    assert loaded.to_bytes() == row
    assert list(loaded.state["kept"]) == ["__vornex_pickled__"]  # its attribute is still outside data
    resumed = await Workflow.resume_from_checkpoint(loaded, wf.build())
    assert (await resumed.result()).result == ["tuple", [1, 2], 5]


def test_checkpoint_bytes_errors():
    good = WorkflowCheckpoint("w", state={"a": [1, {"b": None}]}, pending_events=[PersistedEvent("E", 1)])
    back = WorkflowCheckpoint.from_bytes(good.to_bytes())
    assert (back.run_id, back.timestamp, back.state, back.pending_events[0].data) == (
        good.run_id, good.timestamp, good.state, 1)
    with pytest.raises(PersistError, match="^serialization error: "):
        WorkflowCheckpoint.from_bytes(b"\x01junk")
    with pytest.raises(TypeError, match="data"):
        WorkflowCheckpoint.from_bytes(bytearray(good.to_bytes()))
    # A value shaped like the module's pickled-value marker cannot be put in by a caller.
    with pytest.raises(ValueError, match="reserved"):
        WorkflowCheckpoint("w", state={"v": {"__vornex_pickled__": "gAN9cQAu"}})


async def test_the_database_store_holds_the_last_checkpoint(tmp_path):
    store = RedbCheckpointStore(str(tmp_path / "cp.db"))
    handler = await checkpointing(store).run(start=1)
    assert (await handler.result()).result == 3
    [latest] = await store.list()
    assert latest.state["n"] == 2
    assert [e.event_type for e in latest.pending_events] == ["vornex::StopEvent"]


class Failing(CheckpointStore):
    async def save(self, checkpoint):
        raise OSError("disk full")


async def test_a_failing_store_fails_the_run():
    ran = []

    @step(accepts=["Next"])
    def never(ctx, ev):
        ran.append(ev)
        return StopEvent(result=None)

    wf = WorkflowBuilder("f").step(first).step(never).checkpoint_store(Failing()).checkpoint_after_step(True).build()
    handler = await wf.run(start=1)
    with pytest.raises(RuntimeError, match="^Workflow error: checkpoint save failed: OSError: disk full$"):
        await handler.result()
    assert ran == []


def test_builder_checks_the_store_when_checkpointing_is_on():
    b = WorkflowBuilder("b").step(first).step(second)
    assert b.checkpoint_store(object()) is b and b.checkpoint_after_step(False) is b
    b.build()  # a store that is not used is not checked
    with pytest.raises(TypeError, match="save"):
        b.checkpoint_after_step(True).build()
    with pytest.raises(ValueError, match="needs a checkpoint store"):
        b.checkpoint_store(None).build()
    with pytest.raises(TypeError, match="checkpoint"):
        Workflow.resume_from_checkpoint({"run_id": "x"}, b.checkpoint_store(Recording()).build())
