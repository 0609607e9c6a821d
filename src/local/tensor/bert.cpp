// The BERT encoder as a ggml graph: weights checked and kept at build, one graph per forward pass.
#include "local/tensor/bert.h"

#include <fmt/format.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace vornex::local {

// Turns safetensors weights and a configuration into one hidden vector per token position. build
// checks the sizes, load_all then resolves the weights through Loader into tensor headers kept in
// this struct, and forward wires those headers into a fresh ggml graph for one batch, computes it
// and copies the result out. The headers point into memory held by `file` or `owned`, so all of it
// lives behind one pointer and moving the encoder leaves the addresses unchanged. forward writes
// only to its own context.
struct BertEncoder::Weights {
  Safetensors file;
  BertConfig cfg;
  // Headers hold data() pointers of the inner vectors. Growing the outer vector moves the inner
  // ones, which keeps their heap buffers, so earlier pointers stay valid.
  std::vector<std::vector<float>> owned;  // weights converted from half precision
  ggml_context* ctx = nullptr;            // tensor headers only; data stays in the file or `owned`
  ggml_tensor *word = nullptr, *position = nullptr, *token_type = nullptr, *emb_g = nullptr,
              *emb_b = nullptr;
  // load_all fills this by position and all fields have one type, so a changed order here must be
  // repeated there; the compiler would not notice exchanged weights.
  struct Layer {
    ggml_tensor *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b, *ln1_g, *ln1_b, *i_w, *i_b, *out_w,
        *out_b, *ln2_g, *ln2_b;
  };
  std::vector<Layer> layers;

  ~Weights() {
    if (ctx != nullptr) ggml_free(ctx);
  }
};

namespace {

std::string shape_text(const std::vector<std::uint64_t>& s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
  return out + "]";
}

/// Looks weights up under one prefix and checks their shapes (PyTorch order: [out, in]).
class Loader {
 public:
  Loader(BertEncoder::Weights& w, std::string prefix) : w_(w), prefix_(std::move(prefix)) {}

  // Each success takes one header from the weights' context, whose room build computes in advance;
  // loading a further weight means raising that count.
  std::expected<ggml_tensor*, std::string> get(const std::string& name,
                                               std::vector<std::uint64_t> shape) {
    const std::string full = prefix_ + name;
    auto it = w_.file.entries().find(full);
    if (it == w_.file.entries().end()) return std::unexpected("cannot find tensor " + full);
    if (it->second.shape != shape) {
      return std::unexpected("shape mismatch for " + full + ", expected " + shape_text(shape) +
                             ", got " + shape_text(it->second.shape));
    }
    const float* data = nullptr;
    // An empty view means the values cannot be used in place, so they are converted to floats and
    // kept in `owned` for as long as the headers live.
    if (auto view = w_.file.f32_view(full); !view.empty()) {
      data = view.data();
    } else {
      auto values = w_.file.floats(full);
      if (!values) return std::unexpected(values.error());
      w_.owned.push_back(std::move(*values));
      data = w_.owned.back().data();
    }
    // ggml puts the fastest-varying dimension first, so a row-major [out, in] matrix is declared
    // as {in, out} with its bytes untouched: [1536, 384] becomes 384 by 1536.
    ggml_tensor* t =
        shape.size() == 1
            ? ggml_new_tensor_1d(w_.ctx, GGML_TYPE_F32, static_cast<std::int64_t>(shape[0]))
            : ggml_new_tensor_2d(w_.ctx, GGML_TYPE_F32, static_cast<std::int64_t>(shape[1]),
                                 static_cast<std::int64_t>(shape[0]));
    // The context was made without data memory, so the header has no values until this assignment.
    t->data = const_cast<float*>(data);  // ggml reads weights only
    return t;
  }

