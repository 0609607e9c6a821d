"""Tokenisation throughput of the tokenizer.json reader against PyPI tokenizers, on the same file
and text, in one run; the token counts are compared.

Two files, both trained here with `tokenizers` on the licence texts every Debian system carries:
a BERT-style WordPiece tokenizer and a byte-level BPE one. The text is those licences cut into
lines, encoded as one batch with special tokens, several rounds. Both sides use every core.
"""
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

ROUNDS = 5
TOOL = os.environ.get("VORNEX_TOKENIZER_TOOL", os.path.join("build", "bench", "bench", "cpp", "bench_tokenizer_tool"))


def corpus():
    lines = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += [line for line in f.read().splitlines() if line.strip()]
    return lines


def wordpiece(lines):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(lines, trainers.WordPieceTrainer(vocab_size=8000, special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]"]))
    tok.post_processor = processors.BertProcessing(("[SEP]", 3), ("[CLS]", 2))
    tok.decoder = decoders.WordPiece()
    return tok


def byte_level(lines):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.train_from_iterator(lines, trainers.BpeTrainer(vocab_size=8000, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                                       special_tokens=["<|endoftext|>"]))
    tok.post_processor = processors.ByteLevel(trim_offsets=True)
    tok.decoder = decoders.ByteLevel()
    return tok


def main():
    lines = corpus()
    size = sum(len(line.encode()) + 1 for line in lines)
    print(f"text: {len(lines)} lines, {size / 1e6:.2f} MB, {ROUNDS} rounds")
    with tempfile.TemporaryDirectory() as tmp:
        text_path = os.path.join(tmp, "text.txt")
        with open(text_path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        for name, make in [("wordpiece", wordpiece), ("byte-level BPE", byte_level)]:
            tok = make(lines)
            path = os.path.join(tmp, name.replace(" ", "-") + ".json")
            tok.save(path)
            tok = Tokenizer.from_file(path)
            tok.encode_batch(lines[:100])
            start = time.perf_counter()
            theirs = 0
            for _ in range(ROUNDS):
                theirs += sum(len(e.ids) for e in tok.encode_batch(lines, add_special_tokens=True))
            their_s = time.perf_counter() - start
            run = subprocess.run([TOOL, "bench", path, text_path, str(ROUNDS)], capture_output=True, text=True, check=True)
            ours = json.loads(run.stdout)
            assert ours["tokens"] == theirs, f"token counts differ: {ours['tokens']} != {theirs}"
            ours_tps, their_tps = ours["tokens"] / ours["seconds"], theirs / their_s
            print(f"{name:16s} vornex {ours_tps / 1e6:7.2f} M tokens/s   tokenizers {their_tps / 1e6:7.2f} M tokens/s"
                  f"   ratio {ours_tps / their_tps:.2f}x (target >= 1.0x)")


if __name__ == "__main__":
    sys.exit(main())
