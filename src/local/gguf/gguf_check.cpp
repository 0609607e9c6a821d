// The checks of a GGUF model's values: the metadata before llama.cpp reads the file (what its
// loader asserts on, and the values that reach ggml's assertions at the first decode), then what
// llama.cpp derived from it (the rope kind, the tokenizer's special tokens) before any context.
#include "local/gguf/gguf_check.h"

#include <fmt/format.h>
#include <gguf.h>
#include <llama.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace vornex::local {

namespace {

constexpr std::uint32_t kMaxLayers = 512;          // llama.cpp's LLAMA_MAX_LAYERS
constexpr std::uint32_t kMaxExperts = 1024;        // llama.cpp's LLAMA_MAX_EXPERTS
constexpr std::uint32_t kMaxContext = 2147483647;  // llama_model_n_ctx_train is 32-bit signed
constexpr std::uint32_t kPoolingTypes = 5;         // none, mean, cls, last, rank
constexpr std::string_view kRopeScalings[] = {"none", "linear", "yarn", "longrope"};

// A context's buffers against the file's size: the same multiple and floor as what loading an
// ONNX model may fold.
constexpr std::uint64_t kContextMultiple = 8, kContextFloor = std::uint64_t{256} << 20;
// Per token of context besides its keys and values: its column in the attention masks of a
// 512-token batch (4 bytes a cell; two masks for a model with a sliding window), and its entry in
// the batch the provider fills (token, position, sequence, logits flag, the sequence list).
constexpr std::uint64_t kTokenOverhead = 2 * 512 * 4 + 64;

/// Architectures whose graphs take key, value (and, where marked, rope) widths to be one head
/// width: llama.cpp asserts it when it builds their graph, at the first decode.
struct UniformHeads {
  std::string_view arch;
  bool rope_is_head;
};
constexpr UniformHeads kUniformHeads[] = {
    {"llama", true},      {"llama4", true},   {"qwen2", true},    {"qwen2moe", true},
    {"qwen3", true},      {"qwen3moe", true}, {"mistral3", true}, {"starcoder2", true},
    {"internlm2", true},  {"olmo2", true},    {"granite", true},  {"smollm3", true},
    {"exaone", true},     {"phi2", false},    {"phi3", false},    {"stablelm", false},
    {"command-r", false},
};

using Check = std::expected<void, std::string>;

std::unexpected<std::string> refuse(const std::string& key, const std::string& value,
                                    std::string_view rule) {
  return std::unexpected(key + " is " + value + ": " + std::string(rule));
}

std::string text(double v) {
  return fmt::format("{}", v);
}
std::string text(std::uint64_t v) {
  return std::to_string(v);
}

std::string type_name(gguf_type t) {
  const char* name = gguf_type_name(t);
  return name != nullptr ? name : "type " + std::to_string(static_cast<int>(t));
}

/// Typed reads of a GGUF file's metadata; a key of another type than llama.cpp reads is an error.
class Meta {
 public:
  explicit Meta(const gguf_context* ctx) : ctx_(ctx) {}

  std::int64_t find(const std::string& key) const { return gguf_find_key(ctx_, key.c_str()); }

  std::expected<std::optional<std::uint32_t>, std::string> u32(const std::string& key) const {
    const std::int64_t id = find(key);
    if (id < 0) return std::nullopt;
    if (auto wrong = expect(key, id, GGUF_TYPE_UINT32); !wrong)
      return std::unexpected(wrong.error());
    return gguf_get_val_u32(ctx_, id);
  }

  std::expected<std::optional<float>, std::string> f32(const std::string& key) const {
    const std::int64_t id = find(key);
    if (id < 0) return std::nullopt;
    if (auto wrong = expect(key, id, GGUF_TYPE_FLOAT32); !wrong)
      return std::unexpected(wrong.error());
    return gguf_get_val_f32(ctx_, id);
  }

  std::expected<std::optional<std::string>, std::string> str(const std::string& key) const {
    const std::int64_t id = find(key);
    if (id < 0) return std::nullopt;
    if (auto wrong = expect(key, id, GGUF_TYPE_STRING); !wrong)
      return std::unexpected(wrong.error());
    return std::string(gguf_get_val_str(ctx_, id));
  }

