"""Remote sub-workflow calls per second over gRPC on 127.0.0.1, side by side with their floor.

One peer node (tests/cpp/support/peer_node.cpp, a process of its own) serves the peer protocol with
a one-step workflow ("test.echo", which ends with its input) and, on a second port, a bare gRPC
echo. One client process (build/bench/bench/cpp/peer_load) keeps 1 and then 32 calls in flight:
- peer: remote sub-workflow runs through vornex's gRPC peer client;
- echo: a bare unary call with the same request bytes to the echo (the floor: gRPC alone).
Target: a remote run costs at most 2x the floor per call (wall time per call at the same
concurrency).
"""

import json
import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("VORNEX_BENCH_BUILD", ROOT / "build/bench"))
LOAD = BUILD / "bench/cpp/peer_load"
NODE = BUILD / "tests/cpp/support/vornex_peer_node"
SECONDS = float(os.environ.get("VORNEX_PEER_BENCH_SECONDS", "3"))
ROUNDS = int(os.environ.get("VORNEX_PEER_BENCH_ROUNDS", "3"))
CONCURRENCY = (1, 32)
TARGET = 2.0


def run(kind, port, concurrency):
    out = subprocess.run([str(LOAD), "run", kind, f"127.0.0.1:{port}", str(concurrency), str(SECONDS)],
                         check=True, capture_output=True, text=True)
    if out.stderr:
        sys.stderr.write(out.stderr)
    return json.loads(out.stdout)


def main():
    env = dict(os.environ)
    env.pop("VORNEX_PEER_TOKEN", None)
    node = subprocess.Popen([str(NODE), "127.0.0.1:0", "bench-node"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        _, peer_port, _, echo_port = node.stdout.readline().split()
        ports = {"peer": peer_port, "echo": echo_port}
        print(f"{'in flight':>9} {'peer calls/s':>13} {'echo calls/s':>13} {'cost ratio':>11}  target <= {TARGET}x")
        for concurrency in CONCURRENCY:
            best = {}
            for _ in range(ROUNDS):  # alternate the two, keep each one's best window
                for kind in ("echo", "peer"):
                    w = run(kind, ports[kind], concurrency)
                    best[kind] = max(best.get(kind, 0.0), w["calls"] / w["seconds"])
            ratio = best["echo"] / best["peer"]
            verdict = "ok" if ratio <= TARGET else "MISSED"
            print(f"{concurrency:>9} {best['peer']:>13.0f} {best['echo']:>13.0f} {ratio:>10.2f}x  {verdict}")
    finally:
        node.stdin.close()
        node.wait(10)


if __name__ == "__main__":
    main()
