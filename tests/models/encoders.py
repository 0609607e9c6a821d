"""Tiny BERT-shaped sentence encoders for tests and benchmarks, and their numpy reference.

    python tests/models/encoders.py OUT_DIR [--bench]

writes, from one set of seeded random weights:
  OUT_DIR/bert/      config.json, model.safetensors, tokenizer.json  (the hub layout of a BERT
                     sentence-embedding model)
  OUT_DIR/onnx/      model.onnx (inputs input_ids, attention_mask, token_type_ids; output
                     last_hidden_state, 384 wide), tokenizer.json
With --bench, OUT_DIR/bench/model.onnx: the same graph in BERT-small's shape (4 layers of 512,
8 heads), random weights, for the engine benchmark.

`forward` is the numpy reference of both: the last hidden state of the encoder.
"""
import json
import os
import struct
import sys

import numpy as np

TINY = dict(vocab_size=0, hidden_size=32, num_hidden_layers=2, num_attention_heads=4, intermediate_size=64,
            max_position_embeddings=512, type_vocab_size=2, layer_norm_eps=1e-12)
# The ONNX test graph has the width of the catalogue's small models (384), so it can stand in
# for them in a model cache.
ONNX = dict(TINY, hidden_size=384, num_attention_heads=6, intermediate_size=256, max_position_embeddings=520)
# Its attention projections are scaled down with the width so that attention scores stay in the
# range of a trained model's (std ~3): at the tiny models' scale they reach +-200, the softmax saturates
# and float32 rounding alone moves the outputs by 1e-2, so no two engines could agree within 1e-4.
BENCH = dict(vocab_size=8192, hidden_size=512, num_hidden_layers=4, num_attention_heads=8, intermediate_size=2048,
             max_position_embeddings=512, type_vocab_size=2, layer_norm_eps=1e-12, attention_scale=0.075)

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ("the quick brown fox jumps over lazy dog hello world embedding model text vector search memory "
         "local engine token sentence cat sat on mat a an and or of to in is it this that").split()
PUNCT = list(".,!?;:'\"()-")


def vocabulary():
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)] + [str(d) for d in range(10)]
    return SPECIALS + WORDS + PUNCT + letters + ["##" + c for c in letters] + ["##s", "##ing", "##ed"]


def tokenizer_json(vocab):
    """A BERT WordPiece tokenizer file (uncased), as the hub's sentence-transformers models ship it."""
    added = [dict(id=i, content=t, single_word=False, lstrip=False, rstrip=False, normalized=False, special=True)
             for i, t in enumerate(SPECIALS)]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": {t: i for i, t in enumerate(vocab)}},
    }


def make_weights(cfg, seed):
    """HF BERT weight names -> float32 arrays (linear weights are [out, in])."""
    rng = np.random.default_rng(seed)
    h, f = cfg["hidden_size"], cfg["intermediate_size"]

    def w(*shape, scale=0.08):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    out = {
        "embeddings.word_embeddings.weight": w(cfg["vocab_size"], h, scale=0.5),
        "embeddings.position_embeddings.weight": w(cfg["max_position_embeddings"], h, scale=0.2),
        "embeddings.token_type_embeddings.weight": w(cfg["type_vocab_size"], h, scale=0.2),
        "embeddings.LayerNorm.weight": 1 + w(h, scale=0.1),
        "embeddings.LayerNorm.bias": w(h, scale=0.1),
    }
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        for name in ("query", "key", "value"):
            out[p + f"attention.self.{name}.weight"] = w(h, h, scale=cfg.get("attention_scale", 0.3))
            out[p + f"attention.self.{name}.bias"] = w(h)
        out[p + "attention.output.dense.weight"] = w(h, h)
        out[p + "attention.output.dense.bias"] = w(h)
        out[p + "attention.output.LayerNorm.weight"] = 1 + w(h, scale=0.1)
        out[p + "attention.output.LayerNorm.bias"] = w(h, scale=0.1)
        out[p + "intermediate.dense.weight"] = w(f, h)
        out[p + "intermediate.dense.bias"] = w(f)
        out[p + "output.dense.weight"] = w(h, f)
        out[p + "output.dense.bias"] = w(h)
        out[p + "output.LayerNorm.weight"] = 1 + w(h, scale=0.1)
        out[p + "output.LayerNorm.bias"] = w(h, scale=0.1)
    return out


