// The safetensors and config.json readers on hand-made and mutated input: every file is read or
// refused, never read past its end, and nothing is allocated beyond what the bytes hold.
#include "local/tensor/safetensors.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "local/tensor/bert_config.h"

namespace vornex::local {
namespace {

// Lays out a file as an 8-byte header length, the header text, then data bytes counting 0, 1, 2
// and so on, wrapping after 255. The length is taken from the header, so a case that needs a false
// length builds its string by hand.
std::string file_of(const std::string& header, std::size_t data_bytes) {
  std::string out(8, '\0');
  const std::uint64_t n = header.size();
  std::memcpy(out.data(), &n, 8);
  out += header;
  for (std::size_t k = 0; k < data_bytes; ++k) out.push_back(static_cast<char>(k));
  return out;
}

// The span only views the string. Callers keep the string in a named variable for as long as the
// reader made from it is in use.
std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Tensor `a` is 2 x 2 x 4 = 16 bytes at 0 to 16 and `b` is 3 x 2 = 6 bytes at 16 to 22. With 24
// data bytes the file has two left over, which the reader must accept.
const std::string kHeader =
    R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},)"
    R"("b":{"dtype":"F16","shape":[3],"data_offsets":[16,22]}})";

TEST(Safetensors, ReadsViewsAndConverts) {
  std::string f = file_of(kHeader, 24);
  const float one = 1.0f;
  // Tensor data starts after the 8 length bytes and the header, and offsets in the header count
  // from there, so this is the first element of `a`.
  std::memcpy(f.data() + 8 + kHeader.size(), &one, 4);
  // As a half float, 0x4000 has exponent bits 16 and no fraction; with the bias of 15 that is 2^1
  // = 2.0.
  const std::uint16_t half_two = 0x4000;
  std::memcpy(f.data() + 8 + kHeader.size() + 16, &half_two, 2);
  auto st = Safetensors::from_bytes(bytes(f));
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(st->entries().at("a").shape, (std::vector<std::uint64_t>{2, 2}));
  EXPECT_EQ((*st->floats("a"))[0], 1.0f);
  EXPECT_EQ((*st->floats("b"))[0], 2.0f);
  EXPECT_FALSE(st->floats("missing").has_value());
}

TEST(Safetensors, RefusesWhatTheBytesDoNotHold) {
  struct Case {
    std::string file;
    const char* error;
  };
  // Each case breaks one rule. The length bytes ending in 0x7f read as 2^63 - 1, far beyond the
  // ten bytes given. The shape 4000000000 x 4000000000 is 1.6e19 elements, which still fits 64
  // bits, but times 4 bytes it does not, so a wrapped product must not pass for a small size.
  // Shape [3] needs 12 bytes where the offsets give 16, and offsets [8,4] end before they start.
  // The 300 nested brackets must end as an error, not as deep recursion.
  const Case cases[] = {
      {"short", "too short"},
      {file_of(kHeader, 0), "tensor `a`: shape larger than the file"},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8) + "{}", "exceeds the file"},
      {file_of(R"({"a":{"dtype":"F32","shape":[4000000000,4000000000],"data_offsets":[0,16]}})",
               16),
       "shape larger than the file"},
      {file_of(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", 16),
       "do not match the shape"},
      {file_of(R"({"a":{"dtype":"Q4","shape":[3],"data_offsets":[0,16]}})", 16), "unknown dtype"},
      {file_of(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 16),
       "outside the file"},
      {file_of(std::string(300, '[') + std::string(300, ']'), 0), "bad header"},
  };
  for (const auto& c : cases) {
    auto st = Safetensors::from_bytes(bytes(c.file));
    ASSERT_FALSE(st.has_value()) << c.error;
    // Compares by substring, so a message may carry context such as the tensor name around the
    // expected words.
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
  }
}

TEST(Safetensors, MutatedFilesAreReadOrRefused) {
  // The fixed seed makes all 4000 mutated files the same on each run.
  std::mt19937 rng(28);
  const std::string base = file_of(kHeader, 24);
  int read = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string f = base;
    // At most three edits of at most four erased bytes remove 12 bytes, less than the header
    // alone, so `f.size()` cannot reach zero in the modulo below.
    for (int e = 0, n = 1 + static_cast<int>(rng() % 3); e < n; ++e) {
      const std::size_t at = rng() % f.size();
      if (rng() % 3 == 0) {
        f.erase(at, 1 + rng() % 4);
      } else {
        // Half of the overwrites use one of 17 characters that JSON is built from. They tend to
        // leave the header parseable but with other numbers or structure, which gets past the
        // parser to the range checks.
        f[at] = static_cast<char>(rng() % 2 ? rng() : "0123456789[]{},\":"[rng() % 17]);
      }
    }
    auto st = Safetensors::from_bytes(bytes(f));
    if (!st) continue;
    ++read;
    // Converting each accepted tensor touches its bytes, so a range wrongly let through would be
    // read here. Whether the conversion succeeds does not matter.
    for (const auto& [name, entry] : st->entries()) (void)st->floats(name);
  }
  // Without this the test would also pass if each mutated file were refused and no tensor were
  // ever read.
  EXPECT_GT(read, 0);
}

