// The llama.cpp provider: the engine slot, model path resolution (local file or hub download),
// whole and streamed generation on the blocking pool, and the model interfaces over them.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/utf8.h"
#include "local/cache/model_cache.h"
#include "local/llamacpp/engine.h"
#include "local/llamacpp/llamacpp.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "runtime/rt.h"

namespace vornex::local {

namespace fs = std::filesystem;

/// Back-pressure between a generating thread and the stream's reader: at most kStreamCapacity
/// items wait unread; a reader that leaves wakes the producer, whose next send then fails. It also
/// tells an unload whether the generation of a stream nobody reads still holds the engine.
struct LlamaCppStreamGate {
  // Guards the counter, both flags and `on_release`. `unload` locks it while holding
  // `Streams::mu`, so code that holds a gate's lock must not go on to take `Streams::mu`.
  std::mutex mu;
  std::condition_variable cv;
  // Raised by `send_blocking` before an item enters the channel, lowered by `GatedStream::next`
  // once it has come out.
  std::size_t queued = 0;
  // Set when the `GatedStream` is destroyed and not cleared again.
  bool closed = false;
  bool holds_engine = false;
  std::vector<rt::OneshotSender<bool>> on_release;  // unloads waiting for the engine to go

  /// Marks the engine let go of and tells the unloads that wait for it.
  void released() {
    // The waiting senders are swapped out under the lock and answered after it is dropped, so
    // nothing woken by them meets a mutex still held here.
    std::vector<rt::OneshotSender<bool>> waiting;
    {
      std::lock_guard lock(mu);
      holds_engine = false;
      waiting.swap(on_release);
    }
    for (auto& tx : waiting) tx.send(true);
  }
};

/// The streams a provider started whose generations may still run.
struct LlamaCppProvider::Streams {
  std::mutex mu;
  // Weak, so that this list does not prolong a gate's life; `generate_stream` sweeps out the
  // expired entries.
  std::vector<std::weak_ptr<LlamaCppStreamGate>> gates;
};

namespace {

constexpr const char* kLogTarget = "vornex_llm_llamacpp::provider";
constexpr std::size_t kStreamCapacity = 32;
constexpr std::string_view kPanicked = "blocking task panicked: ";

using StreamGate = LlamaCppStreamGate;

/// A streamed generation's hold on the engine. Let go of when the generation ends, or when its
/// job is dropped unrun; either way its stream's gate learns of it.
class StreamHold {
 public:
  StreamHold(std::shared_ptr<LlamaCppEngine> engine, std::shared_ptr<StreamGate> gate)
      : engine_(std::move(engine)), gate_(std::move(gate)) {}
  // Moving leaves both pointers of the source null, so the destructor of a moved-from hold signals
  // nothing. Without that, handing the hold to the blocking job would report the engine as
  // released before the generation began.
  StreamHold(StreamHold&&) = default;
  StreamHold& operator=(StreamHold&&) = delete;
  ~StreamHold() { let_go(); }

  /// The engine, for the generation to hold and let go of itself.
  std::shared_ptr<LlamaCppEngine> take() { return std::move(engine_); }
  // The engine goes first, then the gate is told, so an unload woken by the gate finds this
  // reference already gone. `gate_` is emptied before the call, which makes a second call, such as
  // the destructor's after an explicit one, do nothing.
  void let_go() {
    engine_.reset();
    if (gate_) std::exchange(gate_, nullptr)->released();
  }

 private:
  std::shared_ptr<LlamaCppEngine> engine_;
  std::shared_ptr<StreamGate> gate_;
};

// Takes a place in the queue, blocking the calling thread while 32 items wait unread, then sends.
// False tells the generation to stop.
bool send_blocking(const rt::Sender<LlamaCppStreamItem>& tx, StreamGate& gate,
                   LlamaCppStreamItem item) {
  {
    std::unique_lock lock(gate.mu);
    gate.cv.wait(lock, [&] { return gate.closed || gate.queued < kStreamCapacity; });
    if (gate.closed) return false;
    // Counted before the send: the reader may take the item at once, and lowering an unsigned
    // count that had not yet been raised would wrap it around.
    ++gate.queued;
  }
  return tx.send(std::move(item));
}

class GatedStream final : public LlamaCppChunkStream {
 public:
  GatedStream(rt::Receiver<LlamaCppStreamItem> rx, std::shared_ptr<StreamGate> gate)
      : rx_(std::move(rx)), gate_(std::move(gate)) {}
  // Closing under the lock means a producer either sees `closed` in its wait condition or is
  // already waiting and gets the wake-up; it cannot slip between the two.
  ~GatedStream() override {
    std::lock_guard lock(gate_->mu);
    gate_->closed = true;
    gate_->cv.notify_all();
  }
  rt::awaitable<std::optional<LlamaCppStreamItem>> next() override {
    std::optional<LlamaCppStreamItem> item = co_await rx_.recv();
    // An empty item is the end of the channel and was never counted, so it frees no place. Waking
    // one thread is enough, since the sends of a stream follow one another.
    if (item) {
      std::lock_guard lock(gate_->mu);
      --gate_->queued;
      gate_->cv.notify_one();
    }
    co_return item;
  }

