// Loading ONNX embedding models through the model cache, and embedding texts with them.
#include "local/onnx/embed.h"

#include <cmath>

#include "local/cache/model_cache.h"
#include "local/tensor/hub_files.h"
#include "runtime/runtime.h"

namespace vornex::local {
namespace {

using Err = std::unexpected<TractEmbedError>;

// Failures travel through this code as values: the three helpers build an unexpected
// TractEmbedError that converts to whichever std::expected the caller returns. InitFailed belongs
// to loading, EmbedFailed to tokenising, running and output checks, and TaskPanicked to a run that
// threw, an output that cannot be pooled or a blocking task that did not finish.
Err init_failed(std::string detail) {
  return Err(TractEmbedError{TractEmbedError::Kind::InitFailed, std::move(detail)});
}
Err embed_failed(std::string detail) {
  return Err(TractEmbedError{TractEmbedError::Kind::EmbedFailed, std::move(detail)});
}
Err panicked(std::string detail) {
  return Err(TractEmbedError{TractEmbedError::Kind::TaskPanicked, std::move(detail)});
}

// Lower bound for the divisors in normalise and in the mask mean, so neither divides by zero.
constexpr float kNormFloor = 1e-12f;

/// Scales `v` to unit length; a zero vector stays zero (its norm is raised to 1e-12).
void normalise(std::vector<float>& v) {
  if (v.empty()) return;
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::fmax(std::sqrt(sum), kNormFloor);
  for (float& x : v) x /= norm;
}

/// The model files of `entry`, through the cache, in catalogue order: graph, tokenizer, extras.
rt::awaitable<
    std::expected<std::pair<std::filesystem::path, std::filesystem::path>, TractEmbedError>>
fetch_files(ModelCache cache, const TractModelInfo* entry, bool show_progress) {
  // An owned string, since the name is joined into progress labels and handed to every download.
  const std::string repo(entry->repo_id);
  // Yields a null callback when progress is off; otherwise the label is the repository, a slash
  // and the file name.
  auto progress = [&](std::string_view file) {
    return show_progress ? terminal_progress(repo + "/" + std::string(file)) : nullptr;
  };
  auto model_op = cache.download(repo, std::string(entry->model_file), progress(entry->model_file));
  auto model = co_await std::move(model_op);
  if (!model)
    co_return init_failed("failed to download " + std::string(entry->model_file) + ": " +
                          model.error().display());
  auto tokenizer_op = cache.download(repo, "tokenizer.json", progress("tokenizer.json"));
  auto tokenizer = co_await std::move(tokenizer_op);
  if (!tokenizer)
    co_return init_failed("failed to download tokenizer.json: " + tokenizer.error().display());
  // The paths of the extras are not returned. The graph loader finds external tensor data by name
  // in the directory of the model file, so such a file only has to be present there before
  // Graph::load runs.
  for (std::string_view extra : entry->extra_files) {
    auto extra_op = cache.download(repo, std::string(extra), progress(extra));
    auto fetched = co_await std::move(extra_op);
    if (!fetched)
      co_return init_failed("failed to download " + std::string(extra) + ": " +
                            fetched.error().display());
  }
  co_return std::pair{std::move(*model), std::move(*tokenizer)};
}

}  // namespace

std::string TractEmbedError::display() const {
  switch (kind) {
    case Kind::UnknownModel:
      return "unknown tract embed model: " + detail;
    case Kind::InitFailed:
      return "tract model init failed: " + detail;
    case Kind::EmbedFailed:
      return "tract embed failed: " + detail;
    case Kind::MutexPoisoned:
      return "mutex poisoned: " + detail;
    case Kind::TaskPanicked:
      // Leaves the switch for the return below it, which gives the function a result on every path
      // without a default case.
      break;
  }
  return "blocking task panicked: " + detail;
}

std::expected<std::shared_ptr<TractEmbedModel>, TractEmbedError> load_tract_embed_model(
    const TractOptions& options) {
  const std::string name = options.model_name.value_or("BGESmallENV15");
  const TractModelInfo* entry = find_tract_embed_model(name);
  // The name is checked before the cache is opened, so an unknown model costs no disk or network
  // work.
  if (entry == nullptr) return Err(TractEmbedError{TractEmbedError::Kind::UnknownModel, name});

  std::optional<ModelCache> cache;
  if (options.cache_dir) {
    cache = ModelCache::with_dir(*options.cache_dir);
  } else {
    auto opened = ModelCache::open_default();
    if (!opened) return init_failed("cache init failed: " + opened.error().display());
    cache = std::move(*opened);
  }
  // The downloads run on the runtime while this thread waits (a runtime worker hands its share
  // of the runtime's work to another thread meanwhile).
  auto files =
      rt::block_on(fetch_files(*cache, entry, options.show_download_progress.value_or(false)));
  if (!files) return Err(std::move(files.error()));

  // The tokenizer is read before the graph, so a bad tokenizer file ends the load before the model
  // is parsed and folded.
  auto tok = tokenizer::Tokenizer::from_file(files->second);
  if (!tok) return init_failed("tokenizer load failed: " + tok.error());
  auto graph = onnx::Graph::load(files->first);
  if (!graph) {
    // The stage recorded by the graph loader selects the prefix, which keeps unreadable files
    // apart from models whose operators or constants cannot be prepared.
    const char* stage = graph.error().stage == onnx::LoadError::Stage::Parse ? "onnx parse failed: "
                        : graph.error().stage == onnx::LoadError::Stage::Optimize
                            ? "onnx optimize failed: "
                            : "onnx runnable failed: ";
    return init_failed(stage + graph.error().message);
  }
  auto model = std::make_shared<TractEmbedModel>();
  model->max_batch_size = options.max_batch_size;
  model->repo_id = std::string(entry->repo_id);
  // Must be read before the next statement moves the graph into its lock.
  model->input_count = graph->input_count();
  model->graph = std::make_shared<GraphLock>(std::move(*graph));
  model->tokenizer = std::make_shared<const tokenizer::Tokenizer>(std::move(*tok));
  model->dims = entry->dimensions;
  model->first_token_pooling = entry->first_token_pooling;
  return model;
}

std::expected<std::vector<std::vector<float>>, TractEmbedError> embed_with_tract(
    GraphLock& graph, const tokenizer::Tokenizer& tokenizer, std::span<const std::string> texts,
    std::size_t dimensions, bool first_token_pooling, std::size_t max_length,
    std::optional<std::size_t> max_batch_size, std::size_t input_count) {
  std::vector<std::vector<float>> result;
  if (texts.empty()) return result;
  result.reserve(texts.size());
  // The lower bound of 1 keeps the loop advancing when the option is 0. With 5 texts and a batch
  // of 2 the parts start at 0, 2 and 4 and hold 2, 2 and 1 texts.
  const std::size_t batch = std::max<std::size_t>(1, max_batch_size.value_or(texts.size()));
  for (std::size_t first = 0; first < texts.size(); first += batch) {
    const auto part = texts.subspan(first, std::min(batch, texts.size() - first));
    auto encoded = tokenizer.encode_batch(part, true);
    if (!encoded) return embed_failed("tokenize failed: " + encoded.error());
    std::size_t length = 0;
    for (const auto& e : *encoded) length = std::max(length, e.size());
    length = std::min(length, max_length);
    // Reached when every encoding in the part is empty or max_length is 0. One zero vector per
    // text keeps the results aligned with the input texts, and the graph is not run on an empty
    // shape.
    if (length == 0) {
      for (std::size_t k = 0; k < part.size(); ++k) result.emplace_back(dimensions, 0.0f);
      continue;
    }
    const std::size_t rows = part.size();
    // Row-major matrices that start as zeros, so the positions after a short encoding stay padding
    // with mask 0. With length 4, token 2 of row 1 lands at index 6.
    std::vector<std::int64_t> ids(rows * length), mask(rows * length), types(rows * length);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto& e = (*encoded)[r];
      for (std::size_t t = 0; t < std::min(length, e.size()); ++t) {
        ids[r * length + t] = e.ids[t];
        mask[r * length + t] = e.attention_mask[t];
        types[r * length + t] = e.type_ids[t];
      }
    }
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(rows),
                                          static_cast<std::int64_t>(length)};
    // Graph::run binds inputs by position, so ids, mask and types must keep this order. The mask
    // is passed without a move because the mean pooling below reads it again.
    std::vector<onnx::Tensor> inputs{onnx::Tensor::make_int(shape, ids),
                                     onnx::Tensor::make_int(shape, mask)};
    // Graph::run refuses a wrong number of inputs, so the type ids go only to graphs that declare
    // a third one.
    if (input_count > 2) inputs.push_back(onnx::Tensor::make_int(shape, std::move(types)));

