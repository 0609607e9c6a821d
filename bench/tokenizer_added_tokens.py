"""One long text through a tokenizer.json with many added tokens, the reader against PyPI tokenizers,
both called from Python on the same file and text; the ids are compared.

The file: a BERT-style WordPiece tokenizer trained here with `tokenizers` on the licence texts every
Debian system carries, plus 50,000 added tokens (half matched on the normalised text, half on the
raw text). The text: 20,000 characters of those licences with one word in ten replaced by an added
token, encoded as a batch of one, as an embedder encodes one long input. The cost to watch is how
the added-token search grows with the number of tokens. Rounds alternate the two sides after one
warm-up each; the figures are medians of wall and process CPU time.
"""
import glob
import os
import random
import sys
import tempfile
import time

from tokenizers import AddedToken, Tokenizer, models, normalizers, pre_tokenizers, trainers

sys.path.insert(0, os.environ.get("VORNEX_BENCH_MODULES", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                                     "bench", "bench", "cpp")))
import vornex_bench_tokenizer as ours_module  # noqa: E402

ROUNDS = int(os.environ.get("VORNEX_TOKENIZER_BENCH_ROUNDS", "7"))
ADDED = 50_000
TEXT_CHARS = 20_000


def corpus():
    lines = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                lines += [line for line in f.read().splitlines() if line.strip()]
    return lines


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def timed(encode):
    wall, cpu = time.perf_counter(), time.process_time()
    ids = encode()
    return time.perf_counter() - wall, time.process_time() - cpu, ids


def main():
    rng = random.Random(51)
    lines = corpus()
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]"))
    tok.normalizer = normalizers.BertNormalizer(lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.train_from_iterator(lines, trainers.WordPieceTrainer(vocab_size=8000, special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]"],
                                                                   show_progress=False))
    added = set()
    while len(added) < ADDED:
        added.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(4, 12))) + "_x")
    added = sorted(added)
    tok.add_tokens([AddedToken(content, normalized=i % 2 == 0) for i, content in enumerate(added)])
    words = " ".join(lines).split()
    text_words = [rng.choice(added) if rng.random() < 0.1 else word for word in words[:TEXT_CHARS // 4]]
    text = " ".join(text_words)[:TEXT_CHARS]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "tokenizer.json")
        tok.save(path)
        theirs_tok, ours_tok = Tokenizer.from_file(path), ours_module.Tokenizer(path)
    sides = {
        "tokenizers": lambda: [e.ids for e in theirs_tok.encode_batch([text], add_special_tokens=True)],
        "vornex": lambda: ours_tok.encode_batch([text], True),
    }
    expected = sides["tokenizers"]()
    assert sides["vornex"]() == expected, "ids differ"
    runs = {side: ([], []) for side in sides}
    for _ in range(ROUNDS):
        for side, encode in sides.items():
            wall, cpu, ids = timed(encode)
            assert ids == expected, f"{side} gave other ids in a timed round"
            runs[side][0].append(wall)
            runs[side][1].append(cpu)
    (our_wall, our_cpu), (their_wall, their_cpu) = ([median(x) for x in runs[s]] for s in ("vornex", "tokenizers"))
    print(f"{ADDED:,} added tokens, one text of {len(text):,} characters, {len(expected[0]):,} tokens, same ids; "
          f"{ROUNDS} interleaved rounds, medians; load {os.getloadavg()[0]:.1f}")
    print(f"vornex wall {our_wall * 1e3:.1f} ms, cpu {our_cpu * 1e3:.1f} ms; tokenizers wall {their_wall * 1e3:.1f} ms, "
          f"cpu {their_cpu * 1e3:.1f} ms; ratio {their_wall / our_wall:.2f}x (target >= 1.0x), cpu ratio {their_cpu / our_cpu:.2f}x")


if __name__ == "__main__":
    sys.exit(main())