  /// A layer norm's scale and shift: ".weight"/".bias", or the older ".gamma"/".beta".
  std::expected<std::pair<ggml_tensor*, ggml_tensor*>, std::string> norm(const std::string& name,
                                                                         std::uint64_t h) {
    // The older names are taken only when ".weight" is absent and ".gamma" present. With neither,
    // the lookup goes on with ".weight", and that is the name the error shows.
    const bool old = !w_.file.contains(prefix_ + name + ".weight") &&
                     w_.file.contains(prefix_ + name + ".gamma");
    auto g = get(name + (old ? ".gamma" : ".weight"), {h});
    if (!g) return std::unexpected(g.error());
    auto b = get(name + (old ? ".beta" : ".bias"), {h});
    if (!b) return std::unexpected(b.error());
    return std::pair{*g, *b};
  }

 private:
  BertEncoder::Weights& w_;
  std::string prefix_;
};

// Expands to several statements that declare `var` and `var_r` in the current scope, so it needs a
// braced block and a new name at each use in that scope.
#define VX_TRY(var, expr)                                \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = *var##_r;

// Stops at the first failure with the layers and headers made so far left in `w`; a second attempt
// on the same object has to clear them first, as build does.
std::expected<void, std::string> load_all(BertEncoder::Weights& w, const std::string& prefix) {
  const BertConfig& c = w.cfg;
  const std::uint64_t h = c.hidden_size, f = c.intermediate_size;
  Loader l(w, prefix);
  VX_TRY(word, l.get("embeddings.word_embeddings.weight", {c.vocab_size, h}));
  VX_TRY(position, l.get("embeddings.position_embeddings.weight", {c.max_position_embeddings, h}));
  VX_TRY(token_type, l.get("embeddings.token_type_embeddings.weight", {c.type_vocab_size, h}));
  VX_TRY(emb_norm, l.norm("embeddings.LayerNorm", h));
  w.word = word;
  w.position = position;
  w.token_type = token_type;
  w.emb_g = emb_norm.first;
  w.emb_b = emb_norm.second;
  for (std::uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "encoder.layer." + std::to_string(i) + ".";
    BertEncoder::Weights::Layer layer{};
    VX_TRY(q_w, l.get(p + "attention.self.query.weight", {h, h}));
    VX_TRY(q_b, l.get(p + "attention.self.query.bias", {h}));
    VX_TRY(k_w, l.get(p + "attention.self.key.weight", {h, h}));
    VX_TRY(k_b, l.get(p + "attention.self.key.bias", {h}));
    VX_TRY(v_w, l.get(p + "attention.self.value.weight", {h, h}));
    VX_TRY(v_b, l.get(p + "attention.self.value.bias", {h}));
    VX_TRY(o_w, l.get(p + "attention.output.dense.weight", {h, h}));
    VX_TRY(o_b, l.get(p + "attention.output.dense.bias", {h}));
    VX_TRY(ln1, l.norm(p + "attention.output.LayerNorm", h));
    // The feed-forward step widens from h to f and comes back, so its two matrices have mirrored
    // shapes: with h = 384 and f = 1536, [1536, 384] and then [384, 1536].
    VX_TRY(i_w, l.get(p + "intermediate.dense.weight", {f, h}));
    VX_TRY(i_b, l.get(p + "intermediate.dense.bias", {f}));
    VX_TRY(out_w, l.get(p + "output.dense.weight", {h, f}));
    VX_TRY(out_b, l.get(p + "output.dense.bias", {h}));
    VX_TRY(ln2, l.norm(p + "output.LayerNorm", h));
    layer = {q_w,       q_b,        k_w, k_b, v_w,   v_b,   o_w,       o_b,
             ln1.first, ln1.second, i_w, i_b, out_w, out_b, ln2.first, ln2.second};
    w.layers.push_back(layer);
  }
  return {};
}

}  // namespace

BertEncoder::BertEncoder(std::unique_ptr<Weights> w) : w_(std::move(w)) {}
// These are defaulted here because unique_ptr needs the complete Weights to delete it, and the
// header only declares it. A moved-from encoder holds null, so it may only be destroyed or
// assigned to.
BertEncoder::BertEncoder(BertEncoder&&) noexcept = default;
BertEncoder& BertEncoder::operator=(BertEncoder&&) noexcept = default;
BertEncoder::~BertEncoder() = default;

std::size_t BertEncoder::hidden_size() const {
  return w_->cfg.hidden_size;
}

