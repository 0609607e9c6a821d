// Loading a GGUF model into llama.cpp, and the generation core: prompt, tokens, one context per
// call, the fixed sampler chain, pieces decoded as UTF-8 across token boundaries.
#include "local/llamacpp/engine.h"

#include <ggml-cpu.h>
#include <llama.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

#include "base/file.h"
#include "base/utf8.h"
#include "local/gguf/gguf_check.h"
#include "local/gguf/llama_guard.h"
#include "runtime/log.h"

namespace vornex::local {

namespace {

constexpr std::uint32_t kMaxContext = 2147483647;
constexpr const char* kEngineLogTarget = "vornex_llm_llamacpp::provider";
constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool"};

std::mutex backend_mu;
std::size_t backend_users =
    0;  // engines alive; the backend is set up for the first, freed after the last
std::atomic<std::size_t> live_models{0};

void acquire_backend() {
  std::lock_guard lock(backend_mu);
  if (backend_users++ == 0) {
    llama_backend_init();
    quiet_llama_logs();
  }
}

void release_backend() {
  std::lock_guard lock(backend_mu);
  if (--backend_users == 0) llama_backend_free();
}

std::string decode_text(int32_t rc) {
  if (rc == -1) return "Decode Error -1: n_tokens == 0";
  if (rc == 1) return "Decode Error 1: NoKvCacheSlot";
  return "Decode Error " + std::to_string(rc) + ": unknown";
}

/// UTF-8 across token boundaries: complete characters go out, an unfinished sequence waits for
/// the next piece, malformed bytes become U+FFFD.
class Utf8Stream {
 public:
  std::string feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t keep = unfinished_tail(pending_);
    std::string ready =
        base::utf8::decode_lossy(std::string_view(pending_).substr(0, pending_.size() - keep));
    pending_.erase(0, pending_.size() - keep);
    return ready;
  }
  /// What is left at the end: an unfinished character becomes U+FFFD.
  std::string finish() {
    std::string rest = base::utf8::decode_lossy(pending_);
    pending_.clear();
    return rest;
  }

 private:
  /// How many bytes at the end begin a character that needs more bytes than are there.
  static std::size_t unfinished_tail(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
      return need > back ? back : 0;
    }
    return 0;
  }
  std::string pending_;
};

