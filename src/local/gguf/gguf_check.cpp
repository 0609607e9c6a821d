// The checks of a GGUF model's values: the metadata before llama.cpp reads the file (what its
// loader and vocabulary asserts on, what reaches ggml's assertions at the first decode, and what
// its vocabulary would build), then what llama.cpp derived from it (the rope kind, the
// tokenizer's special tokens) before any context. llama.cpp reads the descriptors that were
// checked, through /proc/self/fd.
#include "local/gguf/gguf_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "local/gguf/llama_guard.h"
#include "runtime/cpus.h"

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

/// Architectures whose tensors and graphs take each block's own head counts (block by block, or
/// 0 for a block without attention in a hybrid of attention and recurrent blocks). The others
/// take block 0's counts for every block.
constexpr std::string_view kCountsPerBlock[] = {
    "jamba",          "plamo2",      "granitehybrid",    "lfm2",    "lfm2moe",   "nemotron_h",
    "nemotron_h_moe", "kimi-linear", "bailingmoe3",      "kimi-k3", "glm5-next", "deci",
    "openelm",        "gemma4",      "gemma4-assistant", "laguna",  "mimo2",     "step35",
    "spark2_5",       "plamo3",      "dots3note",
};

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

/// The tables derived from the pinned llama.cpp sources (scripts/derive-llama-rules).
struct KeyRead {
  std::string_view key;  // "%s." stands for the architecture's name
  bool required;
};
struct ArchReads {
  std::string_view arch;
  std::size_t first, count;  // its span of kReads
};
struct TensorUse {
  std::string_view name;  // "%d" stands for a block's or an expert's number
  ggml_op op;
};
struct ArchGating {
  std::string_view arch;
  bool replaces_none;  // the loader puts a gating function of its own in place of 0
};
struct ArchDivisors {
  std::string_view arch;
  std::string_view keys;  // separated by spaces; "%s." stands for the architecture's name
};
struct AssertSite {
  std::string_view file;  // in llama.cpp's tree
  int line;
  std::string_view keys;  // separated by spaces; "%s." stands for the architecture's name
};
#include "local/gguf/llama_rules.inc"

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

/// The keys of a derived table's entry (separated by spaces, "%s." standing for the
/// architecture's name) as the file names them.
std::vector<std::string> arch_keys(std::string_view keys, const std::string& arch) {
  std::vector<std::string> out;
  while (!keys.empty()) {
    const std::size_t space = keys.find(' ');
    std::string key(keys.substr(0, space));
    keys = space == std::string_view::npos ? std::string_view() : keys.substr(space + 1);
    if (key.starts_with("%s.")) key = arch + key.substr(2);
    out.push_back(std::move(key));
  }
  return out;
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
      const std::string& key, std::uint32_t n,
      const std::string& blocks_key = "block_count") const {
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
                             " values: one per block (" + blocks_key + " is " +
                             text(std::uint64_t{n}) + ") is needed");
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

/// The tensors the parts of a model file declare (their names and shapes, no data).
class Tensors {
 public:
  void add(ggml_context* ctx) { parts_.push_back(ctx); }
  const ggml_tensor* find(const char* name) const {
    for (ggml_context* ctx : parts_)
      if (const ggml_tensor* t = ggml_get_tensor(ctx, name)) return t;
    return nullptr;
  }
  template <class F>
  void each(F f) const {
    for (ggml_context* ctx : parts_)
      for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr;
           t = ggml_get_next_tensor(ctx, t))
        f(*t);
  }

 private:
  std::vector<ggml_context*> parts_;
};

#define VX_READ(var, expr)                               \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r);

/// What the checks after loading need from the metadata.
struct Facts {
  GgufUse use = GgufUse::Tokenize;
  std::string arch;
  std::string tokenizer_model;
  bool attention = false;  // the first block has attention heads
  std::uint32_t head_k = 0, rot = 0, head_k_swa = 0, rot_swa = 0;
  std::string rot_key, rot_swa_key;
  std::uint64_t token_bytes = 0;  // what one token of context takes; 0 when not known
  std::uint32_t heads = 0;        // of the first block with attention
  bool one_micro_batch = false;   // llama.cpp takes a prompt in one micro-batch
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

/// What llama.cpp's loader reads of one architecture's metadata, from the pinned sources: a key
/// the loader does not read is no business of the check, whatever value a writer left in it
/// (llama.cpp's own saver writes every hyper-parameter, unset ones with their unset values).
class Reads {
 public:
  Reads(const std::string& arch) : arch_(arch) {
    for (const KeyRead& r : kCommonReads) add(r);
    for (const ArchReads& a : kArchReads) {
      if (a.arch != arch) continue;
      known_ = true;
      for (std::size_t k = a.first; k < a.first + a.count; ++k) add(kReads[k]);
    }
  }

  /// Whether llama.cpp knows the architecture (it refuses the others by name).
  bool known() const { return known_; }
  bool reads(const std::string& key) const { return keys_.contains(key); }
  bool required(const std::string& key) const {
    auto it = keys_.find(key);
    return it != keys_.end() && it->second;
  }

 private:
  void add(const KeyRead& r) {
    const std::string key = arch_keys(r.key, arch_).front();
    keys_[key] = keys_[key] || r.required;
  }