  /// One value per layer: a scalar for every layer, or an array of `n` (32-bit integers or
  /// booleans, read as llama.cpp reads them).
  std::expected<std::optional<std::vector<std::uint32_t>>, std::string> per_layer(
      const std::string& key, std::uint32_t n) const {
    const std::int64_t id = find(key);
    if (id < 0) return std::nullopt;
    if (gguf_get_kv_type(ctx_, id) != GGUF_TYPE_ARRAY) {
      auto one = u32(key);
      if (!one) return std::unexpected(one.error());
      return std::vector<std::uint32_t>(n, **one);
    }
    const gguf_type t = gguf_get_arr_type(ctx_, id);
    if (t != GGUF_TYPE_UINT32 && t != GGUF_TYPE_INT32 && t != GGUF_TYPE_BOOL)
      return std::unexpected(key + " is an array of " + type_name(t) + ", not of 32-bit integers");
    const std::size_t length = gguf_get_arr_n(ctx_, id);
    if (length != n) {
      return std::unexpected(key + " holds " + text(std::uint64_t{length}) +
                             " values: one per block (" + text(std::uint64_t{n}) + ") is needed");
    }
    std::vector<std::uint32_t> out(n);
    const void* data = gguf_get_arr_data(ctx_, id);
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = t == GGUF_TYPE_BOOL ? static_cast<const std::int8_t*>(data)[k] != 0
                                   : static_cast<const std::uint32_t*>(data)[k];
    }
    return out;
  }

  const gguf_context* ctx() const { return ctx_; }

 private:
  Check expect(const std::string& key, std::int64_t id, gguf_type want) const {
    const gguf_type got = gguf_get_kv_type(ctx_, id);
    if (got == want) return {};
    return std::unexpected(key + " has type " + type_name(got) + ", not " + type_name(want));
  }

  const gguf_context* ctx_;
};

#define VX_READ(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r);

