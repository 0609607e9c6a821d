// The tensor-runtime text-generation provider: loading, the sampling loop, completion and streams.
#include "local/tensor/llm.h"

#include <llama.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>

#include "base/file.h"
#include "local/gguf/gguf_check.h"
#include "local/gguf/llama_guard.h"
#include "local/tensor/hub_files.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace vornex::local {

struct CandleLlmEngine {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  tokenizer::Tokenizer tokenizer;
  std::size_t context_length = 4096;
  std::int32_t n_vocab = 0;
  std::string path;  // the file, for messages

  explicit CandleLlmEngine(tokenizer::Tokenizer t) : tokenizer(std::move(t)) {}
  ~CandleLlmEngine() {
    if (ctx != nullptr) llama_free(ctx);
    if (model != nullptr) llama_model_free(model);
  }
};

namespace {

constexpr const char* kLogTarget = "vornex_llm_candle::provider::engine";
constexpr const char* kStopTokens[] = {"<|end|>", "</s>", "<|endoftext|>", "<|im_end|>"};
constexpr std::uint64_t kSeed = 42;
constexpr double kDefaultTemperature = 0.7;
constexpr std::uint32_t kDefaultMaxTokens = 512;

using Err = std::unexpected<CandleLlmError>;
Err invalid(std::string d) {
  return Err(CandleLlmError{CandleLlmError::Kind::InvalidOptions, std::move(d)});
}
Err load_failed(std::string d) {
  return Err(CandleLlmError{CandleLlmError::Kind::ModelLoadFailed, std::move(d)});
}
Err inference_failed(std::string d) {
  return Err(CandleLlmError{CandleLlmError::Kind::InferenceFailed, std::move(d)});
}

void log_event(log::Level level, std::string_view message, const std::vector<log::Field>& fields) {
  log::event(level, kLogTarget, message, fields);
}

/// llama.cpp's own log lines stay quiet; the backend is set up once per process.
void init_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    quiet_llama_logs();
    llama_backend_init();
  });
}

llm::VornexError provider_error(const CandleLlmError& e) {
  return llm::VornexError::provider("candle-llm", e.display());
}

/// What a generation needs from a request.
struct GenerationInput {
  Conversation turns;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::uint32_t max_tokens = kDefaultMaxTokens;
};

GenerationInput input_of(const llm::CompletionRequest& request) {
  GenerationInput in;
  for (const auto& m : request.messages) {
    in.turns.emplace_back(std::string(llm::role_name(m.role)),
                          llm::message_content_text(m.content).value_or(""));
  }
  if (request.temperature) in.temperature = *request.temperature;
  if (request.top_p) in.top_p = *request.top_p;
  in.max_tokens = request.max_tokens.value_or(kDefaultMaxTokens);
  return in;
}

/// Picks the next token from the scores: greedy below a temperature of 1e-7, nucleus sampling for
/// 0 < top_p < 1, else a draw from the tempered softmax.
std::int32_t sample(const float* logits, std::int32_t n, const GenerationInput& in,
                    std::mt19937_64& rng) {
  const double temperature = in.temperature.value_or(kDefaultTemperature);
  if (temperature < 1e-7)
    return static_cast<std::int32_t>(std::max_element(logits, logits + n) - logits);
  const float top = *std::max_element(logits, logits + n);
  std::vector<std::pair<double, std::int32_t>> probs(static_cast<std::size_t>(n));
  double sum = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    const double p = std::exp((logits[k] - top) / temperature);
    probs[k] = {p, k};
    sum += p;
  }
  for (auto& p : probs) p.first /= sum;
  std::size_t keep = probs.size();
  if (in.top_p && *in.top_p > 0 && *in.top_p < 1) {
    std::sort(probs.begin(), probs.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    double mass = 0;
    keep = 0;
    while (keep < probs.size() && mass < *in.top_p) mass += probs[keep++].first;
  }
  double total = 0;
  for (std::size_t k = 0; k < keep; ++k) total += probs[k].first;
  double pick = std::uniform_real_distribution<double>(0.0, total)(rng);
  for (std::size_t k = 0; k < keep; ++k) {
    pick -= probs[k].first;
    if (pick <= 0) return probs[k].second;
  }
  return probs[keep - 1].second;
}

