// The tokenizer reader on hand-written files: encoding, refused files and inputs, bounds, and a
// fuzz loop over mutated files. (Agreement with PyPI tokenizers: crosscheck.py.)
#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

namespace vornex::tokenizer {
namespace {

// Shared base file for most tests below. The refusal test edits it by searching for exact
// substrings, so a change of spacing or field order here can break those edits.
const char* const kBert = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "hello": 4, "world": 5, "!": 6, "un": 7, "##believ": 8,
                      "##able": 9, "cafe": 10}}
})";

TEST(Tokenizer, EncodesAndDecodesWordPiece) {
  auto tok = Tokenizer::from_json(kBert);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  // One input that covers lowercasing, accent removal, word splitting and punctuation:
  // "unbelievable" becomes un, ##believ, ##able, and "CAFÉ!" becomes cafe and "!".
  auto e = tok->encode("Hello unbelievable CAFÉ!", true);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 4, 7, 8, 9, 10, 6, 3}));
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "hello", "un", "##believ", "##able",
                                                 "cafe", "!", "[SEP]"}));
  // Byte offsets into the input: "CAFÉ" is five bytes.
  EXPECT_EQ(e->offsets[5], (std::pair<std::size_t, std::size_t>{19, 24}));
  // Only the tokens added by the post-processor are flagged, here the first and the last.
  EXPECT_EQ(e->special_tokens_mask, (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, 0, 1}));
  // Decoding joins pieces that start with "##" to the previous one, and cleanup drops the space
  // before "!". The accent and the capitals were lost in normalization, so the input does not come
  // back exactly.
  EXPECT_EQ(*tok->decode(e->ids, true), "hello unbelievable cafe!");
  EXPECT_EQ(*tok->decode(e->ids, false), "[CLS] hello unbelievable cafe! [SEP]");
  EXPECT_EQ(tok->token_to_id("##able"), 9u);
  EXPECT_EQ(tok->id_to_token(2), "[CLS]");
  EXPECT_EQ(tok->vocab_size(), 11u);
  // An unknown word is one [UNK] over the whole word.
  auto unk = tok->encode("hellox", false);
  // "hello" matches, but no "##x" exists for the rest, so the piece already found is dropped and
  // the whole word becomes [UNK].
  EXPECT_EQ(unk->ids, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(unk->offsets[0], (std::pair<std::size_t, std::size_t>{0, 6}));
}

