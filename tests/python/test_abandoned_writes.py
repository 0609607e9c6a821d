"""Writes that are given up: a local-file put cancelled by its caller leaves no object and no
temporary, and the temporaries of writers killed in other processes are removed by the next store
or cache that opens the folder, while a live writer's stay."""

import asyncio
import os
import subprocess
import sys
import time

import pytest

import vornex as vx
from servers import Reply


def entries(folder):
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def temporaries(folder, tag):
    return [n for n in entries(folder) if n.startswith(".") and tag in n]


def wait_blocking(condition, what, limit=60.0):
    """Waits on this thread (the event loop's, which then runs nothing else) until `condition`."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"never saw {what}")


async def wait_on_loop(condition, what, limit=60.0):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen")
        await asyncio.sleep(0.01)


# ---- a cancelled put ------------------------------------------------------------------------------

CANCEL_POINTS = {
    # Cancelled as soon as it was asked for: the cancellation reaches the store only once the loop
    # runs again, and the loop is held until the put has touched the disk.
    "at the call": lambda root: bool(entries(root)),
    # While the store writes its temporary.
    "while writing": lambda root: bool(temporaries(root, ".tmp-")) or bool(entries(root)),
    # After the object is in place under its id, before the caller has its handle.
    "once written": lambda root: any(not n.startswith(".") for n in entries(root)),
}


@pytest.mark.parametrize("point", CANCEL_POINTS)
async def test_a_cancelled_put_leaves_nothing(tmp_path, point):
    root = tmp_path / "root"
    store = vx.ContentStore.local_file(root)
    body = bytes(64 << 20)
    put = store.put(body)
    if point == "at the call":
        put.cancel()
        wait_blocking(lambda: CANCEL_POINTS[point](root), "the put touch the disk")
    else:
        wait_blocking(lambda: CANCEL_POINTS[point](root), f"the put {point}")
        put.cancel()
    with pytest.raises(asyncio.CancelledError):
        await put
    # Whatever the put had done by the time the cancellation reached it is undone; nothing comes
    # back afterwards.
    await wait_on_loop(lambda: entries(root) == [], "removing what the cancelled put wrote")
    handle = await store.put(b"kept")
    assert await store.fetch_bytes(handle) == b"kept"
    assert entries(root) == [handle.id]


# ---- temporaries of killed writers --------------------------------------------------------------

# Puts without end into a content root.
CONTENT_WRITER = """
import asyncio, sys, vornex
async def main():
    store = vornex.ContentStore.local_file(sys.argv[1])
    body = bytes(16 << 20)
    while True:
        await store.put(body)
asyncio.run(main())
"""

# A live writer of this system holds an exclusive lock on its temporary for the temporary's whole
# life; this one does the same on a name of its own, and waits.
LIVE_HOLDER = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
print("holding", flush=True)
sys.stdin.read()
"""


def kill(child):
    child.kill()
    child.wait()


def temporaries_of_killed_writer(root):
    """Kills content writers until one leaves a temporary behind (a kill between two puts leaves
    none): the names it left."""
    for _ in range(50):
        child = subprocess.Popen([sys.executable, "-c", CONTENT_WRITER, str(root)])
        try:
            wait_blocking(lambda: temporaries(root, ".tmp-") or child.poll() is not None, "a temporary")
            assert child.poll() is None, "the writer stopped on its own"
        finally:
            kill(child)
        if left := temporaries(root, ".tmp-"):
            return left
    pytest.fail("no kill left a temporary")


async def test_a_content_root_removes_the_temporaries_of_killed_writers(tmp_path):
    root = tmp_path / "root"
    stale = temporaries_of_killed_writer(root)
    live_name = ".vornex_live.bin.tmp-0123456789abcdef"
    holder = subprocess.Popen([sys.executable, "-c", LIVE_HOLDER, str(root / live_name)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "holding\n"
        store = vx.ContentStore.local_file(root)
        left = temporaries(root, ".tmp-")
        assert not set(stale) & set(left)
        assert left == [live_name]
        handle = await store.put(b"after")
        assert await store.fetch_bytes(handle) == b"after"
    finally:
        kill(holder)
    # Its writer gone, the next opener takes that one too.
    vx.ContentStore.local_file(root)
    assert temporaries(root, ".tmp-") == []


DOWNLOADER = """
import asyncio, sys, vornex
async def main():
    await vornex.ModelCache.with_dir(sys.argv[1]).download("org/name", sys.argv[2])
asyncio.run(main())
"""


async def test_a_model_download_removes_the_temporaries_of_killed_downloads(tmp_path, http_server, monkeypatch):
    # Bodies that drip for as long as the client stays: the download holds its temporary.
    drip = Reply(chunks=[b"x" * 16], chunk_delay=0.05, endless=True)
    http_server.route("GET", "/org/name/resolve/main/model.bin", drip)
    http_server.route("GET", "/org/name/resolve/main/other.bin", drip)
    monkeypatch.setenv("HF_ENDPOINT", http_server.url(""))
    folder = tmp_path / "org" / "name"

    def start(name):
        child = subprocess.Popen([sys.executable, "-c", DOWNLOADER, str(tmp_path), name],
                                 env=dict(os.environ))
        wait_blocking(lambda: temporaries(folder, f".{name}.part-") or child.poll() is not None,
                      f"the temporary of {name}")
        assert child.poll() is None, "the download stopped on its own"
        return child

    killed = start("model.bin")
    kill(killed)
    stale = temporaries(folder, ".model.bin.part-")
    assert len(stale) == 1
    live = start("other.bin")
    try:
        live_temp = temporaries(folder, ".other.bin.part-")
        http_server.route("GET", "/org/name/resolve/main/model.bin", Reply(body=b"weights"))
        path = await vx.ModelCache.with_dir(tmp_path).download("org/name", "model.bin")
        assert open(path, "rb").read() == b"weights"
        assert temporaries(folder, ".model.bin.part-") == []
        assert temporaries(folder, ".other.bin.part-") == live_temp  # its download still runs
    finally:
        kill(live)
    http_server.route("GET", "/org/name/resolve/main/other.bin", Reply(body=b"more"))
    await vx.ModelCache.with_dir(tmp_path).download("org/name", "other.bin")
    assert entries(folder) == ["model.bin", "other.bin"]
