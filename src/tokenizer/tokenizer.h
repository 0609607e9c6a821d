// A tokenizer read from a `tokenizer.json` file: normaliser, pre-tokeniser, WordPiece or BPE
// model, added tokens, post-processor, decoder, and the file's truncation and padding.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornex::tokenizer {

/// One encoded text. Offsets are byte ranges of the text given to `encode`; special and padding
/// tokens have (0, 0).
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  std::vector<std::uint32_t> special_tokens_mask;
  std::vector<std::uint32_t> attention_mask;

  std::size_t size() const { return ids.size(); }
};

enum class Direction { Left, Right };

struct Truncation {
  std::size_t max_length = 512;
  Direction direction = Direction::Right;
};

struct Padding {
  std::optional<std::size_t> fixed_length;  // none: the longest encoding of the batch
  std::optional<std::size_t> pad_to_multiple_of;
  Direction direction = Direction::Right;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

struct Pipeline;

class Tokenizer {
 public:
  /// Reads the JSON text of a tokenizer file. The error names what is wrong and where.
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);
  /// Reads a tokenizer file; a file that cannot be read fails with its path and the reason.
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);

  /// Encodes one text with the file's truncation (and its padding, which alone changes nothing
  /// unless it is of fixed length); with `add_special_tokens` the post-processor's tokens too.
  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens) const;
  /// Encodes texts as one batch: as `encode`, then padded together as the file says. Runs on
  /// several threads when the batch is large.
  std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string> texts,
                                                                 bool add_special_tokens) const;
  /// The text of `ids` through the file's decoder; special tokens are left out when asked.
  std::expected<std::string, std::string> decode(std::span<const std::uint32_t> ids,
                                                 bool skip_special_tokens) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;
  /// The number of ids the model and the added tokens know.
  std::size_t vocab_size() const;

  const std::optional<Truncation>& truncation() const;
  const std::optional<Padding>& padding() const;

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

 private:
  explicit Tokenizer(std::unique_ptr<Pipeline> p);
  std::unique_ptr<Pipeline> p_;
};

}  // namespace vornex::tokenizer