std::optional<std::string> token_piece(const llama_vocab* vocab, llama_token token) {
  std::string buf(8, '\0');
  int32_t n =
      llama_token_to_piece(vocab, token, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
  if (n < 0) {
    buf.assign(static_cast<std::size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, token, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
    if (n < 0) return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string chatml_by_hand(const std::vector<LlamaCppChatMessageInput>& messages) {
  std::string out;
  for (const auto& m : messages) {
    out += "<|im_start|>";
    out += kRoleNames[static_cast<int>(m.role)];
    out += '\n';
    out += m.text;
    out += "<|im_end|>\n";
  }
  out += "<|im_start|>assistant\n";
  return out;
}

/// Releases the per-call llama.cpp objects in the order they must go.
struct CallResources {
  llama_context* ctx = nullptr;
  ggml_threadpool* threads = nullptr;
  llama_batch batch{};
  bool has_batch = false;
  llama_sampler* sampler = nullptr;
  ~CallResources() {
    if (sampler != nullptr) llama_sampler_free(sampler);
    if (has_batch) llama_batch_free(batch);
    if (ctx != nullptr) llama_free(ctx);
    if (threads != nullptr) ggml_threadpool_free(threads);
  }
};

void batch_add(llama_batch& batch, llama_token token, llama_pos pos, bool logits) {
  int i = batch.n_tokens;
  batch.token[i] = token;
  batch.pos[i] = pos;
  batch.n_seq_id[i] = 1;
  batch.seq_id[i][0] = 0;
  batch.logits[i] = logits;
  batch.n_tokens = i + 1;
}

}  // namespace

LlamaCppEngine::~LlamaCppEngine() {
  llama_model_free(model_);
  live_models.fetch_sub(1);
  release_backend();
}

std::size_t live_llama_cpp_models() {
  return live_models.load();
}

std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError> load_llama_cpp_engine_blocking(
    const std::filesystem::path& path, std::string name,
    std::optional<std::uint64_t> context_length, std::optional<std::uint32_t> n_gpu_layers) {
  const std::string& text = path.native();
  if (auto nul = text.find('\0'); nul != std::string::npos)
    return std::unexpected(
        LlamaCppError::load_failed("null byte in string at position " + std::to_string(nul)));
  if (!base::utf8::valid(text))
    return std::unexpected(
        LlamaCppError::load_failed("failed to convert path " + text + " to str"));
  // Opened once: a FIFO or a device stops here, and llama.cpp reads this very file, whatever
  // the path names by then.
  auto file = base::ReadableFile::open(path);
  if (!file)
    return std::unexpected(
        LlamaCppError::load_failed("cannot open " + text + ": " + file.error().text()));
  acquire_backend();
  llama_model_params params = llama_model_default_params();
  if (n_gpu_layers)
    params.n_gpu_layers = static_cast<int32_t>(std::min<std::uint32_t>(*n_gpu_layers, kMaxContext));
  GgufContextBound bound;
  auto loaded = load_checked_gguf(std::move(*file), path, params, GgufUse::Tokenize, &bound);
  if (!loaded) {
    release_backend();
    return std::unexpected(LlamaCppError::load_failed(loaded.error()));
  }
  llama_model* model = *loaded;
  // A length the caller configured is theirs; the one the file declares is taken only as far as
  // the file's size allows the buffers of a context that long.
  std::uint32_t n_ctx =
      context_length ? static_cast<std::uint32_t>(*context_length)
                     : static_cast<std::uint32_t>(std::max(0, llama_model_n_ctx_train(model)));
  if (!context_length && n_ctx > bound.tokens) {
    const std::string why = bound.key + " is " + std::to_string(n_ctx) + ": a context takes " +
                            std::to_string(bound.token_bytes) + " bytes a token, and " +
                            std::to_string(bound.allowance) +
                            " bytes are what the model's file allows";
    if (bound.tokens == 0) {
      llama_model_free(model);
      release_backend();
      return std::unexpected(LlamaCppError::load_failed(why + ": not one token fits"));
    }
    n_ctx = static_cast<std::uint32_t>(bound.tokens);
    VX_WARN(kEngineLogTarget, "{}; the context is cut to {} tokens", why, n_ctx);
  }
  // A learned position table has a row for each position it knows; llama.cpp would look up
  // positions past its end. A length the caller asked for is refused, the file's own is cut.
  if (n_ctx > bound.positions) {
    if (context_length) {
      llama_model_free(model);
      release_backend();
      return std::unexpected(LlamaCppError::load_failed(bound.longer_than_positions(n_ctx)));
    }
    VX_WARN(kEngineLogTarget,
            "{} is {}, longer than the {} positions of the model's position table "
            "(position_embd.weight); the context is cut to {} tokens",
            bound.key, n_ctx, bound.positions, bound.positions);
    n_ctx = static_cast<std::uint32_t>(bound.positions);
  }
  live_models.fetch_add(1);
  return std::make_shared<LlamaCppEngine>(model, std::move(name), text, n_ctx, bound.whole_prompt);
}

std::string build_llama_cpp_prompt(const LlamaCppEngine& engine,
                                   const std::vector<LlamaCppChatMessageInput>& messages) {
  std::vector<llama_chat_message> chat;
  std::size_t total = 0;
  for (const auto& m : messages) {
    if (m.text.find('\0') != std::string::npos) return chatml_by_hand(messages);
    chat.push_back({kRoleNames[static_cast<int>(m.role)].data(), m.text.c_str()});
    total += m.text.size();
  }
  const char* tmpl = llama_model_chat_template(engine.model(), nullptr);
  if (tmpl == nullptr) tmpl = "chatml";
  std::string buf(2 * total + 256, '\0');
  int32_t n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(),
                                        static_cast<int32_t>(buf.size()));
  if (n > static_cast<int32_t>(buf.size())) {
    buf.assign(static_cast<std::size_t>(n), '\0');
    n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), n);
  }
  if (n < 0) return chatml_by_hand(messages);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

namespace {

/// How a generation ended, before its caller is told. With a sink, `result` holds what is still
/// to go there: the text of an unfinished character at the end, and the finish reason.
struct Ended {
  std::expected<LlamaCppInferenceResult, LlamaCppError> result;
  bool reader_left = false;
};

Ended generate_on(const LlamaCppEngine& engine,
                  const std::vector<LlamaCppChatMessageInput>& messages,
                  const LlamaCppLimits& limits, const LlamaCppSink* sink) {
  auto fail = [&](std::string detail) -> Ended {
    return {std::unexpected(LlamaCppError::inference_failed(std::move(detail)))};
  };
  const llama_vocab* vocab = llama_model_get_vocab(engine.model());
  const std::uint32_t n_ctx = engine.context_size();
  if (n_ctx > kMaxContext)
    return fail("context size " + std::to_string(n_ctx) + " exceeds 2147483647");

  std::string prompt = build_llama_cpp_prompt(engine, messages);
  if (auto nul = prompt.find('\0'); nul != std::string::npos)
    return fail("tokenization failed: nul byte found in provided data at position: " +
                std::to_string(nul));
  if (prompt.size() > static_cast<std::size_t>(INT32_MAX))
    return fail("tokenization failed: prompt too long");
  std::vector<llama_token> tokens;
  int32_t n = 0;
  try {
    // The caller's text: whatever llama.cpp's tokenizer asserts of it fails the call.
    AssertionsRefused refused;
    n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), nullptr, 0, true,
                       true);
    if (n == INT32_MIN) return fail("tokenization failed: token count exceeds the int32 range");
    tokens.resize(static_cast<std::size_t>(n < 0 ? -n : n));
    n = llama_tokenize(vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                       static_cast<int32_t>(tokens.size()), true, true);
  } catch (const std::exception& e) {
    return fail(std::string("tokenization failed: ") + e.what());
  }
  if (n < 0) return fail("tokenization failed: llama_tokenize returned " + std::to_string(n));
  tokens.resize(static_cast<std::size_t>(n));
  const std::uint32_t n_prompt = static_cast<std::uint32_t>(tokens.size());

  // Checked before the context is made: llama.cpp takes a size of 0 for the model's training
  // length, and a prompt that cannot fit is no reason to allocate the buffers.
  if (n_ctx == 0 || n_prompt > n_ctx)
    return fail("failed to add token to batch: Insufficient Space of " + std::to_string(n_ctx));

  ComputingWith computing(engine.path());
  CallResources call;
  llama_context_params cparams = context_params_for_this_machine();
  cparams.n_ctx = n_ctx;
  cparams.n_batch = n_ctx;
  if (engine.whole_prompt()) cparams.n_ubatch = n_ctx;
  {
    AssertionsRefused refused;
    call.ctx = llama_init_from_model(engine.model(), cparams);
  }
  if (call.ctx == nullptr) return fail("failed to create context: null reference from llama.cpp");
  // Without a pool of its own, the CPU backend starts and joins its worker threads for every
  // decode, that is for every generated token. One pool for the call, with the context's thread
  // count; should it fail to start, the backend's own per-decode threads still do the work.
  ggml_threadpool_params pool = ggml_threadpool_params_default(cparams.n_threads);
  call.threads = ggml_threadpool_new(&pool);
  if (call.threads != nullptr) llama_attach_threadpool(call.ctx, call.threads, nullptr);
  call.batch = llama_batch_init(static_cast<int32_t>(n_ctx), 0, 1);
  call.has_batch = true;
  for (std::uint32_t i = 0; i < n_prompt; ++i)
    batch_add(call.batch, tokens[i], static_cast<llama_pos>(i), i + 1 == n_prompt);
  if (int32_t rc = llama_decode(call.ctx, call.batch); rc != 0)
    return fail("prompt decode failed: " + decode_text(rc));

  std::uint32_t budget = n_ctx - n_prompt;
  std::string finish = "length";
  if (limits.max_tokens) budget = std::min(budget, *limits.max_tokens);

  llama_sampler_chain_params sparams = llama_sampler_chain_default_params();
  sparams.no_perf = false;
  call.sampler = llama_sampler_chain_init(sparams);
  llama_sampler_chain_add(call.sampler, llama_sampler_init_temp(0.8f));
  llama_sampler_chain_add(call.sampler, llama_sampler_init_top_p(0.95f, 1));
  llama_sampler_chain_add(call.sampler, llama_sampler_init_min_p(0.05f, 1));
  llama_sampler_chain_add(call.sampler, llama_sampler_init_dist(1234));

  const auto started = std::chrono::steady_clock::now();
  Utf8Stream utf8;
  std::string text;
  std::uint32_t generated = 0;
  while (generated < budget) {
    llama_token token = llama_sampler_sample(call.sampler, call.ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) {
      finish = "stop";
      break;
    }
    std::string piece;
    if (auto bytes = token_piece(vocab, token)) piece = utf8.feed(*bytes);
    if (sink != nullptr) {
      if (!(*sink)(LlamaCppInferenceChunk{std::move(piece), std::nullopt}))
        return {LlamaCppInferenceResult{}, true};
    } else {
      text += piece;
    }
    call.batch.n_tokens = 0;
    batch_add(call.batch, token, static_cast<llama_pos>(n_prompt + generated), true);
    if (int32_t rc = llama_decode(call.ctx, call.batch); rc != 0)
      return fail("decode failed during generation: " + decode_text(rc));
    ++generated;
  }
  std::string rest = utf8.finish();
  const auto elapsed = std::chrono::steady_clock::now() - started;

  LlamaCppInferenceResult result;
  if (sink != nullptr) {
    if (!rest.empty()) result.content = std::move(rest);
    result.finish_reason = std::move(finish);
    return {std::move(result)};
  }
  text += rest;
  if (!text.empty()) result.content = std::move(text);
  result.finish_reason = std::move(finish);
  result.model = engine.name();
  result.usage.prompt_tokens = n_prompt;
  result.usage.completion_tokens = generated;
  result.usage.total_tokens = n_prompt + generated;
  result.usage.total_time_sec = std::chrono::duration<float>(elapsed).count();
  return {std::move(result)};
}

}  // namespace

std::expected<LlamaCppInferenceResult, LlamaCppError> run_llama_cpp_generation(
    std::shared_ptr<LlamaCppEngine> engine, const std::vector<LlamaCppChatMessageInput>& messages,
    const LlamaCppLimits& limits, const LlamaCppSink* sink, const std::function<void()>& released) {
  Ended ended = generate_on(*engine, messages, limits, sink);
  // The call's context is gone by now: should an unload have come meanwhile, the model goes here.
  engine.reset();
  if (released) released();
  if (sink == nullptr || ended.reader_left) return std::move(ended.result);
  if (!ended.result) {
    (*sink)(std::unexpected(ended.result.error()));
    return std::move(ended.result);
  }
  LlamaCppInferenceResult& last = *ended.result;
  if (last.content && !(*sink)(LlamaCppInferenceChunk{std::move(last.content), std::nullopt}))
    return LlamaCppInferenceResult{};
  (*sink)(LlamaCppInferenceChunk{std::nullopt, std::move(last.finish_reason)});
  return LlamaCppInferenceResult{};
}

}  // namespace vornex::local
