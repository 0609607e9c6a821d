"""Checkpoint saves and loads per second: the LMDB store (RedbCheckpointStore) side by side with
LangGraph's SQLite checkpoint saver storing equivalent data (50 state values, 10 queued events).

Every save is durable when it returns: LMDB syncs each commit (data pages, then the meta page: two
fdatasync calls); the SQLite saver puts its database in WAL mode and commits each `put` with SQLite's
default synchronous=FULL, which in WAL mode syncs the log once per commit (one fdatasync, seen with
`strace -c -e trace=fdatasync`). The mode and setting in force are printed with the figures. `langgraph-checkpoint-sqlite` is only needed here; install it into a
separate environment (for example `python -m venv --system-site-packages ~/.cache/vornex-bench-venv` and
`~/.cache/vornex-bench-venv/bin/pip install langgraph-checkpoint-sqlite`) and run this file with that
interpreter. Without it, vornex is timed alone.
"""

import asyncio
import sqlite3
import tempfile
import time
import uuid
from pathlib import Path

import vornex as vx

SAVES = 500
STATE_VALUES = 50
EVENTS = 10
CONCURRENT = 50


def state():
    return {
        f"key_{k}": {"text": "lorem ipsum dolor sit amet " * 2, "n": k, "score": k / 7, "tags": ["a", "b", "c"]}
        for k in range(STATE_VALUES)
    }


def events():
    return [{"event_type": f"app::Event{k}", "data": {"input": "hello world", "n": k}} for k in range(EVENTS)]


async def bench_vornex(directory):
    store = vx.RedbCheckpointStore(str(Path(directory) / "vornex.db"))
    run_ids = [str(uuid.uuid4()) for _ in range(SAVES)]
    records = [
        vx.WorkflowCheckpoint("bench", run_id=r, state=state(), pending_events=events(), metadata={"step": 1})
        for r in run_ids
    ]
    start = time.perf_counter()
    for cp in records:
        await store.save(cp)
    saves = SAVES / (time.perf_counter() - start)
    start = time.perf_counter()
    for r in run_ids:
        assert await store.load(r) is not None
    loads = SAVES / (time.perf_counter() - start)
    # Saves from concurrent tasks (many runs checkpointing at once) share synced commits.
    start = time.perf_counter()
    for k in range(0, SAVES, CONCURRENT):
        await asyncio.gather(*(store.save(cp) for cp in records[k : k + CONCURRENT]))
    concurrent = SAVES / (time.perf_counter() - start)
    return saves, loads, concurrent


def bench_langgraph(directory):
    try:
        from langgraph.checkpoint.base import empty_checkpoint
        from langgraph.checkpoint.sqlite import SqliteSaver
    except ImportError:
        return None
    conn = sqlite3.connect(str(Path(directory) / "langgraph.db"), check_same_thread=False)
    saver = SqliteSaver(conn)
    saver.setup()
    durability = (conn.execute("PRAGMA journal_mode").fetchone()[0], conn.execute("PRAGMA synchronous").fetchone()[0])
    configs = []
    payloads = []
    for _ in range(SAVES):
        cp = empty_checkpoint()
        cp["channel_values"] = {**state(), "__pending__": events()}
        payloads.append(cp)
        configs.append({"configurable": {"thread_id": str(uuid.uuid4()), "checkpoint_ns": ""}})
    start = time.perf_counter()
    saved = [saver.put(c, cp, {"step": 1}, {}) for c, cp in zip(configs, payloads)]
    saves = SAVES / (time.perf_counter() - start)
    start = time.perf_counter()
    for c in saved:
        assert saver.get_tuple(c) is not None
    loads = SAVES / (time.perf_counter() - start)
    conn.close()
    return saves, loads, durability


def main():
    with tempfile.TemporaryDirectory(dir=Path.cwd()) as directory:
        vx_saves, vx_loads, vx_concurrent = asyncio.run(bench_vornex(directory))
        lg = bench_langgraph(directory)
    print(f"records: {STATE_VALUES} state values, {EVENTS} queued events; {SAVES} sequential operations each")
    print(f"vornex RedbCheckpointStore (LMDB): {vx_saves:10.0f} saves/s {vx_loads:10.0f} loads/s")
    print(f"  saves from {CONCURRENT} concurrent tasks: {vx_concurrent:10.0f} saves/s")
    if lg is None:
        print("langgraph-checkpoint-sqlite not installed: vornex timed alone")
        return
    print(f"langgraph SqliteSaver:             {lg[0]:10.0f} saves/s {lg[1]:10.0f} loads/s"
          f"  (journal_mode={lg[2][0]}, synchronous={lg[2][1]})")
    print(f"ratio: {vx_saves / lg[0]:.1f}x sequential saves, {vx_concurrent / lg[0]:.1f}x concurrent saves, "
          f"{vx_loads / lg[1]:.1f}x loads")


if __name__ == "__main__":
    main()