/// What the checks after loading need from the metadata.
struct Facts {
  std::string arch;
  std::string tokenizer_model;
  bool attention = false;  // the first block has attention heads
  std::uint32_t head_k = 0, rot = 0, head_k_swa = 0, rot_swa = 0;
  std::string rot_key, rot_swa_key;
  std::uint64_t token_bytes = 0;  // what one token of context takes; 0 when not known
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

/// A key the loader needs: present, and from `low` to `high`.
std::expected<std::uint32_t, std::string> required(const Meta& m, const std::string& key,
                                                   std::uint32_t low, std::uint32_t high,
                                                   std::string_view rule) {
  VX_READ(v, m.u32(key));
  if (!v) return std::unexpected(key + " is missing");
  if (*v < low || *v > high) return refuse(key, text(std::uint64_t{*v}), rule);
  return *v;
}

/// Every float of the architecture's keys is finite; epsilons and rope bases are above 0, rope
/// scale factors not below it.
Check check_floats(const Meta& m, const std::string& prefix) {
  const gguf_context* ctx = m.ctx();
  for (std::int64_t id = 0; id < gguf_get_n_kv(ctx); ++id) {
    const std::string key = gguf_get_key(ctx, id);
    if (!key.starts_with(prefix)) continue;
    const gguf_type t = gguf_get_kv_type(ctx, id);
    if (t != GGUF_TYPE_FLOAT32 && t != GGUF_TYPE_FLOAT64) continue;
    const double v =
        t == GGUF_TYPE_FLOAT32 ? double{gguf_get_val_f32(ctx, id)} : gguf_get_val_f64(ctx, id);
    if (!std::isfinite(v)) return refuse(key, text(v), "it must be a finite number");
    const std::string_view name = std::string_view(key).substr(prefix.size());
    const bool positive = name.ends_with("epsilon") || name.ends_with("freq_base") ||
                          name.ends_with("freq_base_swa") || name == "rope.scaling.attn_factor";
    if (positive && !(v > 0 && static_cast<float>(v) > 0))
      return refuse(key, text(v), "it must be above 0");
    const bool not_negative = name == "rope.scaling.factor" || name == "rope.scale_linear";
    if (not_negative && v < 0) return refuse(key, text(v), "it must not be below 0");
  }
  return {};
}

/// The loader's assertions on block, expert and group counts.
Check check_counts(const Meta& m, const std::string& p, std::uint32_t n_layer) {
  VX_READ(nextn, m.u32(p + "nextn_predict_layers"));
  if (nextn && *nextn > n_layer)
    return refuse(p + "nextn_predict_layers", text(std::uint64_t{*nextn}),
                  "it must not exceed " + p + "block_count (" + text(std::uint64_t{n_layer}) + ")");
  if (p == "wavtokenizer-dec.") {
    for (const char* sub : {"posnet.block_count", "convnext.block_count"}) {
      VX_READ(v, m.u32(p + sub));
      if (v && *v > n_layer)
        return refuse(p + sub, text(std::uint64_t{*v}), "it must not exceed " + p + "block_count");
    }
  }
  VX_READ(experts_r, m.u32(p + "expert_count"));
  std::uint32_t experts = experts_r.value_or(0);
  VX_READ(used_r, m.per_layer(p + "expert_used_count", n_layer));
  std::uint32_t used = 0;
  if (used_r) used = *std::max_element(used_r->begin(), used_r->end());
  if ((p == "hunyuan-dense." || p == "hunyuan_vl.") && experts <= 1) experts = used = 0;
  VX_READ(groups_r, m.u32(p + "expert_group_count"));
  VX_READ(group_used_r, m.u32(p + "expert_group_used_count"));
  const std::uint32_t groups = groups_r.value_or(0), group_used = group_used_r.value_or(0);
  const std::string count = text(std::uint64_t{experts});
  if (experts > kMaxExperts)
    return refuse(p + "expert_count", count,
                  "it must not exceed " + text(std::uint64_t{kMaxExperts}));
  if (used > experts)
    return refuse(p + "expert_used_count", text(std::uint64_t{used}),
                  "it must not exceed " + p + "expert_count (" + count + ")");
  if (experts == 0) {
    if (groups != 0)
      return refuse(p + "expert_group_count", text(std::uint64_t{groups}),
                    "a model without experts has no expert groups");
    return {};
  }
  if (used == 0)
    return refuse(p + "expert_used_count", "0",
                  "a model with experts must use at least one per token");
  if (groups >= experts)
    return refuse(p + "expert_group_count", text(std::uint64_t{groups}),
                  "it must be below " + p + "expert_count (" + count + ")");
  if (groups > 1) {
    if (experts % groups != 0)
      return refuse(p + "expert_group_count", text(std::uint64_t{groups}),
                    "it must divide " + p + "expert_count (" + count + ")");
    if (group_used == 0 || group_used >= groups)
      return refuse(p + "expert_group_used_count", text(std::uint64_t{group_used}),
                    "it must be between 1 and " + p + "expert_group_count (" +
                        text(std::uint64_t{groups}) + ") less one");
  }
  return {};
}

/// Head counts (per block) that attention can split keys and values into, and the head, key,
/// value and rope widths the graphs take.
Check check_heads(const Meta& m, const std::string& p, std::uint32_t n_layer, std::uint32_t n_embd,
                  Facts& facts) {
  VX_READ(heads_r, m.per_layer(p + "attention.head_count", n_layer));
  const std::vector<std::uint32_t> heads = heads_r.value_or(std::vector<std::uint32_t>(n_layer, 0));
  VX_READ(kv_r, m.per_layer(p + "attention.head_count_kv", n_layer));
  const std::vector<std::uint32_t> kv = kv_r.value_or(heads);
  for (std::uint32_t il = 0; il < n_layer; ++il) {
    if (heads[il] == 0) continue;
    if (kv[il] == 0 || heads[il] % kv[il] != 0) {
      return refuse(p + "attention.head_count_kv", text(std::uint64_t{kv[il]}),
                    "at block " + text(std::uint64_t{il}) + " it must divide " + p +
                        "attention.head_count (" + text(std::uint64_t{heads[il]}) + ")");
    }
  }
  // The keys and values a token leaves in every block with attention, 16 bits each (llama.cpp's
  // cache type); the widest of the plain and sliding-window widths, so never less than is taken.
  {
    VX_READ(key, m.u32(p + "attention.key_length"));
    VX_READ(value, m.u32(p + "attention.value_length"));
    VX_READ(key_swa, m.u32(p + "attention.key_length_swa"));
    VX_READ(value_swa, m.u32(p + "attention.value_length_swa"));
    std::uint64_t bytes = kTokenOverhead;
    for (std::uint32_t il = 0; il < n_layer; ++il) {
      if (heads[il] == 0) continue;
      const std::uint32_t split = n_embd / heads[il];
      const std::uint64_t widths =
          std::uint64_t{std::max(key.value_or(split), key_swa.value_or(0))} +
          std::max(value.value_or(split), value_swa.value_or(0));
      bytes = saturating_add(bytes, saturating_mul(2 * std::uint64_t{kv[il]}, widths));
    }
    facts.token_bytes = bytes;
  }
  if (heads[0] == 0) return {};
  facts.attention = true;
  const std::string count = text(std::uint64_t{heads[0]});
  // Widths the file leaves out are the embedding split over the heads.
  auto width = [&](const std::string& key, std::uint32_t fallback,
                   const std::string& fallback_text) -> std::expected<std::uint32_t, std::string> {
    VX_READ(v, m.u32(key));
    if (!v) {
      if (fallback == 0)
        return refuse(key, "not set (" + fallback_text + ")", "heads must be wider than 0");
      return fallback;
    }
    if (*v == 0) return refuse(key, "0", "heads must be wider than 0");
    return *v;
  };
  if (!m.u32(p + "attention.key_length").value_or(std::nullopt) ||
      !m.u32(p + "attention.value_length").value_or(std::nullopt)) {
    if (n_embd % heads[0] != 0)
      return refuse(p + "attention.head_count", count,
                    "it must divide " + p + "embedding_length (" + text(std::uint64_t{n_embd}) +
                        ") when the file gives no head width");
  }
  const std::string split = p + "embedding_length / " + p + "attention.head_count";
  VX_READ(head_k, width(p + "attention.key_length", n_embd / heads[0], split));
  VX_READ(head_v, width(p + "attention.value_length", n_embd / heads[0], split));
  VX_READ(head_k_swa, width(p + "attention.key_length_swa", head_k, p + "attention.key_length"));
  VX_READ(head_v_swa,
          width(p + "attention.value_length_swa", head_v, p + "attention.value_length"));
  (void)head_v_swa;
  VX_READ(rot, m.u32(p + "rope.dimension_count"));
  VX_READ(rot_swa, m.u32(p + "rope.dimension_count_swa"));
  facts.head_k = head_k;
  facts.head_k_swa = head_k_swa;
  facts.rot = rot.value_or(head_k);
  facts.rot_swa = rot_swa.value_or(facts.rot);
  facts.rot_key = p + "rope.dimension_count";
  facts.rot_swa_key = p + "rope.dimension_count_swa";

  for (const auto& family : kUniformHeads) {
    if (std::string(family.arch) + "." != p) continue;
    if (head_v != head_k)
      return refuse(p + "attention.value_length", text(std::uint64_t{head_v}),
                    "this architecture needs it equal to " + p + "attention.key_length (" +
                        text(std::uint64_t{head_k}) + ")");
    if (family.rope_is_head && facts.rot != head_k)
      return refuse(facts.rot_key, text(std::uint64_t{facts.rot}),
                    "this architecture needs it equal to the head width (" +
                        text(std::uint64_t{head_k}) + ")");
  }
  return {};
}

/// The token list (llama.cpp asserts that no two entries are the same text, an empty entry
/// standing for "[EMPTY_<id>]") and the special token ids, which must name tokens of it.
Check check_vocabulary(const Meta& m, const std::string& p, std::uintmax_t file_size,
                       Facts& facts) {
  VX_READ(model, m.str("tokenizer.ggml.model"));
  facts.tokenizer_model = model.value_or("");
  VX_READ(vocab_size, m.u32(p + "vocab_size"));
  if ((facts.tokenizer_model == "none" || facts.tokenizer_model == "no_vocab") && vocab_size &&
      *vocab_size > file_size) {
    // Without a tokenizer, llama.cpp makes this many tokens; each needs a row of weights.
    return refuse(p + "vocab_size", text(std::uint64_t{*vocab_size}),
                  "a file of " + text(std::uint64_t{file_size}) + " bytes holds no row for each");
  }
  const std::int64_t id = m.find("tokenizer.ggml.tokens");
  if (id < 0 || gguf_get_kv_type(m.ctx(), id) != GGUF_TYPE_ARRAY ||
      gguf_get_arr_type(m.ctx(), id) != GGUF_TYPE_STRING)
    return {};  // none, or of a type llama.cpp refuses
  const std::size_t n = gguf_get_arr_n(m.ctx(), id);
  if (n == 0) return refuse("tokenizer.ggml.tokens", "empty", "the model needs a vocabulary");
  if (n > kMaxContext)
    return refuse("tokenizer.ggml.tokens", text(std::uint64_t{n}) + " entries",
                  "token ids are 32-bit signed");
  std::unordered_map<std::string, std::size_t> seen;
  seen.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::string word = gguf_get_arr_str(m.ctx(), id, k);
    if (word.empty()) word = "[EMPTY_" + std::to_string(k) + "]";
    auto [it, fresh] = seen.try_emplace(std::move(word), k);
    if (!fresh) {
      return refuse("tokenizer.ggml.tokens",
                    "a list naming \"" + it->first + "\" twice (ids " +
                        text(std::uint64_t{it->second}) + " and " + text(std::uint64_t{k}) + ")",
                    "every token must be a distinct text");
    }
  }
  const gguf_context* ctx = m.ctx();
  for (std::int64_t k = 0; k < gguf_get_n_kv(ctx); ++k) {
    const std::string key = gguf_get_key(ctx, k);
    const bool special = key.starts_with("tokenizer.ggml.") && key.ends_with("_token_id");
    if (!special && key != p + "decoder_start_token_id") continue;
    VX_READ(token, m.u32(key));
    if (*token >= n) {
      return refuse(key, text(std::uint64_t{*token}),
                    "it must name a token of the vocabulary of " + text(std::uint64_t{n}));
    }
  }
  return {};
}

