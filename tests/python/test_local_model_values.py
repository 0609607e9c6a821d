"""Model files whose hyper-parameters the libraries below cannot take: a BERT config.json for the
tensor-runtime embedder, and a GGUF for the tensor-runtime generator and the llama.cpp provider.
Each load fails with an error naming the key. ggml stops the process on some of these values, so
every case runs in a process of its own: a crash fails the case instead of the session."""
import json
import math
import os
import re
import shutil
import struct
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "models"))
import encoders  # noqa: E402
import gguf_file  # noqa: E402
import tiny_llama  # noqa: E402

EMBED_REPO = "sentence-transformers/all-MiniLM-L6-v2"
LLM_REPO = "org/tiny-llama"

EMBED_CHILD = r"""
import asyncio, sys
import vornex as v

async def main(cache_dir):
    try:
        model = v.CandleEmbedModel(options=v.CandleEmbedOptions(cache_dir=cache_dir))
        response = await model.embed(["hello world"])
        print("embedded", len(response.embeddings[0]))
    except Exception as e:
        print(e)

asyncio.run(main(sys.argv[1]))
"""

GENERATE_CHILD = r"""
import asyncio, sys
import vornex as v

async def main(cache_dir, repo, path):
    try:
        p = v.CandleLlmProvider(options=v.CandleLlmOptions(model_id=repo, cache_dir=cache_dir))
        r = await p.complete([v.ChatMessage.user("Hello")], v.CompletionOptions(temperature=0.0, max_tokens=8))
        print("candle: answered", repr(r.content))
    except Exception as e:
        print("candle:", e)
    try:
        p = v.LlamaCppProvider(options=v.LlamaCppOptions(model_path=path, context_length=256))
        r = await p.complete([v.ChatMessage.user("Hello")], v.CompletionOptions(max_tokens=4))
        print("llamacpp: answered")
    except Exception as e:
        print("llamacpp:", e)

asyncio.run(main(*sys.argv[1:]))
"""


def run_child(code, *args):
    """Runs `code` in a fresh interpreter; its output lines. The process must end by itself."""
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"the process ended with {done.returncode}:\n{done.stdout}{done.stderr[-3000:]}"
    return done.stdout.splitlines()


# ---- the BERT configuration of the tensor-runtime embedder ---------------------------------------------


@pytest.fixture(scope="module")
def tiny_bert(tmp_path_factory):
    out = tmp_path_factory.mktemp("tiny-bert")
    encoders.write_all(str(out))
    return out / "bert"


BERT_CASES = [
    ("negative epsilon", {"layer_norm_eps": -1}, "layer_norm_eps is -1: it must be a finite number above 0"),
    ("zero epsilon", {"layer_norm_eps": 0}, "layer_norm_eps is 0: it must be a finite number above 0"),
    ("epsilon zero as a float", {"layer_norm_eps": 1e-60},
     "layer_norm_eps is 1e-60: it must be a finite number above 0"),
    ("epsilon infinite as a float", {"layer_norm_eps": 1e39},
     "layer_norm_eps is 1e+39: it must be a finite number above 0"),
    ("no layers", {"num_hidden_layers": 0}, "num_hidden_layers is 0: the encoder needs a layer"),
    ("padding beyond the vocabulary", {"pad_token_id": 1000000},
     "pad_token_id is 1000000: it must name a token of the vocabulary of {vocab}"),
]


@pytest.mark.parametrize("name,change,error", BERT_CASES, ids=[c[0] for c in BERT_CASES])
def test_bert_values_fail_the_load_naming_the_key(tiny_bert, tmp_path, name, change, error):
    cfg = json.loads((tiny_bert / "config.json").read_text())
    shutil.copytree(tiny_bert, tmp_path / EMBED_REPO)
    (tmp_path / EMBED_REPO / "config.json").write_text(json.dumps(dict(cfg, **change)))
    want = "candle embed model load failed: failed to build BERT model: " + error.format(vocab=cfg["vocab_size"])
    assert run_child(EMBED_CHILD, tmp_path) == [want]


def test_bert_with_sound_values_embeds(tiny_bert, tmp_path):
    shutil.copytree(tiny_bert, tmp_path / EMBED_REPO)
    assert run_child(EMBED_CHILD, tmp_path) == ["embedded 32"]


# ---- the GGUF of the tensor-runtime generator and the llama.cpp provider ---------------------------------


def put(key, value, kind="UINT32"):
    def edit(w, gguf):
        w.kv_data[0][key] = gguf.GGUFValue(value, getattr(gguf.GGUFValueType, kind))

    return edit


def both(*edits):
    def edit(w, gguf):
        for e in edits:
            e(w, gguf)

    return edit


def same_token(w, gguf):
    kv = w.kv_data[0]
    tokens = list(kv["tokenizer.ggml.tokens"].value)
    tokens[66] = tokens[65]
    kv["tokenizer.ggml.tokens"] = gguf.GGUFValue(tokens, gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.STRING)


def as_gemma(w, gguf):
    """The same weights as a Gemma model: its keys, and its output layer tied to the embeddings."""
    kv = w.kv_data[0]
    for key in [k for k in kv if k.startswith("llama.")]:
        kv["gemma." + key[len("llama."):]] = kv.pop(key)
    kv["general.architecture"] = gguf.GGUFValue("gemma", gguf.GGUFValueType.STRING)
    del w.tensors[0]["output.weight"]


def put_array(key, values, kind="UINT32"):
    def edit(w, gguf):
        w.kv_data[0][key] = gguf.GGUFValue(list(values), gguf.GGUFValueType.ARRAY, getattr(gguf.GGUFValueType, kind))

    return edit


