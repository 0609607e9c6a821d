"""Times `import vornex` in a fresh interpreter against `import json`, and prints the ratio."""

import statistics
import subprocess
import sys
import time

RUNS = 15


def median_import_seconds(module):
    samples = []
    for _ in range(RUNS):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", f"import {module}"], check=True)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main():
    baseline = median_import_seconds("json")
    ours = median_import_seconds("vornex")
    print(f"import json:   {baseline * 1000:8.2f} ms (median of {RUNS}, whole interpreter start)")
    print(f"import vornex: {ours * 1000:8.2f} ms")
    print(f"ratio vornex/json: {ours / baseline:.2f}")


if __name__ == "__main__":
    main()