Check check_metadata(const Meta& m, std::uintmax_t file_size, Facts& facts) {
  VX_READ(arch, m.str("general.architecture"));
  if (!arch) return {};  // llama.cpp refuses the file itself
  facts.arch = *arch;
  const std::string p = *arch + ".";
  if (auto v = check_vocabulary(m, p, file_size, facts); !v) return v;
  if (*arch == "clip") return {};  // llama.cpp reads no hyper-parameters of these
  VX_READ(n_layer, required(m, p + "block_count", 1, kMaxLayers,
                            "it must be between 1 and " + text(std::uint64_t{kMaxLayers})));
  VX_READ(n_ctx, required(m, p + "context_length", 1, kMaxContext,
                          "it must be between 1 and " + text(std::uint64_t{kMaxContext})));
  (void)n_ctx;
  VX_READ(n_embd, required(m, p + "embedding_length", 1, UINT32_MAX, "it must be above 0"));
  if (auto v = check_floats(m, p); !v) return v;
  if (auto v = check_counts(m, p, n_layer); !v) return v;
  if (auto v = check_heads(m, p, n_layer, n_embd, facts); !v) return v;
  VX_READ(scaling, m.str(p + "rope.scaling.type"));
  if (scaling && std::ranges::find(kRopeScalings, *scaling) == std::end(kRopeScalings))
    return refuse(p + "rope.scaling.type", "\"" + *scaling + "\"",
                  "it must be none, linear, yarn or longrope");
  for (const char* key : {"pooling_type", "classifier_pooling_type"}) {
    VX_READ(pooling, m.u32(p + key));
    if (pooling && *pooling >= kPoolingTypes)
      return refuse(p + key, text(std::uint64_t{*pooling}), "it must be between 0 and 4");
  }
  VX_READ(groups, m.u32(p + "attention.group_norm_groups"));
  if (groups && *groups == 0)
    return refuse(p + "attention.group_norm_groups", "0", "it must be above 0");
  return {};
}