def two_blocks(w, gguf):
    """A second block, a copy of the first: its attention and feed-forward outputs are zero too, so
    the model answers as with one."""
    w.kv_data[0]["llama.block_count"] = gguf.GGUFValue(2, gguf.GGUFValueType.UINT32)
    for name, tensor in list(w.tensors[0].items()):
        if name.startswith("blk.0."):
            w.add_tensor("blk.1." + name[len("blk.0."):], tensor.tensor)


def token_types(*changes):
    """The token types with the (id, type) pairs changed; 6 marks a byte token."""
    def edit(w, gguf):
        kv = w.kv_data[0]
        types = list(kv["tokenizer.ggml.token_type"].value)
        for token, kind in changes:
            types[token] = kind
        kv["tokenizer.ggml.token_type"] = gguf.GGUFValue(types, gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.INT32)

    return edit


def spelled_out(w, gguf):
    """Token 66 as 20,000 characters outside the byte-level alphabet: llama.cpp writes each of them
    out together with the whole text (20,000 x 60 kB) when it builds its pieces."""
    kv = w.kv_data[0]
    tokens = list(kv["tokenizer.ggml.tokens"].value)
    tokens[66] = "\u20ac" * 20000
    kv["tokenizer.ggml.tokens"] = gguf.GGUFValue(tokens, gguf.GGUFValueType.ARRAY, gguf.GGUFValueType.STRING)


def as_type(name, type_name):
    """Tensor `name` stored as ggml's `type_name` (seeded random bytes of that type's size)."""
    def edit(w, gguf):
        info = w.tensors[0][name]
        qtype = getattr(gguf.GGMLQuantizationType, type_name)
        block, size = gguf.GGML_QUANT_SIZES[qtype]
        n = int(np.prod(info.shape)) // block * size
        raw = np.random.default_rng(5).integers(0, 256, n, dtype=np.uint8)
        w.tensors[0][name] = type(info)(shape=list(info.shape), dtype=qtype, nbytes=n, tensor=raw)

    return edit


def with_rope_factors(w, gguf):
    """Rope frequency factors, one per pair of a head's 16 values."""
    w.add_tensor("rope_freqs.weight", np.ones(8, np.float32))


def unset_as_llama_cpp_saves(w, gguf):
    """What llama.cpp's saver writes for hyper-parameters a llama does not have: their unset values."""
    kv = w.kv_data[0]
    for key, value, kind in [
        ("llama.decoder_start_token_id", -1, "INT32"), ("llama.attention.layer_norm_epsilon", 0.0, "FLOAT32"),
        ("llama.attention.group_norm_epsilon", 0.0, "FLOAT32"), ("llama.attention.group_norm_groups", 0, "UINT32"),
        ("llama.attention.compress_rope_freq_base", 0.0, "FLOAT32"), ("llama.kda.gate_lower_bound", -math.inf, "FLOAT32"),
        ("llama.pooling_type", 0xFFFFFFFF, "UINT32"), ("llama.expert_gating_func", 0, "UINT32"),
    ]:
        kv[key] = gguf.GGUFValue(value, getattr(gguf.GGUFValueType, kind))


HEADS, KV_HEADS = "llama.attention.head_count", "llama.attention.head_count_kv"
ONE_COUNT = "llama.cpp's graph of this architecture takes one count for every block"

