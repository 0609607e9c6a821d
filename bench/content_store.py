"""The local-file content store with a 256 MiB object, against what a Python program does without it.

- put: `ContentStore.put(bytes)` against Python's own write-and-rename of the same bytes (write a
  temporary file in the same directory, rename it over the target), which is what the store does.
  A kernel copy of the cached file (`shutil.copyfile`) is shown on a second line, for scale.
- fetch_stream: `async for` over `fetch_stream` (chunks of at most 4096 bytes) against a Python
  `f.read(4096)` loop over the same file, both from the page cache.

Each side runs ROUNDS times, interleaved; the figures are medians of wall and CPU time (CPU of the
whole process, every thread). Both sides are checked to give the same bytes (SHA-256 of what a put
wrote and of what a fetch read, outside the timed runs). The resident set is sampled while the
fetch streams: its growth must not depend on the object's size.
"""

import asyncio
import hashlib
import os
import shutil
import statistics
import tempfile
import threading
import time

import vornex as vx

SIZE = 256 * 1024 * 1024
CHUNK = 4096
ROUNDS = int(os.environ.get("VORNEX_BENCH_ROUNDS", "5"))


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Sampler:
    def __init__(self):
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss())
            time.sleep(0.005)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def timed(fn):
    """Runs fn() and returns (its result, wall seconds, CPU seconds)."""
    c0, t0 = time.process_time(), time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0, time.process_time() - c0


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            h.update(block)
    return h.hexdigest()


def python_write_rename(directory, data, n):
    target = os.path.join(directory, f"python-{n}.bin")
    temp = os.path.join(directory, f".python-{n}.bin.tmp")
    with open(temp, "wb") as f:
        f.write(data)
    os.rename(temp, target)
    return target


def python_read_loop(path):
    total = 0
    largest = 0
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            n = len(chunk)
            total += n
            largest = max(largest, n)
    return total, largest


async def vornex_stream(store, handle):
    total = 0
    largest = 0
    async for chunk in await store.fetch_stream(handle):
        n = len(chunk)
        total += n
        largest = max(largest, n)
    return total, largest


def median(runs, key):
    return statistics.median(r[key] for r in runs)


async def main():
    data = os.urandom(SIZE)
    expected = hashlib.sha256(data).hexdigest()
    mib = SIZE / (1024 * 1024)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        store = vx.ContentStore.local_file(os.path.join(d, "store"))
        py_dir = os.path.join(d, "python")
        os.mkdir(py_dir)
        runs = {"put": [], "write_rename": [], "copyfile": [], "fetch_stream": [], "read_loop": []}
        handles = []

        # put, interleaved with the Python write-and-rename and the kernel copy.
        source = python_write_rename(py_dir, data, "source")
        for n in range(ROUNDS):
            c0, t0 = time.process_time(), time.perf_counter()
            handle = await store.put(data)
            runs["put"].append({"wall": time.perf_counter() - t0, "cpu": time.process_time() - c0})
            handles.append(handle)
            path, wall, cpu = timed(lambda: python_write_rename(py_dir, data, n))
            runs["write_rename"].append({"wall": wall, "cpu": cpu})
            _, wall, cpu = timed(lambda: shutil.copyfile(source, os.path.join(py_dir, f"copy-{n}.bin")))
            runs["copyfile"].append({"wall": wall, "cpu": cpu})
        # Same bytes on disk from every side.
        stored = (await store.resolve(handles[-1]))["path"]
        assert sha256_file(stored) == expected, "put wrote other bytes"
        assert sha256_file(path) == expected, "write-and-rename wrote other bytes"
        del data

        # fetch_stream against the read loop, over the same file (warm in the page cache).
        h = hashlib.sha256()
        async for chunk in await store.fetch_stream(handles[-1]):
            assert len(chunk) <= CHUNK
            h.update(chunk)
        assert h.hexdigest() == expected, "fetch_stream read other bytes"
        base = rss()
        with Sampler() as sampler:
            for _ in range(ROUNDS):
                c0, t0 = time.process_time(), time.perf_counter()
                total, largest = await vornex_stream(store, handles[-1])
                runs["fetch_stream"].append({"wall": time.perf_counter() - t0, "cpu": time.process_time() - c0})
                assert (total, largest) == (SIZE, CHUNK)
                (total, largest), wall, cpu = timed(lambda: python_read_loop(stored))
                runs["read_loop"].append({"wall": wall, "cpu": cpu})
                assert (total, largest) == (SIZE, CHUNK)
        growth = sampler.peak - base

    def line(name, key):
        wall, cpu = median(runs[key], "wall"), median(runs[key], "cpu")
        print(f"{name:<34}{wall * 1000:9.1f} ms {cpu * 1000:9.1f} ms CPU {mib / wall:9.1f} MiB/s")
        return wall, cpu

    print(f"object: {mib:.0f} MiB; medians of {ROUNDS} interleaved rounds; same bytes checked on every side")
    put_wall, put_cpu = line("put (bytes)", "put")
    wr_wall, wr_cpu = line("Python write + rename", "write_rename")
    cp_wall, _ = line("shutil.copyfile (kernel copy)", "copyfile")
    fs_wall, fs_cpu = line("fetch_stream (4 KiB chunks)", "fetch_stream")
    rl_wall, rl_cpu = line("Python f.read(4096) loop", "read_loop")
    print(f"resident growth while streaming: {growth / 1024:.0f} KiB")
    print(f"put vs kernel copy: {cp_wall / put_wall:.2f}x")
    print(f"ratio: put {wr_wall / put_wall:.2f}x Python write+rename (CPU {wr_cpu / put_cpu:.2f}x); "
          f"fetch_stream {rl_wall / fs_wall:.2f}x Python read loop (CPU {rl_cpu / fs_cpu:.2f}x) "
          f"(above 1: vornex faster; goal fetch_stream >= 1x)")


asyncio.run(main())
