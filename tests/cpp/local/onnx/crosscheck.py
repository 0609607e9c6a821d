"""Cross-checks the ONNX engine against PyPI onnxruntime on the same graphs.

    crosscheck.py ONNX_TOOL

The tiny encoder of tests/models/encoders.py (three and two inputs, padded batches), and one
small graph per operator shape the engine knows, each run by both on the same random inputs;
every output must agree within 1e-4.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "models"))
import encoders  # noqa: E402

F, I, B = TensorProto.FLOAT, TensorProto.INT64, TensorProto.BOOL
rng = np.random.default_rng(3)


def graph(nodes, inputs, outputs, inits=(), opset=17):
    g = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(n, t, s) for n, t, s in inputs],
                          [helper.make_tensor_value_info(n, t, None) for n, t in outputs],
                          [numpy_helper.from_array(v, n) for n, v in inits])
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def n(op, ins, outs, **attrs):
    return helper.make_node(op, ins, outs, **attrs)


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


def fused_chains():
    """The spellings of layer normalisation, GELU and a bias that the engine computes as one
    operator, in several exporters' orders, and the same chains with an inner value read from
    outside (which must not be fused)."""
    c = lambda v: np.array(v, np.float32)  # noqa: E731
    inits = [("half", c(0.5)), ("one", c(1.0)), ("root2", c(np.sqrt(2.0))), ("inv_root2", c(1 / np.sqrt(2.0))),
             ("two", c(2.0)), ("eps", c(1e-5)), ("g", f32(8)), ("b", f32(8)), ("w", f32(8, 8)), ("wb", f32(8)),
             ("last", np.array([-1], np.int64))]

    def chains(opset, exposed):
        mean = (lambda src, out: n("ReduceMean", [src, "last"], [out])) if opset >= 18 else \
            (lambda src, out: n("ReduceMean", [src], [out], axes=[-1]))
        nodes = [mean("x", "m"), n("Sub", ["x", "m"], ["c"]), n("Pow", ["c", "two"], ["c2"]), mean("c2", "v"),
                 n("Add", ["eps", "v"], ["ve"]), n("Sqrt", ["ve"], ["sd"]), n("Div", ["c", "sd"], ["nx"]),
                 n("Mul", ["g", "nx"], ["gx"]), n("Add", ["gx", "b"], ["ln"]),
                 # x * 0.5 * (1 + erf(x / sqrt 2))
                 n("Div", ["ln", "root2"], ["d1"]), n("Erf", ["d1"], ["e1"]), n("Add", ["one", "e1"], ["p1"]),
                 n("Mul", ["ln", "half"], ["h1"]), n("Mul", ["h1", "p1"], ["gelu1"]),
                 # (x * (erf(x * 1/sqrt 2) + 1)) * 0.5
                 n("Mul", ["inv_root2", "x"], ["d2"]), n("Erf", ["d2"], ["e2"]), n("Add", ["e2", "one"], ["p2"]),
                 n("Mul", ["x", "p2"], ["h2"]), n("Mul", ["half", "h2"], ["gelu2"]),
                 # bias + x W
                 n("MatMul", ["gelu1", "w"], ["mm"]), n("Add", ["wb", "mm"], ["lin"])]
        outputs = [("ln", F), ("gelu1", F), ("gelu2", F), ("lin", F)]
        if exposed:
            outputs += [("c", F), ("e1", F), ("h2", F), ("mm", F)]
        return graph(nodes, [("x", F, [3, 5, 8])], outputs, inits, opset=opset)

    x = (f32(3, 5, 8) * 2).astype(np.float32)
    yield "fused chains", chains(17, False), {"x": x}
    yield "fused chains, axes as input", chains(18, False), {"x": x}
    yield "chains with inner values read outside", chains(17, True), {"x": x}


def cases():
    """(name, model, feeds) for every operator shape."""
    x = f32(2, 3, 4)
    yield "elementwise broadcast", graph(
        [n("Add", ["x", "b"], ["a"]), n("Mul", ["a", "x"], ["m"]), n("Sub", ["m", "c"], ["s"]),
         n("Div", ["s", "d"], ["o"]), n("Max", ["o", "x", "b"], ["mx"]), n("Min", ["o", "c"], ["mn"]),
         n("Pow", ["x", "two"], ["p"]), n("Sqrt", ["p"], ["sq"]), n("Erf", ["x"], ["e"]), n("Tanh", ["x"], ["t"]),
         n("Exp", ["x"], ["ex"]), n("Neg", ["x"], ["ng"]), n("Abs", ["x"], ["ab"]), n("Relu", ["x"], ["r"]),
         n("Sigmoid", ["x"], ["sg"]), n("Reciprocal", ["d"], ["rc"]), n("Clip", ["x", "lo", "hi"], ["cl"])],
        [("x", F, [2, 3, 4]), ("b", F, [4]), ("c", F, [3, 1]), ("d", F, [1, 3, 4])],
        [(k, F) for k in ["o", "mx", "mn", "sq", "e", "t", "ex", "ng", "ab", "r", "sg", "rc", "cl"]],
        [("two", np.array(2.0, np.float32)), ("lo", np.array(-0.5, np.float32)), ("hi", np.array(0.5, np.float32))]), \
        {"x": x, "b": f32(4), "c": f32(3, 1), "d": (np.abs(f32(1, 3, 4)) + 0.5).astype(np.float32)}
    yield "compare and where", graph(
        [n("Greater", ["x", "y"], ["g"]), n("Less", ["x", "y"], ["l"]), n("Equal", ["i", "j"], ["e"]),
         n("Not", ["g"], ["ng"]), n("And", ["ng", "l"], ["a"]), n("Or", ["g", "e"], ["o"]),
         n("Where", ["o", "x", "y"], ["w"]), n("Cast", ["o"], ["c"], to=F), n("Cast", ["x"], ["xi"], to=I)],
        [("x", F, [3, 4]), ("y", F, [4]), ("i", I, [3, 4]), ("j", I, [3, 1])],
        [("a", B), ("w", F), ("c", F), ("xi", I)]), \
        {"x": f32(3, 4) * 3, "y": f32(4), "i": rng.integers(0, 3, (3, 4)), "j": rng.integers(0, 3, (3, 1))}
    yield "shapes", graph(
        [n("Shape", ["x"], ["s"]), n("Gather", ["s", "zero"], ["b0"], axis=0),
         n("Unsqueeze", ["b0", "ax0"], ["b1"]), n("Concat", ["b1", "m1"], ["ns"], axis=0),
         n("Reshape", ["x", "ns"], ["r"]), n("Transpose", ["x"], ["t"], perm=[2, 0, 1]),
         n("Squeeze", ["u"], ["sq"], ), n("Flatten", ["x"], ["fl"], axis=2),
         n("Expand", ["y", "es"], ["ex"]), n("Tile", ["y", "reps"], ["ti"]),
         n("Slice", ["x", "st", "en", "axs", "stp"], ["sl"]), n("Split", ["x", "sp"], ["s1", "s2"], axis=2),
         n("ConstantOfShape", ["es"], ["co"], value=helper.make_tensor("v", F, [1], [1.5])),
         n("Range", ["r0", "r1", "r2"], ["rg"]), n("CumSum", ["x", "ax1"], ["cs"], exclusive=1),
         n("Identity", ["x"], ["id"]), n("Size", ["x"], ["sz"])],
        [("x", F, [2, 3, 4]), ("u", F, [1, 3, 1]), ("y", F, [3, 1])],
        [("r", F), ("t", F), ("sq", F), ("fl", F), ("ex", F), ("ti", F), ("sl", F), ("s1", F), ("s2", F), ("co", F),
         ("rg", I), ("cs", F), ("id", F), ("sz", I)],
        [("zero", np.array(0, np.int64)), ("ax0", np.array([0], np.int64)), ("m1", np.array([-1], np.int64)),
         ("es", np.array([2, 3, 5], np.int64)), ("reps", np.array([2, 3], np.int64)),
         ("st", np.array([3, 0], np.int64)), ("en", np.array([-100, 2], np.int64)),
         ("axs", np.array([2, 1], np.int64)), ("stp", np.array([-2, 1], np.int64)), ("sp", np.array([1, 3], np.int64)),
         ("r0", np.array(2, np.int64)), ("r1", np.array(11, np.int64)), ("r2", np.array(3, np.int64)),
         ("ax1", np.array(1, np.int64))]), \
        {"x": f32(2, 3, 4), "u": f32(1, 3, 1), "y": f32(3, 1)}
    yield "reductions and normalisation", graph(
        [n("ReduceMean", ["x"], ["rm"], axes=[-1]), n("ReduceSum", ["x", "axes"], ["rs"], keepdims=0),
         n("ReduceMax", ["x"], ["rx"], axes=[0, 2]), n("ReduceMin", ["x"], ["rn"], axes=[1], keepdims=0),
         n("Softmax", ["x"], ["sm"], axis=1), n("LayerNormalization", ["x", "g", "b"], ["ln"], axis=-1, epsilon=1e-5)],
        [("x", F, [2, 3, 4])], [("rm", F), ("rs", F), ("rx", F), ("rn", F), ("sm", F), ("ln", F)],
        [("axes", np.array([1], np.int64)), ("g", f32(4)), ("b", f32(4))], opset=17), {"x": f32(2, 3, 4)}
    yield "old softmax and reductions", graph(
        [n("Softmax", ["x"], ["sm"], axis=1), n("ReduceSum", ["x"], ["rs"], axes=[1, 2])],
        [("x", F, [2, 3, 4])], [("sm", F), ("rs", F)], opset=11), {"x": f32(2, 3, 4)}
    yield "matrix products", graph(
        [n("MatMul", ["a", "w"], ["m1"]), n("MatMul", ["a", "bt"], ["m2"]), n("MatMul", ["v", "w"], ["m3"]),
         n("MatMul", ["a", "v2"], ["m4"]), n("Gemm", ["p", "q", "c"], ["g1"], transB=1, alpha=0.5, beta=2.0),
         n("Gemm", ["q", "qq"], ["g2"], transA=1)],
        [("a", F, [2, 3, 4, 5]), ("w", F, [5, 6]), ("bt", F, [3, 5, 2]), ("v", F, [5]), ("v2", F, [5]),
         ("p", F, [3, 5]), ("q", F, [4, 5]), ("c", F, [4]), ("qq", F, [4, 3])],
        [("m1", F), ("m2", F), ("m3", F), ("m4", F), ("g1", F), ("g2", F)]), \
        {"a": f32(2, 3, 4, 5), "w": f32(5, 6), "bt": f32(3, 5, 2), "v": f32(5), "v2": f32(5), "p": f32(3, 5),
         "q": f32(4, 5), "c": f32(4), "qq": f32(4, 3)}
    yield from fused_chains()
    # The engine's exp and erf are polynomial approximations: over their whole range, across the
    # points where they change method (|x| = 0.5 for erf), and into the subnormals for exp.
    wide = np.concatenate([np.linspace(-12, 12, 4801), [0.5, -0.5, 0.4999999, 1e-30, -1e-30]]).astype(np.float32)
    yield "exp, erf and GELU over their range", graph(
        [n("Erf", ["x"], ["e"]), n("Gelu", ["x"], ["g"]), n("Exp", ["y"], ["ex"]), n("Softmax", ["x2"], ["sm"])],
        [("x", F, [wide.size]), ("y", F, [4001]), ("x2", F, [4, 1201])], [("e", F), ("g", F), ("ex", F), ("sm", F)],
        opset=20), {"x": wide, "y": np.linspace(-100, 88.5, 4001).astype(np.float32),
                    "x2": (np.linspace(-60, 60, 4 * 1201).reshape(4, 1201)).astype(np.float32)}
    yield "gelu", graph([n("Gelu", ["x"], ["g"]), n("Gelu", ["x"], ["t"], approximate="tanh")],
                        [("x", F, [8])], [("g", F), ("t", F)], opset=20), {"x": f32(8)}

    vocab = encoders.vocabulary()
    cfg = dict(encoders.TINY, vocab_size=len(vocab))
    weights = encoders.make_weights(cfg, seed=28)
    ids = rng.integers(5, len(vocab), (3, 9)).astype(np.int64)
    mask = np.ones_like(ids)
    mask[1, 6:] = 0
    mask[2, 2:] = 0
    types = np.zeros_like(ids)
    types[0, 4:] = 1
    model = encoders.onnx_graph(weights, cfg)
    yield "tiny encoder", model, {"input_ids": ids, "attention_mask": mask, "token_type_ids": types}
    reference = encoders.forward(weights, cfg, ids, mask, types)
    out = ort.InferenceSession(model.SerializeToString()).run(None, {"input_ids": ids, "attention_mask": mask,
                                                                      "token_type_ids": types})[0]
    assert np.allclose(out, reference, atol=1e-4), "the onnx graph differs from the numpy reference"
    yield "tiny encoder, two inputs", encoders.onnx_graph(weights, cfg, inputs=("input_ids", "attention_mask")), \
        {"input_ids": ids, "attention_mask": mask}


def run_ours(tool, model, feeds, tmp):
    path = os.path.join(tmp, "model.onnx")
    onnx.save(model, path)
    inputs = []
    for value in feeds.values():
        key = "floats" if value.dtype == np.float32 else "ints"
        inputs.append({"shape": list(value.shape), key: value.reshape(-1).tolist()})
    with open(os.path.join(tmp, "inputs.json"), "w") as f:
        json.dump({"inputs": inputs}, f)
    run = subprocess.run([tool, "run", path, os.path.join(tmp, "inputs.json")], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(run.stderr.strip())
    return json.loads(run.stdout)["outputs"]


def main():
    tool = sys.argv[1]
    passed, failures = 0, []
    with tempfile.TemporaryDirectory() as tmp:
        for name, model, feeds in cases():
            theirs = ort.InferenceSession(model.SerializeToString()).run(None, feeds)
            try:
                ours = run_ours(tool, model, feeds, tmp)
            except RuntimeError as e:
                failures.append(f"{name}: {e}")
                continue
            for k, (mine, ref) in enumerate(zip(ours, theirs)):
                label = f"{name} output {model.graph.output[k].name}"
                ref = np.asarray(ref)
                got = np.asarray(mine["data"], dtype=np.float64)
                if got.size != int(np.prod(mine["shape"])):
                    failures.append(f"{label}: {got.size} values for shape {mine['shape']}")
                    continue
                got = got.reshape(mine["shape"])
                if list(got.shape) != list(ref.shape):
                    failures.append(f"{label}: shape {list(got.shape)} != {list(ref.shape)}")
                elif not np.allclose(got, ref.astype(np.float64), atol=1e-4, rtol=1e-4):
                    failures.append(f"{label}: max difference {np.max(np.abs(got - ref))}")
                else:
                    passed += 1
        # Mutated copies of the encoder: each loads and runs or is refused, never crashes.
        path = os.path.join(tmp, "fuzz.onnx")
        vocab = encoders.vocabulary()
        cfg = dict(encoders.TINY, vocab_size=len(vocab), max_position_embeddings=16)
        onnx.save(encoders.onnx_graph(encoders.make_weights(cfg, seed=1), cfg), path)
        env = dict(os.environ)
        for sanitizer in ("ASAN_OPTIONS", "TSAN_OPTIONS"):
            env[sanitizer] = env.get(sanitizer, "") + ":allocator_may_return_null=1:max_allocation_size_mb=2048"
        fuzz = subprocess.run([tool, "fuzz", path, "400", "28"], capture_output=True, text=True, env=env)
        if fuzz.returncode != 0:
            failures.append(f"fuzz: exit {fuzz.returncode} {fuzz.stderr.strip()[-300:]}")
        else:
            passed += 1
    for f in failures:
        print(f)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
