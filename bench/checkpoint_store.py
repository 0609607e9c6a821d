"""Checkpoint saves and loads: the LMDB store (RedbCheckpointStore) side by side with LangGraph's SQLite
checkpoint saver (PyPI `langgraph-checkpoint-sqlite`) storing equivalent data (50 state values, 10 queued
events), and concurrent saves beside a raw LMDB loop (PyPI `lmdb`). Every side is driven from Python on
one asyncio loop, as users call it.

- sequential saves: `await store.save(cp)` one after the other against `SqliteSaver.put`;
- loads: `await store.load(run_id)` against `SqliteSaver.get_tuple` (which gives the state as Python
  objects: the second load figure of vornex adds reading `state` and `pending_events`, the same work);
- concurrent saves: 50 tasks at a time, `asyncio.gather` of `store.save` against `asyncio.gather` of
  `AsyncSqliteSaver.aput` (LangGraph's API for saves from concurrent tasks), and against a raw LMDB loop
  that encodes the same records (`WorkflowCheckpoint.to_bytes`) and puts each group of 50 in one write
  transaction: the floor of a group commit.

Every save is durable when it returns: LMDB syncs each commit (data pages, then the meta page: two
fdatasync calls); SQLite runs in WAL mode with synchronous=FULL (one fdatasync per commit); the modes in
force are printed. Each side's records are read back after its runs and compared with what was saved.
Rounds are interleaved; figures are medians of wall and CPU time (CPU of the whole process).
"""

import asyncio
import os
import sqlite3
import statistics
import tempfile
import time
import uuid
from pathlib import Path

import vornex as vx

SAVES = 500
STATE_VALUES = 50
EVENTS = 10
CONCURRENT = 50
ROUNDS = int(os.environ.get("VORNEX_BENCH_ROUNDS", "3"))
LOAD_PASSES = 5


def state():
    return {
        f"key_{k}": {"text": "lorem ipsum dolor sit amet " * 2, "n": k, "score": k / 7, "tags": ["a", "b", "c"]}
        for k in range(STATE_VALUES)
    }


def events():
    return [{"event_type": f"app::Event{k}", "data": {"input": "hello world", "n": k}} for k in range(EVENTS)]


STATE = state()
EVENTS_LIST = events()


class Clock:
    """Wall and CPU time of one timed part, per operation."""

    def __init__(self, ops):
        self.ops = ops

    def __enter__(self):
        self.c0, self.t0 = time.process_time(), time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.wall = (time.perf_counter() - self.t0) / self.ops
        self.cpu = (time.process_time() - self.c0) / self.ops


def vornex_records(n):
    return [
        vx.WorkflowCheckpoint("bench", run_id=str(uuid.uuid4()), state=STATE, pending_events=EVENTS_LIST,
                              metadata={"step": 1})
        for _ in range(n)
    ]


def same_vornex(cp):
    return cp is not None and cp.state == STATE and [
        {"event_type": e.event_type, "data": e.data} for e in cp.pending_events
    ] == EVENTS_LIST


async def vornex_round(directory, out):
    store = vx.RedbCheckpointStore(str(Path(directory) / "vornex.db"))
    records = vornex_records(SAVES)
    with Clock(SAVES) as c:
        for cp in records:
            await store.save(cp)
    out["vx_seq"].append(c)
    ids = [cp.run_id for cp in records]
    for _ in range(LOAD_PASSES):
        with Clock(SAVES) as c:
            for r in ids:
                await store.load(r)
        out["vx_load"].append(c)
        with Clock(SAVES) as c:
            for r in ids:
                cp = await store.load(r)
                cp.state, cp.pending_events
        out["vx_load_state"].append(c)
    concurrent = vornex_records(SAVES)
    with Clock(SAVES) as c:
        for k in range(0, SAVES, CONCURRENT):
            await asyncio.gather(*(store.save(cp) for cp in concurrent[k : k + CONCURRENT]))
    out["vx_conc"].append(c)
    for cp in records + concurrent:
        assert same_vornex(await store.load(cp.run_id)), "vornex read back another record"


def raw_lmdb_round(directory, out):
    import lmdb

    env = lmdb.open(str(Path(directory) / "raw.db"), subdir=False, map_size=1 << 32, sync=True, metasync=True,
                    max_dbs=1)
    table = env.open_db(b"checkpoints")
    records = vornex_records(SAVES)
    with Clock(SAVES) as c:
        for k in range(0, SAVES, CONCURRENT):
            with env.begin(write=True, db=table) as txn:
                for cp in records[k : k + CONCURRENT]:
                    txn.put(uuid.UUID(cp.run_id).bytes, cp.to_bytes())
    out["raw_conc"].append(c)
    with env.begin(db=table) as txn:
        for cp in records:
            assert same_vornex(vx.WorkflowCheckpoint.from_bytes(txn.get(uuid.UUID(cp.run_id).bytes)))
    env.close()


def langgraph_payloads(n):
    from langgraph.checkpoint.base import empty_checkpoint

    configs, payloads = [], []
    for _ in range(n):
        cp = empty_checkpoint()
        cp["channel_values"] = {"state": STATE, "__pending__": EVENTS_LIST}
        payloads.append(cp)
        configs.append({"configurable": {"thread_id": str(uuid.uuid4()), "checkpoint_ns": ""}})
    return configs, payloads


