// A BERT encoder on ggml, built from safetensors weights and its configuration: embeddings,
// self-attention layers, feed-forward layers; its output is the last hidden state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "local/tensor/bert_config.h"
#include "local/tensor/safetensors.h"

namespace vornex::local {

class BertEncoder {
 public:
  /// Checks every weight the configuration needs (names under "embeddings." and "encoder.", or
  /// under "{model_type}." when those are missing; shapes as the configuration says) and keeps
  /// them; F32 weights stay in the mapped file.
  static std::expected<BertEncoder, std::string> build(Safetensors weights,
                                                       const BertConfig& config);

  /// The last hidden state, [batch][length][hidden] row-major, for inputs of [batch][length].
  /// Ids and type ids must fall inside the model's tables and `length` inside its positions.
  std::expected<std::vector<float>, std::string> forward(std::span<const std::uint32_t> ids,
                                                         std::span<const std::uint32_t> type_ids,
                                                         std::span<const float> mask,
                                                         std::size_t batch,
                                                         std::size_t length) const;

  std::size_t hidden_size() const;

  BertEncoder(BertEncoder&&) noexcept;
  BertEncoder& operator=(BertEncoder&&) noexcept;
  ~BertEncoder();

  struct Weights;  // defined in bert.cpp

 private:
  explicit BertEncoder(std::unique_ptr<Weights> w);
  std::unique_ptr<Weights> w_;
};

}  // namespace vornex::local