std::expected<BertEncoder, std::string> BertEncoder::build(Safetensors weights,
                                                           const BertConfig& config) {
  // Each head takes hidden_size / num_attention_heads values and the division must be exact: 384
  // over 12 gives 32, while 384 over 10 would leave 4 values out of forward's reshape.
  const std::uint64_t h = config.hidden_size;
  // Sizes the graph relies on, checked here: ggml stops the process on a shape it cannot take.
  if (h == 0 || config.num_attention_heads == 0 || h % config.num_attention_heads != 0) {
    return std::unexpected("hidden_size " + std::to_string(h) +
                           " is not a multiple of num_attention_heads " +
                           std::to_string(config.num_attention_heads));
  }
  if (config.intermediate_size == 0 || config.vocab_size == 0 || config.type_vocab_size == 0 ||
      config.max_position_embeddings == 0) {
    return std::unexpected(
        std::string("vocab_size, type_vocab_size, max_position_embeddings and intermediate_size "
                    "must be positive"));
  }
  if (config.num_hidden_layers == 0)
    return std::unexpected(std::string("num_hidden_layers is 0: the encoder needs a layer"));
  if (config.num_hidden_layers > 4096)
    return std::unexpected(std::string("num_hidden_layers too large"));
  // The graph takes the epsilon as a float; ggml stops the process on a negative or NaN one, and
  // zero divides by zero on a constant row.
  const auto eps = static_cast<float>(config.layer_norm_eps);
  // The test follows the narrowing to float on purpose: 1e-50 is positive as a double but becomes
  // 0 here, and is refused.
  if (!std::isfinite(eps) || !(eps > 0)) {
    return std::unexpected(fmt::format("layer_norm_eps is {}: it must be a finite number above 0",
                                       config.layer_norm_eps));
  }
  if (config.pad_token_id >= config.vocab_size) {
    return std::unexpected("pad_token_id is " + std::to_string(config.pad_token_id) +
                           ": it must name a token of the vocabulary of " +
                           std::to_string(config.vocab_size));
  }
  auto w = std::make_unique<Weights>();
  // Moved in before loading, because the headers will point into the file this object holds.
  w->file = std::move(weights);
  w->cfg = config;
  // Three embedding tables with one scale and shift make 5, and each layer adds 16, so 12 layers
  // need 197 headers. The context cannot grow, so this must match what load_all creates.
  const std::size_t tensors = 5 + 16 * config.num_hidden_layers;
  ggml_init_params params{tensors * ggml_tensor_overhead() + 1024, nullptr, true};
  w->ctx = ggml_init(params);
  if (w->ctx == nullptr) return std::unexpected(std::string("ggml_init failed"));
  // Names under "embeddings." and "encoder.", else under the model type's prefix; when neither
  // has them, the error is the one of the plain names.
  auto plain = load_all(*w, "");
  if (!plain) {
    if (!config.model_type || config.model_type->empty()) return std::unexpected(plain.error());
    // The first attempt may have used part of the header room, which fits one full set, so the
    // second starts with empty lists and a new context.
    w->layers.clear();
    w->owned.clear();
    ggml_free(w->ctx);
    w->ctx = ggml_init(params);
    auto prefixed = load_all(*w, *config.model_type + ".");
    // Any failure of the second attempt, a wrong shape included, is reported with the first
    // attempt's error.
    if (!prefixed) return std::unexpected(plain.error());
  }
  return BertEncoder(std::move(w));
}

