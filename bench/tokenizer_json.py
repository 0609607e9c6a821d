"""Tokenisation throughput of the tokenizer.json reader against PyPI tokenizers, on the same file
and text, both called from Python; every text's ids are compared.

Two files, both trained here with `tokenizers` on the licence texts every Debian system carries:
a BERT-style WordPiece tokenizer and a byte-level BPE one. The text is those licences cut into
lines, encoded as one batch with special tokens, after one warm-up batch per side. Both sides use
every core and hand back a list of id lists; the reader is reached through a small module built
beside the benchmarks (bench/cpp/tokenizer_module.cpp). Rounds alternate the two sides; the
figures are medians of wall and process CPU time.
"""
import glob
import os
import sys
import tempfile
import time

from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

sys.path.insert(0, os.environ.get("VORNEX_BENCH_MODULES", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                                     "bench", "bench", "cpp")))
import vornex_bench_tokenizer as ours_module  # noqa: E402

ROUNDS = int(os.environ.get("VORNEX_TOKENIZER_BENCH_ROUNDS", "7"))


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
    tok.train_from_iterator(lines, trainers.WordPieceTrainer(vocab_size=8000, special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]"],
                                                                   show_progress=False))
    tok.post_processor = processors.BertProcessing(("[SEP]", 3), ("[CLS]", 2))
    tok.decoder = decoders.WordPiece()
    return tok


def byte_level(lines):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.train_from_iterator(lines, trainers.BpeTrainer(vocab_size=8000, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
                                                       special_tokens=["<|endoftext|>"], show_progress=False))
    tok.post_processor = processors.ByteLevel(trim_offsets=True)
    tok.decoder = decoders.ByteLevel()
    return tok



def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def timed(encode):
    """Wall and process CPU seconds (every thread of this process) of one call, and its ids."""
    wall, cpu = time.perf_counter(), time.process_time()
    ids = encode()
    return time.perf_counter() - wall, time.process_time() - cpu, ids


def main():
    lines = corpus()
    size = sum(len(line.encode()) + 1 for line in lines)
    print(f"text: {len(lines)} lines, {size / 1e6:.2f} MB, {ROUNDS} interleaved rounds, medians; load {os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in [("wordpiece", wordpiece), ("byte-level BPE", byte_level)]:
            path = os.path.join(tmp, name.replace(" ", "-") + ".json")
            make(lines).save(path)
            theirs_tok, ours_tok = Tokenizer.from_file(path), ours_module.Tokenizer(path)
            sides = {
                "tokenizers": lambda: [e.ids for e in theirs_tok.encode_batch(lines, add_special_tokens=True)],
                "vornex": lambda: ours_tok.encode_batch(lines, True),
            }
            # Warm-up, and the answers: every text's ids must be the same on both sides.
            expected = sides["tokenizers"]()
            got = sides["vornex"]()
            bad = [i for i, (a, b) in enumerate(zip(got, expected)) if a != b]
            assert len(got) == len(expected) and not bad, f"{name}: ids differ at line {bad[:1]}: {lines[bad[0]]!r}"
            tokens = sum(len(ids) for ids in expected)
            runs = {side: ([], []) for side in sides}
            for _ in range(ROUNDS):
                for side, encode in sides.items():
                    wall, cpu, ids = timed(encode)
                    assert ids == expected, f"{name}: {side} gave other ids in a timed round"
                    runs[side][0].append(wall)
                    runs[side][1].append(cpu)
            (our_wall, our_cpu), (their_wall, their_cpu) = ([median(x) for x in runs[s]] for s in ("vornex", "tokenizers"))
            print(f"{name:16s} {tokens:,} tokens, same ids; vornex {tokens / our_wall / 1e6:6.2f} M tokens/s "
                  f"(wall {our_wall * 1e3:.0f} ms, cpu {our_cpu * 1e3:.0f} ms), tokenizers {tokens / their_wall / 1e6:6.2f} M tokens/s "
                  f"(wall {their_wall * 1e3:.0f} ms, cpu {their_cpu * 1e3:.0f} ms); ratio {their_wall / our_wall:.2f}x "
                  f"(target >= 1.0x), cpu ratio {their_cpu / our_cpu:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
