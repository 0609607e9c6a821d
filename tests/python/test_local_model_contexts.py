"""Contexts of local GGUF models that a caller's prompt could end the process with, on every route that
runs one (the llama.cpp provider, the tensor-runtime generator, the model manager): models that take a
prompt in one micro-batch (non-causal attention, encoders), and models whose positions come from a
learned table. Each case runs in a process of its own, so that a crash fails the case, not the session."""
import json
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "models"))
import encoders  # noqa: E402
import gguf_file  # noqa: E402
import tiny_llama  # noqa: E402

REPO = "org/model"

CHILD = r"""
import asyncio, json, sys
import vornex as v

async def main(route, path, cache_dir, context, words):
    context = int(context) or None
    prompt = [v.ChatMessage.user("hello " * int(words))]
    try:
        if route == "candle":
            p = v.CandleLlmProvider(options=v.CandleLlmOptions(model_id="org/model", cache_dir=cache_dir,
                                                               context_length=context))
            r = await p.complete(prompt, v.CompletionOptions(temperature=0.0, max_tokens=3))
        else:
            options = dict(model_path=path)
            if context:
                options["context_length"] = context
            p = v.LlamaCppProvider(options=v.LlamaCppOptions(**options))
            if route == "manager":
                manager = v.ModelManager()
                await manager.register("m", p)
                await manager.load("m")
            r = await p.complete(prompt, v.CompletionOptions(max_tokens=3))
        print("answered", r.usage.prompt_tokens)
    except Exception as e:
        print("refused", e)

asyncio.run(main(*sys.argv[1:]))
"""