TEST(Tokenizer, RefusesBadFilesWithTheirPlace) {
  struct Case {
    std::string json;
    const char* error;
  };
  std::string bert = kBert;
  // Each call edits a fresh copy, so a case has exactly one defect. Only the first occurrence is
  // replaced, and a search text that is absent makes std::string::replace throw, so an outdated
  // pattern cannot pass unnoticed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = bert;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Some search texts run on into the next key to hit the right place: "WordPiece" is also the
  // decoder's type, and only the model follows it with "unk_token". The two large ids reach
  // different checks: 4000000000 still fits 32 unsigned bits but is out of range, while 90000000
  // is refused for sparseness. The 200 brackets are balanced, so only their depth is at fault.
  const Case cases[] = {
      {"[1, 2]", "expected an object"},
      {"{}", "missing field `model`"},
      {with(R"("type": "WordPiece", "unk)", R"("type": "Unigram", "unk)"),
       "model: unsupported model `Unigram`"},
      {with(R"("type": "BertNormalizer")", R"("type": "Precompiled")"),
       "normalizer: unsupported normalizer"},
      {with(R"("unk_token": "[UNK]", "cont)", R"("unk_token": "<unk>", "cont)"),
       "unk_token `<unk>` is not in the vocabulary"},
      {with(R"("[PAD]": 0, "[UNK]")", R"("[PAD]": 4000000000, "[UNK]")"),
       "model.vocab: id 4000000000 out of range"},
      {with(R"("[PAD]": 0, "[UNK]")", R"("[PAD]": 90000000, "[UNK]")"), "ids are too sparse"},
      {with(R"("padding": null)", R"("padding": {"strategy": {"Fixed": 100000000}})"),
       "padding.strategy: fixed length too large"},
      {with(R"("sep": ["[SEP]", 3])", R"("sep": ["[SEP]"])"),
       "post_processor.sep: expected [token, id]"},
      {with(R"({"type": "BertPreTokenizer"})",
            R"({"type": "Split", "pattern": {"Regex": "("}, "behavior": "Isolated"})"),
       "pre_tokenizer.pattern:"},
      {"{\"model\": " + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto tok = Tokenizer::from_json(c.json);
    // ASSERT rather than EXPECT, because error() may only be read when there is no value.
    ASSERT_FALSE(tok.has_value()) << c.error;
    // Compares a substring, so the message may carry more detail around the expected text, such as
    // the regex library's own words after "pre_tokenizer.pattern:".
    EXPECT_NE(tok.error().find(c.error), std::string::npos) << tok.error();
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("cannot read /nonexistent/tokenizer.json"), std::string::npos);
}

TEST(Tokenizer, RefusesInvalidUtf8Input) {
  auto tok = Tokenizer::from_json(kBert);
  // 0xC3 opens a two-byte sequence and needs a continuation byte from 0x80 to 0xBF; "(" is 0x28.
  auto e = tok->encode("hello \xC3(", true);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "input is not valid UTF-8");
}

// The word limit comes from the file; it is held to 1000 characters, so a longer word is one
// unknown token whatever the file asks. Long words still split by the longest pieces: here every
// position of the all-"a" word starts down a path towards a long token that never completes.
TEST(Tokenizer, WordPieceLimitIsClampedAndLongWordsSplit) {
  // 999 + 1 = 1000 characters, exactly the limit, so this token can still match as a whole word.
  const std::string long_first = std::string(999, 'a') + "b";
  // 999 characters after the "##", so a one-letter piece followed by this one again makes a word
  // of 1000.
  const std::string long_next = "##" + std::string(998, 'a') + "b";
  // Id 5 is left out on purpose or not, the vocabulary has a small gap and must still load. No
  // "##c" is defined, which the missing-piece case below relies on.
  const std::string file = R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 1000000000,
              "vocab": {"[UNK]": 0, "a": 1, "##a": 2, ")" +
                           long_first + R"(": 3, ")" + long_next + R"(": 4, "c": 6}}})";
  auto tok = Tokenizer::from_json(file);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  struct Case {
    std::string what, word;
    std::vector<std::uint32_t> ids;
  };
  // The first letter is "a" (1) and the other 999 are "##a" (2), 1000 ids in all.
  std::vector<std::uint32_t> a_word{1};
  a_word.insert(a_word.end(), 999, 2);
  // The cases sit on both sides of the limit: 1000 characters split, 1001 give one [UNK]. The word
  // of 500 "a" and a "c" is well within it, but "##c" is missing at the very end, so the 500
  // pieces already found are given up for a single id 0.
  const std::vector<Case> cases = {
      {"1000 characters: split", std::string(1000, 'a'), a_word},
      {"the long token whole", long_first, {3}},
      {"a piece, then the long continuation", "c" + std::string(998, 'a') + "b", {6, 4}},
      {"a piece is missing: one unknown token", std::string(500, 'a') + "c", {0}},
      {"1001 characters: one unknown token", std::string(1001, 'a'), {0}},
  };
  for (const auto& c : cases) {
    auto e = tok->encode(c.word, false);
    ASSERT_TRUE(e.has_value()) << c.what;
    EXPECT_EQ(e->ids, c.ids) << c.what;
  }
}

TEST(Tokenizer, MutatedFilesNeverCrash) {
  // Every mutation either reads or is refused; what reads also encodes.
  std::mt19937 rng(7);
  const std::string base = kBert;
  // Mostly JSON punctuation, digits and the letters of literals, so that many edits hit the
  // structure. The two bytes of "é" are drawn separately, which also produces ill-formed UTF-8.
  const char alphabet[] = "{}[]\",:0123456789 -eE.nulltruefalse\\#\xC3\xA9";
  int read = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string s = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      // The modulo needs a non-empty string: four edits remove at most 32 bytes, far fewer than
      // the base holds.
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          // sizeof counts the terminating NUL, and the - 1 keeps it from being drawn.
          s[at] = alphabet[rng() % (sizeof alphabet - 1)];
          break;
        case 1:
          // erase stops at the end of the string, so a count that reaches past it is fine.
          s.erase(at, 1 + rng() % 8);
          break;
        default:
          s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
          break;
      }
    }
    auto tok = Tokenizer::from_json(s);
    if (!tok) continue;
    ++read;
    auto e = tok->encode("Hello unbelievable CAFÉ! [CLS] x", true);
    // Either call may return an error for a damaged vocabulary. The results are not compared,
    // since the test only asks that both calls return.
    if (e) (void)tok->decode(e->ids, true);
  }
  // Guards against an empty test: if every mutated file were refused, encode and decode would
  // never have run.
  EXPECT_GT(read, 0);
}

TEST(Tokenizer, RefusesAFileThatIsNotRegularAtOnce) {
  // A FIFO nobody writes would be waited on, a link to /dev/zero read without end.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vornex-tok-special-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer, and the path below
  // must be built after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "a FIFO, not a regular file"},
      {"zero", "a character device, not a regular file"},
      {"folder", "Is a directory"},
  };
  for (const auto& [name, text] : cases) {
    // Returning at all is part of the check: a reader that opened the FIFO in blocking mode would
    // hang here instead of failing.
    auto tok = Tokenizer::from_file(dir / name);
    ASSERT_FALSE(tok.has_value()) << name;
    EXPECT_NE(tok.error().find(text), std::string::npos) << tok.error();
  }
  // remove_all deletes the symlink itself and does not follow it to /dev/zero.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornex::tokenizer