 private:
  rt::Receiver<LlamaCppStreamItem> rx_;
  std::shared_ptr<StreamGate> gate_;
};

// Runs detached from the call that started it, so it takes its arguments by value: the coroutine's
// frame owns them, and the `provider` handle keeps the provider alive while its engine loads.
rt::awaitable<void> run_stream(std::shared_ptr<LlamaCppProvider> provider,
                               std::vector<LlamaCppChatMessageInput> messages,
                               LlamaCppLimits limits, rt::Sender<LlamaCppStreamItem> tx,
                               std::shared_ptr<StreamGate> gate) {
  auto loading = provider->load_engine();
  auto engine = co_await std::move(loading);
  if (!engine) {
    // Nothing has been queued yet, so this send finds room without waiting for the reader.
    send_blocking(tx, *gate, std::unexpected(std::move(engine.error())));
    co_return;
  }
  {
    // Raised before the hold exists, because the hold lowers it. Raised any later, it could come
    // after the job had already let go, and would then stay up with nothing left to lower it.
    std::lock_guard lock(gate->mu);
    gate->holds_engine = true;
  }
  StreamHold hold(std::move(*engine), gate);
  auto job = rt::spawn_blocking(
      [hold = std::move(hold), messages = std::move(messages), limits, tx, gate]() mutable {
        // Copied out so that the lock is dropped before `let_go`, which reaches `released()` and
        // locks the same non-recursive mutex.
        bool unread = false;
        {
          std::lock_guard lock(gate->mu);
          unread = gate->closed;
        }
        if (unread) {  // nobody reads: not even the prompt is worth decoding
          hold.let_go();
          return;
        }
        LlamaCppSink sink = [&](LlamaCppStreamItem item) {
          return send_blocking(tx, *gate, std::move(item));
        };
        // `take()` empties the hold's engine pointer, so the generation owns that reference and
        // drops it before it calls back; `let_go` then has just the gate to tell. The finishing
        // chunk is sent after that, so an unload need not wait for it to be read.
        run_llama_cpp_generation(hold.take(), messages, limits, &sink, [&] { hold.let_go(); });
      });
  // Ordinary generation errors have already gone through the sink by now. What the join reports is
  // a job that did not run to its end.
  auto joined = co_await job.join();
  if (!joined)  // the generation ended abnormally: say so rather than end as if complete
    send_blocking(tx, *gate,
                  std::unexpected(LlamaCppError::inference_failed(std::string(kPanicked) +
                                                                  joined.error().message())));
}

/// The engine stream seen as a completion stream.
class AdaptedStream final : public llm::ChunkStream {
 public:
  explicit AdaptedStream(std::unique_ptr<LlamaCppChunkStream> inner) : inner_(std::move(inner)) {}
  rt::awaitable<std::optional<llm::StreamItem>> next() override {
    std::optional<LlamaCppStreamItem> item = co_await inner_->next();
    // Two layers to unwrap: an empty optional is the end of the stream, and a present item holds
    // either a chunk or the error that ended the generation.
    if (!item) co_return std::nullopt;
    if (!*item)
      co_return llm::StreamItem(std::unexpected(llm::VornexError(
          llm::CompletionFailure{llm::CompletionFailure::Kind::Stream, item->error().display()})));
    llm::StreamChunk chunk;
    chunk.delta = std::move((*item)->delta);
    chunk.finish_reason = std::move((*item)->finish_reason);
    co_return llm::StreamItem(std::move(chunk));
  }