std::expected<std::vector<float>, std::string> BertEncoder::forward(
    std::span<const std::uint32_t> ids, std::span<const std::uint32_t> type_ids,
    std::span<const float> mask, std::size_t batch, std::size_t length) const {
  const BertConfig& c = w_->cfg;
  const std::size_t n = batch * length;
  if (ids.size() != n || type_ids.size() != n || mask.size() != n)
    return std::unexpected(std::string("input sizes differ"));
  // An empty batch or a zero length is a valid request with an empty result.
  if (n == 0) return std::vector<float>{};
  if (length > c.max_position_embeddings) {
    return std::unexpected("sequence length " + std::to_string(length) +
                           " exceeds max_position_embeddings " +
                           std::to_string(c.max_position_embeddings));
  }
  // Ids become row numbers for ggml_get_rows, so padding positions are checked too: they are
  // looked up like the others.
  for (std::size_t k = 0; k < n; ++k) {
    if (ids[k] >= c.vocab_size)
      return std::unexpected("token id " + std::to_string(ids[k]) + " outside the vocabulary");
    if (type_ids[k] >= c.type_vocab_size)
      return std::unexpected("type id " + std::to_string(type_ids[k]) + " out of range");
  }
  const auto h = static_cast<std::int64_t>(c.hidden_size),
             heads = static_cast<std::int64_t>(c.num_attention_heads);
  const std::int64_t d = h / heads, f = static_cast<std::int64_t>(c.intermediate_size);
  const auto B = static_cast<std::int64_t>(batch), L = static_cast<std::int64_t>(length),
             N = static_cast<std::int64_t>(n);

  // Every intermediate tensor gets its own memory in the context: about 25 hidden-sized, 3
  // feed-forward-sized and 4 attention-sized arrays per layer.
  const std::size_t layers = c.num_hidden_layers;
  // With 8 positions in one text, h = 384, f = 1536, 12 heads and 6 layers this gives 36864 + 6 *
  // (113664 + 3072) = 737280 floats. The attention part grows with the square of the length. An
  // operation added to the graph must be added to these counts.
  const double floats =
      static_cast<double>(N) * (12.0 * h) +
      static_cast<double>(layers) * (static_cast<double>(N) * (25.0 * h + 3.0 * f) +
                                     4.0 * static_cast<double>(B * heads) * L * L);
  // One turn of the layer loop makes 38 nodes and brings in 16 weights, so 64 per layer leaves
  // room; the 256 cover the embedding stage and the inputs.
  const std::size_t nodes = 64 * layers + 256;
  // Four bytes a float plus a tenth, then tensor headers, the graph itself and 1 MiB. The spare
  // room matters, since ggml_graph_compute_with_ctx takes its work buffer from this same context.
  const double bytes = floats * 4.0 * 1.1 +
                       static_cast<double>(nodes * 2) * (ggml_tensor_overhead() + 64) +
                       ggml_graph_overhead_custom(nodes, false) + (1 << 20);
  if (bytes > 64.0 * (1ull << 30))
    return std::unexpected(std::string("batch too large for one forward pass"));
  // Here no_alloc is false, so a tensor has memory as soon as it is created and the inputs can be
  // written before the graph exists.
  ggml_init_params params{static_cast<std::size_t>(bytes), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  if (ctx == nullptr) return std::unexpected(std::string("out of memory"));
  // Frees the context on every return below. The returned vector is built before this destructor
  // runs, so it may copy from the context.
  struct Free {
    ggml_context* c;
    ~Free() { ggml_free(c); }
  } free_ctx{ctx};

  ggml_tensor* t_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
  ggml_tensor* t_pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
  ggml_tensor* t_types = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, N);
  // The two dimensions of 1 let the mask spread over query positions and heads when it is added to
  // scores of {L, L, heads, B}.
  ggml_tensor* t_mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, L, 1, 1, B);
  auto* pid = static_cast<std::int32_t*>(t_ids->data);
  auto* ppos = static_cast<std::int32_t*>(t_pos->data);
  auto* ptype = static_cast<std::int32_t*>(t_types->data);
  auto* pmask = static_cast<float*>(t_mask->data);
  for (std::size_t k = 0; k < n; ++k) {
    pid[k] = static_cast<std::int32_t>(ids[k]);
    // Positions restart with each text: at length 4, k = 5 is position 1 of the second text.
    ppos[k] = static_cast<std::int32_t>(k % length);
    ptype[k] = static_cast<std::int32_t>(type_ids[k]);
    // Keys outside a text's mask take a large negative score before the softmax.
    pmask[k] = (1.0f - mask[k]) * -10000.0f;
  }
  const float eps = static_cast<float>(c.layer_norm_eps);
  auto norm = [&](ggml_tensor* x, ggml_tensor* g, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), g), b);
  };
  // The weight goes first: {in, out} times {in, N} gives {out, N}.
  auto linear = [&](ggml_tensor* x, ggml_tensor* wt, ggml_tensor* b) {
    return ggml_add(ctx, ggml_mul_mat(ctx, wt, x), b);
  };

  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, w_->word, t_ids), ggml_get_rows(ctx, w_->position, t_pos));
  x = ggml_add(ctx, x, ggml_get_rows(ctx, w_->token_type, t_types));
  x = norm(x, w_->emb_g, w_->emb_b);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (const auto& l : w_->layers) {
    // Splits {h, N} into {d, heads, L, B} and swaps the middle two to {d, L, heads, B}, so the
    // matrix product runs per head and text. ggml_permute only changes strides; ggml_cont writes
    // the new order out.
    ggml_tensor* q = ggml_cont(
        ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, linear(x, l.q_w, l.q_b), d, heads, L, B), 0, 2,
                          1, 3));
    ggml_tensor* k = ggml_cont(
        ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, linear(x, l.k_w, l.k_b), d, heads, L, B), 0, 2,
                          1, 3));
    // Values are laid out as {L, d, heads, B}, unlike q and k, because the product with probs sums
    // over the key positions, which must come first.
    ggml_tensor* v = ggml_cont(
        ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, linear(x, l.v_w, l.v_b), d, heads, L, B), 1, 2,
                          0, 3));
    // The product is {keys, queries, heads, B}; the softmax works along the first dimension, so
    // each query's weights over the keys sum to 1.
    ggml_tensor* scores = ggml_add(ctx, ggml_scale(ctx, ggml_mul_mat(ctx, k, q), scale), t_mask);
    ggml_tensor* probs = ggml_soft_max(ctx, scores);
    // Brings {d, L, heads, B} back to {d, heads, L, B}, so that a position's heads lie side by
    // side and can be joined into h values. The reshape needs contiguous memory, hence ggml_cont.
    ggml_tensor* context =
        ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, v, probs), 0, 2, 1, 3));
    context = ggml_reshape_2d(ctx, context, h, N);
    // The x added here is still the layer's input; the sum is normalised afterwards.
    x = norm(ggml_add(ctx, linear(context, l.o_w, l.o_b), x), l.ln1_g, l.ln1_b);
    ggml_tensor* inner = linear(x, l.i_w, l.i_b);
    // There is no default case: a new HiddenAct without one would leave the layer with no
    // activation at all.
    switch (c.hidden_act) {
      case HiddenAct::Gelu:
        inner = ggml_gelu_erf(ctx, inner);
        break;
      case HiddenAct::GeluApproximate:
        inner = ggml_gelu(ctx, inner);
        break;
      case HiddenAct::Relu:
        inner = ggml_relu(ctx, inner);
        break;
    }
    x = norm(ggml_add(ctx, linear(inner, l.out_w, l.out_b), x), l.ln2_g, l.ln2_b);
  }
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  // The calls above only recorded operations; this collects those x depends on, and the compute
  // call runs them.
  ggml_build_forward_expand(graph, x);
  // Threads only as the work is worth: ggml's workers spin, and a small batch runs faster alone.
  const double work =
      static_cast<double>(N) * static_cast<double>(h) * static_cast<double>(h + f) * layers;
  // For the 8 positions sized above, work is 8 * 384 * 1920 * 6, about 35.4 million, which allows
  // 8 threads if the machine has them. hardware_concurrency may return 0, hence the inner max.
  const int threads = static_cast<int>(std::clamp(
      work / 4e6, 1.0, static_cast<double>(std::max(1u, std::thread::hardware_concurrency()))));
  if (ggml_graph_compute_with_ctx(ctx, graph, threads) != GGML_STATUS_SUCCESS) {
    return std::unexpected(std::string("graph computation failed"));
  }
  // x is {h, N} with the hidden values fastest, which is already the promised
  // [batch][length][hidden] order.
  const auto* out = static_cast<const float*>(x->data);
  return std::vector<float>(out, out + n * static_cast<std::size_t>(h));
}

}  // namespace vornex::local