EPS = "llama.attention.layer_norm_rms_epsilon"
GGUF_CASES = [
    ("negative epsilon", put(EPS, -1.0, "FLOAT32"), EPS + " is -1: it must be above 0"),
    ("zero epsilon", put(EPS, 0.0, "FLOAT32"), EPS + " is 0: it must be above 0"),
    ("NaN epsilon", put(EPS, math.nan, "FLOAT32"), EPS + " is nan: it must be a finite number"),
    ("infinite epsilon", put(EPS, math.inf, "FLOAT32"), EPS + " is inf: it must be a finite number"),
    ("no blocks", put("llama.block_count", 0), "llama.block_count is 0: it must be between 1 and 512"),
    ("too many blocks", put("llama.block_count", 600), "llama.block_count is 600: it must be between 1 and 512"),
    ("block count of another type", put("llama.block_count", 1.0, "FLOAT32"),
     "llama.block_count has type f32, not u32"),
    ("heads that do not divide the width",
     both(put("llama.attention.head_count", 5), put("llama.attention.head_count_kv", 5)),
     "llama.attention.head_count is 5: it must divide llama.embedding_length (64) when the file gives no head width"),
    ("key-value heads that do not divide the heads", put("llama.attention.head_count_kv", 3),
     "llama.attention.head_count_kv is 3: at block 0 it must divide llama.attention.head_count (4)"),
    ("no key-value heads", put("llama.attention.head_count_kv", 0),
     "llama.attention.head_count_kv is 0: at block 0 it must divide llama.attention.head_count (4)"),
    ("zero width", put("llama.embedding_length", 0), "llama.embedding_length is 0: it must be above 0"),
    ("huge width", put("llama.embedding_length", 2**32 - 4),
     "llama.rope.dimension_count is 16: this architecture needs it equal to the head width (1073741823)"),
    ("zero head width", put("llama.attention.key_length", 0),
     "llama.attention.key_length is 0: heads must be wider than 0"),
    ("values narrower than keys", put("llama.attention.value_length", 8),
     "llama.attention.value_length is 8: this architecture needs it equal to llama.attention.key_length (16)"),
    ("zero training context", put("llama.context_length", 0),
     "llama.context_length is 0: it must be between 1 and 2147483647"),
    ("training context beyond 32 bits", put("llama.context_length", 2**31),
     "llama.context_length is 2147483648: it must be between 1 and 2147483647"),
    ("begin token beyond the vocabulary", put("tokenizer.ggml.bos_token_id", 1000),
     "tokenizer.ggml.bos_token_id is 1000: it must name a token of the vocabulary of 258"),
    ("end token one past the vocabulary", put("tokenizer.ggml.eos_token_id", 258),
     "tokenizer.ggml.eos_token_id is 258: it must name a token of the vocabulary of 258"),
    ("a token named twice", same_token,
     'tokenizer.ggml.tokens is a list naming "A" twice (ids 65 and 66): every token must be a distinct text'),
    ("zero rope base", put("llama.rope.freq_base", 0.0, "FLOAT32"), "llama.rope.freq_base is 0: it must be above 0"),
    ("negative rope base", put("llama.rope.freq_base", -10000.0, "FLOAT32"),
     "llama.rope.freq_base is -10000: it must be above 0"),
    ("NaN rope base", put("llama.rope.freq_base", math.nan, "FLOAT32"),
     "llama.rope.freq_base is nan: it must be a finite number"),
    ("negative rope scale", put("llama.rope.scaling.factor", -2.0, "FLOAT32"),
     "llama.rope.scaling.factor is -2: it must not be below 0"),
    ("unknown rope scaling", put("llama.rope.scaling.type", "bogus", "STRING"),
     'llama.rope.scaling.type is "bogus": it must be none, linear, yarn or longrope'),
    ("odd rope width", put("llama.rope.dimension_count", 15),
     "llama.rope.dimension_count is 15: this architecture needs it equal to the head width (16)"),
    ("experts used without experts", put("llama.expert_used_count", 2),
     "llama.expert_used_count is 2: it must not exceed llama.expert_count (0)"),
    ("too many experts", put("llama.expert_count", 2000), "llama.expert_count is 2000: it must not exceed 1024"),
    ("unknown pooling", put("llama.pooling_type", 9), "llama.pooling_type is 9: it must be between 0 and 4"),
    # An architecture whose graph takes any rope width: checked against the rope kind llama.cpp gives it.
    # Per-block counts: llama's tensors and graph take block 0's for every block, its cache each block's own.
    ("key-value heads per block", both(two_blocks, put_array(KV_HEADS, [4, 2])), f"{KV_HEADS} is [4, 2]: {ONE_COUNT}"),
    ("key-value heads per block as 32-bit signed", both(two_blocks, put_array(KV_HEADS, [4, 1], "INT32")),
     f"{KV_HEADS} is [4, 1]: {ONE_COUNT}"),
    ("a block without heads but with key-value heads",
     both(two_blocks, put_array(HEADS, [4, 0]), put_array(KV_HEADS, [4, 7])), f"{HEADS} is [4, 0]: {ONE_COUNT}"),
    ("more heads in the second block", both(two_blocks, put_array(HEADS, [4, 8]), put_array(KV_HEADS, [4, 8])),
     f"{HEADS} is [4, 8]: {ONE_COUNT}"),
    # Token types the vocabulary cannot turn back into text (llama.cpp builds every token's text at load).
    ("a byte token in a word-piece vocabulary", both(put("tokenizer.ggml.model", "bert", "STRING"), token_types((5, 6))),
     "tokenizer.ggml.token_type is 6 (a byte token) at id 5: a word-piece vocabulary has no byte tokens"),
    ("a byte token that names no byte", token_types((65, 6)),
     'tokenizer.ggml.tokens is "A" at id 65, a byte token (tokenizer.ggml.token_type 6): '
     "a byte token's text must be <0xXX>"),
    ("a token spelled out beyond the file's allowance", spelled_out,
     "tokenizer.ggml.tokens is a list of characters outside the byte-level alphabet: llama.cpp would spell them "
     "out in 1200320000 bytes, more than the 268435456 bytes the model's file allows"),
    ("odd rope width of a Gemma", both(as_gemma, put("gemma.rope.dimension_count", 15)),
     "gemma.rope.dimension_count is 15: rope turns pairs of values, its width must be even"),
    ("rope wider than a Gemma head", both(as_gemma, put("gemma.rope.dimension_count", 18)),
     "gemma.rope.dimension_count is 18: it must not exceed the head width (16)"),
    # ggml's rope kernel spins for ever on a width of 0.
    ("no rope width of a Gemma", both(as_gemma, put("gemma.rope.dimension_count", 0)),
     "gemma.rope.dimension_count is 0: the model ropes its heads, its width must be above 0"),
    ("no sliding-window rope width of a Gemma", both(as_gemma, put("gemma.rope.dimension_count_swa", 0)),
     "gemma.rope.dimension_count_swa is 0: the model ropes its heads, its width must be above 0"),
    # Weights of a type the CPU backend has no kernel for, for the operation each feeds.
    *[(f"a norm as {t}", as_type("blk.0.attn_norm.weight", t.upper()),
       f"blk.0.attn_norm.weight is {t.lower()}: the CPU backend's MUL takes it only as f32")
      for t in ["F16", "BF16", "Q8_0"]],
    *[(f"token embeddings as {t}", as_type("token_embd.weight", t.upper()),
       f"token_embd.weight is {t.lower()}: the CPU backend cannot read rows of {t.lower()}")
      for t in ["F64", "I8", "I16", "I32", "I64"]],
    *[(f"a matrix weight as {t}", as_type("blk.0.attn_q.weight", t.upper()),
       f"blk.0.attn_q.weight is {t.lower()}: the CPU backend has no dot product for {t.lower()} to multiply "
       "the weight with") for t in ["I8", "I16", "I32", "I64", "F64", "Q8_1"]],
    *[(f"rope factors as {t}", both(with_rope_factors, as_type("rope_freqs.weight", t.upper())),
       f"rope_freqs.weight is {t.lower()}: the CPU backend's ROPE takes it only as f32") for t in ["F16", "BF16"]],
]


