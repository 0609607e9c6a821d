// The BERT configuration of a sentence-embedding model (its config.json).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "serde/serde.h"

namespace vornex::local {

// Describes a BERT model's settings and reads them from JSON text. parse_bert_config hands the
// text to the serde reader, which uses the serde_schema overloads to match keys and names to
// members and enumerators, and it turns a reader error into one string. Whether the numbers fit
// together is not judged here; BertEncoder::build does that.
enum class HiddenAct { Gelu, GeluApproximate, Relu };
enum class PositionEmbeddingType { Absolute };

struct BertConfig {
  // The zeros are placeholders: build refuses a zero in any of the sizes and in layer_norm_eps, so
  // a configuration filled by hand must set them.
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  HiddenAct hidden_act = HiddenAct::Gelu;
  double hidden_dropout_prob = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  std::uint64_t pad_token_id = 0;
  PositionEmbeddingType position_embedding_type = PositionEmbeddingType::Absolute;
  bool use_cache = false;
  std::optional<double> classifier_dropout;
  // Serves as the prefix for weight names when the plain ones fail to load; absent or empty, there
  // is no second attempt.
  std::optional<std::string> model_type;
};

// The names carry no enumerators, so they pair by position and must follow the enum's order.
constexpr auto serde_schema(serde::tag_t<HiddenAct>) {
  return serde::enumeration<HiddenAct>("HiddenAct", "gelu", "geluapproximate", "relu");
}
constexpr auto serde_schema(serde::tag_t<PositionEmbeddingType>) {
  return serde::enumeration<PositionEmbeddingType>("PositionEmbeddingType", "absolute");
}
// A new member is not read from the file until it is listed here.
constexpr auto serde_schema(serde::tag_t<BertConfig>) {
  return serde::record<BertConfig>(
      "Config", serde::field("vocab_size", &BertConfig::vocab_size).expecting("usize"),
      serde::field("hidden_size", &BertConfig::hidden_size).expecting("usize"),
      serde::field("num_hidden_layers", &BertConfig::num_hidden_layers).expecting("usize"),
      serde::field("num_attention_heads", &BertConfig::num_attention_heads).expecting("usize"),
      serde::field("intermediate_size", &BertConfig::intermediate_size).expecting("usize"),
      serde::field("hidden_act", &BertConfig::hidden_act),
      serde::field("hidden_dropout_prob", &BertConfig::hidden_dropout_prob),
      serde::field("max_position_embeddings", &BertConfig::max_position_embeddings)
          .expecting("usize"),
      serde::field("type_vocab_size", &BertConfig::type_vocab_size).expecting("usize"),
      serde::field("initializer_range", &BertConfig::initializer_range),
      serde::field("layer_norm_eps", &BertConfig::layer_norm_eps),
      serde::field("pad_token_id", &BertConfig::pad_token_id).expecting("usize"),
      serde::field("position_embedding_type", &BertConfig::position_embedding_type).defaulted(),
      serde::field("use_cache", &BertConfig::use_cache).defaulted(),
      serde::field("classifier_dropout", &BertConfig::classifier_dropout),
      serde::field("model_type", &BertConfig::model_type));
}

/// Reads config.json's text; the error is the reader's text with its position, after the key
/// whose value it could not take ("key `vocab_size`: invalid value: ...").
inline std::expected<BertConfig, std::string> parse_bert_config(std::string_view text) {
  auto c = serde::from_json_text<BertConfig>(text);
  if (!c) {
    const serde::Error& e = c.error();
    // Errors not tied to a key have an empty field and are passed on without the prefix.
    if (e.field().empty()) return std::unexpected(e.text());
    return std::unexpected("key `" + e.field() + "`: " + e.text());
  }
  return std::move(*c);
}

}  // namespace vornex::local
