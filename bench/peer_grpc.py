"""Remote sub-workflow calls over gRPC on 127.0.0.1, side by side with their floor.

One peer node (tests/cpp/support/peer_node.cpp, a process of its own) serves the peer protocol with
a one-step workflow ("test.echo", which ends with its input) and, on a second port, a bare echo:
the peer service's own unary call answered at once with the request's bytes, served with the same
server settings in the same process. One client process (build/bench/bench/cpp/peer_load) keeps 1
and then 32 calls in flight from the shared runtime's threads:
- peer: remote sub-workflow runs through vornex's gRPC peer client;
- echo: the same unary call with the same request bytes on a channel with the peer client's
  settings, made and awaited the same way (the floor: gRPC alone).
Each call's answer is checked (the run's result is its input; the echo's bytes are the request's).
Rounds alternate the two; figures are medians: wall time per call at the same concurrency, and CPU
per call of the client and of the node (user + system, from the kernel). Target: a remote run
costs at most 2x the floor per call.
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
SECONDS = float(os.environ.get("VORNEX_PEER_BENCH_SECONDS", "2"))
ROUNDS = int(os.environ.get("VORNEX_PEER_BENCH_ROUNDS", "5"))
CONCURRENCY = (1, 32)
TARGET = 2.0
TICK = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """User + system seconds of every thread of `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def run(kind, port, concurrency, node_pid):
    before = process_cpu(node_pid)
    out = subprocess.run([str(LOAD), "run", kind, f"127.0.0.1:{port}", str(concurrency), str(SECONDS)],
                         check=True, capture_output=True, text=True)
    node_cpu = process_cpu(node_pid) - before
    if out.stderr:
        sys.stderr.write(out.stderr)
    w = json.loads(out.stdout)
    return {"wall": w["seconds"] / w["calls"], "client_cpu": w["cpu_seconds"] / w["calls"],
            "node_cpu": node_cpu / w["all_calls"]}


def median(xs):
    return sorted(xs)[len(xs) // 2]


def main():
    env = dict(os.environ)
    env.pop("VORNEX_PEER_TOKEN", None)
    node = subprocess.Popen([str(NODE), "127.0.0.1:0", "bench-node"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        _, peer_port, _, echo_port = node.stdout.readline().split()
        ports = {"peer": peer_port, "echo": echo_port}
        print(f"{ROUNDS} interleaved rounds of {SECONDS:g} s, medians; load {os.getloadavg()[0]:.1f}")
        for concurrency in CONCURRENCY:
            runs = {"echo": [], "peer": []}
            for _ in range(ROUNDS):
                for kind in runs:
                    runs[kind].append(run(kind, ports[kind], concurrency, node.pid))
            m = {kind: {k: median([r[k] for r in rs]) for k in rs[0]} for kind, rs in runs.items()}
            ratio = m["peer"]["wall"] / m["echo"]["wall"]
            cpu = {kind: m[kind]["client_cpu"] + m[kind]["node_cpu"] for kind in m}
            verdict = "ok" if ratio <= TARGET else "MISSED"
            print(f"{concurrency:>2} in flight: peer {1 / m['peer']['wall']:,.0f} calls/s, echo {1 / m['echo']['wall']:,.0f} "
                  f"calls/s; cpu per call peer {m['peer']['client_cpu'] * 1e6:.0f}+{m['peer']['node_cpu'] * 1e6:.0f} us, "
                  f"echo {m['echo']['client_cpu'] * 1e6:.0f}+{m['echo']['node_cpu'] * 1e6:.0f} us (client+node); "
                  f"ratio {ratio:.2f}x (target <= {TARGET}x, {verdict}), cpu ratio {cpu['peer'] / cpu['echo']:.2f}x")
    finally:
        node.stdin.close()
        node.wait(10)


if __name__ == "__main__":
    main()