@pytest.fixture(scope="module")
def tiny_tokenizer(tmp_path_factory):
    out = tmp_path_factory.mktemp("tiny-llama")
    tiny_llama.write_all(str(out))
    return out / "tokenizer.json"


def lay_out_gguf(root, tokenizer, edit=None):
    """The tiny generator model (with `edit` applied to its metadata) in the hub layout under `root`."""
    repo = root / LLM_REPO
    repo.mkdir(parents=True)
    tiny_llama.write_gguf(str(repo / "model.gguf"), edit)
    shutil.copy(tokenizer, repo / "tokenizer.json")
    return repo / "model.gguf"


@pytest.mark.parametrize("name,edit,error", GGUF_CASES, ids=[c[0] for c in GGUF_CASES])
def test_gguf_values_fail_the_load_naming_the_key(tiny_tokenizer, tmp_path, name, edit, error):
    path = lay_out_gguf(tmp_path, tiny_tokenizer, edit)
    assert run_child(GENERATE_CHILD, tmp_path, LLM_REPO, path) == [
        "candle: candle-llm error: candle llm model load failed: model weight load error: " + error,
        "llamacpp: llamacpp error: llama.cpp model load failed: " + error,
    ]


@pytest.mark.parametrize("edit,answer", [
    (None, "'Hi!'"), (as_gemma, None),
    (both(two_blocks, put_array(HEADS, [4, 4]), put_array(KV_HEADS, [4, 4], "INT32")), "'Hi!'"),
    (unset_as_llama_cpp_saves, "'Hi!'"),
    (both(as_type("blk.0.attn_q.weight", "Q8_0"), as_type("blk.0.ffn_up.weight", "Q4_0")), None),
    (with_rope_factors, None),
], ids=["llama", "gemma", "one count per block as arrays", "keys a llama does not read at their unset values",
        "quantised matrix weights", "rope factors"])
def test_gguf_with_sound_values_answers(tiny_tokenizer, tmp_path, edit, answer):
    path = lay_out_gguf(tmp_path, tiny_tokenizer, edit)
    candle, llamacpp = run_child(GENERATE_CHILD, tmp_path, LLM_REPO, path)
    assert candle.startswith("candle: answered ") and llamacpp == "llamacpp: answered"
    if answer is not None:
        assert candle == "candle: answered " + answer


WIDE = 16384


def wide_heads(w, gguf):
    """One attention head whose keys and values are WIDE numbers each: 8 MB of weights, while the
    keys and values of a context of 4096 tokens would take 268 MB."""
    kv = w.kv_data[0]
    for key, value in (("attention.head_count", 1), ("attention.head_count_kv", 1), ("attention.key_length", WIDE),
                       ("attention.value_length", WIDE), ("rope.dimension_count", WIDE)):
        kv["llama." + key] = gguf.GGUFValue(value, gguf.GGUFValueType.UINT32)
    n_embd = tiny_llama.N_EMBD
    for name, shape in (("attn_q", (WIDE, n_embd)), ("attn_k", (WIDE, n_embd)), ("attn_v", (WIDE, n_embd)),
                        ("attn_output", (n_embd, WIDE))):
        del w.tensors[0][f"blk.0.{name}.weight"]
        w.add_tensor(f"blk.0.{name}.weight", np.zeros(shape, np.float16))


ANSWER_CHILD = r"""
import asyncio, sys
import vornex as v

async def main(cache_dir, repo, context=None):
    options = v.CandleLlmOptions(model_id=repo, cache_dir=cache_dir,
                                 context_length=None if context is None else int(context))
    try:
        r = await v.CandleLlmProvider(options=options).complete(
            [v.ChatMessage.user("Hello")], v.CompletionOptions(temperature=0.0, max_tokens=8))
        print(repr(r.content))
    except Exception as e:
        print(e)

asyncio.run(main(*sys.argv[1:]))
"""


def test_the_generators_default_context_is_bounded_by_the_files_size(tiny_tokenizer, tmp_path):
    # The generator makes its context when it loads; without a configured length it takes 4096
    # tokens, as far as the model file's size allows their keys and values.
    lay_out_gguf(tmp_path, tiny_tokenizer, wide_heads)
    done = subprocess.run([sys.executable, "-c", ANSWER_CHILD, str(tmp_path), LLM_REPO], capture_output=True,
                          text=True, timeout=600, env={**os.environ, "VORNEX_LOG": "info", "NO_COLOR": "1"})
    assert done.returncode == 0, done.stdout + done.stderr[-3000:]
    assert done.stdout.strip() == "'Hi!'"
    loaded = [line for line in done.stderr.splitlines() if "candle llm engine loaded" in line]
    assert len(loaded) == 1, done.stderr[-3000:]
    context = int(re.search(r'context_length="?(\d+)', loaded[0]).group(1))
    assert 1024 < context < 4096 and context * 2 * 2 * WIDE <= 256 << 20, loaded[0]


@pytest.mark.parametrize("tokens", [0, 2**32 + 300], ids=["none", "beyond 32 bits"])
def test_the_generator_asks_llama_cpp_for_no_context_it_cannot_make(tiny_tokenizer, tmp_path, tokens):
    # To llama.cpp 0 means the length the file declares; its sizes are 32-bit (2^32 + 300 would be 300).
    lay_out_gguf(tmp_path, tiny_tokenizer)
    assert run_child(ANSWER_CHILD, tmp_path, LLM_REPO, tokens) == [
        f"candle-llm error: candle llm model load failed: model weight load error: no context of {tokens} tokens"]


