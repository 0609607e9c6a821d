"""Times `import vornex` in a fresh interpreter against `import json`, and prints the ratio.

Each sample is a whole interpreter run (start, import, exit); the two sides alternate so that a
change in the machine's load hits both. Wall and CPU (user plus system of the child) are medians.
Both sides must print the module's name, which shows the import really happened.
"""

import os
import resource
import statistics
import subprocess
import sys
import time

RUNS = 21


def one_import(module):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    out = subprocess.run([sys.executable, "-c", f"import {module}; print({module}.__name__)"], check=True,
                         capture_output=True, text=True).stdout.strip()
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    assert out == module, out
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    samples = {"json": [], "vornex": []}
    one_import("vornex")  # warm the file cache
    for _ in range(RUNS):
        for module in samples:
            samples[module].append(one_import(module))
    med = {m: (statistics.median(w for w, _ in s), statistics.median(c for _, c in s)) for m, s in samples.items()}
    print(f"load average {os.getloadavg()[0]:.1f}; medians of {RUNS} interleaved runs, whole interpreter start")
    for module, (wall, cpu) in med.items():
        print(f"import {module:<7} {wall * 1000:8.2f} ms wall {cpu * 1000:8.2f} ms CPU")
    print(f"ratio vornex/json: {med['vornex'][0] / med['json'][0]:.2f} wall, {med['vornex'][1] / med['json'][1]:.2f} CPU")


if __name__ == "__main__":
    main()
