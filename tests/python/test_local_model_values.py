"""Model files whose hyper-parameters the libraries below cannot take: a BERT config.json for the
tensor-runtime embedder, and a GGUF for the tensor-runtime generator and the llama.cpp provider.
Each load fails with an error naming the key. ggml stops the process on some of these values, so
every case runs in a process of its own: a crash fails the case instead of the session."""
import json
import math
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "models"))
import encoders  # noqa: E402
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
    ("odd rope width of a Gemma", both(as_gemma, put("gemma.rope.dimension_count", 15)),
     "gemma.rope.dimension_count is 15: rope turns pairs of values, its width must be even"),
    ("rope wider than a Gemma head", both(as_gemma, put("gemma.rope.dimension_count", 18)),
     "gemma.rope.dimension_count is 18: it must not exceed the head width (16)"),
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


@pytest.mark.parametrize("edit,answer", [(None, "'Hi!'"), (as_gemma, None)], ids=["llama", "gemma"])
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