def begin_token_without_id(w, gguf):
    # A Unigram tokenizer has no begin token unless the file names one.
    kv = w.kv_data[0]
    kv["tokenizer.ggml.model"] = gguf.GGUFValue("t5", gguf.GGUFValueType.STRING)
    kv["tokenizer.ggml.add_bos_token"] = gguf.GGUFValue(True, gguf.GGUFValueType.BOOL)
    del kv["tokenizer.ggml.bos_token_id"]


TOKENIZER_CASES = [
    ("no tokenizer", put("tokenizer.ggml.model", "none", "STRING"),
     'tokenizer.ggml.model is "none": the model carries no tokenizer to turn text into tokens'),
    ("a begin token to add but none named", begin_token_without_id,
     "tokenizer.ggml.bos_token_id is not set: the tokenizer adds a begin token to every text"),
]


@pytest.mark.parametrize("name,edit,error", TOKENIZER_CASES, ids=[c[0] for c in TOKENIZER_CASES])
def test_the_llama_cpp_provider_needs_a_tokenizer_it_can_run(tiny_tokenizer, tmp_path, name, edit, error):
    # The tensor-runtime generator tokenises with tokenizer.json; the llama.cpp provider runs the
    # model's own tokenizer, which adds its special tokens to every prompt.
    path = lay_out_gguf(tmp_path, tiny_tokenizer, edit)
    assert run_child(GENERATE_CHILD, tmp_path, LLM_REPO, path) == [
        "candle: answered 'Hi!'",
        "llamacpp: llamacpp error: llama.cpp model load failed: " + error,
    ]


# ---- files the GGUF reader or llama.cpp refuses, and what such a load costs ---------------------------


def raw_gguf(kvs, tensors=(), n_tensors=None):
    """GGUF version 3 written by hand, for files no writer would make: `kvs` is a list of (key, kind,
    value) with kind "u16", "u32", "f32", "str" or "strs" (a list of strings), duplicates kept;
    `tensors` a list of (name, dims, ggml type, offset), without data."""
    def string(text):
        data = text.encode() if isinstance(text, str) else text
        return struct.pack("<Q", len(data)) + data

    body = b""
    for key, kind, value in kvs:
        body += string(key)
        if kind == "u16":
            body += struct.pack("<IH", 2, value)
        elif kind == "u32":
            body += struct.pack("<II", 4, value)
        elif kind == "f32":
            body += struct.pack("<If", 6, value)
        elif kind == "str":
            body += struct.pack("<I", 8) + string(value)
        else:
            body += struct.pack("<IIQ", 9, 8, len(value)) + b"".join(string(v) for v in value)
    for name, dims, kind, offset in tensors:
        body += string(name) + struct.pack("<I", len(dims)) + struct.pack(f"<{len(dims)}Q", *dims)
        body += struct.pack("<IQ", kind, offset)
    count = len(tensors) if n_tensors is None else n_tensors
    return b"GGUF" + struct.pack("<IQQ", 3, count, len(kvs)) + body


def padded(data):
    """`data` up to the start of the data section (32-byte aligned)."""
    return data + bytes(-len(data) % 32)


def llama_keys(tokens=("a", "b")):
    return [("general.architecture", "str", "llama"), ("llama.block_count", "u32", 1),
            ("llama.context_length", "u32", 256), ("llama.embedding_length", "u32", 64),
            ("llama.attention.head_count", "u32", 4), ("llama.attention.layer_norm_rms_epsilon", "f32", 1e-5),
            ("tokenizer.ggml.model", "str", "gpt2"), ("tokenizer.ggml.merges", "strs", ["a b"]),
            ("tokenizer.ggml.tokens", "strs", list(tokens))]


READER_CASES = [
    ("a key named twice", llama_keys() + [("general.architecture", "str", "llama")],
     "duplicate key 'general.architecture' for KV pair 9"),
    ("more tensors than any file holds", raw_gguf(llama_keys(), n_tensors=2**62),
     "number of tensors is 4611686018427387904 but must be in [0, "),
    ("an alignment that is no power of 2", llama_keys() + [("general.alignment", "u32", 3)],
     "alignment 3 is not a power of 2"),
    ("a tensor whose data lies past the file", padded(raw_gguf(llama_keys(), [("token_embd.weight", (64, 2), 0, 1 << 20)])),
     "tensor 'token_embd.weight' has offset 1048576, expected 0"),
]


@pytest.mark.parametrize("name,content,reason", READER_CASES, ids=[c[0] for c in READER_CASES])
def test_a_file_the_gguf_reader_refuses_fails_naming_the_reason(tiny_tokenizer, tmp_path, name, content, reason):
    path = lay_out_gguf(tmp_path, tiny_tokenizer)
    path.write_bytes(content if isinstance(content, bytes) else raw_gguf(content))
    candle, llamacpp = run_child(GENERATE_CHILD, tmp_path, LLM_REPO, path)
    for said, prefix in ((candle, "candle: candle-llm error: candle llm model load failed: model weight load error: "),
                         (llamacpp, "llamacpp: llamacpp error: llama.cpp model load failed: ")):
        assert said.startswith(prefix + f"cannot read {path} as GGUF: " + reason), said