/// How a generation ended, and what it produced.
struct Generated {
  std::vector<std::int32_t> tokens;
  std::size_t prompt_tokens = 0;
  bool stopped = false;  // the stop token ended it (else max_tokens did)
};

/// The sampling loop; `emit(token)` is called per generated token.
template <class Emit>
std::expected<Generated, CandleLlmError> generate(CandleLlmEngine& e, const GenerationInput& in,
                                                  bool warn, Emit emit) {
  Generated out;
  const std::string prompt = format_candle_llm_prompt(in.turns);
  auto encoded = e.tokenizer.encode(prompt, true);
  if (!encoded) return inference_failed("tokenization failed: " + encoded.error());
  out.prompt_tokens = encoded->size();
  std::vector<std::int32_t> tokens(encoded->ids.begin(), encoded->ids.end());
  // The prompt keeps its last tokens that leave room for max_tokens; one that would keep none
  // is refused rather than generated from nothing.
  const std::size_t max_prompt =
      e.context_length > in.max_tokens ? e.context_length - in.max_tokens : 0;
  if (max_prompt == 0) {
    return inference_failed("max_tokens " + std::to_string(in.max_tokens) +
                            " leaves no room for the prompt in a context of " +
                            std::to_string(e.context_length) + " tokens");
  }
  if (tokens.size() > max_prompt) {
    if (warn) {
      log_event(log::Level::Warn, "truncating prompt to fit context window",
                {{"prompt_len", std::to_string(tokens.size())},
                 {"max_prompt", std::to_string(max_prompt)}});
    }
    tokens.erase(tokens.begin(), tokens.end() - static_cast<std::ptrdiff_t>(max_prompt));
  }
  for (std::int32_t t : tokens) {
    if (t < 0 || t >= e.n_vocab)
      return inference_failed("tensor creation failed: token id " + std::to_string(t) +
                              " outside the model's vocabulary");
  }
  std::optional<std::int32_t> stop;
  for (const char* s : kStopTokens) {
    if (auto id = e.tokenizer.token_to_id(s)) {
      stop = static_cast<std::int32_t>(*id);
      break;
    }
  }
  std::mt19937_64 rng(kSeed);
  ComputingWith computing(e.path);
  if (llama_memory_t memory = llama_get_memory(e.ctx)) llama_memory_clear(memory, true);
  if (llama_decode(e.ctx, llama_batch_get_one(tokens.data(),
                                              static_cast<std::int32_t>(tokens.size()))) != 0) {
    return inference_failed("forward pass failed: decoding the prompt failed");
  }
  const float* logits = llama_get_logits_ith(e.ctx, -1);
  if (logits == nullptr) return inference_failed("get last logits failed: no scores");
  std::int32_t next = sample(logits, e.n_vocab, in, rng);
  for (std::uint32_t i = 0; i < in.max_tokens; ++i) {
    if (stop && next == *stop) {
      out.stopped = true;
      break;
    }
    out.tokens.push_back(next);
    emit(next);
    if (i + 1 == in.max_tokens) break;  // the token after the last one is never used
    std::int32_t one = next;
    if (llama_decode(e.ctx, llama_batch_get_one(&one, 1)) != 0)
      return inference_failed("forward pass failed: decoding a token failed");
    logits = llama_get_logits_ith(e.ctx, -1);
    if (logits == nullptr) return inference_failed("get logits failed: no scores");
    next = sample(logits, e.n_vocab, in, rng);
  }
  return out;
}

std::string decode(const CandleLlmEngine& e, const std::vector<std::int32_t>& tokens) {
  std::vector<std::uint32_t> ids(tokens.begin(), tokens.end());
  return e.tokenizer.decode(ids, true).value_or(std::string());
}

std::string finish_reason(const Generated& g, const GenerationInput& in) {
  return !g.stopped && g.tokens.size() >= in.max_tokens ? "length" : "stop";
}

