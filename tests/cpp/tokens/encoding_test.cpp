// The model table, known encodings of short texts, special tokens and the merge of long pieces.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "tokens/encodings.h"

namespace vornex::tokens {
namespace {

TEST(Encodings, ModelTable) {
  struct Case {
    const char* model;
    const char* encoding;  // nullptr: none
  };
  // Longer families must win over shorter ones: "gpt-4o-mini" also begins with "gpt-4" but takes
  // o200k_base, and the same holds behind "ft:". A suffix nobody listed, as in
  // "gpt-4o-2099-01-01", still resolves, yet a trailing space or other capitals do not.
  const Case cases[] = {
      {"gpt-4o", "o200k_base"},          {"gpt-4o-mini", "o200k_base"},   {"gpt-4o-2099-01-01", "o200k_base"},
      {"gpt-4.1-nano", "o200k_base"},    {"gpt-5", "o200k_base"},         {"gpt-5-pro", "o200k_base"},
      {"o1", "o200k_base"},              {"o3-mini", "o200k_base"},       {"o4", "o200k_base"},
      {"o4-mini-high", "o200k_base"},    {"chatgpt-4o-latest", "o200k_base"},
      {"gpt-4", "cl100k_base"},          {"gpt-4-0613", "cl100k_base"},   {"gpt-3.5-turbo", "cl100k_base"},
      {"gpt-3.5", "cl100k_base"},        {"gpt-35-turbo-16k", "cl100k_base"},
      {"text-embedding-ada-002", "cl100k_base"},
      {"gpt-oss-120b", "o200k_harmony"}, {"ft:gpt-4o:acme::x", "o200k_base"}, {"ft:gpt-4:acme", "cl100k_base"},
      {"ft:davinci-002:acme", "cl100k_base"},
      {"text-davinci-003", "p50k_base"}, {"text-davinci-edit-001", "p50k_edit"}, {"davinci", "r50k_base"},
      {"text-ada-001", "r50k_base"},     {"gpt2", "gpt2"},
      {"GPT-4o", nullptr},               {"claude-sonnet-4", nullptr},    {"", nullptr},
      {"o5", nullptr},                   {"gpt-4o ", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = encoding_name_for_model(c.model);
    if (c.encoding == nullptr) {
      // The streamed text is evaluated only when the check fails, which is when got holds a value,
      // so reading *got is valid.
      EXPECT_FALSE(got.has_value()) << c.model << " -> " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.model;
      EXPECT_EQ(*got, c.encoding) << c.model;
    }
  }
  // Each listed name must lead to an encoding that reports the same name, so the list and the
  // lookup cannot drift apart.
  for (const auto name : encoding_names()) {
    ASSERT_NE(encoding(name), nullptr) << name;
    EXPECT_EQ(encoding(name)->name(), name);
  }
  // Adding an encoding means raising this number; the model table above uses all seven.
  EXPECT_EQ(encoding_names().size(), 7u);
  EXPECT_EQ(encoding("cl100k"), nullptr);
}

TEST(Encodings, KnownTokens) {
  // The ids are fixed by the published vocabularies, so a difference here means wrong ranks or
  // wrong merging, not a matter of taste.
  EXPECT_EQ(encoding("cl100k_base")->encode("hello world"), (std::vector<std::uint32_t>{15339, 1917}));
  EXPECT_EQ(encoding("gpt2")->encode("hello world"), (std::vector<std::uint32_t>{31373, 995}));
  EXPECT_EQ(encoding("o200k_base")->encode("hello world"), (std::vector<std::uint32_t>{24912, 2375}));
  EXPECT_EQ(encoding("cl100k_base")->count(""), 0u);
}

TEST(Encodings, SpecialTokensCountAsOne) {
  const auto* cl = encoding("cl100k_base");
  EXPECT_EQ(cl->encode("<|endoftext|>"), (std::vector<std::uint32_t>{100257}));
  // The text on each side of a special token is encoded on its own: "a" is 64 and "b" is 65.
  EXPECT_EQ(cl->encode("a<|fim_prefix|>b"), (std::vector<std::uint32_t>{64, 100258, 65}));
  // Brackets that do not close a special token are ordinary text, and a special token right
  // after a false start is still found.
  EXPECT_EQ(cl->encode("<|x<|endoftext|>").back(), 100257u);
  // Without the closing "|>" this is ordinary text, and counting must treat it just as encoding
  // does.
  EXPECT_EQ(cl->count("<|endoftext"), cl->encode("<|endoftext").size());
  // Each encoding knows only its own special tokens.
  EXPECT_EQ(encoding("gpt2")->count("<|fim_prefix|>"), encoding("gpt2")->encode("<|fim_prefix|>").size());
  // More than one token shows that the name was split as plain text.
  EXPECT_GT(encoding("gpt2")->count("<|fim_prefix|>"), 1u);
  EXPECT_EQ(encoding("p50k_edit")->encode("<|fim_suffix|>"), (std::vector<std::uint32_t>{50283}));
  const auto* harmony = encoding("o200k_harmony");
  EXPECT_EQ(harmony->encode("<|start|>assistant<|channel|>"),
            (std::vector<std::uint32_t>{200006, 173781, 200005}));
  // The reserved names carry their own id, so the number in the text and the result must agree.
  EXPECT_EQ(harmony->encode("<|reserved_201087|>"), (std::vector<std::uint32_t>{201087}));
  EXPECT_EQ(harmony->encode("<|endofprompt|>"), (std::vector<std::uint32_t>{200018}));
  // Special to o200k_harmony but plain text to o200k_base, so the two must not share one
  // special-token table.
  EXPECT_GT(encoding("o200k_base")->count("<|start|>"), 1u);
}

TEST(Encodings, LongPiecesAndInvalidText) {
  const auto* cl = encoding("cl100k_base");
  // One piece of a million spaces and one long word: merged without quadratic cost.
  const std::string spaces(1'000'000, ' ');
  EXPECT_GT(cl->count(spaces), 0u);
  EXPECT_EQ(cl->count(spaces), cl->encode(spaces).size());
  std::string word;
  // The step of 7 visits all 26 letters, and i / 13 shifts the sequence so that it repeats after
  // 169 letters instead of 26. The word has no break, so it is merged as one long piece.
  for (int i = 0; i < 5000; ++i) word += static_cast<char>('a' + (i * 7 + i / 13) % 26);
  EXPECT_EQ(cl->count(word), cl->encode(word).size());
  // Ill-formed UTF-8 is counted as its lossy decoding instead of being handed to the matcher.
  const std::string bad = "ab\xff\xfe cd \xc3";
  EXPECT_EQ(cl->count(bad), cl->count(base::utf8::decode_lossy(bad)));
}

TEST(Encodings, ConcurrentFirstUseBuildsOnce) {
  // Sized before the threads start: each thread writes only its own slot, so the vectors need no
  // lock and must not grow meanwhile.
  std::vector<const BytePairEncoding*> seen(8);
  std::vector<std::uint64_t> counts(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while threads run. The vectors are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      seen[i] = encoding("p50k_base");
      counts[i] = seen[i]->count("The quick brown fox jumps over the lazy dog, 12345 times.");
    });
  }
  // The slots may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    // Equal pointers mean that all threads received the same instance, however their calls
    // overlapped.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(counts[i], counts[0]);
  }
}

}  // namespace
}  // namespace vornex::tokens