 private:
  std::unique_ptr<LlamaCppChunkStream> inner_;
};

// Paths with these prefixes are never tried as hub references: "./models/a/x.gguf" that does not
// exist is reported as not found, although it has enough slashes.
bool is_explicit_local(std::string_view path) {
  return path.starts_with("/") || path.starts_with("./") || path.starts_with("../");
}

/// The model file of `options`: a file at the path, or the hub file it names, downloaded.
rt::awaitable<std::expected<fs::path, LlamaCppError>> resolve_model_file(LlamaCppOptions options) {
  if (!options.model_path)
    co_return std::unexpected(
        LlamaCppError::invalid_options("model_path is required for llama.cpp inference"));
  const std::string& path = *options.model_path;
  std::error_code ec;
  // An existing file wins over the hub reading of the same text. With `ec` passed, a failing
  // lookup does not throw and counts as "not there".
  if (fs::exists(fs::path(path), ec)) co_return fs::path(path);
  // The slash count decides what a missing path meant: "x.gguf" (0) is a missing file, "org/repo"
  // (1) lacks a file name, and "org/repo/x.gguf" (2) is downloaded as file "x.gguf" of "org/repo".
  const std::size_t slashes = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  if (slashes == 0 || is_explicit_local(path))
    co_return std::unexpected(LlamaCppError::load_failed("model file not found: " + path));
  if (slashes == 1)
    co_return std::unexpected(LlamaCppError::invalid_options(
        "model_path \"" + path +
        "\" looks like a HuggingFace repo ID but no filename was specified. "
        "Use format: \"org/repo/model-file.gguf\""));
  std::string repo_id = path.substr(0, path.rfind('/'));
  std::string filename = path.substr(path.rfind('/') + 1);
  VX_INFO(kLogTarget, "downloading model from HuggingFace Hub repo_id={} filename={}", repo_id,
          filename);
  // Kept in the coroutine's frame, so the cache outlives the download awaited below.
  std::optional<ModelCache> cache;
  if (options.cache_dir) {
    cache = ModelCache::with_dir(*options.cache_dir);
  } else {
    auto opened = ModelCache::open_default();
    if (!opened)
      co_return std::unexpected(
          LlamaCppError::load_failed("failed to init model cache: " + opened.error().display()));
    cache = std::move(*opened);
  }
  auto downloading = cache->download(std::move(repo_id), std::move(filename));
  auto downloaded = co_await std::move(downloading);
  if (!downloaded)
    co_return std::unexpected(
        LlamaCppError::load_failed("failed to download model: " + downloaded.error().display()));
  co_return std::move(*downloaded);
}

}  // namespace

std::string LlamaCppError::display() const {
  switch (kind) {
    case Kind::InvalidOptions:
      return "llama.cpp invalid options: " + detail;
    case Kind::ModelLoadFailed:
      return "llama.cpp model load failed: " + detail;
    case Kind::InferenceFailed:
      return "llama.cpp inference failed: " + detail;
    case Kind::EngineNotAvailable:
      return "llama.cpp engine not available: compile with the `engine` feature";
  }
  // Reached only by a `kind` outside the enumerators; the switch returns for all four.
  return detail;
}

llm::VornexError llama_cpp_vornex_error(const LlamaCppError& error) {
  return llm::VornexError::provider("llamacpp", error.display());
}

std::vector<LlamaCppChatMessageInput> convert_messages_for_llama_cpp(
    const std::vector<llm::ChatMessage>& messages) {
  std::vector<LlamaCppChatMessageInput> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    LlamaCppChatMessageInput input;
    // Converts by number, so both role enums must list their roles in the same order: the value
    // later picks the name from `kRoleNames`.
    input.role = static_cast<LlamaCppChatRole>(m.role);
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      input.text = *text;
    } else {
      // Cleared by the first text part, not the first part, so a leading image adds no blank line:
      // image, "a", image, "b" gives "a\nb". A message without text parts stays in the list with
      // empty text.
      bool first = true;
      for (const auto& part : llm::as_parts(m.content)) {
        if (const auto* t = std::get_if<llm::TextPart>(&part)) {
          if (!first) input.text += '\n';
          input.text += t->text;
          first = false;
        }
      }
    }
    out.push_back(std::move(input));
  }
  return out;
}