/// Builds the engine from the fetched files, on the blocking pool.
std::expected<std::shared_ptr<CandleLlmEngine>, CandleLlmError> build_engine(
    const std::filesystem::path& gguf, tokenizer::Tokenizer tok,
    std::optional<std::uint64_t> configured_context) {
  auto file = base::ReadableFile::open(gguf);
  if (!file) return load_failed("cannot open " + gguf.string() + ": " + file.error().text());
  auto magic = file->read_range(0, 4);
  if (!magic || *magic != "GGUF")
    return load_failed("GGUF parse error: not a GGUF file: " + gguf.string());
  init_backend();
  auto engine = std::make_shared<CandleLlmEngine>(std::move(tok));
  llama_model_params mp = llama_model_default_params();
  mp.n_gpu_layers = 0;
  // llama.cpp reads the file opened above, whatever the path names by then.
  GgufContextBound bound;
  auto loaded = load_checked_gguf(std::move(*file), gguf, mp, GgufUse::Logits, &bound);
  if (!loaded) return load_failed("model weight load error: " + loaded.error());
  engine->model = *loaded;
  // The context is made here, its keys and values sized by the widths the file declares: a
  // length the caller configured is theirs, the default only as long as the file's size allows.
  std::size_t context_length = static_cast<std::size_t>(configured_context.value_or(4096));
  if (!configured_context && context_length > bound.tokens) {
    if (bound.tokens == 0)
      return load_failed("model weight load error: a context takes " +
                         std::to_string(bound.token_bytes) + " bytes a token, more than the " +
                         std::to_string(bound.allowance) + " bytes the model's file allows");
    context_length = static_cast<std::size_t>(bound.tokens);
  }
  // llama.cpp takes 0 for the declared length, and its sizes are 32-bit signed.
  if (context_length == 0 || context_length > 2147483647)
    return load_failed("model weight load error: no context of " + std::to_string(context_length) +
                       " tokens");
  // A learned position table has a row for each position it knows; llama.cpp would look up
  // positions past its end. A length the caller asked for is refused, the default is cut.
  if (context_length > bound.positions) {
    if (configured_context)
      return load_failed("model weight load error: " + bound.longer_than_positions(context_length));
    log_event(log::Level::Warn, "context cut to the model's position table",
              {{"context_length", std::to_string(context_length)},
               {"positions", std::to_string(bound.positions)}});
    context_length = static_cast<std::size_t>(bound.positions);
  }
  llama_context_params cp = context_params_for_this_machine();
  cp.n_ctx = static_cast<std::uint32_t>(context_length);
  cp.n_batch = cp.n_ctx;
  // llama.cpp takes the prompt of a non-causal model or an encoder in one micro-batch.
  cp.n_ubatch = bound.whole_prompt ? cp.n_ctx : std::min<std::uint32_t>(cp.n_ctx, 512);
  {
    AssertionsRefused refused;
    engine->ctx = llama_init_from_model(engine->model, cp);
  }
  if (engine->ctx == nullptr)
    return load_failed("model weight load error: no context of " + std::to_string(context_length) +
                       " tokens");
  engine->context_length = context_length;
  engine->path = gguf.string();
  engine->n_vocab = llama_vocab_n_tokens(llama_model_get_vocab(engine->model));
  return engine;
}

// A held slot together with the slot itself: a blocking job may be destroyed after its provider,
// and dropping the guard still releases the slot's semaphore.
struct HeldSlot {
  std::shared_ptr<rt::Mutex<CandleLlmProvider::Slot>> slot;
  CandleLlmProvider::Guard guard;  // declared last, so released before the slot goes
};

}  // namespace

std::string CandleLlmError::display() const {
  switch (kind) {
    case Kind::InvalidOptions:
      return "candle llm invalid options: " + detail;
    case Kind::ModelLoadFailed:
      return "candle llm model load failed: " + detail;
    case Kind::InferenceFailed:
      break;
  }
  return "candle llm inference failed: " + detail;
}

std::string format_candle_llm_prompt(const Conversation& turns) {
  std::string out;
  for (const auto& [role, text] : turns) {
    const char* header = role == "system"      ? "<|system|>"
                         : role == "assistant" ? "<|assistant|>"
                                               : "<|user|>";
    out += header;
    out += "\n";
    out += text;
    out += "\n<|end|>\n";
  }
  return out + "<|assistant|>\n";
}

std::vector<std::string> candle_gguf_candidates(const std::string& q) {
  std::string lower = q;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {"unsloth." + q + ".gguf", "model-" + lower + ".gguf", q + ".gguf", "model.gguf"};
}