def test_a_file_llama_cpp_refuses_fails_naming_the_reason(tiny_tokenizer, tmp_path):
    # The GGUF reader takes it; llama.cpp's loader finds the data of a tensor past the end of the file.
    def data_past_the_end(w, gguf):
        w.kv_data[0]["general.alignment"] = gguf.GGUFValue(32, gguf.GGUFValueType.UINT32)

    path = lay_out_gguf(tmp_path, tiny_tokenizer, data_past_the_end)
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size - 4096)
    candle, llamacpp = run_child(GENERATE_CHILD, tmp_path, LLM_REPO, path)
    for said in (candle, llamacpp):
        assert f"llama.cpp cannot load {path}: " in said and "file bounds" in said, said
        assert "/proc/self/fd" not in said


PEAK_CHILD = r"""
import asyncio, sys
import vornex as v

async def main(cache_dir, repo, path, route):
    try:
        if route == "candle":
            p = v.CandleLlmProvider(options=v.CandleLlmOptions(model_id=repo, cache_dir=cache_dir))
        else:
            p = v.LlamaCppProvider(options=v.LlamaCppOptions(model_path=path, context_length=256))
        await p.load()
    except Exception as e:
        print(e)
    # The peak of this process's own memory (ru_maxrss would count the parent's at the fork).
    with open("/proc/self/status") as f:
        print(next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:")))

asyncio.run(main(*sys.argv[1:]))
"""


@pytest.mark.parametrize("route,prefix", [
    ("candle", "candle-llm error: candle llm model load failed: model weight load error: "),
    ("llamacpp", "llamacpp error: llama.cpp model load failed: "),
])
def test_a_vocabulary_without_its_token_embeddings_is_refused_before_it_is_built(tiny_tokenizer, tmp_path, route,
                                                                                 prefix):
    # 4,000,000 empty tokens and no tensors: 32 MB, of which llama.cpp made a vocabulary of about
    # 860 MB in 20 s before it found that the model has no weights.
    path = lay_out_gguf(tmp_path, tiny_tokenizer)
    path.write_bytes(raw_gguf(llama_keys([""] * 4_000_000)))
    said, peak = run_child(PEAK_CHILD, tmp_path, LLM_REPO, path, route)
    assert said == prefix + "token_embd.weight is missing: the model's tokens need their embeddings"
    # What remains is the GGUF reader's (its list of strings, 32 bytes each, copied once), beside the
    # interpreter's own; a sanitizer's shadow memory and quarantine would count besides.
    if not os.environ.get("VORNEX_SANITIZER"):
        assert int(peak) < 8 * path.stat().st_size + (100 << 20), peak


def test_a_vocabulary_as_large_as_its_embeddings_is_still_bounded_by_the_file(tiny_tokenizer, tmp_path):
    # 2,000,000 tokens with one byte of embedding each (a tensor of 8-bit integers, 1 wide).
    path = lay_out_gguf(tmp_path, tiny_tokenizer)
    tokens = [str(k) for k in range(2_000_000)]
    one_wide = {"llama.embedding_length": 1, "llama.attention.head_count": 1}
    keys = [(k, kind, one_wide.get(k, v)) for k, kind, v in llama_keys(tokens)]
    head = raw_gguf(keys, [("token_embd.weight", (1, 2_000_000), 24, 0)])
    path.write_bytes(padded(head) + bytes(2_000_000))
    assert run_child(ANSWER_CHILD, tmp_path, LLM_REPO) == [
        "candle-llm error: candle llm model load failed: model weight load error: tokenizer.ggml.tokens is 2000000 "
        "entries: llama.cpp's vocabulary takes about 512000000 bytes for them, more than the 268435456 bytes the "
        "model's file allows"]


def sentence_piece(w, gguf):
    # The byte-level vocabulary read as SentencePiece: no "<0xXX>" tokens, and no token "\n".
    w.kv_data[0]["tokenizer.ggml.model"] = gguf.GGUFValue("llama", gguf.GGUFValueType.STRING)


def test_a_sentence_piece_vocabulary_needs_its_byte_tokens(tiny_tokenizer, tmp_path):
    # Its tokenizer falls back to byte tokens for text it has no token for; without them every
    # completion failed. The tensor-runtime generator tokenises with tokenizer.json and still answers.
    path = lay_out_gguf(tmp_path, tiny_tokenizer, sentence_piece)
    assert run_child(GENERATE_CHILD, tmp_path, LLM_REPO, path) == [
        "candle: answered 'Hi!'",
        "llamacpp: llamacpp error: llama.cpp model load failed: tokenizer.ggml.tokens is a list with no token for "
        "the byte <0x00>: a SentencePiece vocabulary turns text it has no token for into byte tokens",
    ]


SWAP_CHILD = r"""
import asyncio, sys
import vornex as v

async def main(cache_dir, repo, path, rounds):
    for _ in range(int(rounds)):
        for make in (lambda: v.CandleLlmProvider(options=v.CandleLlmOptions(model_id=repo, cache_dir=cache_dir)),
                     lambda: v.LlamaCppProvider(options=v.LlamaCppOptions(model_path=path, context_length=256))):
            try:
                await make().complete([v.ChatMessage.user("Hello")], v.CompletionOptions(max_tokens=2))
                print("answered")
            except Exception as e:
                print(e)

asyncio.run(main(*sys.argv[1:]))
"""