std::expected<std::shared_ptr<LlamaCppProvider>, LlamaCppError> LlamaCppProvider::create(
    LlamaCppOptions options) {
  if (options.model_path && options.model_path->empty())
    return std::unexpected(
        LlamaCppError::invalid_options("model_path must not be empty when specified"));
  if (options.device && options.device->empty())
    return std::unexpected(
        LlamaCppError::invalid_options("device must not be empty when specified"));
  if (options.context_length && *options.context_length > 2147483647)
    return std::unexpected(
        LlamaCppError::invalid_options("context_length must not exceed 2147483647"));
  // The constructor is private, which rules out `make_shared`. Shared ownership is required,
  // because `generate_stream` calls `shared_from_this`.
  return std::shared_ptr<LlamaCppProvider>(new LlamaCppProvider(std::move(options)));
}

LlamaCppProvider::LlamaCppProvider(LlamaCppOptions options)
    : options_(std::move(options)), streams_(std::make_unique<Streams>()) {}
// Defined here because destroying `streams_` needs the complete `Streams` type, which the header
// only declares.
LlamaCppProvider::~LlamaCppProvider() = default;

rt::awaitable<std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError>>
LlamaCppProvider::load_engine() {
  {
    // The quick path for a loaded model. The block ends the read lock before the write lock is
    // requested; holding both would make this call wait for itself.
    auto slot = co_await engine_.read();
    if (*slot) co_return *slot;
  }
  // Held through the download and the load, so callers arriving together cause one load: the
  // others wait here and find the slot filled at the second check. After a failure the slot stays
  // empty and the next call tries again.
  auto slot = co_await engine_.write();
  if (*slot) co_return *slot;
  auto resolving = resolve_model_file(options_);
  auto file = co_await std::move(resolving);
  if (!file) co_return std::unexpected(std::move(file.error()));
  std::string name =
      file->has_filename() ? base::utf8::decode_lossy(file->filename().native()) : "llamacpp";
  VX_INFO(kLogTarget, "loading llama.cpp model model_path={}", file->string());
  auto job = rt::spawn_blocking([path = *file, name = std::move(name),
                                 ctx = options_.context_length, gpu = options_.n_gpu_layers] {
    return load_llama_cpp_engine_blocking(path, name, ctx, gpu);
  });
  auto joined = co_await job.join();
  if (!joined)
    co_return std::unexpected(
        LlamaCppError::load_failed(std::string(kPanicked) + joined.error().message()));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  *slot = **joined;
  // The slot has its own copy of the handle, so moving this one out to the caller leaves the model
  // loaded.
  co_return std::move(**joined);
}

rt::awaitable<std::expected<LlamaCppInferenceResult, LlamaCppError>> LlamaCppProvider::generate(
    std::vector<LlamaCppChatMessageInput> messages, LlamaCppLimits limits) {
  auto loading = load_engine();
  auto engine = co_await std::move(loading);
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // The job's function lets go of the engine before its result is published: once this call
  // returns, it keeps no model alive.
  auto job = rt::spawn_blocking(
      [engine = std::move(*engine), messages = std::move(messages), limits]() mutable {
        // A null sink makes the generation collect its text into the returned result.
        return run_llama_cpp_generation(std::move(engine), messages, limits, nullptr);
      });
  auto joined = co_await job.join();
  if (!joined)
    co_return std::unexpected(
        LlamaCppError::inference_failed(std::string(kPanicked) + joined.error().message()));
  // A generation that failed in the ordinary way is inside `*joined` and passes through unchanged.
  co_return std::move(*joined);
}

std::unique_ptr<LlamaCppChunkStream> LlamaCppProvider::generate_stream(
    std::vector<LlamaCppChatMessageInput> messages, LlamaCppLimits limits) {
  auto gate = std::make_shared<StreamGate>();
  {
    std::lock_guard lock(streams_->mu);
    // Swept at each new stream, which keeps the list from growing with streams long finished.
    std::erase_if(streams_->gates, [](const auto& g) { return g.expired(); });
    streams_->gates.push_back(gate);
  }
  auto [tx, rx] = rt::channel<LlamaCppStreamItem>();
  // The generation starts now, not at the first `next()`. `gate` is copied here because the next
  // line moves it away.
  rt::spawn(run_stream(shared_from_this(), std::move(messages), limits, std::move(tx), gate));
  return std::make_unique<GatedStream>(std::move(rx), std::move(gate));
}

// The configured path as given, whereas a response's `model` is the loaded file's name.
std::string LlamaCppProvider::model_id() const {
  return options_.model_path.value_or("llamacpp");
}

