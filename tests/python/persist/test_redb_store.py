"""RedbCheckpointStore on real files, and the CheckpointStore base class."""
import asyncio
import os
import subprocess
import sys

import pytest

import vornex
from vornex import CheckpointStore, PersistError, PersistedEvent, RedbCheckpointStore, WorkflowCheckpoint

RUN = "00112233-4455-6677-8899-aabbccddeeff"


def checkpoint(name="wf", run_id=RUN, ts="2024-05-06T07:08:09Z", **kw):
    return WorkflowCheckpoint(name, run_id=run_id, timestamp=ts, **kw)


async def test_save_load_list_delete(tmp_path):
    store = RedbCheckpointStore(str(tmp_path / "cp.db"))
    assert await store.list() == []
    cp = checkpoint(state={"n": 1, "nested": {"b": [1.5, None]}}, pending_events=[PersistedEvent("E", {"x": 1})],
                    metadata={"m": True})
    assert await store.save(cp) is None
    loaded = await store.load(RUN.upper().replace("-", ""))
    assert (loaded.workflow_name, loaded.run_id, loaded.timestamp) == ("wf", RUN, "2024-05-06T07:08:09+00:00")
    assert loaded.state == {"n": 1, "nested": {"b": [1.5, None]}}
    assert [(e.event_type, e.data) for e in loaded.pending_events] == [("E", {"x": 1})]
    assert loaded.metadata == {"m": True}

    await store.save(checkpoint(name="second"))  # same run id: replaced
    newer = checkpoint(name="newer", run_id="ffffffff-0000-4000-8000-000000000000", ts="2025-01-01T00:00:00Z")
    await store.save(newer)
    assert [c.workflow_name for c in await store.list()] == ["newer", "second"]

    assert await store.delete(f"urn:uuid:{RUN}") is None
    assert await store.load(RUN) is None
    assert await store.delete(RUN) is None  # deleting again succeeds