def _layer_norm(x, g, b, eps):
    m = x.mean(-1, keepdims=True)
    v = ((x - m) ** 2).mean(-1, keepdims=True)
    return (x - m) / np.sqrt(v + eps) * g + b


def forward(weights, cfg, input_ids, attention_mask, token_type_ids):
    """Last hidden state [B, L, H] of the encoder, computed in float64 and returned as float32."""
    W = {k: v.astype(np.float64) for k, v in weights.items()}
    ids = np.asarray(input_ids)
    b, l = ids.shape
    h, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d = h // heads
    eps = cfg["layer_norm_eps"]
    x = W["embeddings.word_embeddings.weight"][ids] + W["embeddings.position_embeddings.weight"][np.arange(l)][None]
    x = x + W["embeddings.token_type_embeddings.weight"][np.asarray(token_type_ids)]
    x = _layer_norm(x, W["embeddings.LayerNorm.weight"], W["embeddings.LayerNorm.bias"], eps)
    mask = (1.0 - np.asarray(attention_mask, dtype=np.float64))[:, None, None, :] * -10000.0
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."

        def lin(t, name):
            return t @ W[p + name + ".weight"].T + W[p + name + ".bias"]

        q, k, v = (lin(x, f"attention.self.{n}").reshape(b, l, heads, d).transpose(0, 2, 1, 3)
                   for n in ("query", "key", "value"))
        s = q @ k.transpose(0, 1, 3, 2) / np.sqrt(d) + mask
        s = np.exp(s - s.max(-1, keepdims=True))
        s = s / s.sum(-1, keepdims=True)
        a = (s @ v).transpose(0, 2, 1, 3).reshape(b, l, h)
        x = _layer_norm(lin(a, "attention.output.dense") + x, W[p + "attention.output.LayerNorm.weight"],
                        W[p + "attention.output.LayerNorm.bias"], eps)
        inter = lin(x, "intermediate.dense")
        from math import erf

        inter = 0.5 * inter * (1.0 + np.vectorize(erf)(inter / np.sqrt(2.0)))
        x = _layer_norm(lin(inter, "output.dense") + x, W[p + "output.LayerNorm.weight"],
                        W[p + "output.LayerNorm.bias"], eps)
    return x.astype(np.float32)


def mean_pool_normalised(hidden, attention_mask):
    """Sentence vectors: the mask-weighted mean of the token vectors, scaled to unit length."""
    m = np.asarray(attention_mask, dtype=np.float32)[:, :, None]
    pooled = (hidden * m).sum(1) / np.maximum(m.sum(1), 1e-9)
    return pooled / np.maximum(np.linalg.norm(pooled, axis=1, keepdims=True), 1e-12)