/// What llama.cpp derived: rope widths for the rope kind of the architecture, and the special
/// tokens its tokenizer adds to every text (the begin and end tokens it is told to add; the
/// begin and separator tokens for word pieces).
Check check_loaded(const llama_model* model, const Meta& m, const Facts& facts, GgufUse use) {
  const llama_vocab* vocab = llama_model_get_vocab(model);
  if (llama_vocab_n_tokens(vocab) < 1)
    return refuse("tokenizer.ggml.tokens", "empty", "the model needs a vocabulary");
  const llama_rope_type rope = llama_model_rope_type(model);
  if (rope != LLAMA_ROPE_TYPE_NONE && facts.attention) {
    const std::pair<const std::string*, std::uint32_t> widths[] = {
        {&facts.rot_key, facts.rot}, {&facts.rot_swa_key, facts.rot_swa}};
    const std::uint32_t heads[] = {facts.head_k, facts.head_k_swa};
    for (int k = 0; k < 2; ++k) {
      const auto& [key, rot] = widths[k];
      const bool set = m.find(*key) >= 0;
      const std::string value =
          text(std::uint64_t{rot}) + (set ? "" : " (not set: the head width)");
      if (rot % 2 != 0)
        return refuse(*key, value, "rope turns pairs of values, its width must be even");
      if (rot > heads[k])
        return refuse(*key, value,
                      "it must not exceed the head width (" + text(std::uint64_t{heads[k]}) + ")");
    }
    if (rope == LLAMA_ROPE_TYPE_MROPE || rope == LLAMA_ROPE_TYPE_IMROPE ||
        rope == LLAMA_ROPE_TYPE_VISION) {
      const std::string key = facts.arch + ".rope.dimension_sections";
      auto sections = m.per_layer(key, 4);
      std::vector<std::uint32_t> s =
          sections && *sections ? **sections : std::vector<std::uint32_t>(4, 0);
      std::uint64_t sum = 0;
      for (std::uint32_t v : s) sum += v;
      if (s[0] + std::uint64_t{s[1]} + s[2] == 0 || sum > facts.head_k)
        return refuse(key,
                      "[" + std::to_string(s[0]) + ", " + std::to_string(s[1]) + ", " +
                          std::to_string(s[2]) + ", " + std::to_string(s[3]) + "]",
                      "multi-part rope needs sections that are not all empty and fit the head "
                      "width (" +
                          text(std::uint64_t{facts.head_k}) + ")");
    }
  }
  if (use == GgufUse::Logits) return {};
  if (llama_vocab_type(vocab) == LLAMA_VOCAB_TYPE_NONE)
    return refuse("tokenizer.ggml.model", "\"" + facts.tokenizer_model + "\"",
                  "the model carries no tokenizer to turn text into tokens");
  const bool wordpiece = llama_vocab_type(vocab) == LLAMA_VOCAB_TYPE_WPM;
  const struct {
    bool added;
    llama_token id;
    const char* key;
    const char* name;
  } specials[] = {
      {wordpiece || llama_vocab_get_add_bos(vocab), llama_vocab_bos(vocab),
       "tokenizer.ggml.bos_token_id", "begin"},
      {llama_vocab_get_add_eos(vocab), llama_vocab_eos(vocab), "tokenizer.ggml.eos_token_id",
       "end"},
      {wordpiece, llama_vocab_sep(vocab), "tokenizer.ggml.seperator_token_id", "separator"},
  };
  for (const auto& s : specials) {
    if (s.added && s.id == LLAMA_TOKEN_NULL) {
      return refuse(s.key, "not set",
                    std::string("the tokenizer adds a ") + s.name + " token to every text");
    }
  }
  return {};
}

}  // namespace