rt::awaitable<llm::Result<llm::CompletionResponse>> LlamaCppProvider::do_complete(
    llm::CompletionRequest request) {
  auto generating = generate(convert_messages_for_llama_cpp(request.messages),
                             LlamaCppLimits{request.max_tokens});
  auto result = co_await std::move(generating);
  if (!result) co_return std::unexpected(llama_cpp_vornex_error(result.error()));
  llm::CompletionResponse response;
  response.content = std::move(result->content);
  response.model = std::move(result->model);
  response.finish_reason = std::move(result->finish_reason);
  core::TokenUsage usage;
  usage.prompt_tokens = result->usage.prompt_tokens;
  usage.completion_tokens = result->usage.completion_tokens;
  usage.total_tokens = result->usage.total_tokens;
  response.usage = usage;
  const double ms = static_cast<double>(result->usage.total_time_sec) * 1000.0;
  // Converting a double outside the target's range is undefined, so both ends are caught first.
  // `!(ms > 0)` also catches NaN, and the upper constant rounds to 2^64 as a double, the first
  // value that does not fit. Fractions are dropped: 0.0004 s is 0.4 ms and becomes 0.
  const std::uint64_t whole = !(ms > 0)                      ? 0
                              : ms >= 18446744073709551615.0 ? UINT64_MAX
                                                             : static_cast<std::uint64_t>(ms);
  // The same figure fills both fields. Its clock starts after the prompt is decoded, so loading
  // and prompt time are not in it.
  response.timing = llm::RequestTiming{std::nullopt, whole, whole};
  co_return response;
}

rt::awaitable<llm::Result<llm::ChunkStreamPtr>> LlamaCppProvider::do_stream(
    llm::CompletionRequest request) {
  // No error is returned from here: a model that fails to load shows up as an item of the stream.
  auto inner = generate_stream(convert_messages_for_llama_cpp(request.messages),
                               LlamaCppLimits{request.max_tokens});
  co_return llm::ChunkStreamPtr(std::make_unique<AdaptedStream>(std::move(inner)));
}

rt::awaitable<llm::Result<void>> LlamaCppProvider::load() {
  auto loading = load_engine();
  auto engine = co_await std::move(loading);
  if (!engine) co_return std::unexpected(llama_cpp_vornex_error(engine.error()));
  co_return llm::Result<void>();
}

rt::awaitable<llm::Result<void>> LlamaCppProvider::unload() {
  std::shared_ptr<LlamaCppEngine> released;
  {
    // Waits for a load in progress, which holds this lock to its end. The handle is moved out so
    // that the model is not freed under the lock.
    auto slot = co_await engine_.write();
    released = std::move(*slot);
    slot->reset();
  }
  // A stream nobody reads any more ends its generation at the next token: wait for it, so that
  // it keeps no model alive past this call. Generations still being read keep theirs to their end.
  std::vector<rt::OneshotReceiver<bool>> ending;
  {
    // Receivers are only gathered under these mutexes and awaited after both are dropped; a
    // `co_await` in here would suspend with them held.
    std::lock_guard lock(streams_->mu);
    for (const auto& weak : streams_->gates) {
      // Declared before `gate_lock`, so it is destroyed after it: should this be the last handle,
      // the mutex is unlocked before it goes.
      auto gate = weak.lock();
      if (!gate) continue;
      std::lock_guard gate_lock(gate->mu);
      // Checked and registered under one lock, the one `released()` takes: either the engine is
      // already let go of and there is nothing to wait for, or the sender is in the list before it
      // is swapped out.
      if (!gate->closed || !gate->holds_engine) continue;
      auto [tx, rx] = rt::oneshot<bool>();
      gate->on_release.push_back(std::move(tx));
      ending.push_back(std::move(rx));
    }
  }
  // The model is freed here, or when the last generation that holds it ends; freeing it runs
  // llama.cpp's clean-up, so it happens on the blocking pool.
  if (released) {
    auto job = rt::spawn_blocking([engine = std::move(released)]() mutable { engine.reset(); });
    // Awaited so that, when this was the last handle, the model is gone before `unload` returns.
    co_await job.join();
  }
  for (auto& rx : ending) {
    auto receiving = rx.recv();
    co_await std::move(receiving);
  }
  co_return llm::Result<void>();
}

rt::awaitable<bool> LlamaCppProvider::is_loaded() {
  // Waits while a load or an unload holds the write lock, so asking during a load gives the answer
  // from after it.
  auto slot = co_await engine_.read();
  co_return static_cast<bool>(*slot);
}

}  // namespace vornex::local