TEST(BertConfig, RequiredOptionalAndRefusedKeys) {
  // Leaves out optional keys such as `use_cache` and `model_type`, and includes `architectures`,
  // which the parser has to accept without having asked for it.
  const std::string good =
      R"({"vocab_size": 10, "hidden_size": 8, "num_hidden_layers": 1, "num_attention_heads": 2,
          "intermediate_size": 16, "hidden_act": "gelu", "hidden_dropout_prob": 0.1,
          "max_position_embeddings": 32, "type_vocab_size": 2, "initializer_range": 0.02,
          "layer_norm_eps": 1e-12, "pad_token_id": 0, "architectures": ["BertModel"]})";
  auto c = parse_bert_config(good);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->hidden_size, 8u);
  EXPECT_FALSE(c->use_cache);
  EXPECT_FALSE(c->model_type.has_value());
  // Replaces the first occurrence of `from` in the valid text. `from` has to occur there exactly,
  // spaces included, because replace throws when find returns npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return parse_bert_config(s);
  };
  // The comma and space go with the key, so the text stays valid JSON and the missing field is the
  // only thing wrong.
  EXPECT_NE(with(R"("pad_token_id": 0, )", "").error().find("missing field `pad_token_id`"),
            std::string::npos);
  EXPECT_NE(with(R"("gelu")", R"("swish")").error().find("unknown variant `swish`"),
            std::string::npos);
  EXPECT_NE(with(R"("pad_token_id": 0,)",
                 R"("pad_token_id": 0, "position_embedding_type": "relative_key",)")
                .error()
                .find("unknown variant"),
            std::string::npos);
  EXPECT_NE(with(R"("pad_token_id": 0,)", R"("pad_token_id": 0, "vocab_size": 3,)")
                .error()
                .find("duplicate field"),
            std::string::npos);
  EXPECT_NE(parse_bert_config(good + " x").error().find("trailing characters"), std::string::npos);
  // A value the field cannot take names its key; an integer beyond 64 bits is out of range as
  // written, never a float.
  EXPECT_EQ(with(R"("vocab_size": 10)", R"("vocab_size": 18446744073709551616)").error(),
            "key `vocab_size`: invalid value: integer `18446744073709551616`, expected usize at "
            "line 1 column 35");
  // The column is that of the value's last character: 34 characters come before `-1`, so the 1
  // stands at column 36.
  EXPECT_EQ(with(R"("hidden_size": 8)", R"("hidden_size": -1)").error(),
            "key `hidden_size`: invalid value: integer `-1`, expected usize at line 1 column 36");
  // The same config as a plain array, where position stands for the key: `relu` is sixth, in the
  // place of `hidden_act`, and the optional fields come last.
  auto array = parse_bert_config(
      R"([10, 8, 1, 2, 16, "relu", 0.1, 32, 2, 0.02, 1e-12, 0, "absolute", true, null, "bert"])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->hidden_act, HiddenAct::Relu);
}

TEST(Safetensors, RefusesAFileThatIsNotRegularAtOnce) {
  // A FIFO nobody writes would be waited on, a link to /dev/zero read without end.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "vornex-st-special-XXXXXX").string();
  // mkdtemp replaces the X characters in `pattern` itself, so the path may only be taken from it
  // after this call.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The expected text for this case speaks of a character device, so the reader has to judge what
  // the link points to, not the link.
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  std::filesystem::create_directory(dir / "folder");
  const std::pair<const char*, const char*> cases[] = {
      {"fifo", "a FIFO, not a regular file"},
      {"zero", "a character device, not a regular file"},
      {"folder", "Is a directory"},
  };
  for (const auto& [name, text] : cases) {
    auto weights = Safetensors::open(dir / name);
    ASSERT_FALSE(weights.has_value()) << name;
    EXPECT_NE(weights.error().find(text), std::string::npos) << weights.error();
  }
  // remove_all deletes the symlink itself and does not follow it to /dev/zero.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vornex::local