std::expected<std::shared_ptr<CandleLlmProvider>, CandleLlmError> CandleLlmProvider::create(
    CandleLlmOptions options) {
  if (options.model_id && options.model_id->empty())
    return invalid("model_id must not be empty when specified");
  if (options.device && options.device->empty())
    return invalid("device must not be empty when specified");
  auto p = std::make_shared<CandleLlmProvider>();
  p->options_ = std::move(options);
  return p;
}

std::string CandleLlmProvider::model_id() const {
  return options_.model_id.value_or("candle-local");
}

rt::awaitable<std::expected<CandleLlmProvider::Guard, CandleLlmError>>
CandleLlmProvider::load_engine() {
  auto guard = co_await slot_->lock();
  if (*guard) co_return std::move(guard);
  if (!options_.model_id) co_return invalid("model_id is required for engine init");
  const std::string device = options_.device.value_or("cpu");
  if (device != "cpu") co_return invalid("unsupported device: " + device);
  const std::string repo = *options_.model_id, revision = options_.revision.value_or("main");
  auto root = hub_store_root(options_.cache_dir);
  if (!root) co_return load_failed("HF API error: " + root.error().display());

  std::optional<std::filesystem::path> gguf;
  const auto candidates = candle_gguf_candidates(options_.quantization.value_or("Q4_K_M"));
  // A candidate already in the store wins before the hub is asked about any: a cached model
  // loads without the network.
  for (const auto& name : candidates) {
    if (auto stored = stored_hub_file(*root, repo, revision, name)) {
      log_event(log::Level::Info, "downloaded GGUF model", {{"file", name}, {"repo", repo}});
      gguf = std::move(*stored);
      break;
    }
  }
  for (std::size_t k = 0; !gguf && k < candidates.size(); ++k) {
    const std::string& name = candidates[k];
    auto op = fetch_hub_file(*root, repo, revision, name);
    auto fetched = co_await std::move(op);
    if (!fetched) {
      // The hub said it does not serve this name: the next one. Any other failure (no answer,
      // a cut transfer, a local error) says nothing about the name and ends the load.
      if (fetched.error().hub_status) continue;
      co_return load_failed(fetched.error().display());
    }
    log_event(log::Level::Info, "downloaded GGUF model", {{"file", name}, {"repo", repo}});
    gguf = std::move(*fetched);
  }
  if (!gguf) {
    std::string tried;
    for (const auto& name : candidates) tried += (tried.empty() ? "" : ", ") + name;
    co_return load_failed("no GGUF file found in repo '" + repo + "'; tried: " + tried);
  }
  auto tok_op = fetch_hub_file(*root, repo, revision, "tokenizer.json");
  auto tok_path = co_await std::move(tok_op);
  if (!tok_path) co_return load_failed("tokenizer download failed: " + tok_path.error().display());
  auto tok = tokenizer::Tokenizer::from_file(*tok_path);
  if (!tok) co_return load_failed("failed to load tokenizer: " + tok.error());

  auto task = rt::spawn_blocking(
      [gguf = *gguf, tok = std::make_shared<tokenizer::Tokenizer>(std::move(*tok)),
       context = options_.context_length] { return build_engine(gguf, std::move(*tok), context); });
  auto joined = co_await task.join();
  if (!joined) co_return load_failed("blocking task failed: " + joined.error().message());
  if (!*joined) co_return Err(std::move(joined->error()));
  const std::size_t context = (**joined)->context_length;
  *guard = std::move(**joined);
  log_event(log::Level::Info, "candle llm engine loaded",
            {{"repo", repo},
             {"context_length", std::to_string(context)},
             {"device", options_.device.value_or("")}});
  co_return std::move(guard);
}

rt::awaitable<llm::Result<void>> CandleLlmProvider::load() {
  auto op = load_engine();
  auto guard = co_await std::move(op);
  if (!guard) co_return std::unexpected(provider_error(guard.error()));
  co_return llm::Result<void>{};
}

rt::awaitable<llm::Result<void>> CandleLlmProvider::unload() {
  auto guard = co_await slot_->lock();
  guard->reset();
  co_return llm::Result<void>{};
}

