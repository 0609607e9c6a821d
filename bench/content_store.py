"""The local-file content store with a 256 MiB object: `put` of the bytes and a streamed fetch
(`async for` over `fetch_stream`), side by side with `shutil.copyfile` of the same bytes, in one
run. Memory: the resident set is sampled while the fetch streams; its growth should not depend on
the object's size."""

import asyncio
import os
import shutil
import tempfile
import threading
import time

import vornex as vx

SIZE = 256 * 1024 * 1024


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


async def main():
    data = os.urandom(SIZE)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_TMP")) as d:
        src = os.path.join(d, "source.bin")
        with open(src, "wb") as f:
            f.write(data)
        start = time.perf_counter()
        shutil.copyfile(src, os.path.join(d, "copy.bin"))
        copy_s = time.perf_counter() - start

        store = vx.ContentStore.local_file(os.path.join(d, "store"))
        start = time.perf_counter()
        handle = await store.put(data)
        put_s = time.perf_counter() - start
        del data

        base = rss()
        total = 0
        with Sampler() as sampler:
            start = time.perf_counter()
            async for chunk in await store.fetch_stream(handle):
                total += len(chunk)
            fetch_s = time.perf_counter() - start
        assert total == SIZE
        mib = SIZE / (1024 * 1024)
        print(f"object: {mib:.0f} MiB")
        print(f"shutil.copyfile        {copy_s * 1000:8.1f} ms  {mib / copy_s:8.1f} MiB/s")
        print(f"put (bytes)            {put_s * 1000:8.1f} ms  {mib / put_s:8.1f} MiB/s  ({copy_s / put_s:.2f}x copy)")
        print(f"fetch_stream (4 KiB)   {fetch_s * 1000:8.1f} ms  {mib / fetch_s:8.1f} MiB/s  ({copy_s / fetch_s:.2f}x copy)")
        print(f"resident growth while streaming: {(sampler.peak - base) / 1024:.0f} KiB")


asyncio.run(main())
