"""Cross-checks the tokenizer.json reader against PyPI `tokenizers` on the same files.

    crosscheck.py TOKENIZER_TOOL [TINY_BERT_DIR]

Builds tokenizer files of several shapes with `tokenizers` (WordPiece and byte-level BPE models,
BERT, Unicode-form and sequence normalisers, BERT, whitespace, pattern and byte-level
pre-tokenisers, BERT, RoBERTa, template and byte-level post-processors, added and special tokens,
truncation and padding of both directions), encodes a table of texts with both, and compares ids,
type ids, tokens, offsets, masks and decoded text. Our offsets are bytes; the oracle's are
characters of the Python string.
"""
import json
import os
import subprocess
import sys
import tempfile

from tokenizers import AddedToken, Tokenizer, decoders, models, normalizers, pre_tokenizers, processors, trainers

CORPUS = [
    "The quick brown fox jumps over the lazy dog.",
    "Hello, world! Hello again, wonderful world.",
    "Tokenizers split text into pieces: words, subwords and bytes.",
    "naïve café résumé déjà vu Ünïcödé",
    "unbelievable unbelievably believe believer",
    "中文字符 日本語 한국어 text mixed",
    "numbers 1234 5678 and 3.14159 or 42!",
    "don't won't can't it's we're they've I'm",
    "emoji 😀 🚀 and symbols © ® ™ § ¶",
] * 4

TEXTS = [
    "Hello, world!",
    "HÉLLO Wörld, naïve CAFÉ",
    "unbelievable believers",
    "  leading and   inner   spaces  ",
    "",
    " ",
    "中文字符 mixed 日本語",
    "emoji 😀 here 🚀",
    "tab\tnew\nline\rreturn",
    "zero\u200bwidth and\u00a0nbsp",
    "[CLS] inside [SEP] text",
    "<custom> token and a<custom>b",
    "<|endoftext|>start and end<|endoftext|>",
    "don't stop believing, it's fine",
    "1234 numbers 56 and 3.14",
    "İstanbul ǅ title ß",
    "x" * 130,
    "The quick brown fox jumps over the lazy dog. " * 6,
    "combining e\u0301 and a\u0308 marks",
    "ﬁ ligature ① circled",
]


def train_wordpiece(normalizer, pre_tokenizer):
    tok = Tokenizer(models.WordPiece(unk_token="[UNK]", max_input_chars_per_word=20))
    tok.normalizer = normalizer
    tok.pre_tokenizer = pre_tokenizer
    trainer = trainers.WordPieceTrainer(vocab_size=400, special_tokens=["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"])
    tok.train_from_iterator(CORPUS, trainer)
    tok.decoder = decoders.WordPiece()
    return tok


def train_byte_level(add_prefix_space, pre_tokenizer=None):
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizer or pre_tokenizers.ByteLevel(add_prefix_space=add_prefix_space)
    trainer = trainers.BpeTrainer(
        vocab_size=420, initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), special_tokens=["<|endoftext|>", "<pad>"]
    )
    tok.train_from_iterator(CORPUS, trainer)
    tok.decoder = decoders.ByteLevel()
    return tok