rt::awaitable<bool> CandleLlmProvider::is_loaded() {
  auto guard = co_await slot_->lock();
  co_return static_cast<bool>(*guard);
}

rt::awaitable<llm::Result<llm::CompletionResponse>> CandleLlmProvider::do_complete(
    llm::CompletionRequest request) {
  GenerationInput in = input_of(request);
  auto op = load_engine();
  auto guard = co_await std::move(op);
  if (!guard) co_return std::unexpected(provider_error(guard.error()));
  const auto start = std::chrono::steady_clock::now();
  // The guard goes with the generation: one generation of this provider at a time, and an
  // abandoned call still finishes before the next one starts.
  auto task = rt::spawn_blocking(
      [held = std::make_shared<HeldSlot>(slot_, std::move(*guard)),
       in]() -> std::expected<std::pair<Generated, std::string>, CandleLlmError> {
        CandleLlmEngine& e = **held->guard;
        auto g = generate(e, in, true, [](std::int32_t) {});
        if (!g) return std::unexpected(std::move(g.error()));
        std::string text = decode(e, g->tokens);
        return std::pair{std::move(*g), std::move(text)};
      });
  auto joined = co_await task.join();
  if (!joined)
    co_return std::unexpected(
        provider_error({CandleLlmError::Kind::InferenceFailed,
                        "blocking task failed: " + joined.error().message()}));
  if (!*joined) co_return std::unexpected(provider_error(joined->error()));
  const auto elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto& [generated, text] = **joined;
  llm::CompletionResponse response;
  response.content = std::move(text);
  response.model = model_id();
  response.finish_reason = finish_reason(generated, in);
  llm::TokenUsage usage;
  auto sat = [](std::size_t v) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(v, UINT32_MAX));
  };
  usage.prompt_tokens = sat(generated.prompt_tokens);
  usage.completion_tokens = sat(generated.tokens.size());
  usage.total_tokens = sat(generated.prompt_tokens + generated.tokens.size());
  response.usage = usage;
  const auto ms = static_cast<std::uint64_t>(std::max(0.0, elapsed * 1000.0));
  response.timing = llm::RequestTiming{std::nullopt, ms, ms};
  co_return response;
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> CandleLlmProvider::do_stream(
    llm::CompletionRequest request) {
  GenerationInput in = input_of(request);
  auto op = load_engine();
  auto guard = co_await std::move(op);
  if (!guard) co_return std::unexpected(provider_error(guard.error()));
  auto [tx, stream] = llm::chunk_channel();
  // The stream always ends with a finish chunk or an error item: a generation that never ran to
  // its end (its job dropped, say) reports that when its sender goes.
  struct Ending {
    explicit Ending(rt::Sender<llm::StreamItem> t) : tx(std::move(t)) {}
    Ending(const Ending&) = delete;
    rt::Sender<llm::StreamItem> tx;
    bool ended = false;
    ~Ending() {
      if (!ended) {
        (void)tx.send(std::unexpected(llm::VornexError(llm::CompletionFailure{
            llm::CompletionFailure::Kind::Stream, "generation ended before it finished"})));
      }
    }
  };
  auto ending = std::make_shared<Ending>(std::move(tx));
  // The generation runs to its end on the blocking pool whatever the reader does; a reader that
  // left makes the sends fail, and the pieces are dropped.
  auto task =
      rt::spawn_blocking([held = std::make_shared<HeldSlot>(slot_, std::move(*guard)), in, ending] {
        CandleLlmEngine& e = **held->guard;
        auto g = generate(e, in, false, [&](std::int32_t token) {
          std::string piece = decode(e, {token});
          if (piece.empty()) return;
          llm::StreamChunk chunk;
          chunk.delta = std::move(piece);
          (void)ending->tx.send(std::move(chunk));
        });
        ending->ended = true;
        if (!g) {
          (void)ending->tx.send(std::unexpected(llm::VornexError(
              llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, g.error().display()})));
          return;
        }
        llm::StreamChunk last;
        last.finish_reason = finish_reason(*g, in);
        (void)ending->tx.send(std::move(last));
      });
  (void)task;
  co_return std::move(stream);
}

}  // namespace vornex::local