std::expected<llama_model*, std::string> load_checked_gguf(const std::filesystem::path& path,
                                                           const llama_model_params& params,
                                                           GgufUse use, GgufContextBound* bound) {
  gguf_init_params read{.no_alloc = true, .ctx = nullptr};
  gguf_context* ctx = gguf_init_from_file(path.c_str(), read);
  if (ctx == nullptr) return llama_model_load_from_file(path.c_str(), params);
  struct Free {
    gguf_context* c;
    ~Free() { gguf_free(c); }
  } free_ctx{ctx};
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  Meta meta(ctx);
  Facts facts;
  if (auto v = check_metadata(meta, ec ? UINTMAX_MAX : size, facts); !v)
    return std::unexpected(v.error());
  if (bound != nullptr && facts.token_bytes > 0 && !ec) {
    bound->key = facts.arch + ".context_length";
    bound->token_bytes = facts.token_bytes;
    bound->allowance = std::max(saturating_mul(kContextMultiple, size), kContextFloor);
    bound->tokens = bound->allowance / facts.token_bytes;
  }
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  if (model == nullptr) return nullptr;
  if (auto v = check_loaded(model, meta, facts, use); !v) {
    llama_model_free(model);
    return std::unexpected(v.error());
  }
  return model;
}

}  // namespace vornex::local