def fixtures():
    """(name, Tokenizer) pairs of every shape the reader must get right."""
    out = []

    t = train_wordpiece(normalizers.BertNormalizer(lowercase=True), pre_tokenizers.BertPreTokenizer())
    t.post_processor = processors.BertProcessing(("[SEP]", t.token_to_id("[SEP]")), ("[CLS]", t.token_to_id("[CLS]")))
    t.add_tokens([AddedToken("<custom>", normalized=False)])
    t.enable_truncation(max_length=24)
    t.enable_padding(pad_id=t.token_to_id("[PAD]"), pad_token="[PAD]")
    out.append(("bert-uncased", t))

    t = train_wordpiece(
        normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(), normalizers.Strip()]),
        pre_tokenizers.Sequence([pre_tokenizers.WhitespaceSplit(), pre_tokenizers.Punctuation(), pre_tokenizers.Digits(individual_digits=True)]),
    )
    t.post_processor = processors.TemplateProcessing(
        single="[CLS] $A:1 [SEP]", special_tokens=[("[CLS]", t.token_to_id("[CLS]")), ("[SEP]", t.token_to_id("[SEP]"))]
    )
    t.add_special_tokens([AddedToken("<custom>", single_word=True, lstrip=True, rstrip=True)])
    t.enable_truncation(max_length=10, direction="left")
    t.enable_padding(direction="left", pad_id=0, pad_token="[PAD]", length=12, pad_to_multiple_of=4)
    out.append(("wordpiece-cased-template", t))

    t = train_wordpiece(normalizers.Sequence([normalizers.NFKC(), normalizers.Lowercase()]), pre_tokenizers.Whitespace())
    t.post_processor = processors.BertProcessing(("[SEP]", 3), ("[CLS]", 2))
    out.append(("wordpiece-nfkc-whitespace", t))

    t = train_byte_level(add_prefix_space=False)
    t.post_processor = processors.ByteLevel(trim_offsets=True)
    t.add_special_tokens(["<|endoftext|>"])
    out.append(("gpt2-like", t))

    t = train_byte_level(add_prefix_space=True)
    t.post_processor = processors.RobertaProcessing(("<|endoftext|>", 0), ("<pad>", 1), trim_offsets=True, add_prefix_space=True)
    t.enable_truncation(max_length=16)
    t.enable_padding(pad_id=1, pad_token="<pad>")
    out.append(("roberta-like", t))

    split = pre_tokenizers.Sequence(
        [
            pre_tokenizers.Split(
                pattern=__import__("tokenizers").Regex(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+"),
                behavior="isolated",
            ),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False),
        ]
    )
    t = train_byte_level(add_prefix_space=False, pre_tokenizer=split)
    t.post_processor = processors.TemplateProcessing(single="<|endoftext|> $A", special_tokens=[("<|endoftext|>", 0)])
    t.add_special_tokens(["<|endoftext|>"])
    out.append(("llama3-like", t))
    return out


def long_word_fixtures():
    """WordPiece files with long pieces and word limits up to the reader's bound (1000), with long
    words to split: the greedy longest match must pick the same pieces as the oracle."""
    import random

    rng = random.Random(7)
    letters = "abcé中"
    vocab = {"[UNK]": 0}
    for c in letters:
        vocab[c] = len(vocab)
        vocab["##" + c] = len(vocab)
    for n in (2, 3, 7, 40, 333):
        for c in "ab":
            vocab[c * n] = len(vocab)
            vocab["##" + c * n] = len(vocab)
    for _ in range(200):
        piece = "".join(rng.choice(letters) for _ in range(rng.randint(2, 12)))
        vocab.setdefault(piece, len(vocab))
        vocab.setdefault("##" + piece, len(vocab))
    words = [
        "a" * 1000,
        "ab" * 500,
        "a" * 999 + "b",
        "b" * 332 + "a" * 668,
        "".join(rng.choice(letters) for _ in range(1000)),
        "".join(rng.choice(letters) for _ in range(700)),
        "a" * 1001,
        "x" + "a" * 50,
        "a" * 101,
    ]
    texts = [" ".join(words[i : i + 3]) for i in range(len(words))] + words
    out = []
    for limit in (100, 1000):
        t = Tokenizer(models.WordPiece(vocab=vocab, unk_token="[UNK]", max_input_chars_per_word=limit))
        t.pre_tokenizer = pre_tokenizers.WhitespaceSplit()
        t.decoder = decoders.WordPiece()
        out.append((f"wordpiece-long-words-{limit}", t, texts))
    return out


