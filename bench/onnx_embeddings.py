"""Embeddings per second of the ONNX engine against PyPI onnxruntime on the same graph, in one run.

The graph is the encoder of tests/models/encoders.py in BERT-small's shape (4 layers of 512,
8 heads, feed-forward 2048), random weights, run on batches of 32 texts of 128 tokens. Before
anything is timed, both sides run the batch and their outputs must agree within the tolerance of
the engine's tests (1e-4). Then, for 8 and for 2 threads (both sides held to the same cores, the
engine through the process's CPU affinity, onnxruntime through it and its thread count), the two
are timed in turns, several times, and the median of each is compared.

Environment: VORNEX_ONNX_TOOL (the engine's command-line tool), VORNEX_ONNX_THREADS ("8,2"),
VORNEX_ONNX_REPEATS (3 turns each).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import onnx
import onnxruntime as ort

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "models"))
import encoders  # noqa: E402

BATCH, SEQUENCE, ROUNDS = 32, 128, 5
TOLERANCE = 1e-4  # as tests/cpp/local/onnx/crosscheck.py
TOOL = os.environ.get("VORNEX_ONNX_TOOL", os.path.join("build", "bench", "bench", "cpp", "bench_onnx_tool"))
THREADS = [int(t) for t in os.environ.get("VORNEX_ONNX_THREADS", "8,2").split(",")]
REPEATS = int(os.environ.get("VORNEX_ONNX_REPEATS", "3"))


def ours_outputs(path, feeds, tmp):
    inputs = [{"shape": list(v.shape), "ints": v.reshape(-1).tolist()} for v in feeds.values()]
    request = os.path.join(tmp, "inputs.json")
    with open(request, "w") as f:
        json.dump({"inputs": inputs}, f)
    run = subprocess.run([TOOL, "run", path, request], capture_output=True, text=True, check=True)
    out = json.loads(run.stdout)["outputs"][0]
    return np.asarray(out["data"], dtype=np.float32).reshape(out["shape"])


def time_theirs(session, feeds):
    session.run(None, feeds)
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(ROUNDS):
        session.run(None, feeds)
    return time.perf_counter() - wall, time.process_time() - cpu


def time_ours(path):
    run = subprocess.run([TOOL, "bench", path, str(BATCH), str(SEQUENCE), str(ROUNDS)], capture_output=True,
                         text=True, check=True)
    result = json.loads(run.stdout)
    return result["seconds"], result["cpu_seconds"]


def main():
    cores = sorted(os.sched_getaffinity(0))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.onnx")
        onnx.save(encoders.onnx_graph(encoders.make_weights(encoders.BENCH, seed=5), encoders.BENCH), path)
        ids = ((np.arange(BATCH * SEQUENCE) * 7919) % 8000 + 5).reshape(BATCH, SEQUENCE).astype(np.int64)
        feeds = {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": np.zeros_like(ids)}

        theirs = ort.InferenceSession(path).run(None, feeds)[0]
        mine = ours_outputs(path, feeds, tmp)
        difference = float(np.max(np.abs(mine.astype(np.float64) - theirs)))
        if mine.shape != theirs.shape or not np.allclose(mine, theirs, atol=TOLERANCE, rtol=TOLERANCE):
            print(f"outputs differ: shape {mine.shape} vs {theirs.shape}, max difference {difference:.3g}")
            return 1
        print(f"batch {BATCH} x {SEQUENCE} tokens, BERT-small shape, {ROUNDS} rounds a turn, {REPEATS} turns a side; "
              f"outputs agree (max difference {difference:.2g}, max |value| {np.max(np.abs(theirs)):.2f})")

        for threads in THREADS:
            if threads > len(cores):
                print(f"{threads} threads: skipped, {len(cores)} cores available")
                continue
            os.sched_setaffinity(0, cores[:threads])
            options = ort.SessionOptions()
            options.intra_op_num_threads = threads
            options.inter_op_num_threads = 1
            session = ort.InferenceSession(path, options)
            our_runs, their_runs = [], []
            for _ in range(REPEATS):
                their_runs.append(time_theirs(session, feeds))
                our_runs.append(time_ours(path))
            os.sched_setaffinity(0, cores)
            ours_s = statistics.median(w for w, _ in our_runs)
            their_s = statistics.median(w for w, _ in their_runs)
            ours_cpu = statistics.median(c for _, c in our_runs) / ours_s
            their_cpu = statistics.median(c for _, c in their_runs) / their_s
            ours_eps, their_eps = BATCH * ROUNDS / ours_s, BATCH * ROUNDS / their_s
            print(f"{threads} threads: vornex {ours_eps:7.1f} embeddings/s ({ours_s:.2f} s wall, {ours_cpu:.1f} cores)"
                  f"   onnxruntime {their_eps:7.1f} embeddings/s ({their_s:.2f} s wall, {their_cpu:.1f} cores)"
                  f"   ratio {ours_eps / their_eps:.2f}x (target >= 0.7x)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