def test_damaged_file_is_a_persist_error_in_a_living_process(tmp_path):
    # Opened in a child process: a crash (SIGBUS on a truncated file, before the file was
    # checked) fails the test instead of ending pytest.
    path = str(tmp_path / "cp.db")

    async def fill():
        store = RedbCheckpointStore(path)
        for i in range(40):
            await store.save(checkpoint(run_id=f"00112233-4455-6677-8899-{i:012x}", state={"p": "x" * 3000}))

    asyncio.run(fill())
    data = open(path, "rb").read()
    child = (
        "import sys, vornex\n"
        "try:\n    vornex.RedbCheckpointStore(sys.argv[1])\n    print('opened')\n"
        "except vornex.PersistError as e:\n    print(e)\n"
    )
    for name, damaged in [("truncated", data[: len(data) // 2]), ("meta zeroed", bytes(4096) + data[4096:])]:
        damaged_path = tmp_path / f"{name}.db"
        damaged_path.write_bytes(damaged)
        run = subprocess.run([sys.executable, "-c", child, str(damaged_path)], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, (name, run.returncode, run.stderr[-2000:])
        assert run.stdout.startswith("database error: the database file is damaged: "), (name, run.stdout)


async def test_reopen_lock_and_open_errors(tmp_path):
    path = str(tmp_path / "cp.db")
    store = RedbCheckpointStore(path=path)
    await store.save(checkpoint())
    with pytest.raises(PersistError) as info:
        RedbCheckpointStore(path)
    assert str(info.value) == "database error: Database already open. Cannot acquire lock."
    del store
    reopened = RedbCheckpointStore(path)
    assert (await reopened.load(RUN)).workflow_name == "wf"
    assert repr(reopened) == "RedbCheckpointStore(...)"

    with pytest.raises(PersistError) as info:
        RedbCheckpointStore(str(tmp_path / "missing" / "cp.db"))
    assert str(info.value) == "database error: I/O error: No such file or directory (os error 2)"
    # A name with a NUL byte is refused by the path reader, as by Python's own file functions.
    with pytest.raises(ValueError, match="embedded null byte"):
        RedbCheckpointStore(str(tmp_path / "a\0b"))
    assert not os.path.exists(tmp_path / "a")


async def test_argument_errors_raise_at_the_call(tmp_path):
    store = RedbCheckpointStore(str(tmp_path / "cp.db"))
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.load("nope")
    with pytest.raises(ValueError, match="^invalid run_id UUID: "):
        store.delete("URN:UUID:" + RUN)
    with pytest.raises(TypeError):
        store.load(1)
    with pytest.raises(TypeError, match="checkpoint"):
        store.save({"workflow_name": "wf"})


async def test_unawaited_save_still_stores_and_concurrent_saves(tmp_path):
    store = RedbCheckpointStore(str(tmp_path / "cp.db"))
    fut = store.save(checkpoint())
    await asyncio.sleep(0)
    await asyncio.wait_for(asyncio.shield(fut), 10)
    assert await store.load(RUN) is not None
    many = [checkpoint(name=f"t{k}", run_id=f"{k:08x}-0000-4000-8000-000000000000") for k in range(50)]
    await asyncio.gather(*(store.save(c) for c in many))
    assert len(await store.list()) == 51


async def test_saves_apply_in_call_order_and_large_records_load(tmp_path):
    store = RedbCheckpointStore(str(tmp_path / "cp.db"))
    # Saves of one run id started one after another, none awaited yet: the last one stays.
    await asyncio.gather(*[store.save(checkpoint(state={"k": k})) for k in range(40)])
    assert (await store.load(RUN)).state == {"k": 39}
    # Small records load during the call, large ones on the blocking pool: the same records come back.
    big_state = {f"v{k}": "x" * 1000 for k in range(200)}
    big = checkpoint(run_id="ffffffff-0000-4000-8000-000000000000", state=big_state)
    await store.save(big)
    loaded = await store.load(big.run_id)
    assert (loaded.run_id, loaded.state) == (big.run_id, big_state)


def test_store_method_without_loop_raises(tmp_path):
    store = RedbCheckpointStore(str(tmp_path / "cp.db"))
    with pytest.raises(RuntimeError):
        store.list()


async def test_base_class():
    base = CheckpointStore()
    with pytest.raises(NotImplementedError, match=r"^subclass must override save\(\)$"):
        base.save(object())
    with pytest.raises(TypeError):
        base.load(1)
    with pytest.raises(NotImplementedError, match=r"^subclass must override list\(\)$"):
        base.list()
    with pytest.raises(NotImplementedError, match=r"^subclass must override delete\(\)$"):
        base.delete(RUN)

    class Memory(CheckpointStore):
        def __init__(self):
            super().__init__()
            self.items = {}

        async def save(self, checkpoint):
            self.items[checkpoint.run_id] = checkpoint

    m = Memory()
    await m.save(checkpoint())
    assert list(m.items) == [RUN]
    with pytest.raises(TypeError):
        type("Sub", (RedbCheckpointStore,), {})
    assert not issubclass(RedbCheckpointStore, CheckpointStore)


class Plain(CheckpointStore):
    pass


class WithInit(CheckpointStore):
    def __init__(self, path):
        self.path = path


class WithNew(CheckpointStore):
    def __new__(cls, path):
        self = super().__new__(cls)
        self.path = path
        return self

    def __init__(self, path):
        pass


# The base takes no arguments, so neither can a subclass's __init__ unless the subclass also
# defines __new__.
@pytest.mark.parametrize("make, ok", [
    (lambda: CheckpointStore(), True),
    (lambda: CheckpointStore(1), False),
    (lambda: CheckpointStore(path="x"), False),
    (lambda: Plain(), True),
    (lambda: Plain(1), False),
    (lambda: WithInit("x"), False),
    (lambda: WithNew("x"), True),
])
def test_base_class_construction(make, ok):
    if not ok:
        with pytest.raises(TypeError, match="takes no arguments"):
            make()
        return
    store = make()
    assert isinstance(store, CheckpointStore)
    with pytest.raises(NotImplementedError, match=r"^subclass must override list\(\)$"):
        store.list()


async def test_outside_entries_json_form_corrupt_and_markers(tmp_path):
    import base64
    import pickle
    import uuid

    import msgpack
    from lmdb_raw import put_raw

    path = tmp_path / "cp.db"
    RedbCheckpointStore(str(path))  # creates the file and table, then closes
    marker = {"__vornex_pickled__": base64.b64encode(pickle.dumps({1, 2})).decode()}
    with_marker = uuid.uuid4()
    put_raw(path, with_marker.bytes, msgpack.packb({
        "workflow_name": "m", "run_id": with_marker.bytes, "timestamp": "2024-05-06T07:08:09Z",
        "state": {"v": marker}, "pending_events": [{"event_type": "E", "data": marker}], "metadata": {"v": marker},
    }))
    as_json = uuid.uuid4()
    put_raw(path, as_json.bytes, (
        '{"workflow_name":"j","run_id":"%s","timestamp":"2024-05-07T00:00:00+02:00","state":{},'
        '"pending_events":[],"metadata":{}}' % as_json).encode())
    corrupt = uuid.uuid4()
    put_raw(path, corrupt.bytes, b"\x01garbage")

    store = RedbCheckpointStore(str(path))
    loaded = await store.load(str(with_marker))
    # Read back from a store, a marker is outside data: it stays a plain dict, nothing is unpickled.
    assert loaded.state == {"v": marker}
    assert loaded.metadata == {"v": marker}
    assert loaded.pending_events[0].data == marker
    assert (await store.load(str(as_json))).timestamp == "2024-05-06T22:00:00+00:00"
    with pytest.raises(PersistError, match="^serialization error: ") as on_load:
        await store.load(str(corrupt))
    # The undecodable entry fails the whole listing with the same error; other run ids still load.
    with pytest.raises(PersistError) as on_list:
        await store.list()
    assert str(on_list.value) == str(on_load.value)
    assert (await store.load(str(with_marker))).workflow_name == "m"
    await store.delete(str(corrupt))
    assert sorted(c.workflow_name for c in await store.list()) == ["j", "m"]
