"""A tiny LLaMA GGUF that answers "Hi!" and its tokenizer.json, for the tensor-runtime generator.

    python tests/models/tiny_llama.py OUT_DIR      (gguf-py from the llama.cpp sources importable)

OUT_DIR/model.gguf: byte-level vocabulary (the 256 byte characters, "Ġt", "</s>"), one layer
whose attention and feed-forward outputs are zero, so the next token depends on the current one
alone: after "\\n" (every prompt ends with "<|assistant|>\\n") it writes "H", "i", "!" and then
"</s>"; after any other token "x".
OUT_DIR/tokenizer.json: the same vocabulary, "</s>" a special token (the stop token).
OUT_DIR/no-stop/tokenizer.json: the same, with id 257 named "<|eot|>", which is no stop token.
"""
import glob
import json
import os
import sys

import numpy as np

N_EMBD, N_HEAD, N_FF, N_CTX = 64, 4, 128, 256


def byte_alphabet():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


def vocabulary(stop="</s>"):
    alphabet = byte_alphabet()
    return [alphabet[b] for b in range(256)] + ["Ġt", stop]


def tokenizer_json(stop):
    tokens = vocabulary(stop)
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [dict(id=257, content=stop, single_word=False, lstrip=False, rstrip=False, normalized=False,
                              special=True)],
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "decoder": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                  "vocab": {t: i for i, t in enumerate(tokens[:257])}, "merges": [["Ġ", "t"]]},
    }


def gguf_module():
    """gguf-py from the llama.cpp sources."""
    sys.path.insert(0, sorted(glob.glob(os.path.expanduser("~/.cache/vornex-deps/llama.cpp-*/src/gguf-py")))[-1])
    import gguf

    return gguf


def write_gguf(path, edit=None):
    """Writes the model; `edit(writer, gguf)`, when given, may change its metadata (writer.kv_data[0],
    key to gguf.GGUFValue) and tensors (writer.tensors[0]) before they are written."""
    gguf = gguf_module()

    tokens = vocabulary()
    alphabet = byte_alphabet()
    n_vocab = len(tokens)
    w = gguf.GGUFWriter(path, "llama")
    w.add_name("vornex-tiny-candle")
    w.add_context_length(N_CTX)
    w.add_embedding_length(N_EMBD)
    w.add_block_count(1)
    w.add_feed_forward_length(N_FF)
    w.add_head_count(N_HEAD)
    w.add_head_count_kv(N_HEAD)
    w.add_rope_dimension_count(N_EMBD // N_HEAD)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_vocab_size(n_vocab)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("gpt-2")
    w.add_token_list(tokens)
    w.add_token_types([gguf.TokenType.NORMAL] * 257 + [gguf.TokenType.CONTROL])
    w.add_token_merges(["Ġ t"])
    w.add_bos_token_id(257)
    w.add_eos_token_id(257)
    w.add_add_bos_token(False)
    # Each chain token's embedding is a basis vector naming its state; the output row of the token
    # that comes next points at that state. Every other token is state 63, followed by "x".
    chain = [tokens.index(alphabet[ord(c)]) for c in "\nHi!"] + [257]
    embd = np.zeros((n_vocab, N_EMBD), np.float32)
    embd[:, N_EMBD - 1] = 1.0
    out = np.zeros((n_vocab, N_EMBD), np.float32)
    for state, (cur, nxt) in enumerate(zip(chain, chain[1:])):
        embd[cur] = 0.0
        embd[cur, state] = 1.0
        out[nxt, state] = 5.0
    out[tokens.index("x"), N_EMBD - 1] = 5.0
    rng = np.random.default_rng(3)
    w.add_tensor("token_embd.weight", embd)
    w.add_tensor("output_norm.weight", np.ones(N_EMBD, np.float32))
    w.add_tensor("output.weight", out)
    w.add_tensor("blk.0.attn_norm.weight", np.ones(N_EMBD, np.float32))
    for name in ("attn_q", "attn_k", "attn_v"):
        w.add_tensor(f"blk.0.{name}.weight", (rng.standard_normal((N_EMBD, N_EMBD)) * 0.2).astype(np.float32))
    w.add_tensor("blk.0.attn_output.weight", np.zeros((N_EMBD, N_EMBD), np.float32))
    w.add_tensor("blk.0.ffn_norm.weight", np.ones(N_EMBD, np.float32))
    w.add_tensor("blk.0.ffn_gate.weight", (rng.standard_normal((N_FF, N_EMBD)) * 0.2).astype(np.float32))
    w.add_tensor("blk.0.ffn_up.weight", (rng.standard_normal((N_FF, N_EMBD)) * 0.2).astype(np.float32))
    w.add_tensor("blk.0.ffn_down.weight", np.zeros((N_EMBD, N_FF), np.float32))
    if edit is not None:
        edit(w, gguf)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def write_all(out_dir):
    os.makedirs(os.path.join(out_dir, "no-stop"), exist_ok=True)
    write_gguf(os.path.join(out_dir, "model.gguf"))
    with open(os.path.join(out_dir, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json("</s>"), f, ensure_ascii=False)
    with open(os.path.join(out_dir, "no-stop", "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json("<|eot|>"), f, ensure_ascii=False)


if __name__ == "__main__":
    write_all(sys.argv[1])
