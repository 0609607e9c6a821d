"""Token counters: exact counts against PyPI tiktoken (built offline from the same published
rank data), model profiles, the estimate counter and the TokenCounter base."""
import random

import pytest

import tiktoken_oracle
import vornex

# One model per encoding, so every encoding is reached through the model table.
MODEL_OF_ENCODING = {
    "gpt2": "gpt2",
    "r50k_base": "davinci",
    "p50k_base": "text-davinci-003",
    "p50k_edit": "text-davinci-edit-001",
    "cl100k_base": "gpt-4",
    "o200k_base": "gpt-4o",
    "o200k_harmony": "gpt-oss-20b",
}

TEXTS = [
    "",
    "hello world",
    "Hello, world! It's a test; we'll see. DON'T SHOUT, 'S'LL 'VE 'RE 'M 'D",
    "The year 1234567890 and 3.14159 and 1,000,000.",
    # whitespace runs: trailing, mixed, newlines, tabs, lone carriage returns
    "a  b   c    d\n\n\n e\t\tf \r\n g\r\rh   ",
    " " * 40 + "x" + "\n" * 17 + "\t \t",
    "   leading and trailing   \n",
    # special tokens of the encodings, bare, glued to text, and false starts
    "<|endoftext|>",
    "a<|endoftext|>b<|fim_prefix|>c<|fim_middle|>d<|fim_suffix|>e<|endofprompt|>",
    "<|start|>assistant<|channel|>final<|message|>Hi<|end|><|return|><|reserved_200500|>",
    "<|endoftext <|x|> <| |> <|<|endoftext|>|>",
    # non-Latin scripts
    "日本語のテキストと漢字、カタカナ。中文文本：你好，世界！",
    "Привет, мир! Съешь же ещё этих мягких французских булок.",
    "مرحبا بالعالم، هذه جملة عربية.",
    "नमस्ते दुनिया, यह एक वाक्य है।",
    "สวัสดีชาวโลก ภาษาไทยไม่มีช่องว่าง",
    "한국어 문장입니다. Ελληνικά γράμματα. עברית כאן.",
    "Ǆemal ǅemal ǆemal ÀÉÎÕÜ àéîõü ßẞ ŉ ſt ﬁ",
    # emoji: single, modifiers, ZWJ sequences, flags
    "😀👍🏽👨‍👩‍👧‍👦🏳️‍🌈🇫🇷🇯🇵 ok ✨",
    # code
    'def f(x):\n    return {"a": [1, 2, 3], \'b\': x ** 2}  # comment\n\nclass A(B):\n\tpass\n',
    "fn main() { let v: Vec<u8> = vec![0xFF; 16]; println!(\"{:?}\", v); }",
    "https://example.com/path/to/file.json?q=1&r=two#frag // /usr/bin/env x/y/z",
    # combining marks and unusual characters
    "e\u0301 a\u0308 \u0301start ZWSP\u200bhere NBSP\u00a0here \u2028 line \u3000 ideographic",
    "\x00\x01\x7f control \ufeff bom",
]


def long_texts():
    rng = random.Random(20)
    words = ["alpha", "Beta", "GAMMA", "日本", "мир", "😀", "x" * 300, "1234", "  ", "\n", "don't", "<|endoftext|>"]
    mixed = "".join(rng.choice(words) + rng.choice([" ", "", "\n", ", "]) for _ in range(20000))
    return [
        mixed,
        " " * 100000,
        "\n" * 5000 + " " * 5000,
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(20000)),
        "9" * 5000,
        "!@#$%^&*()" * 2000,
    ]


@pytest.fixture(scope="module")
def oracle():
    assert tiktoken_oracle.available(), "PyPI tiktoken and the npm tarball are needed: run scripts/setup"
    return tiktoken_oracle


