// The stages of a tokenizer and the reader helpers they share (internal to the component).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serde/json_value.h"
#include "tokenizer/matcher.h"
#include "tokenizer/regex.h"
#include "tokenizer/text.h"
#include "tokenizer/tokenizer.h"

namespace vornex::tokenizer {

/// A fault in the file; the reader turns it into the error of `Tokenizer::from_json`.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Field access on the file's JSON with the path in every error ("model.vocab: ...").
class Node {
 public:
  Node(const json::Value& v, std::string path) : v_(v), path_(std::move(path)) {}
  const json::Value& value() const { return v_; }
  const std::string& path() const { return path_; }
  bool has(const char* key) const;         // present and not null
  Node at(const char* key) const;          // required
  std::string str(const char* key) const;  // required string
  std::string str_or(const char* key, std::string fallback) const;
  bool flag_or(const char* key, bool fallback) const;
  std::uint64_t uint(const char* key) const;
  std::uint64_t uint_or(const char* key, std::uint64_t fallback) const;
  std::string type() const { return str("type"); }
  std::vector<Node> items() const;  // an array's elements
  [[noreturn]] void fail(std::string_view what) const;

 private:
  const json::Value& v_;
  std::string path_;
};

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual void normalize(NormalizedText& text) const = 0;
};

/// Cuts pieces into smaller pieces (and may change their text, as the byte-level one does).
struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void split(std::vector<NormalizedText>& pieces) const = 0;
};

/// A token of one word, with its byte range within the word's working text.
struct WordToken {
  std::uint32_t id;
  std::size_t start, end;
};

struct Model {
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<WordToken>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  virtual std::size_t size() const = 0;
};

struct PostProcessor {
  virtual ~PostProcessor() = default;
  /// Tokens added to a single sequence when special tokens are asked for.
  virtual std::size_t added_tokens() const = 0;
  virtual void process(Encoding& e, bool add_special_tokens) const = 0;
};

struct Decoder {
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Normalizer> read_normalizer(const Node& n);
std::unique_ptr<PreTokenizer> read_pre_tokenizer(const Node& n);
std::unique_ptr<Model> read_model(const Node& n);
std::unique_ptr<PostProcessor> read_post_processor(const Node& n);
std::unique_ptr<Decoder> read_decoder(const Node& n);

/// The pattern of a Replace or Split: {"String": text} or {"Regex": pattern}.
Regex read_pattern(const Node& n);

/// How a split pattern's matches become pieces.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
Behavior read_behavior(const Node& n, const char* key, Behavior fallback);
/// Cuts `text` at `matches` (sorted, disjoint byte ranges) by `behavior`; empty pieces dropped.
void split_by(const NormalizedText& text,
              const std::vector<std::pair<std::size_t, std::size_t>>& matches, Behavior behavior,
              bool invert, std::vector<NormalizedText>& out);

/// The byte-level alphabet: the character that stands for each byte, and back.
const char32_t* byte_to_char();
int char_to_byte(char32_t c);  // -1 when `c` stands for no byte
/// The offsets of byte-level tokens without their leading and trailing spaces.
void trim_byte_level_offsets(Encoding& e, bool add_prefix_space);

/// Everything a tokenizer file describes.
struct AddedToken {
  std::uint32_t id;
  std::string content;
  bool single_word = false, lstrip = false, rstrip = false, normalized = true, special = false;
  std::optional<std::string> decoded;  // what decoding gives when not `content`
  const std::string& text() const { return decoded ? *decoded : content; }
};

struct Pipeline {
  std::vector<AddedToken> added;  // file order
  std::unordered_map<std::string, std::uint32_t> added_by_content;
  std::unordered_map<std::uint32_t, std::size_t> added_by_id;  // index into `added`
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;
  /// Added tokens matched on the raw text (those marked not normalised) or on the normalised text
  /// (the others, in their normalised form).
  struct AddedPatterns {
    LongestMatcher matcher;
    std::vector<std::size_t> tokens;  // the matcher's string index to an index into `added`
  };
  AddedPatterns raw_added, normalized_added;
};

}  // namespace vornex::tokenizer