def added_token_fixtures():
    """Files with many added tokens of every kind: prefixes, suffixes and overlaps of each other,
    normalised or not, special or not, with each flag, and a few thousand more besides; texts
    made of them, pieces of them and words. Once with a lower-casing normaliser, once without."""
    import random

    rng = random.Random(3)
    flagged = [
        AddedToken("<a", normalized=False),
        AddedToken("<ab", normalized=False),
        AddedToken("<abc>", normalized=False),
        AddedToken("bc>d", normalized=False),
        AddedToken("xyzzy"),
        AddedToken("zzyq"),
        AddedToken("Hello"),
        AddedToken("WORLD", normalized=False),
        AddedToken("<ctl>", special=True, normalized=True),
        AddedToken("[RAW]", special=True, normalized=False),
        AddedToken("ab", normalized=True),
        AddedToken("bcd", normalized=False),
        AddedToken("word", single_word=True, normalized=False),
        AddedToken("Wörd", single_word=True),
        AddedToken("<mask>", lstrip=True, normalized=False),
        AddedToken("<eos>", rstrip=True, normalized=False),
        AddedToken("<both>", lstrip=True, rstrip=True, special=True, normalized=False),
        AddedToken("日本", normalized=False),
        AddedToken("本語"),
    ]
    letters = "qjxkv"
    many = set()
    while len(many) < 3000:
        many.add("".join(rng.choice(letters) for _ in range(rng.randint(2, 9))))
    many = sorted(many)
    pieces = [t.content for t in flagged] + many[:200] + ["a", "b", " ", "  ", "x", "_", "é", "\u0301", "\u203f", "²", "\u00a0"]
    texts = [
        "<abc>d <ab <a<abc> bc>d abcd xyzzyq zzyq",
        "hello HELLO Hello world WORLD World",
        "<ctl> <Ctl> <CTL> [RAW] [raw]",
        "word words sword word_ word\u0301 \u203fword ²word word² wörd WÖRD",
        "a   <mask>  b   <eos>   c  <both>  d<both>e",
        "日本語 本語日本",
        "qjxkvqjxkv " + " ".join(many[::300]),
    ]
    for _ in range(30):
        texts.append("".join(rng.choice(pieces) for _ in range(rng.randint(1, 40))))

    out = []
    for name, normalizer in [("added-tokens-lowercase", normalizers.Lowercase()), ("added-tokens-raw", None)]:
        t = train_wordpiece(normalizers.BertNormalizer(lowercase=True), pre_tokenizers.BertPreTokenizer())
        t.normalizer = normalizer
        for token in flagged:
            (t.add_special_tokens if token.special else t.add_tokens)([token])
        t.add_tokens([AddedToken(c, normalized=i % 2 == 0) for i, c in enumerate(many)])
        out.append((name, t, texts))
    return out


def char_offsets(text, offsets):
    """Byte offsets of UTF-8 `text` as the character offsets Python's `tokenizers` reports."""
    byte_to_char = {}
    at = 0
    for i, ch in enumerate(text):
        byte_to_char[at] = i
        at += len(ch.encode("utf-8"))
    byte_to_char[at] = len(text)
    return [[byte_to_char.get(s, f"byte {s}"), byte_to_char.get(e, f"byte {e}")] for s, e in offsets]


def check(tool, name, path, texts, add_special, oracle):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump({"texts": texts, "add_special_tokens": add_special}, f)
    try:
        run = subprocess.run([tool, "encode", path, f.name], capture_output=True, text=True)
    finally:
        os.unlink(f.name)
    if run.returncode != 0:
        return [f"{name}: tool failed: {run.stderr.strip()}"]
    ours = json.loads(run.stdout)
    theirs = oracle.encode_batch(texts, add_special_tokens=add_special)
    failures = []
    for i, (text, mine, ref) in enumerate(zip(texts, ours["encodings"], theirs)):
        where = f"{name} add_special={add_special} text {i} {text[:40]!r}"
        for field, expected in [
            ("ids", ref.ids),
            ("type_ids", ref.type_ids),
            ("tokens", ref.tokens),
            ("special_tokens_mask", ref.special_tokens_mask),
            ("attention_mask", ref.attention_mask),
        ]:
            if mine[field] != list(expected):
                failures.append(f"{where}: {field}\n  ours   {mine[field]}\n  theirs {list(expected)}")
        offsets = char_offsets(text, mine["offsets"])
        if offsets != [list(o) for o in ref.offsets]:
            failures.append(f"{where}: offsets\n  ours   {offsets}\n  theirs {[list(o) for o in ref.offsets]}")
        for key, skip in [("decoded", True), ("decoded_keep_special", False)]:
            expected = oracle.decode(ref.ids, skip_special_tokens=skip)
            if ours[key][i] != expected:
                failures.append(f"{where}: {key}\n  ours   {ours[key][i]!r}\n  theirs {expected!r}")
    return failures


def main():
    tool = sys.argv[1]
    failures = []
    cases = 0
    with tempfile.TemporaryDirectory() as tmp:
        shapes = [(name, tok, TEXTS) for name, tok in fixtures()] + long_word_fixtures() + added_token_fixtures()
        if len(sys.argv) > 2:
            shapes.append(("tiny-bert", Tokenizer.from_file(os.path.join(sys.argv[2], "tokenizer.json")), TEXTS))
        for name, oracle, texts in shapes:
            path = os.path.join(tmp, name + ".json")
            oracle.save(path)
            oracle = Tokenizer.from_file(path)  # the oracle reads the very file we read
            for add_special in (True, False):
                failures += check(tool, name, path, texts, add_special, oracle)
                cases += len(texts)
    for f in failures[:40]:
        print(f)
    print(f"{cases - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