def write_safetensors(path, tensors):
    header, offset, blobs = {}, 0, []
    for name in sorted(tensors):
        data = np.ascontiguousarray(tensors[name], dtype=np.float32).tobytes()
        header[name] = {"dtype": "F32", "shape": list(tensors[name].shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)


def config_json(cfg):
    return {"architectures": ["BertModel"], "model_type": "bert", "vocab_size": cfg["vocab_size"],
            "hidden_size": cfg["hidden_size"], "num_hidden_layers": cfg["num_hidden_layers"],
            "num_attention_heads": cfg["num_attention_heads"], "intermediate_size": cfg["intermediate_size"],
            "hidden_act": "gelu", "hidden_dropout_prob": 0.1, "attention_probs_dropout_prob": 0.1,
            "max_position_embeddings": cfg["max_position_embeddings"], "type_vocab_size": cfg["type_vocab_size"],
            "initializer_range": 0.02, "layer_norm_eps": cfg["layer_norm_eps"], "pad_token_id": 0,
            "position_embedding_type": "absolute", "use_cache": True, "classifier_dropout": None,
            "torch_dtype": "float32", "transformers_version": "4.40.0"}


def onnx_graph(weights, cfg, inputs=("input_ids", "attention_mask", "token_type_ids"), opset=14):
    """The encoder as an ONNX graph in the style of exported BERT models: embeddings by Gather,
    positions from the input's shape, layer norms spelled out, erf GELU, additive attention mask."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    h, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d = h // heads
    eps = cfg["layer_norm_eps"]
    nodes, inits = [], []
    counter = [0]

    def name(prefix):
        counter[0] += 1
        return f"{prefix}_{counter[0]}"

    def const(value, dtype=np.float32):
        n = name("c")
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def node(op, ins, **attrs):
        out = name(op.lower())
        nodes.append(helper.make_node(op, ins, [out], name=out, **attrs))
        return out

    def weight(key, transpose=False):
        w = weights[key].T.copy() if transpose else weights[key]
        inits.append(numpy_helper.from_array(w, key))
        return key

    def layer_norm(x, prefix):
        mean = node("ReduceMean", [x], axes=[-1])
        centred = node("Sub", [x, mean])
        var = node("ReduceMean", [node("Pow", [centred, const(2.0)])], axes=[-1])
        normed = node("Div", [centred, node("Sqrt", [node("Add", [var, const(eps)])])])
        return node("Add", [node("Mul", [normed, weight(prefix + ".weight")]), weight(prefix + ".bias")])

    def linear(x, prefix):
        return node("Add", [node("MatMul", [x, weight(prefix + ".weight", transpose=True)]), weight(prefix + ".bias")])

    ids = "input_ids"
    shape = node("Shape", [ids])
    seq = node("Gather", [shape, const(1, np.int64)], axis=0)
    positions = node("Unsqueeze", [node("Range", [const(0, np.int64), seq, const(1, np.int64)]), const([0], np.int64)])
    x = node("Gather", [weight("embeddings.word_embeddings.weight"), ids], axis=0)
    x = node("Add", [x, node("Gather", [weight("embeddings.position_embeddings.weight"), positions], axis=0)])
    if "token_type_ids" in inputs:
        x = node("Add", [x, node("Gather", [weight("embeddings.token_type_embeddings.weight"), "token_type_ids"], axis=0)])
    x = layer_norm(x, "embeddings.LayerNorm")
    if "attention_mask" in inputs:
        m = node("Unsqueeze", [node("Cast", ["attention_mask"], to=TensorProto.FLOAT), const([1, 2], np.int64)])
        mask = node("Mul", [node("Sub", [const(1.0), m]), const(-10000.0)])
    split_shape = node("Concat", [node("Slice", [shape, const([0], np.int64), const([2], np.int64)]),
                                  const([heads, d], np.int64)], axis=0)
    merge_shape = node("Concat", [node("Slice", [shape, const([0], np.int64), const([2], np.int64)]),
                                  const([h], np.int64)], axis=0)
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."

        def heads_of(t):
            return node("Transpose", [node("Reshape", [t, split_shape])], perm=[0, 2, 1, 3])

        q = heads_of(linear(x, p + "attention.self.query"))
        k = node("Transpose", [node("Reshape", [linear(x, p + "attention.self.key"), split_shape])], perm=[0, 2, 3, 1])
        v = heads_of(linear(x, p + "attention.self.value"))
        scores = node("Div", [node("MatMul", [q, k]), const(np.sqrt(d))])
        if "attention_mask" in inputs:
            scores = node("Add", [scores, mask])
        probs = node("Softmax", [scores], axis=-1)
        ctx = node("Reshape", [node("Transpose", [node("MatMul", [probs, v])], perm=[0, 2, 1, 3]), merge_shape])
        x = layer_norm(node("Add", [linear(ctx, p + "attention.output.dense"), x]), p + "attention.output.LayerNorm")
        inter = linear(x, p + "intermediate.dense")
        gelu = node("Mul", [node("Mul", [inter, const(0.5)]),
                            node("Add", [node("Erf", [node("Div", [inter, const(np.sqrt(2.0))])]), const(1.0)])])
        x = layer_norm(node("Add", [linear(gelu, p + "output.dense"), x]), p + "output.LayerNorm")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"], name="output"))
    graph = helper.make_graph(
        nodes, "tiny-encoder",
        [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"]) for n in inputs],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", h])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)], producer_name="vornex-tests")
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def write_all(out_dir, bench=False):
    vocab = vocabulary()
    cfg = dict(TINY, vocab_size=len(vocab))
    weights = make_weights(cfg, seed=28)
    tok = tokenizer_json(vocab)
    bert = os.path.join(out_dir, "bert")
    os.makedirs(bert, exist_ok=True)
    with open(os.path.join(bert, "config.json"), "w") as f:
        json.dump(config_json(cfg), f, indent=2)
    write_safetensors(os.path.join(bert, "model.safetensors"), weights)
    for d in (bert, os.path.join(out_dir, "onnx")):
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "tokenizer.json"), "w") as f:
            json.dump(tok, f, ensure_ascii=False)
    import onnx

    onnx_cfg = dict(ONNX, vocab_size=len(vocab))
    onnx.save(onnx_graph(make_weights(onnx_cfg, seed=14), onnx_cfg), os.path.join(out_dir, "onnx", "model.onnx"))
    if bench:
        os.makedirs(os.path.join(out_dir, "bench"), exist_ok=True)
        onnx.save(onnx_graph(make_weights(BENCH, seed=5), BENCH), os.path.join(out_dir, "bench", "model.onnx"))
    return cfg, weights


def write_gguf(path, blocks=1, context=1024, seed=28):
    """The encoder as a llama.cpp GGUF ("bert", a WordPiece vocabulary, `blocks` blocks, a learned
    position table of `context` rows); gguf-py from the llama.cpp sources importable."""
    import glob

    sys.path.insert(0, sorted(glob.glob(os.path.expanduser("~/.cache/vornex-deps/llama.cpp-*/src/gguf-py")))[-1])
    import gguf

    vocab = list(dict.fromkeys(vocabulary()))  # llama.cpp takes no token twice ("a" is a word and a letter)
    cfg = dict(TINY, vocab_size=len(vocab), num_hidden_layers=blocks, max_position_embeddings=context)
    weights = make_weights(cfg, seed)
    w = gguf.GGUFWriter(path, "bert")
    w.add_context_length(context)
    w.add_embedding_length(cfg["hidden_size"])
    w.add_block_count(blocks)
    w.add_feed_forward_length(cfg["intermediate_size"])
    w.add_head_count(cfg["num_attention_heads"])
    w.add_layer_norm_eps(cfg["layer_norm_eps"])
    w.add_causal_attention(False)
    w.add_pooling_type(gguf.PoolingType.MEAN)
    w.add_tokenizer_model("bert")
    w.add_token_list(vocab)
    w.add_token_types([gguf.TokenType.CONTROL if t in SPECIALS else gguf.TokenType.NORMAL for t in vocab])
    w.add_token_type_count(cfg["type_vocab_size"])
    for name, index in (("bos", 2), ("sep", 3), ("pad", 0), ("unk", 1), ("mask", 4)):
        getattr(w, f"add_{name}_token_id")(index)
    names = {"embeddings.word_embeddings.weight": "token_embd.weight",
             "embeddings.position_embeddings.weight": "position_embd.weight",
             "embeddings.token_type_embeddings.weight": "token_types.weight",
             "embeddings.LayerNorm.weight": "token_embd_norm.weight",
             "embeddings.LayerNorm.bias": "token_embd_norm.bias"}
    parts = {"attention.self.query": "attn_q", "attention.self.key": "attn_k", "attention.self.value": "attn_v",
             "attention.output.dense": "attn_output", "attention.output.LayerNorm": "attn_output_norm",
             "intermediate.dense": "ffn_up", "output.dense": "ffn_down", "output.LayerNorm": "layer_output_norm"}
    for i in range(blocks):
        for hf, ours in parts.items():
            for kind in ("weight", "bias"):
                names[f"encoder.layer.{i}.{hf}.{kind}"] = f"blk.{i}.{ours}.{kind}"
    for hf, ours in names.items():
        w.add_tensor(ours, weights[hf])
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    return tokenizer_json(vocab)


def load_weights(bert_dir):
    """The weights back from model.safetensors (for the reference)."""
    with open(os.path.join(bert_dir, "model.safetensors"), "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        a, b = info["data_offsets"]
        out[name] = np.frombuffer(data[a:b], dtype=np.float32).reshape(info["shape"])
    return out


if __name__ == "__main__":
    write_all(sys.argv[1], bench="--bench" in sys.argv[2:])
