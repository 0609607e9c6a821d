"""The workflow ping-pong with the OTLP trace export on, against the same run with it off.

Each child interpreter runs the ping-pong once to warm up and check the answer, then ROUNDS times;
off and on alternate, each in a fresh interpreter (the export cannot be switched off again once set
up), so a busy machine's drift falls on both alike. "On" is after init_otlp pointed at a local
collector (bench/helpers/otlp_collector.py, a separate process, so its work does not share the
measured one). Each run exports one span per step and one for the run; spans still queued when a
child ends are sent by its exit flush.

Two figures, medians over the pairs: wall time per run (median of the child's rounds), and the
child's whole-process CPU from the first timed round to its exit (user + system of every thread,
the exporter's and its exit flush included, read from the kernel when the child is reaped).
Target: the export costs at most 10% CPU. Both sides must have done the same work (every child
ran as many runs, each with the right answer), and the collector must have received every span.
"""
import asyncio
import os
import resource
import subprocess
import sys
import time

import vornex as vx

EVENTS = 2000
# Steps a run takes: kickoff, then ping for n = 0, 2, ..., EVENTS and pong for n = 1, 3, ..., EVENTS + 1.
STEPS = 1 + 2 * (EVENTS // 2 + 1)
ROUNDS = int(os.environ.get("VORNEX_OTLP_BENCH_ROUNDS", "10"))
PAIRS = int(os.environ.get("VORNEX_OTLP_BENCH_PAIRS", "7"))


class Ping(vx.Event):
    pass


class Pong(vx.Event):
    pass


@vx.step
async def kickoff(ctx, ev: vx.StartEvent):
    return Ping(n=0)


@vx.step
async def ping(ctx, ev: Ping):
    return Pong(n=ev.n + 1)


@vx.step
async def pong(ctx, ev: Pong):
    if ev.n >= EVENTS:
        return vx.StopEvent(result=ev.n)
    return Ping(n=ev.n + 1)


WORKFLOW = vx.Workflow("ping-pong", [kickoff, ping, pong], timeout=120)


async def run_once():
    handler = await WORKFLOW.run()
    return (await handler.result()).result


def cpu_seconds(usage):
    return usage.ru_utime + usage.ru_stime


async def timed_runs():
    """(CPU before the timed rounds, median wall per run, runs with the right answer)."""
    good = int(await run_once() == EVENTS + 1)  # warm up and check the answer
    cpu_start = cpu_seconds(resource.getrusage(resource.RUSAGE_SELF))
    walls = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        good += int(await run_once() == EVENTS + 1)
        walls.append(time.perf_counter() - start)
    return cpu_start, sorted(walls)[len(walls) // 2], good


def child(mode, port):
    if mode == "on":
        vx.init_otlp(vx.OtlpConfig(endpoint=f"http://127.0.0.1:{port}", service_name="bench"))
    cpu_start, wall, good = asyncio.run(timed_runs())
    print(cpu_start, wall, good, flush=True)


def run_child(mode, port):
    """(wall per run, CPU from the first timed round to the exit) of one child."""
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", mode, port], stdout=subprocess.PIPE,
                            text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        raise SystemExit(f"the {mode} child failed ({code})")
    cpu_start, wall, good = out.split()
    # The same work on both sides: every run of every child gave the right answer.
    if int(good) != ROUNDS + 1:
        raise SystemExit(f"the {mode} child had {good} right answers in {ROUNDS + 1} runs")
    return float(wall), cpu_seconds(usage) - float(cpu_start)


def median(xs):
    return sorted(xs)[len(xs) // 2]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers", "otlp_collector.py")
    collector = subprocess.Popen([sys.executable, helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = collector.stdout.readline().strip()
    load = os.getloadavg()[0]
    runs = {"off": [], "on": []}
    for _ in range(PAIRS):
        for mode in ("off", "on"):
            runs[mode].append(run_child(mode, port))
    collector.stdin.close()
    received = int(collector.stdout.readline())
    collector.wait()
    # Every step and every run of every "on" child, warm-up included: one span each.
    expected = PAIRS * (ROUNDS + 1) * (STEPS + 1)
    if received != expected:
        raise SystemExit(f"the collector received {received} spans, not {expected}")
    wall = {m: median([w for w, _ in r]) for m, r in runs.items()}
    cpu = {m: median([c for _, c in r]) for m, r in runs.items()}
    print(f"ping-pong {EVENTS} events, {PAIRS} pairs of children x {ROUNDS} runs, medians, load {load:.1f}: "
          f"export off {wall['off'] * 1e3:.1f} ms/run ({STEPS / wall['off']:,.0f} steps/s), cpu {cpu['off']:.2f} s; "
          f"on {wall['on'] * 1e3:.1f} ms/run, cpu {cpu['on']:.2f} s; {received} spans received, all of them")
    print(f"otlp export on/off: cpu ratio {cpu['on'] / cpu['off']:.3f} (target <= 1.1), wall ratio {wall['on'] / wall['off']:.3f}")


if __name__ == "__main__":
    main()