  std::string arch_;
  bool known_ = false;
  std::unordered_map<std::string, bool> keys_;
};

/// The floats the architecture's loader reads that reach ggml's assertions (a norm's epsilon must
/// not be below 0, nor NaN) or that no model can mean (a rope base of 0): epsilons and rope bases
/// finite and above 0, rope scale factors finite and not below 0. A key the loader reads without
/// requiring it may hold the value that stands for "not set" (0, llama.cpp's own default for
/// epsilons and scale factors), as its saver writes it.
Check check_floats(const Meta& m, const std::string& prefix, const Reads& reads) {
  const gguf_context* ctx = m.ctx();
  for (std::int64_t id = 0; id < gguf_get_n_kv(ctx); ++id) {
    const std::string key = gguf_get_key(ctx, id);
    if (!key.starts_with(prefix) || !reads.reads(key)) continue;
    const gguf_type t = gguf_get_kv_type(ctx, id);
    if (t != GGUF_TYPE_FLOAT32 && t != GGUF_TYPE_FLOAT64) continue;
    const double v =
        t == GGUF_TYPE_FLOAT32 ? double{gguf_get_val_f32(ctx, id)} : gguf_get_val_f64(ctx, id);
    const std::string_view name = std::string_view(key).substr(prefix.size());
    const bool positive = name.ends_with("epsilon") || name.ends_with("freq_base") ||
                          name.ends_with("freq_base_swa") || name == "rope.scaling.attn_factor";
    const bool not_negative = name == "rope.scaling.factor" || name == "rope.scale_linear";
    if (!positive && !not_negative) continue;
    // 0 is what the loader holds for these when the file leaves them out (an epsilon, a factor),
    // so its saver writes 0 for them; a rope base left out is 10000, never 0.
    const bool unset_is_zero =
        name.ends_with("epsilon") || name.ends_with("compress_rope_freq_base") || not_negative;
    if (v == 0 && unset_is_zero && !reads.required(key)) continue;
    if (!std::isfinite(v)) return refuse(key, text(v), "it must be a finite number");
    if (positive && !(v > 0 && static_cast<float>(v) > 0))
      return refuse(key, text(v), "it must be above 0");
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
  VX_READ(used_r, m.per_layer(p + "expert_used_count", n_layer, p + "block_count"));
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

/// A per-block list as a refusal shows it: its first 16 values.
std::string list_text(const std::vector<std::uint32_t>& values) {
  std::string list;
  for (std::size_t il = 0; il < values.size() && il < 16; ++il)
    list += (il ? ", " : "[") + text(std::uint64_t{values[il]});
  return list + (values.size() > 16 ? ", ...]" : "]");
}

/// Values the pinned llama.cpp loads for an architecture whose graph or cache then cannot run:
/// the process ends while the context is made or at its first decode (a null pointer, a division
/// by 0, an assertion on a graph input), with no assertion at load to refuse the file by. Read
/// from the sources by hand; the sweep over every architecture's test model finds them.
struct GraphFault {
  const char* arch;
  const char* key;  // after the architecture's "name."
  enum class When : std::uint8_t {
    ZeroOrUnset,  // the value 0, or the key left out
    Zero,         // the value 0
    NoBlock,      // 0 for every block (a scalar stands for every block)
    EveryBlock,   // not 0 for every block
  } when;
  const char* why;
};
constexpr GraphFault kGraphFaults[] = {
    // Its loader turns sliding-window attention off for 0, its graph builds it all the same.
    {"afmoe", "attention.sliding_window", GraphFault::When::ZeroOrUnset,
     "llama.cpp's graph of afmoe attends through a sliding window, it must be above 0"},
    // Without chunked attention the loader sets no attention temperature, which the graph's
    // input asserts on at the first decode.
    {"llama4", "attention.sliding_window", GraphFault::When::Zero,
     "llama.cpp's llama4 without chunked attention has no attention temperature, which its "
     "first decode asserts"},
    // An empty indexer cache: its rotation search divides by 0.
    {"glm-dsa", "attention.indexer.types", GraphFault::When::NoBlock,
     "llama.cpp's cache of glm-dsa needs a block with a full indexer"},
    {"dots3note", "attention.sliding_window_pattern", GraphFault::When::NoBlock,
     "llama.cpp's cache of dots3note needs a block of sliding-window attention"},
    {"dots3note", "attention.sliding_window_pattern", GraphFault::When::EveryBlock,
     "llama.cpp's cache of dots3note needs a block of full attention"},
};

Check check_graph_faults(const Meta& m, const std::string& arch, std::uint32_t n_layer) {
  using When = GraphFault::When;
  for (const GraphFault& fault : kGraphFaults) {
    if (arch != fault.arch) continue;
    const std::string key = arch + "." + fault.key;
    const bool set = m.find(key) >= 0;
    if (fault.when == When::ZeroOrUnset || fault.when == When::Zero) {
      VX_READ(v, m.u32(key));
      if (v.value_or(0) == 0 && (set || fault.when == When::ZeroOrUnset))
        return refuse(key, set ? "0" : "not set", fault.why);
      continue;
    }
    VX_READ(blocks, m.per_layer(key, n_layer, arch + ".block_count"));
    if (!blocks) continue;
    const bool none = std::ranges::all_of(*blocks, [](std::uint32_t b) { return b == 0; });
    const bool every = std::ranges::all_of(*blocks, [](std::uint32_t b) { return b != 0; });
    if ((fault.when == When::NoBlock && none) || (fault.when == When::EveryBlock && every)) {
      const bool scalar = gguf_get_kv_type(m.ctx(), m.find(key)) != GGUF_TYPE_ARRAY;
      return refuse(key, scalar ? text(std::uint64_t{blocks->front()}) : list_text(*blocks),
                    fault.why);
    }
  }
  return {};
}

/// Head counts (per block) that attention can split keys and values into, and the head, key,
/// value and rope widths the graphs take.
Check check_heads(const Meta& m, const std::string& p, std::uint32_t n_layer, std::uint32_t n_embd,
                  Facts& facts) {
  VX_READ(heads_r, m.per_layer(p + "attention.head_count", n_layer, p + "block_count"));
  const std::vector<std::uint32_t> heads = heads_r.value_or(std::vector<std::uint32_t>(n_layer, 0));
  VX_READ(kv_r, m.per_layer(p + "attention.head_count_kv", n_layer, p + "block_count"));
  const std::vector<std::uint32_t> kv = kv_r.value_or(heads);
  // Most architectures' tensors and graphs take block 0's counts for every block, while the
  // cache of keys and values is sized block by block: counts that vary meet at the first decode.
  if (std::ranges::find(kCountsPerBlock, facts.arch) == std::end(kCountsPerBlock)) {
    for (const auto& [key, counts] :
         {std::pair{"attention.head_count", &heads}, std::pair{"attention.head_count_kv", &kv}}) {
      if (std::ranges::all_of(*counts, [&](std::uint32_t c) { return c == counts->front(); }))
        continue;
      return refuse(p + key, list_text(*counts),
                    "llama.cpp's graph of this architecture takes one count for every block");
    }
  }
  // In the architectures that read each block's counts, a block without key-value heads is one
  // without attention (a recurrent or feed-forward block), whatever its head count says.
  const bool per_block =
      std::ranges::find(kCountsPerBlock, facts.arch) != std::end(kCountsPerBlock);
  for (std::uint32_t il = 0; il < n_layer; ++il) {
    if (heads[il] == 0 || (per_block && kv[il] == 0)) continue;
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
    facts.heads = *std::max_element(heads.begin(), heads.end());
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

/// Whether `name` is what llama.cpp writes with `format` ("blk.%d.attn_q"): the format's text,
/// a number for each "%d".
bool names_as(std::string_view name, std::string_view format) {
  while (!format.empty()) {
    if (format.starts_with("%d")) {
      std::size_t digits = 0;
      while (digits < name.size() && std::isdigit(static_cast<unsigned char>(name[digits])))
        ++digits;
      if (digits == 0) return false;
      name.remove_prefix(digits);
      format.remove_prefix(2);
      continue;
    }
    if (name.empty() || name.front() != format.front()) return false;
    name.remove_prefix(1);
    format.remove_prefix(1);
  }
  return name.empty();
}

/// The operation a weight named `name` feeds, as llama.cpp assigns it when it loads the tensor:
/// by its name without the suffix (".weight"), a bias (".bias") feeding an addition. Nothing for
/// a name llama.cpp does not know (it refuses a file with a tensor it does not load).
std::optional<ggml_op> weight_use(std::string_view name) {
  for (int cut = 0; cut < 2; ++cut) {
    std::string_view stem = name, suffix;
    if (cut == 1) {
      const std::size_t dot = name.rfind('.');
      if (dot == std::string_view::npos) break;
      stem = name.substr(0, dot);
      suffix = name.substr(dot + 1);
    }
    for (const TensorUse& use : kTensorUses) {
      if (!names_as(stem, use.name)) continue;
      if (suffix == "bias") return use.op == GGML_OP_MUL_MAT_ID ? GGML_OP_ADD_ID : GGML_OP_ADD;
      return use.op;
    }
  }
  return std::nullopt;
}

/// Whether the CPU backend computes `op` on a weight of type `t`: a matrix product needs a dot
/// product for the type (and a conversion of the activations to the type the dot product takes),
/// a row gather a conversion of the rows to floats, an image-to-column a kernel of 16 or 32-bit
/// floats; every other operation a weight feeds (the multiplications by norms, biases, rope
/// factors, convolutions and scans of recurrent blocks) computes on 32-bit floats only.
bool cpu_computes(ggml_op op, ggml_type t) {
  switch (op) {
    case GGML_OP_NONE:
      return true;  // loaded, not used
    case GGML_OP_MUL_MAT:
    case GGML_OP_MUL_MAT_ID:
    case GGML_OP_OUT_PROD: {
      const ggml_type_traits_cpu* traits = ggml_get_type_traits_cpu(t);
      return traits->vec_dot != nullptr &&
             ggml_get_type_traits_cpu(traits->vec_dot_type)->from_float != nullptr;
    }
    case GGML_OP_GET_ROWS:
      // Rows of 32-bit integers are gathered as they are, into activations no operation after
      // takes.
      if (t == GGML_TYPE_I32 || std::ranges::find(kGetRowsTypes, t) == std::end(kGetRowsTypes))
        return false;
      // The gather of a quantised type dequantises each row.
      return !ggml_is_quantized(t) || ggml_get_type_traits(t)->to_float != nullptr;
    case GGML_OP_IM2COL:
      return t == GGML_TYPE_F32 || t == GGML_TYPE_F16;
    default:
      return t == GGML_TYPE_F32;
  }
}

/// Every weight of a type the CPU backend computes for the operation it feeds: a type it has no
/// kernel for stops the process at the first decode (or, for a rope's factors, at load), and one
/// without a dot product is a call through a null function. Token embeddings with no output layer
/// of their own are the output layer too.
Check check_tensor_types(const Tensors& tensors) {
  const bool tied = tensors.find("output.weight") == nullptr;
  std::optional<std::string> refused;
  tensors.each([&](const ggml_tensor& t) {
    if (refused) return;
    const std::string_view name = t.name;
    const std::optional<ggml_op> op = weight_use(name);
    if (!op) return;
    std::vector<ggml_op> uses{*op};
    if (tied && name == "token_embd.weight") uses.push_back(GGML_OP_MUL_MAT);
    for (ggml_op use : uses) {
      if (cpu_computes(use, t.type)) continue;
      const std::string type = ggml_type_name(t.type);
      refused =
          std::string(name) + " is " + type + ": " +
          (use == GGML_OP_MUL_MAT || use == GGML_OP_MUL_MAT_ID
               ? "the CPU backend has no dot product for " + type + " to multiply the weight with"
           : use == GGML_OP_GET_ROWS
               ? "the CPU backend cannot read rows of " + type
               : std::string("the CPU backend's ") + ggml_op_name(use) + " takes it only as " +
                     (use == GGML_OP_IM2COL ? "f32 or f16" : "f32"));
      return;
    }
  });
  if (refused) return std::unexpected(*refused);
  return {};
}

/// The vocabulary kinds llama.cpp builds, by the tokenizer's name in the file.
enum class Vocab { None, SentencePiece, WordPiece, BytePairs, Unigram, Other, Unknown };

Vocab vocab_kind(std::string_view model) {
  if (model == "none" || model == "no_vocab") return Vocab::None;
  if (model == "llama") return Vocab::SentencePiece;
  if (model == "bert") return Vocab::WordPiece;
  if (model == "gpt2" || model == "hybriddna" || model == "whitespace" || model == "gemma4")
    return Vocab::BytePairs;
  if (model == "t5") return Vocab::Unigram;
  if (model == "rwkv" || model == "plamo2" || model == "test") return Vocab::Other;
  return Vocab::Unknown;  // llama.cpp refuses it by name
}

/// What llama.cpp's vocabulary keeps for each token besides its text: the token record, the
/// entry of the text-to-id map, the piece cache's string, the GGUF reader's string and the
/// check's own map entry.
constexpr std::uint64_t kTokenCost = 256;
constexpr int kByteToken = 6;  // tokenizer.ggml.token_type of a byte token

/// Architectures whose tokens are not embedded by a "token_embd.weight" of one row each: a
/// vision encoder, and draft models that embed the target model's vocabulary.
constexpr std::string_view kOwnEmbeddings[] = {"clip", "eagle3", "dflash"};

/// "<0xXX>": the text llama.cpp reads a byte token's value from.
bool byte_token_text(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  return text.size() == 6 && text.starts_with("<0x") && hex(text[3]) && hex(text[4]) &&
         text[5] == '>';
}

/// How many characters of `text` llama.cpp's byte-level decoding cannot map to a byte (bytes of
/// broken UTF-8 count one each); it spells each of those out together with the whole text.
std::uint64_t unmapped_characters(std::string_view text) {
  std::uint64_t unmapped = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = base::utf8::sequence_length(lead);
    if (n == 0 || i + n > text.size() || !base::utf8::valid(text.substr(i, n))) {
      ++unmapped;
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // The byte-level alphabet: the printable bytes as themselves, the other 68 bytes as U+0100
    // onwards.
    const bool mapped = (cp >= 0x21 && cp <= 0x7E) || (cp >= 0xA1 && cp <= 0xAC) ||
                        (cp >= 0xAE && cp <= 0xFF) || (cp >= 0x100 && cp < 0x100 + 68);
    if (!mapped) ++unmapped;
    i += n;
  }
  return unmapped;
}

/// The token list (llama.cpp asserts that no two entries are the same text, an empty entry
/// standing for "[EMPTY_<id>]"), its size against the token embeddings and the file, the token
/// types the vocabulary kind can turn back into text, the byte tokens a SentencePiece vocabulary
/// falls back to, and the special token ids, which must name tokens of it. The costly parts come
/// after the checks of size, so a file cannot make them costly.
Check check_vocabulary(const Meta& m, const std::string& p, const Reads& reads,
                       const Tensors& tensors, std::uint64_t allowance, std::uint64_t file_size,
                       Facts& facts) {
  VX_READ(model, m.str("tokenizer.ggml.model"));
  facts.tokenizer_model = model.value_or("");
  const Vocab kind = vocab_kind(facts.tokenizer_model);
  VX_READ(vocab_size, m.u32(p + "vocab_size"));
  if (kind == Vocab::None && vocab_size && *vocab_size > file_size) {
    // Without a tokenizer, llama.cpp makes this many tokens; each needs a row of weights.
    return refuse(p + "vocab_size", text(std::uint64_t{*vocab_size}),
                  "a file of " + text(file_size) + " bytes holds no row for each");
  }
  const gguf_context* ctx = m.ctx();
  const std::int64_t id = m.find("tokenizer.ggml.tokens");
  const bool listed = id >= 0 && gguf_get_kv_type(ctx, id) == GGUF_TYPE_ARRAY &&
                      gguf_get_arr_type(ctx, id) == GGUF_TYPE_STRING;
  if (kind != Vocab::None && !listed) return {};  // none, or of a type llama.cpp refuses
  const std::uint64_t n = kind == Vocab::None ? vocab_size.value_or(0) : gguf_get_arr_n(ctx, id);
  if (kind != Vocab::None && n == 0)
    return refuse("tokenizer.ggml.tokens", "empty", "the model needs a vocabulary");
  if (n > kMaxContext)
    return refuse("tokenizer.ggml.tokens", text(n) + " entries", "token ids are 32-bit signed");
  if (std::ranges::find(kOwnEmbeddings, facts.arch) == std::end(kOwnEmbeddings) &&
      (kind != Vocab::None || vocab_size)) {
    const ggml_tensor* embd = tensors.find("token_embd.weight");
    if (embd == nullptr)
      return std::unexpected(
          std::string("token_embd.weight is missing: the model's tokens need their embeddings"));
    if (static_cast<std::uint64_t>(embd->ne[1]) != n) {
      return refuse("token_embd.weight", text(static_cast<std::uint64_t>(embd->ne[1])) + " rows",
                    "the vocabulary has " + text(n) + " tokens, each needs its row");
    }
  }
  if (saturating_mul(n, kTokenCost) > allowance) {
    return refuse("tokenizer.ggml.tokens", text(n) + " entries",
                  "llama.cpp's vocabulary takes about " + text(saturating_mul(n, kTokenCost)) +
                      " bytes for them, more than the " + text(allowance) +
                      " bytes the model's file allows");
  }
  if (kind == Vocab::None) return {};

  // Token types, as llama.cpp reads them (an array of one 32-bit integer per token, or none).
  const std::int32_t* types = nullptr;
  if (const std::int64_t tid = m.find("tokenizer.ggml.token_type");
      tid >= 0 && gguf_get_kv_type(ctx, tid) == GGUF_TYPE_ARRAY &&
      gguf_get_arr_type(ctx, tid) == GGUF_TYPE_INT32 && gguf_get_arr_n(ctx, tid) >= n)
    types = static_cast<const std::int32_t*>(gguf_get_arr_data(ctx, tid));

  std::unordered_map<std::string_view, std::size_t> seen;
  seen.reserve(n);
  std::vector<std::size_t> empty;  // ids of empty entries, which llama.cpp names "[EMPTY_<id>]"
  std::uint64_t spelled = 0;       // what byte-level decoding of the tokens writes
  for (std::size_t k = 0; k < n; ++k) {
    const std::string_view word = gguf_get_arr_str(ctx, id, k);
    const bool byte = types != nullptr && types[k] == kByteToken;
    if (byte && kind == Vocab::WordPiece)
      return refuse("tokenizer.ggml.token_type", "6 (a byte token) at id " + text(std::uint64_t{k}),
                    "a word-piece vocabulary has no byte tokens");
    if (byte && kind != Vocab::Other && !byte_token_text(word)) {
      return refuse("tokenizer.ggml.tokens",
                    "\"" + base::log_safe(word, 40) + "\" at id " + text(std::uint64_t{k}) +
                        ", a byte token (tokenizer.ggml.token_type 6)",
                    "a byte token's text must be <0xXX>");
    }
    if (kind == Vocab::BytePairs && !byte && (types == nullptr || types[k] == 1)) {
      const std::uint64_t unmapped = unmapped_characters(word);
      spelled = saturating_add(spelled, saturating_mul(unmapped, word.size() + 16));
    }
    if (word.empty()) {
      empty.push_back(k);
      continue;
    }
    auto [it, fresh] = seen.try_emplace(word, k);
    if (!fresh) {
      return refuse("tokenizer.ggml.tokens",
                    "a list naming \"" + base::log_safe(it->first, 40) + "\" twice (ids " +
                        text(std::uint64_t{it->second}) + " and " + text(std::uint64_t{k}) + ")",
                    "every token must be a distinct text");
    }
  }
  for (std::size_t k : empty) {
    const std::string name = "[EMPTY_" + std::to_string(k) + "]";
    if (auto it = seen.find(name); it != seen.end()) {
      return refuse("tokenizer.ggml.tokens",
                    "a list naming \"" + name + "\" twice (ids " +
                        text(std::uint64_t{std::min(it->second, k)}) + " and " +
                        text(std::uint64_t{std::max(it->second, k)}) + ")",
                    "every token must be a distinct text (an empty one stands for " + name + ")");
    }
  }
  if (spelled > allowance) {
    return refuse("tokenizer.ggml.tokens", "a list of characters outside the byte-level alphabet",
                  "llama.cpp would spell them out in " + text(spelled) + " bytes, more than the " +
                      text(allowance) + " bytes the model's file allows");
  }
  if (kind == Vocab::SentencePiece && facts.use == GgufUse::Tokenize) {
    // Text with no token of its own is cut into bytes, each the token "<0xXX>" or the byte itself.
    for (int b = 0; b < 256; ++b) {
      const std::string hex = fmt::format("<0x{:02X}>", b);
      if (seen.contains(hex) || seen.contains(std::string(1, static_cast<char>(b)))) continue;
      return refuse("tokenizer.ggml.tokens", "a list with no token for the byte " + hex,
                    "a SentencePiece vocabulary turns text it has no token for into byte tokens");
    }
  }
  for (std::int64_t k = 0; k < gguf_get_n_kv(ctx); ++k) {
    const std::string key = gguf_get_key(ctx, k);
    const bool special = key.starts_with("tokenizer.ggml.") && key.ends_with("_token_id");
    if (!special && !(key == p + "decoder_start_token_id" && reads.reads(key))) continue;
    VX_READ(token, m.u32(key));
    if (*token >= n) {
      return refuse(key, text(std::uint64_t{*token}),
                    "it must name a token of the vocabulary of " + text(n));
    }
  }
  return {};
}

Check check_metadata(const Meta& m, const Tensors& tensors, std::uint64_t allowance,
                     std::uint64_t file_size, Facts& facts) {
  VX_READ(arch, m.str("general.architecture"));
  if (!arch) return {};  // llama.cpp refuses the file itself
  facts.arch = *arch;
  const std::string p = *arch + ".";
  const Reads reads(*arch);
  if (!reads.known()) return {};  // llama.cpp refuses it by name
  if (auto v = check_vocabulary(m, p, reads, tensors, allowance, file_size, facts); !v) return v;
  if (auto v = check_tensor_types(tensors); !v) return v;
  if (*arch == "clip") return {};  // llama.cpp reads no hyper-parameters of these
  VX_READ(n_layer, required(m, p + "block_count", 1, kMaxLayers,
                            "it must be between 1 and " + text(std::uint64_t{kMaxLayers})));
  VX_READ(n_ctx, required(m, p + "context_length", 1, kMaxContext,
                          "it must be between 1 and " + text(std::uint64_t{kMaxContext})));
  (void)n_ctx;
  VX_READ(n_embd, required(m, p + "embedding_length", 1, UINT32_MAX, "it must be above 0"));
  if (auto v = check_floats(m, p, reads); !v) return v;
  if (auto v = check_counts(m, p, n_layer); !v) return v;
  if (auto v = check_heads(m, p, n_layer, n_embd, facts); !v) return v;
  if (auto v = check_graph_faults(m, *arch, n_layer); !v) return v;
  VX_READ(scaling, m.str(p + "rope.scaling.type"));
  if (scaling && std::ranges::find(kRopeScalings, *scaling) == std::end(kRopeScalings))
    return refuse(p + "rope.scaling.type", "\"" + *scaling + "\"",
                  "it must be none, linear, yarn or longrope");
  // Counts the architecture's code divides by: an integer division by 0 ends the process.
  for (const ArchDivisors& divisors : kArchDivisors) {
    if (divisors.arch != *arch) continue;
    for (const std::string& key : arch_keys(divisors.keys, *arch)) {
      const std::int64_t id = m.find(key);
      // The common loader's counts are 0 when left out.
      if (id < 0 && key == p + "attention.head_count")
        return refuse(key, "not set", "llama.cpp's code of this architecture divides by it");
      if (id < 0) continue;
      const gguf_type t = gguf_get_kv_type(m.ctx(), id);
      const bool zero = (t == GGUF_TYPE_UINT32 && gguf_get_val_u32(m.ctx(), id) == 0) ||
                        (t == GGUF_TYPE_INT32 && gguf_get_val_i32(m.ctx(), id) == 0);
      if (zero) return refuse(key, "0", "llama.cpp's code of this architecture divides by it");
    }
  }
  // The gating function of the experts, which llama.cpp's MoE graph switches on (1 softmax,
  // 2 sigmoid, 3 softmax of the weights, 4 square root of softplus), stopping at any other.
  for (const ArchGating& gating : kArchGating) {
    if (gating.arch != *arch) continue;
    VX_READ(experts, m.u32(p + "expert_count"));
    if (experts.value_or(0) == 0) break;
    const std::string key = p + "expert_gating_func";
    VX_READ(func, m.u32(key));
    const std::uint32_t v = func.value_or(0);
    if (v > 4 || (v == 0 && !gating.replaces_none))
      return refuse(key, func ? text(std::uint64_t{v}) : "not set",
                    "llama.cpp's MoE graph takes a gating function from 1 to 4");
  }
  // 0xFFFFFFFF is llama.cpp's "unspecified", which its saver writes for a model without one.
  for (const char* key : {"pooling_type", "classifier_pooling_type"}) {
    VX_READ(pooling, m.u32(p + key));
    if (pooling && *pooling >= kPoolingTypes && *pooling != UINT32_MAX)
      return refuse(p + key, text(std::uint64_t{*pooling}), "it must be between 0 and 4");
  }
  // The groups a norm divides its channels into.
  if (reads.reads(p + "attention.group_norm_groups")) {
    VX_READ(groups, m.u32(p + "attention.group_norm_groups"));
    if (groups && *groups == 0)
      return refuse(p + "attention.group_norm_groups", "0", "it must be above 0");
  }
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
      // A width of 0 passes ggml's graph building and then spins its rope kernel for ever.
      if (rot == 0)
        return refuse(*key, value, "the model ropes its heads, its width must be above 0");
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

// ---- llama.cpp's log, silent but for the error a load waits for ------------------------------

thread_local std::string* t_first_error = nullptr;

void on_llama_log(ggml_log_level level, const char* line, void*) {
  if (t_first_error != nullptr && level == GGML_LOG_LEVEL_ERROR && t_first_error->empty() &&
      line != nullptr)
    *t_first_error = line;
}

/// The first error llama.cpp or ggml logs on this thread while it lives: their refusals of a file
/// are log lines, the call itself returns only a null.
class FirstError {
 public:
  FirstError() : outer_(std::exchange(t_first_error, &line_)) {}
  ~FirstError() { t_first_error = outer_; }
  FirstError(const FirstError&) = delete;
  FirstError& operator=(const FirstError&) = delete;

  /// The line without the logging function's name and the loader's own prefix, fit for an error
  /// text (the file's bytes it may quote escaped and cut), or `fallback` when nothing was logged.
  std::string reason(std::string_view fallback) const {
    std::string_view r = line_;
    while (!r.empty() && (r.back() == '\n' || r.back() == ' ')) r.remove_suffix(1);
    for (;;) {
      if (r.starts_with("error loading model: ")) {
        r.remove_prefix(21);
        continue;
      }
      const std::size_t colon = r.find(": ");
      if (colon == std::string_view::npos || colon == 0 ||
          !std::ranges::all_of(r.substr(0, colon), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
          }))
        break;
      r.remove_prefix(colon + 2);
    }
    return r.empty() ? std::string(fallback) : base::log_safe(r);
  }

 private:
  std::string line_;
  std::string* outer_;
};

// ---- the parts of a model file --------------------------------------------------------------

/// One file of a model, open from its check to llama.cpp's load, with what the GGUF reader made
/// of its header.
struct Part {
  base::ReadableFile file;
  std::string shown;  // the path, for messages
  gguf_context* meta = nullptr;
  ggml_context* tensors = nullptr;

  Part(base::ReadableFile f, std::string name) : file(std::move(f)), shown(std::move(name)) {}
  Part(Part&& o) noexcept
      : file(std::move(o.file)),
        shown(std::move(o.shown)),
        meta(std::exchange(o.meta, nullptr)),
        tensors(std::exchange(o.tensors, nullptr)) {}
  Part& operator=(Part&&) = delete;
  ~Part() {
    if (meta != nullptr) gguf_free(meta);
    if (tensors != nullptr) ggml_free(tensors);
  }

  /// The open file by a name any opener reaches it through, whatever the path names by now.
  std::string descriptor_path() const { return "/proc/self/fd/" + std::to_string(file.fd()); }
};

/// Reads the GGUF header of `part` through its descriptor.
Check read_header(Part& part) {
  const int fd = ::fcntl(part.file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("cannot read " + part.shown + ": " + base::os_error(errno));
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected("cannot read " + part.shown + ": " + base::os_error(err));
  }
  FirstError error;
  if (std::fseek(stream, 0, SEEK_SET) == 0) {
    gguf_init_params read{.no_alloc = true, .ctx = &part.tensors};
    part.meta = gguf_init_from_file_ptr(stream, read);
  }
  std::fclose(stream);
  if (part.meta == nullptr)
    return std::unexpected("cannot read " + part.shown +
                           " as GGUF: " + error.reason("the GGUF reader refused it"));
  return {};
}

/// The file the caller named and, for a model split into several files, the others, which
/// llama.cpp finds by the first one's name ("<prefix>-00001-of-0000N.gguf").
std::expected<std::vector<Part>, std::string> open_parts(base::ReadableFile first,
                                                         const std::filesystem::path& path) {
  std::vector<Part> parts;
  parts.emplace_back(std::move(first), path.string());
  if (auto read = read_header(parts[0]); !read) return std::unexpected(read.error());
  const gguf_context* meta = parts[0].meta;
  const std::int64_t count_id = gguf_find_key(meta, "split.count");
  if (count_id < 0 || gguf_get_kv_type(meta, count_id) != GGUF_TYPE_UINT16 ||
      gguf_get_val_u16(meta, count_id) <= 1)
    return parts;  // one file (a split count of another type llama.cpp refuses itself)
  const int count = gguf_get_val_u16(meta, count_id);
  const std::int64_t no_id = gguf_find_key(meta, "split.no");
  if (no_id >= 0 && gguf_get_kv_type(meta, no_id) == GGUF_TYPE_UINT16 &&
      gguf_get_val_u16(meta, no_id) != 0)
    return std::unexpected(path.string() + " is part " +
                           std::to_string(gguf_get_val_u16(meta, no_id) + 1) + " of " +
                           std::to_string(count) + " of a split model: load its first part");
  std::vector<char> buffer(PATH_MAX + 64);
  const int prefix = llama_split_prefix(buffer.data(), buffer.size(), path.c_str(), 0, count);
  if (prefix <= 0)
    return std::unexpected(path.string() + " begins a model split in " + std::to_string(count) +
                           " files, and its name does not end in " +
                           fmt::format("-00001-of-{:05}.gguf", count) +
                           ", by which the others are found");
  const std::string stem(buffer.data(), static_cast<std::size_t>(prefix));
  for (int k = 1; k < count; ++k) {
    const int n = llama_split_path(buffer.data(), buffer.size(), stem.c_str(), k, count);
    const std::string other(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
    auto opened = base::ReadableFile::open(other);
    if (!opened) return std::unexpected("cannot open " + other + ": " + opened.error().text());
    parts.emplace_back(std::move(*opened), other);
    if (auto read = read_header(parts.back()); !read) return std::unexpected(read.error());
  }
  return parts;
}

/// A metadata value as a refusal shows it: a number, a quoted text, or the first entries of an
/// array.
std::string shown_value(const gguf_context* ctx, std::int64_t id) {
  auto scalar = [&](gguf_type t, const void* data, std::size_t k) -> std::string {
    switch (t) {
      case GGUF_TYPE_UINT8:
        return text(std::uint64_t{static_cast<const std::uint8_t*>(data)[k]});
      case GGUF_TYPE_INT8:
        return std::to_string(static_cast<const std::int8_t*>(data)[k]);
      case GGUF_TYPE_UINT16:
        return text(std::uint64_t{static_cast<const std::uint16_t*>(data)[k]});
      case GGUF_TYPE_INT16:
        return std::to_string(static_cast<const std::int16_t*>(data)[k]);
      case GGUF_TYPE_UINT32:
        return text(std::uint64_t{static_cast<const std::uint32_t*>(data)[k]});
      case GGUF_TYPE_INT32:
        return std::to_string(static_cast<const std::int32_t*>(data)[k]);
      case GGUF_TYPE_UINT64:
        return text(static_cast<const std::uint64_t*>(data)[k]);
      case GGUF_TYPE_INT64:
        return std::to_string(static_cast<const std::int64_t*>(data)[k]);
      case GGUF_TYPE_FLOAT32:
        return text(double{static_cast<const float*>(data)[k]});
      case GGUF_TYPE_FLOAT64:
        return text(static_cast<const double*>(data)[k]);
      case GGUF_TYPE_BOOL:
        return static_cast<const std::int8_t*>(data)[k] != 0 ? "true" : "false";
      default:
        return "?";
    }
  };
  const gguf_type t = gguf_get_kv_type(ctx, id);
  if (t == GGUF_TYPE_STRING) return "\"" + base::log_safe(gguf_get_val_str(ctx, id), 40) + "\"";
  if (t != GGUF_TYPE_ARRAY) return scalar(t, gguf_get_val_data(ctx, id), 0);
  const gguf_type at = gguf_get_arr_type(ctx, id);
  const std::size_t n = gguf_get_arr_n(ctx, id);
  std::string out = "[";
  for (std::size_t k = 0; k < n && k < 8; ++k) {
    if (k > 0) out += ", ";
    out += at == GGUF_TYPE_STRING ? "\"" + base::log_safe(gguf_get_arr_str(ctx, id, k), 20) + "\""
                                  : scalar(at, gguf_get_arr_data(ctx, id), k);
  }
  return out + (n > 8 ? ", ...]" : "]");
}

/// An assertion llama.cpp or ggml stopped at, as a reason: "<file>:<line>: GGML_ASSERT(<what>)
/// failed" becomes "<key> is <value>, ...: llama.cpp asserts <what> (<file>:<line>)", naming the
/// keys the assertion reads (from the sources) with the values the file gives them.
std::string assertion_reason(std::string_view caught, const Meta& m, const std::string& arch) {
  std::string_view where, what = caught;
  if (const std::size_t at = caught.find(": "); at != std::string_view::npos) {
    where = caught.substr(0, at);
    what = caught.substr(at + 2);
  }
  for (std::string_view root : {"/src/", "/ggml/"}) {
    if (const std::size_t at = where.rfind(root); at != std::string_view::npos) {
      where.remove_prefix(at + 1);
      break;
    }
  }
  while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.remove_suffix(1);
  std::string named;
  if (const std::size_t colon = where.rfind(':'); colon != std::string_view::npos) {
    const std::string_view file = where.substr(0, colon);
    const std::string_view line = where.substr(colon + 1);
    for (const AssertSite& site : kAssertSites) {
      if (site.file != file || std::to_string(site.line) != line) continue;
      for (const std::string& key : arch_keys(site.keys, arch)) {
        const std::int64_t id = m.find(key);
        if (id < 0) continue;
        named += (named.empty() ? "" : ", ") + key + " is " + shown_value(m.ctx(), id);
      }
    }
  }
  std::string out = named.empty() ? "" : named + ": ";
  if (what.starts_with("GGML_ASSERT(") && what.ends_with(") failed")) {
    out += "llama.cpp asserts " + std::string(what.substr(12, what.size() - 12 - 8));
  } else {
    out += "llama.cpp stops at \"" + std::string(what) + "\"";
  }
  if (!where.empty()) out += " (" + std::string(where) + ")";
  return base::log_safe(out);
}

/// What a context of the model is, which only llama.cpp knows: whether it attends causally and
/// keeps a cache (else it takes a prompt in one micro-batch, and asserts so). A small context is
/// made for it, which also builds the model's graph once: an assertion llama.cpp's graph makes of
/// the file's values is a refused load here, not the end of the process at the first call.
Check probe_context(llama_model* model, const std::string& shown, const Meta& m, Facts& facts) {
  // An encoder-decoder model needs an encoding pass before its decoder can take a token, or
  // llama.cpp stops the process at the first decode; both engines decode the prompt directly.
  if (llama_model_has_encoder(model) && llama_model_has_decoder(model))
    return std::unexpected(shown + " is a model of " + facts.arch +
                           ", an encoder with a decoder: llama.cpp runs it only after an encoding "
                           "pass, and this engine generates with decoder-only models");
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = 256;
  cp.n_batch = cp.n_ubatch = 32;
  cp.n_seq_max = 1;
  cp.n_threads = cp.n_threads_batch = 1;
  llama_context* ctx = nullptr;
  std::string why;
  {
    AssertionsRefused refused;
    FirstError error;
    ctx = llama_init_from_model(model, cp);
    if (ctx == nullptr)
      why = refused.caught().empty() ? error.reason("it gave no reason")
                                     : assertion_reason(refused.caught(), m, facts.arch);
  }
  if (ctx == nullptr)
    return std::unexpected("llama.cpp cannot make a context of " + shown + ": " + why);
  facts.one_micro_batch = !llama_get_causal_attn(ctx) || llama_get_memory(ctx) == nullptr ||
                          llama_model_has_encoder(model);
  llama_free(ctx);
  return {};
}

}  // namespace

llama_context_params context_params_for_this_machine() {
  llama_context_params params = llama_context_default_params();
  const int available = static_cast<int>(rt::usable_cpus());
  params.n_threads = std::min(params.n_threads, available);
  params.n_threads_batch = std::min(params.n_threads_batch, available);
  return params;
}

void quiet_llama_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_llama_abort_handler();
    llama_log_set(on_llama_log, nullptr);
  });
}

std::expected<llama_model*, std::string> load_checked_gguf(base::ReadableFile file,
                                                           const std::filesystem::path& path,
                                                           const llama_model_params& params,
                                                           GgufUse use, GgufContextBound* bound) {
  quiet_llama_logs();
  auto opened = open_parts(std::move(file), path);
  if (!opened) return std::unexpected(opened.error());
  std::vector<Part>& parts = *opened;
  std::uint64_t size = 0;
  Tensors tensors;
  for (const Part& part : parts) {
    size = saturating_add(size, part.file.size());
    tensors.add(part.tensors);
  }
  const std::uint64_t allowance = std::max(saturating_mul(kContextMultiple, size), kContextFloor);
  Meta meta(parts[0].meta);
  Facts facts;
  facts.use = use;
  if (auto v = check_metadata(meta, tensors, allowance, size, facts); !v)
    return std::unexpected(v.error());
  std::vector<std::string> names;
  for (const Part& part : parts) names.push_back(part.descriptor_path());
  std::vector<const char*> c_names;
  for (const std::string& name : names) c_names.push_back(name.c_str());
  llama_model* model = nullptr;
  std::string why;
  {
    AssertionsRefused refused;
    FirstError error;
    model = llama_model_load_from_splits(c_names.data(), c_names.size(), params);
    if (model == nullptr)
      why = refused.caught().empty() ? error.reason("it gave no reason")
                                     : assertion_reason(refused.caught(), meta, facts.arch);
  }
  if (model == nullptr) {
    // llama.cpp names the files it opened by their descriptors' names.
    for (std::size_t k = 0; k < parts.size(); ++k) {
      for (std::size_t at = why.find(names[k]); at != std::string::npos;
           at = why.find(names[k], at + parts[k].shown.size()))
        why.replace(at, names[k].size(), parts[k].shown);
    }
    return std::unexpected("llama.cpp cannot load " + path.string() + ": " + why);
  }
  if (auto v = check_loaded(model, meta, facts, use); !v) {
    llama_model_free(model);
    return std::unexpected(v.error());
  }
  if (auto v = probe_context(model, path.string(), meta, facts); !v) {
    llama_model_free(model);
    return std::unexpected(v.error());
  }
  if (bound != nullptr) {
    bound->whole_prompt = facts.one_micro_batch;
    if (const ggml_tensor* table = tensors.find("position_embd.weight"))
      bound->positions = static_cast<std::uint64_t>(table->ne[1]);
    if (facts.token_bytes > 0) {
      bound->key = facts.arch + ".context_length";
      bound->token_bytes = facts.token_bytes;
      bound->allowance = allowance;
      bound->tokens = allowance / facts.token_bytes;
      if (facts.one_micro_batch) {
        // The whole context is one micro-batch: its attention scores and mask take a cell for
        // every pair of tokens.
        bound->pair_bytes = saturating_mul(4, std::uint64_t{facts.heads} + 1);
        std::uint64_t low = 0, high = bound->tokens;  // the largest count that fits
        while (low < high) {
          const std::uint64_t mid = low + (high - low + 1) / 2;
          if (bound->fits(mid))
            low = mid;
          else
            high = mid - 1;
        }
        bound->tokens = low;
      }
    }
  }
  return model;
}

std::string GgufContextBound::longer_than_positions(std::uint64_t n) const {
  return "context_length " + std::to_string(n) + " is longer than the " +
         std::to_string(positions) +
         " positions of the model's position table (position_embd.weight)";
}

bool GgufContextBound::fits(std::uint64_t n) const {
  return saturating_add(saturating_mul(n, token_bytes),
                        saturating_mul(saturating_mul(n, n), pair_bytes)) <= allowance;
}

}  // namespace vornex::local
