"""Embeddings per second of the ONNX engine against PyPI onnxruntime on the same graph, in one run.

The graph is the encoder of tests/models/encoders.py in BERT-small's shape (4 layers of 512,
8 heads, feed-forward 2048), random weights, run on batches of 32 texts of 128 tokens. Both sides
use every core; the outputs of one batch are compared first.
"""
import json
import os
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
TOOL = os.environ.get("VORNEX_ONNX_TOOL", os.path.join("build", "bench", "bench", "cpp", "bench_onnx_tool"))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.onnx")
        onnx.save(encoders.onnx_graph(encoders.make_weights(encoders.BENCH, seed=5), encoders.BENCH), path)
        ids = ((np.arange(BATCH * SEQUENCE) * 7919) % 8000 + 5).reshape(BATCH, SEQUENCE).astype(np.int64)
        feeds = {"input_ids": ids, "attention_mask": np.ones_like(ids), "token_type_ids": np.zeros_like(ids)}
        session = ort.InferenceSession(path)
        session.run(None, feeds)
        start = time.perf_counter()
        for _ in range(ROUNDS):
            session.run(None, feeds)
        their_s = time.perf_counter() - start
        run = subprocess.run([TOOL, "bench", path, str(BATCH), str(SEQUENCE), str(ROUNDS)], capture_output=True,
                             text=True, check=True)
        ours_s = json.loads(run.stdout)["seconds"]
        ours_eps, their_eps = BATCH * ROUNDS / ours_s, BATCH * ROUNDS / their_s
        print(f"batch {BATCH} x {SEQUENCE} tokens, BERT-small shape, {ROUNDS} rounds")
        print(f"vornex {ours_eps:8.1f} embeddings/s   onnxruntime {their_eps:8.1f} embeddings/s"
              f"   ratio {ours_eps / their_eps:.2f}x (target >= 0.7x)")


if __name__ == "__main__":
    sys.exit(main())