    std::expected<std::vector<onnx::Tensor>, std::string> outputs;
    {
      // The lock covers the run alone; tokenising and pooling happen outside it, so other callers
      // wait only for the graph.
      std::lock_guard lock(graph.mu);
      if (graph.poisoned) {
        return Err(TractEmbedError{TractEmbedError::Kind::MutexPoisoned,
                                   "poisoned lock: another task failed inside"});
      }
      try {
        outputs = graph.graph.run(std::move(inputs));
      } catch (const std::exception& e) {
        // Set while the lock is still held, so the next holder sees it. Errors that run returns as
        // values do not poison the graph; only exceptions that escape it do.
        graph.poisoned = true;
        return panicked(std::string("task panicked: ") + e.what());
      }
    }
    if (!outputs) return embed_failed("tract run failed: " + outputs.error());
    if (outputs->empty()) return embed_failed("no outputs from tract graph");
    const onnx::Tensor& out = (*outputs)[0];
    if (out.type != onnx::DType::F32 || !out.f) {
      return embed_failed("output view failed: Tensor datum type error: tensor is " +
                          std::string(onnx::dtype_name(out.type)) + ", accessed as F32");
    }
    if (out.rank() != 2 && out.rank() != 3) {
      return embed_failed("unexpected output rank " + std::to_string(out.rank()) +
                          ", expected 2 or 3");
    }
    const float* data = out.f->data();
    const auto out_rows = static_cast<std::size_t>(out.shape[0]);
    // A rank 2 output already holds one vector per row, so it skips pooling and is only
    // normalised.
    if (out.rank() == 2) {
      const auto width = static_cast<std::size_t>(out.shape[1]);
      for (std::size_t r = 0; r < out_rows; ++r) {
        std::vector<float> v(data + r * width, data + (r + 1) * width);
        normalise(v);
        result.push_back(std::move(v));
      }
      continue;
    }
    const auto tokens = static_cast<std::size_t>(out.shape[1]);
    const auto hidden = static_cast<std::size_t>(out.shape[2]);
    if (hidden != dimensions) {
      return embed_failed("model output hidden size " + std::to_string(hidden) +
                          " != expected dim " + std::to_string(dimensions));
    }
    // An output that contradicts its inputs is a fault of the model, caught before any element
    // outside the arrays is read.
    if (first_token_pooling && tokens == 0 && out_rows > 0) {
      return panicked("task panicked: the model output has no token positions to pool");
    }
    // The mask has rows * length entries, and the loop below indexes it by output row and token;
    // both bounds must hold for that index to stay inside. Fewer tokens than length is accepted.
    if (!first_token_pooling && tokens > 0 && (tokens > length || out_rows > rows)) {
      return panicked("task panicked: the model output has more positions than its attention mask");
    }
    for (std::size_t r = 0; r < out_rows; ++r) {
      std::vector<float> v(dimensions, 0.0f);
      const float* row = data + r * tokens * hidden;
      if (first_token_pooling) {
        std::copy(row, row + hidden, v.begin());
      } else {
        // Mean of the token vectors weighted by the mask. With masks 1, 1, 0 and values 1, 3, 9 in
        // one component, the sum is 4, the count 2 and the result 2.
        float count = 0;
        for (std::size_t t = 0; t < tokens; ++t) {
          const std::int64_t m = mask[r * length + t];
          if (m == 0) continue;
          const auto weight = static_cast<float>(m);
          count += weight;
          for (std::size_t h = 0; h < hidden; ++h) v[h] += row[t * hidden + h] * weight;
        }
        // A row whose mask is all zeros has a zero sum, and the floor turns 0 / 0 into 0.
        count = std::fmax(count, kNormFloor);
        for (float& x : v) x /= count;
      }
      normalise(v);
      result.push_back(std::move(v));
    }
  }
  return result;
}