@pytest.mark.parametrize("encoding", list(MODEL_OF_ENCODING))
def test_counts_match_tiktoken(oracle, encoding):
    counter = vornex.TiktokenCounter(model=MODEL_OF_ENCODING[encoding])
    enc = oracle.encoding(encoding)
    for text in TEXTS + long_texts():
        expected = len(enc.encode(text, allowed_special="all"))
        assert counter.count_tokens(text) == expected, (encoding, text[:80])


@pytest.mark.parametrize("encoding", ["cl100k_base", "o200k_base", "r50k_base"])
def test_random_text_matches_tiktoken(oracle, encoding):
    """Random strings over a palette of every character class the split patterns tell apart."""
    palette = (
        list("aZ09 '\t\r\n!?.,;:/-_()[]{}<|>sStTdDmMlLvVrReE")
        + list("ßẞſǅǄéÉ\u0301\u0308\u200b\u00a0\u2028\u3000日本語мирПمرحباनमस्तेสวัส😀👍🏽\u200d🇫")
        + ["'s", "'LL", "  ", "\r\n", "<|endoftext|>", "<|endofprompt|>", "123456"]
    )
    rng = random.Random(encoding)
    counter = vornex.TiktokenCounter(model=MODEL_OF_ENCODING[encoding])
    enc = oracle.encoding(encoding)
    for _ in range(3000):
        text = "".join(rng.choice(palette) for _ in range(rng.randint(1, 40)))
        assert counter.count_tokens(text) == len(enc.encode(text, allowed_special="all")), repr(text)


@pytest.mark.parametrize(
    "model, context, per_message",
    [
        ("gpt-4o", 128000, 3),
        ("gpt-4.1-mini", 1048576, 3),
        ("o3-mini", 200000, 3),
        ("gpt-3.5-turbo", 128000, 4),
        ("gpt-4", 128000, 3),
    ],
)
def test_model_profiles(model, context, per_message):
    counter = vornex.TiktokenCounter(model=model)
    assert counter.context_size() == context
    assert isinstance(counter, vornex.TokenCounter)


@pytest.mark.parametrize("model", ["claude-3-5-sonnet", "GPT-4o", "", "my-model"])
def test_unknown_model(model):
    with pytest.raises(vornex.UnsupportedError) as info:
        vornex.TiktokenCounter(model=model)
    assert str(info.value) == f"Unknown model for token counting: {model}: No tokenizer found for model {model}"


def test_constructor_arguments():
    with pytest.raises(TypeError):
        vornex.TiktokenCounter("gpt-4o")  # keyword-only
    with pytest.raises(TypeError, match="argument 'model'"):
        vornex.TiktokenCounter(model=4)
    with pytest.raises(TypeError, match="argument 'text'"):
        vornex.TiktokenCounter(model="gpt-4o").count_tokens(b"bytes")
    with pytest.raises(OverflowError):
        vornex.EstimateCounter(context_size=-1)
    for cls in (vornex.EstimateCounter, vornex.TiktokenCounter):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize(
    "text, ratio, expected",
    [
        ("hello world", None, 4),  # 11 bytes / 3.5
        ("", None, 0),
        ("é" * 7, None, 4),  # 14 bytes, not 7 characters
        ("abcd", 2, 2),
        ("abc", 0.0, 2**64 - 1),
        ("abc", -1.0, 0),
        ("abc", float("nan"), 0),
    ],
)
def test_estimate_counter(text, ratio, expected):
    counter = vornex.EstimateCounter(chars_per_token=ratio)
    assert counter.count_tokens(text) == expected
    assert counter.context_size() == 128000
    assert vornex.EstimateCounter(context_size=10).context_size() == 10


def conversation():
    ChatMessage, ContentPart = vornex.ChatMessage, vornex.ContentPart
    return [
        ChatMessage.system("You are a helpful assistant."),
        ChatMessage.user("What's the weather in Paris? 日本語も。"),
        ChatMessage.assistant(""),
        ChatMessage.tool_result_parts(call_id="call_42", name="weather", parts=[ContentPart.text(text="sunny, 21°C")]),
        ChatMessage.user_parts(parts=[ContentPart.text(text="ab"), ContentPart.text(text="cd")]),
        ChatMessage.user_image_url(text="and this?", url="https://example.com/x.png"),
    ]