def run(route, model, context, words):
    """The child's last line, and its standard error."""
    done = subprocess.run([sys.executable, "-c", CHILD, route, str(model["path"]), str(model["cache"]),
                           str(context), str(words)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"the process ended with {done.returncode}:\n{done.stdout}{done.stderr[-3000:]}"
    return done.stdout.splitlines()[-1], done.stderr


def lay_out(root, write, tokenizer):
    """A model file in the hub layout of the generator's cache, with its tokenizer.json."""
    repo = root / REPO
    repo.mkdir(parents=True)
    write(str(repo / "model.gguf"))
    (repo / "tokenizer.json").write_text(json.dumps(tokenizer, ensure_ascii=False))
    return dict(path=repo / "model.gguf", cache=root)


def not_causal(path):
    """The tiny llama with the metadata of a model that attends to the whole prompt at once."""
    tiny_llama.write_gguf(path)
    g = gguf_file.Gguf(path)
    g.set("llama.attention.causal", "bool", False)
    g.set("llama.context_length", "u32", 2048)
    g.write(path)


@pytest.fixture(scope="module")
def whole_prompt_models(tmp_path_factory):
    root = tmp_path_factory.mktemp("whole-prompt")
    # `words`: how many times "hello " makes a prompt of about 650 tokens (one a byte in the llama's
    # vocabulary, one a word in the encoder's).
    return {
        "non-causal llama": dict(lay_out(root / "llama", not_causal, tiny_llama.tokenizer_json("</s>")), words=108),
        "one-block bert": dict(lay_out(root / "bert", lambda p: encoders.write_gguf(p, blocks=1, context=2048),
                                       encoders.tokenizer_json(list(dict.fromkeys(encoders.vocabulary())))),
                               words=650),
    }


ROUTES = ["llamacpp", "manager", "candle"]


@pytest.mark.parametrize("model", ["non-causal llama", "one-block bert"])
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("context", [0, 1024], ids=["the file's context", "a context of 1024"])
def test_a_prompt_longer_than_a_micro_batch_of_a_whole_prompt_model_answers(whole_prompt_models, model, route,
                                                                             context):
    """llama.cpp asserts that such a model gets its prompt in one micro-batch: 650 words are more than the
    512 tokens of a default micro-batch."""
    line, _ = run(route, whole_prompt_models[model], context, whole_prompt_models[model]["words"])
    assert line.startswith("answered"), line
    assert int(line.split()[1]) > 600


@pytest.mark.parametrize("route", ROUTES)
def test_a_prompt_longer_than_the_context_of_a_whole_prompt_model_is_refused(whole_prompt_models, route):
    line, _ = run(route, whole_prompt_models["non-causal llama"], 256, 108)
    if route == "candle":  # the generator keeps the prompt's last tokens that fit
        assert line.startswith("answered"), line
    else:
        assert line == ("refused llamacpp error: llama.cpp inference failed: failed to add token to batch: "
                        "Insufficient Space of 256"), line


TOO_LONG = "context_length 4096 is longer than the 256 positions of the model's position table (position_embd.weight)"


def arch_model(name):
    return os.path.join(gguf_file.arch_models(), name)


@pytest.fixture(scope="module")
def position_table_models(tmp_path_factory):
    """Models with a learned table of 256 positions: llama.cpp's own GPT-2 and StarCoder test models, and
    its GPT-2 one with the real GPT-2 vocabulary."""
    root = tmp_path_factory.mktemp("positions")
    models = {}
    for name in ["gen/gpt2-dense.gguf", "gen/starcoder-dense.gguf", "gen/mpt-dense.gguf", "vocab/gpt-2-on-gpt2.gguf"]:
        path = root / os.path.basename(name)
        g = gguf_file.Gguf(arch_model(name))
        gguf_file.drop_unset(g)
        g.write(str(path))
        models[os.path.basename(name)] = dict(path=path, cache=root)
    return models


@pytest.mark.parametrize("name", ["gpt2-dense.gguf", "starcoder-dense.gguf", "mpt-dense.gguf", "gpt-2-on-gpt2.gguf"])
@pytest.mark.parametrize("route", ["llamacpp", "manager"])
def test_a_context_longer_than_the_position_table_is_refused_naming_both(position_table_models, name, route):
    line, _ = run(route, position_table_models[name], 4096, 1000)
    assert line.startswith("refused") and line.endswith(TOO_LONG), line


@pytest.mark.parametrize("name", ["gpt2-dense.gguf", "gpt-2-on-gpt2.gguf"])
def test_the_files_own_context_fits_its_position_table(position_table_models, name):
    line, _ = run("llamacpp", position_table_models[name], 0, 100)
    assert line.startswith("answered"), line
    line, _ = run("llamacpp", position_table_models[name], 0, 1000)
    assert line.endswith("Insufficient Space of 256"), line


def test_the_generators_default_context_is_cut_to_the_position_table(tmp_path):
    """The generator's own default (4096) is cut to the table, said in the log; a context the caller
    asks for is refused."""
    root = tmp_path / "cache"
    repo = root / REPO
    repo.mkdir(parents=True)
    g = gguf_file.Gguf(arch_model("vocab/gpt-2-on-gpt2.gguf"))
    gguf_file.drop_unset(g)
    g.write(str(repo / "model.gguf"))
    tokens = g.get("tokenizer.ggml.tokens")[1]
    # The GPT-2 vocabulary as a tokenizer.json: byte-level BPE with the file's merges.
    merges = [m.split(" ", 1) for m in g.get("tokenizer.ggml.merges")[1]]
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": {t: i for i, t in enumerate(tokens)}, "merges": merges},
    }
    (repo / "tokenizer.json").write_text(json.dumps(tokenizer, ensure_ascii=False))
    model = dict(path=repo / "model.gguf", cache=root)
    line, log = run("candle", model, 0, 1000)
    assert line.startswith("answered"), line
    warned = [entry for entry in log.splitlines() if "context cut to the model's position table" in entry]
    assert len(warned) == 1 and "context_length=4096" in warned[0] and "positions=256" in warned[0], log
    line, _ = run("candle", model, 4096, 10)
    assert line.startswith("refused") and line.endswith("model weight load error: " + TOO_LONG), line


def t5(path):
    """A one-block T5 (an encoder and a decoder) with the tiny llama's byte-level vocabulary."""
    gguf = tiny_llama.gguf_module()
    import numpy as np

    tokens = tiny_llama.vocabulary()
    n_embd, n_ff, n_head, buckets = 64, 128, 4, 32
    w = gguf.GGUFWriter(path, "t5")
    w.add_context_length(512)
    w.add_embedding_length(n_embd)
    w.add_block_count(1)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_relative_attn_buckets_count(buckets)
    w.add_decoder_start_token_id(257)
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("gpt-2")
    w.add_token_list(tokens)
    w.add_token_merges(["Ġ t"])
    w.add_eos_token_id(257)
    rng = np.random.default_rng(7)

    def add(name, *shape):
        w.add_tensor(name, (rng.standard_normal(shape) * 0.1).astype(np.float32))

    add("token_embd.weight", len(tokens), n_embd)
    w.add_tensor("enc.output_norm.weight", np.ones(n_embd, np.float32))
    w.add_tensor("dec.output_norm.weight", np.ones(n_embd, np.float32))
    for part, attentions in (("enc", ["attn"]), ("dec", ["attn", "cross_attn"])):
        for attn in attentions:
            w.add_tensor(f"{part}.blk.0.{attn}_norm.weight", np.ones(n_embd, np.float32))
            for x in "qkvo":
                add(f"{part}.blk.0.{attn}_{x}.weight", n_embd, n_embd)
        add(f"{part}.blk.0.attn_rel_b.weight", buckets, n_head)
        w.add_tensor(f"{part}.blk.0.ffn_norm.weight", np.ones(n_embd, np.float32))
        add(f"{part}.blk.0.ffn_up.weight", n_ff, n_embd)
        add(f"{part}.blk.0.ffn_down.weight", n_embd, n_ff)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


@pytest.mark.parametrize("route", ROUTES)
def test_an_encoder_with_a_decoder_is_refused_at_load(tmp_path, route):
    """Both engines decode the prompt directly, where llama.cpp stops the process unless an encoding
    pass came first."""
    model = lay_out(tmp_path, t5, tiny_llama.tokenizer_json("</s>"))
    line, _ = run(route, model, 0, 3)
    assert line.startswith("refused") and line.endswith(
        "model.gguf is a model of t5, an encoder with a decoder: llama.cpp runs it only after an encoding pass, "
        "and this engine generates with decoder-only models"), line