rt::awaitable<std::expected<TractResponse, TractEmbedError>> TractEmbedModel::embed_texts(
    std::vector<std::string> texts) const {
  if (texts.empty()) co_return TractResponse{{}, repo_id};
  // The task holds its own references to the graph and tokenizer and owns the texts, so its data
  // stays alive without the model object. The coroutine itself still reads repo_id after the wait,
  // so the model must outlive it.
  auto task = rt::spawn_blocking([graph = graph, tokenizer = tokenizer, texts = std::move(texts),
                                  dims = dims, first = first_token_pooling, max_length = max_length,
                                  batch = max_batch_size, inputs = input_count] {
    return embed_with_tract(*graph, *tokenizer, texts, dims, first, max_length, batch, inputs);
  });
  auto joined = co_await task.join();
  // Two layers of failure: the outer result says whether the task finished, the inner one whether
  // the embedding succeeded.
  if (!joined) co_return panicked(joined.error().message());
  if (!*joined) co_return Err(std::move(joined->error()));
  co_return TractResponse{std::move(**joined), repo_id};
}

rt::awaitable<llm::Result<llm::EmbeddingResponse>> TractEmbedModel::do_embed(
    const std::vector<std::string>& texts) {
  // embed_texts takes its texts by value, so the caller's list is copied here and left unchanged.
  auto op = embed_texts(texts);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(llm::VornexError::provider("embed", r.error().display()));
  llm::EmbeddingResponse response;
  response.embeddings = std::move(r->embeddings);
  response.model = std::move(r->model);
  co_return response;
}

}  // namespace vornex::local