def test_what_is_checked_is_what_is_loaded(tiny_tokenizer, tmp_path):
    # While the child loads the model again and again, the path is renamed in turn to a model whose
    # epsilon llama.cpp asserts on and to a FIFO. Each load reads the file it opened and checked: it
    # answers or is refused; llama.cpp never opens the path again.
    path = lay_out_gguf(tmp_path, tiny_tokenizer)
    good, bad = tmp_path / "good.gguf", tmp_path / "bad.gguf"
    shutil.copy(path, good)
    tiny_llama.write_gguf(str(bad), put(EPS, -1.0, "FLOAT32"))
    child = subprocess.Popen([sys.executable, "-c", SWAP_CHILD, str(tmp_path), LLM_REPO, str(path), "40"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    staged = tmp_path / "staged"
    try:
        while child.poll() is None:
            for source in (good, bad, None):
                if source is None:
                    os.mkfifo(staged)
                else:
                    shutil.copy(source, staged)
                os.rename(staged, path)
        out, err = child.communicate(timeout=600)
    finally:
        if child.poll() is None:
            child.kill()
    assert child.returncode == 0, err[-3000:]
    lines = out.splitlines()
    assert len(lines) == 80
    # The tensor-runtime generator finds no file under the hub's names in a FIFO and asks the hub,
    # which cannot be reached from a test (or has no such repository).
    refused = ("llama.attention.layer_norm_rms_epsilon is -1: it must be above 0", "a FIFO, not a regular file",
               "failed to download model: fetching https://huggingface.co/", "no GGUF file found in repo")
    assert all(line == "answered" or any(r in line for r in refused) for line in lines), lines
    assert "answered" in lines


def split_in_three(w, gguf):
    """The tensors spread over three files, "model-0000k-of-00003.gguf", the first with the metadata."""
    tensors = list(w.tensors[0].items())
    w.tensors = [{}]
    w.split_max_tensors = 5
    for name, info in tensors:
        w.add_tensor(name, info.tensor)


SPLIT_CHILD = r"""
import asyncio, sys
import vornex as v

async def main(*paths):
    for path in paths:
        try:
            p = v.LlamaCppProvider(options=v.LlamaCppOptions(model_path=path, context_length=256))
            await p.complete([v.ChatMessage.user("Hello")], v.CompletionOptions(max_tokens=2))
            print("answered")
        except Exception as e:
            print(e)

asyncio.run(main(*sys.argv[1:]))
"""


def test_a_split_model_loads_from_its_first_part(tmp_path):
    # Each part is opened once, checked to be a regular file, and read by llama.cpp through that descriptor.
    tiny_llama.write_gguf(str(tmp_path / "model.gguf"), split_in_three)
    first, second = tmp_path / "model-00001-of-00003.gguf", tmp_path / "model-00002-of-00003.gguf"
    renamed = tmp_path / "renamed.gguf"
    shutil.copy(first, renamed)
    prefix = "llamacpp error: llama.cpp model load failed: "
    assert run_child(SPLIT_CHILD, first, second, renamed) == [
        "answered",
        prefix + f"{second} is part 2 of 3 of a split model: load its first part",
        prefix + f"{renamed} begins a model split in 3 files, and its name does not end in -00001-of-00003.gguf, "
        "by which the others are found",
    ]


# ---- the models of llama.cpp's own writer of test models (scripts/make-arch-models) ----------------------


def arch_model(name):
    return os.path.join(gguf_file.arch_models(), "gen", name)


def renamed(arch):
    """The model as architecture `arch`: its keys under the new name."""
    def edit(g):
        old = g.arch() + "."
        for key in [k for k in g.kv if k.startswith(old)]:
            g.kv[arch + "." + key[len(old):]] = g.kv.pop(key)
        g.set("general.architecture", "str", arch)

    return edit


def setting(key, kind, value):
    return lambda g: g.set(key, kind, value)


def blocks(key, *values):
    return lambda g: g.set_array(key, "u32", values)


def left_out(key):
    return lambda g: g.remove(key)


def without(tensor):
    """The model without an optional tensor (rope factors that would not fit a narrower rope)."""
    def edit(g):
        g.tensors = [t for t in g.tensors if t[0] != tensor]

    return edit


# What llama.cpp's loader and graphs assert of an architecture's values, and what its code divides by:
# refused naming the keys (the values the file gives them) and the assertion as llama.cpp writes it.
ARCH_CASES = [
    (f"{arch} rope narrower than its heads", f"{arch}-dense.gguf",
     [setting(f"{arch}.rope.dimension_count", "u32", 64), without("rope_freqs.weight")],
     f"{arch}.attention.value_length is 128, {arch}.rope.dimension_count is 64: llama.cpp asserts n_embd_head == n_rot")
    for arch in ["baichuan", "xverse", "arcee"]
] + [
    ("hrm_text without high cycles", "hrm_text-dense.gguf", [setting("hrm_text.hrm.h_cycles", "u32", 0)],
     "hrm_text.hrm.h_cycles is 0: llama.cpp asserts hparams.n_hrm_h_cycles > 0"),
    ("hrm_text without layers per stack", "hrm_text-dense.gguf", [setting("hrm_text.hrm.layers_per_stack", "u32", 0)],
     "hrm_text.hrm.layers_per_stack is 0: llama.cpp asserts hparams.n_hrm_layers_per_stack > 0"),
    ("nanbeige without loops", "nanbeige-dense.gguf", [setting("nanbeige.num_loops", "u32", 0)],
     "nanbeige.num_loops is 0: llama.cpp asserts n_loops_u >= 1"),
    ("nanbeige looped past the block limit", "nanbeige-dense.gguf", [setting("nanbeige.num_loops", "u32", 600)],
     "nanbeige.block_count is 2, nanbeige.num_loops is 600: llama.cpp asserts "
     "(size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) LLAMA_MAX_LAYERS"),
    ("gemma-embedding projecting from another width", "gemma3-dense.gguf",
     [renamed("gemma-embedding"), setting("gemma-embedding.dense_2_feat_in", "u32", 7)],
     "gemma-embedding.dense_2_feat_in is 7, gemma-embedding.embedding_length is 256: llama.cpp asserts "
     '(hparams.dense_2_feat_in == 0 || hparams.dense_2_feat_in == hparams.n_embd) && "dense_2_feat_in must be equal '
     'to n_embd"'),
    ("minimax-m2 gating its experts by an unknown function", "minimax-m2-moe.gguf",
     [setting("minimax-m2.expert_gating_func", "u32", 7)],
     "minimax-m2.expert_gating_func is 7: llama.cpp's MoE graph takes a gating function from 1 to 4"),
    ("minimax-m2 naming no gating function", "minimax-m2-moe.gguf", [setting("minimax-m2.expert_gating_func", "u32", 0)],
     "minimax-m2.expert_gating_func is 0: llama.cpp's MoE graph takes a gating function from 1 to 4"),
    ("deepseek4 without output groups", "deepseek4-moe.gguf",
     [setting("deepseek4.attention.output_group_count", "u32", 0)],
     "deepseek4.attention.output_group_count is 0: llama.cpp's code of this architecture divides by it"),
    ("qwen35 with full attention every 0th block", "qwen35-dense.gguf",
     [setting("qwen35.full_attention_interval", "u32", 0)],
     "qwen35.full_attention_interval is 0: llama.cpp's code of this architecture divides by it"),
    # Values llama.cpp loads and then cannot run: the process ended while the context was made or at
    # the first decode (a null pointer, a division by 0, an assertion on a graph input).
    ("olmo2 without heads", "olmo2-dense.gguf", [setting("olmo2.attention.head_count", "u32", 0)],
     "olmo2.attention.head_count is 0: llama.cpp's code of this architecture divides by it"),
    ("phimoe leaving out its heads", "phimoe-moe.gguf", [left_out("phimoe.attention.head_count")],
     "phimoe.attention.head_count is not set: llama.cpp's code of this architecture divides by it"),
    *[(f"afmoe with {how}", "afmoe-moe.gguf", [edit],
       f"afmoe.attention.sliding_window is {shown}: llama.cpp's graph of afmoe attends through a sliding window, "
       "it must be above 0")
      for how, edit, shown in [("a sliding window of 0", setting("afmoe.attention.sliding_window", "u32", 0), "0"),
                               ("no sliding window", left_out("afmoe.attention.sliding_window"), "not set")]],
    ("llama4 with a sliding window of 0", "llama4-moe.gguf", [setting("llama4.attention.sliding_window", "u32", 0)],
     "llama4.attention.sliding_window is 0: llama.cpp's llama4 without chunked attention has no attention "
     "temperature, which its first decode asserts"),
    ("glm-dsa without a full indexer", "glm-dsa-moe.gguf", [setting("glm-dsa.attention.indexer.types", "u32", 0)],
     "glm-dsa.attention.indexer.types is 0: llama.cpp's cache of glm-dsa needs a block with a full indexer"),
    ("dots3note with every block sliding", "dots3note-moe.gguf",
     [blocks("dots3note.attention.sliding_window_pattern", 1, 1)],
     "dots3note.attention.sliding_window_pattern is [1, 1]: llama.cpp's cache of dots3note needs a block of full "
     "attention"),
    ("dots3note with no block sliding", "dots3note-moe.gguf", [blocks("dots3note.attention.sliding_window_pattern", 0, 0)],
     "dots3note.attention.sliding_window_pattern is [0, 0]: llama.cpp's cache of dots3note needs a block of "
     "sliding-window attention"),
    # ggml's rope kernel spins for ever on a width of 0.
    *[(f"{arch} rope of no width", f"{arch}.gguf", [setting(f"{arch.split('-')[0]}.rope.{key}", "u32", 0)],
       f"{arch.split('-')[0]}.rope.{key} is 0: the model ropes its heads, its width must be above 0")
      for arch, key in [("stablelm-dense", "dimension_count"), ("qwen3next-moe", "dimension_count"),
                        ("gptneox-dense", "dimension_count"), ("phi2-dense", "dimension_count_swa")]],
    # A key is judged where the architecture's loader reads it: GPT-2 reads its norms' epsilon.
    ("gpt2 norms without an epsilon", "gpt2-dense.gguf", [setting("gpt2.attention.layer_norm_epsilon", "f32", 0.0)],
     "gpt2.attention.layer_norm_epsilon is 0: it must be above 0"),
]


@pytest.mark.parametrize("name,model,edits,error", ARCH_CASES, ids=[c[0] for c in ARCH_CASES])
def test_what_llama_cpp_asserts_of_an_architecture_fails_the_load_naming_the_keys(tiny_tokenizer, tmp_path, name,
                                                                                 model, edits, error):
    repo = tmp_path / LLM_REPO
    repo.mkdir(parents=True)
    g = gguf_file.Gguf(arch_model(model))
    # Without the keys at the unset values llama.cpp's saver writes, which none of these architectures
    # reads: the case then meets the assertion itself, where a check that judged them would stop first.
    gguf_file.drop_unset(g)
    for edit in edits:
        edit(g)
    g.write(str(repo / "model.gguf"))
    shutil.copy(tiny_tokenizer, repo / "tokenizer.json")
    candle, llamacpp = run_child(GENERATE_CHILD, tmp_path, LLM_REPO, repo / "model.gguf")
    assert candle.startswith("candle: candle-llm error: candle llm model load failed: model weight load error: ")
    assert llamacpp.startswith("llamacpp: llamacpp error: llama.cpp model load failed: ")
    for line in (candle, llamacpp):
        assert error in line, line