def same_langgraph(t):
    return t is not None and t.checkpoint["channel_values"] == {"state": STATE, "__pending__": EVENTS_LIST}


def langgraph_round(directory, out, modes):
    from langgraph.checkpoint.sqlite import SqliteSaver

    conn = sqlite3.connect(str(Path(directory) / "langgraph.db"), check_same_thread=False)
    saver = SqliteSaver(conn)
    saver.setup()
    modes["SqliteSaver"] = (conn.execute("PRAGMA journal_mode").fetchone()[0],
                            conn.execute("PRAGMA synchronous").fetchone()[0])
    configs, payloads = langgraph_payloads(SAVES)
    with Clock(SAVES) as c:
        saved = [saver.put(cfg, cp, {"step": 1}, {}) for cfg, cp in zip(configs, payloads)]
    out["lg_seq"].append(c)
    for _ in range(LOAD_PASSES):
        with Clock(SAVES) as c:
            for cfg in saved:
                saver.get_tuple(cfg)
        out["lg_load"].append(c)
    for cfg in saved:
        assert same_langgraph(saver.get_tuple(cfg)), "LangGraph read back another record"
    conn.close()


async def langgraph_concurrent_round(directory, out, modes):
    from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

    async with AsyncSqliteSaver.from_conn_string(str(Path(directory) / "langgraph-aio.db")) as saver:
        await saver.setup()
        async with saver.conn.execute("PRAGMA journal_mode") as cur:
            journal = (await cur.fetchone())[0]
        async with saver.conn.execute("PRAGMA synchronous") as cur:
            sync = (await cur.fetchone())[0]
        modes["AsyncSqliteSaver"] = (journal, sync)
        configs, payloads = langgraph_payloads(SAVES)
        pairs = list(zip(configs, payloads))
        saved = []
        with Clock(SAVES) as c:
            for k in range(0, SAVES, CONCURRENT):
                saved += await asyncio.gather(*(saver.aput(cfg, cp, {"step": 1}, {}) for cfg, cp in pairs[k : k + CONCURRENT]))
        out["lg_conc"].append(c)
        for cfg in saved:
            assert same_langgraph(await saver.aget_tuple(cfg)), "AsyncSqliteSaver read back another record"


def have_langgraph():
    try:
        import langgraph.checkpoint.sqlite  # noqa: F401
        import langgraph.checkpoint.sqlite.aio  # noqa: F401
    except ImportError:
        return False
    return True


def have_lmdb():
    try:
        import lmdb  # noqa: F401
    except ImportError:
        return False
    return True


def main():
    keys = ["vx_seq", "vx_load", "vx_load_state", "vx_conc", "raw_conc", "lg_seq", "lg_load", "lg_conc"]
    out = {k: [] for k in keys}
    modes = {}
    lg, raw = have_langgraph(), have_lmdb()
    for _ in range(ROUNDS):
        with tempfile.TemporaryDirectory(dir=Path.cwd()) as directory:
            asyncio.run(vornex_round(directory, out))
            if raw:
                raw_lmdb_round(directory, out)
            if lg:
                langgraph_round(directory, out, modes)
                asyncio.run(langgraph_concurrent_round(directory, out, modes))

    def med(key):
        runs = out[key]
        return statistics.median(c.wall for c in runs), statistics.median(c.cpu for c in runs)

    def line(name, key):
        wall, cpu = med(key)
        print(f"{name:<46}{1 / wall:10.0f} /s {wall * 1e6:9.1f} us {cpu * 1e6:9.1f} us CPU")

    print(f"records: {STATE_VALUES} state values, {EVENTS} queued events; {SAVES} operations a run; "
          f"medians of {ROUNDS} rounds ({ROUNDS * LOAD_PASSES} for loads); same records read back on every side")
    line("vornex sequential saves", "vx_seq")
    line("vornex loads", "vx_load")
    line("vornex loads + state as Python objects", "vx_load_state")
    line(f"vornex saves, {CONCURRENT} concurrent tasks", "vx_conc")
    if raw:
        line(f"raw LMDB loop, {CONCURRENT} puts a transaction", "raw_conc")
    if lg:
        line("LangGraph SqliteSaver sequential puts", "lg_seq")
        line("LangGraph SqliteSaver get_tuple", "lg_load")
        line(f"LangGraph AsyncSqliteSaver, {CONCURRENT} concurrent", "lg_conc")
        print("durability: " + ", ".join(f"{k} journal_mode={j} synchronous={s}" for k, (j, s) in modes.items()))
    parts = []
    if lg:
        parts += [f"{med('lg_seq')[0] / med('vx_seq')[0]:.2f}x sequential saves",
                  f"{med('lg_conc')[0] / med('vx_conc')[0]:.2f}x concurrent saves",
                  f"{med('lg_load')[0] / med('vx_load')[0]:.2f}x loads "
                  f"({med('lg_load')[0] / med('vx_load_state')[0]:.2f}x with state read)"]
    if raw:
        parts.append(f"concurrent saves {med('raw_conc')[0] / med('vx_conc')[0]:.2f}x the raw LMDB loop")
    if parts:
        print("ratio (above 1: vornex faster): vs LangGraph " + ", ".join(parts) +
              " (goals: loads >= 2x, concurrent saves >= 0.8x raw LMDB)")
    else:
        print("langgraph-checkpoint-sqlite and lmdb not installed: vornex timed alone")


if __name__ == "__main__":
    main()