@pytest.mark.parametrize("model", ["gpt-4o", "gpt-3.5-turbo", "gpt-4", "gpt-oss-20b"])
def test_message_tokens_match_tiktoken(oracle, model):
    """3 per list; per message its role word, the overhead, its text and its tool call id."""
    encoding = {"gpt-4o": "o200k_base", "gpt-3.5-turbo": "cl100k_base", "gpt-4": "cl100k_base",
                "gpt-oss-20b": "o200k_harmony"}[model]
    enc = oracle.encoding(encoding)
    per_message = 4 if model.startswith("gpt-3.5") else 3
    count = lambda text: len(enc.encode(text, allowed_special="all"))  # noqa: E731
    texts = [("system", "You are a helpful assistant.", None), ("user", "What's the weather in Paris? 日本語も。", None),
             ("assistant", "", None), ("tool", "sunny, 21°C", "call_42"), ("user", "ab\ncd", None),
             ("user", "and this?", None)]
    expected = 3 + sum(count(role) + per_message + count(text) + (count(call_id) if call_id else 0)
                       for role, text, call_id in texts)
    counter = vornex.TiktokenCounter(model=model)
    messages = conversation()
    assert counter.count_message_tokens(messages) == expected
    assert counter.count_message_tokens([]) == 3
    assert counter.remaining_tokens(messages) == counter.context_size() - expected
    assert counter.remaining_tokens(messages=messages) == counter.context_size() - expected


def test_estimate_counter_messages():
    ChatMessage = vornex.ChatMessage
    counter = vornex.EstimateCounter()
    assert counter.count_message_tokens([]) == 3
    assert counter.count_message_tokens([ChatMessage.user("hi")]) == 8
    assert vornex.EstimateCounter(context_size=10).remaining_tokens([ChatMessage.user("hi")]) == 2
    assert vornex.EstimateCounter(context_size=5).remaining_tokens([ChatMessage.user("hi")]) == 0
    assert counter.count_message_tokens(conversation()) == vornex.count_message_tokens(conversation())


@pytest.mark.parametrize("bad", ["text", [vornex.ChatMessage.user("x"), "y"], 5, None])
def test_message_arguments_are_checked(bad):
    for counter in (vornex.EstimateCounter(), vornex.TiktokenCounter(model="gpt-4o"), vornex.TokenCounter()):
        with pytest.raises(TypeError, match="argument 'messages'"):
            counter.remaining_tokens(bad)
    with pytest.raises(TypeError, match="argument 'messages'"):
        vornex.TiktokenCounter(model="gpt-4o").count_message_tokens(bad)


def test_base_class_raises_until_overridden():
    base = vornex.TokenCounter()
    with pytest.raises(NotImplementedError, match=r"^subclass must override count_tokens\(\)$"):
        base.count_tokens("x")
    with pytest.raises(NotImplementedError, match=r"^subclass must override context_size\(\)$"):
        base.context_size()
    with pytest.raises(NotImplementedError, match=r"^subclass must override count_message_tokens\(\)$"):
        base.count_message_tokens([])
    with pytest.raises(NotImplementedError, match=r"^subclass must override count_message_tokens\(\)$"):
        base.remaining_tokens([])

    class Words(vornex.TokenCounter):
        def count_tokens(self, text):
            return len(text.split())

    assert Words().count_tokens("a b c") == 3
    assert isinstance(Words(), vornex.TokenCounter)


def test_subclass_remaining_tokens_uses_its_own_methods():
    class PerMessage(vornex.TokenCounter):
        def __init__(self, size):
            self.size = size

        def count_message_tokens(self, messages):
            return 10 * len(messages)

        def context_size(self):
            return self.size

    messages = [vornex.ChatMessage.user("a"), vornex.ChatMessage.user("b")]
    assert PerMessage(25).remaining_tokens(messages) == 5
    assert PerMessage(15).remaining_tokens(messages) == 0
