// The local engines this build does not carry: the multimodal (mistral.rs) provider, whisper.cpp,
// Piper and image diffusion. Their options, checks and message conversion are real; every
// operation that needs the engine answers that it is not available.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "llm/compute.h"
#include "llm/model.h"
#include "local/manager/local_model.h"

namespace vornex::local {

// ---- multimodal engine (mistral.rs) -------------------------------------------------------------

struct MistralRsOptions {
  std::string model_id;
  std::optional<std::string> quantization;
  std::optional<std::string> device;
  std::optional<std::uint64_t> context_length;
  std::optional<std::uint64_t> max_batch_size;
  std::optional<std::string> chat_template;
  std::optional<std::filesystem::path> cache_dir;
  bool vision = false;
};

struct MistralRsError {
  enum class Kind : std::uint8_t {
    InvalidOptions,
    InitFailed,
    InferenceFailed,
    EngineNotAvailable
  };
  Kind kind = Kind::EngineNotAvailable;
  std::string detail;
  /// "mistral.rs invalid options: ..." and so on; the fixed not-available sentence.
  std::string display() const;
};

enum class ChatRole : std::uint8_t { System, User, Assistant, Tool };

/// Raw encoded image bytes, or a local file path (not opened here).
using InferenceImageSource = std::variant<std::vector<std::uint8_t>, std::filesystem::path>;

struct ChatMessageInput {
  ChatRole role = ChatRole::User;
  std::string text;
  std::vector<InferenceImageSource> images;
};

/// Each message's text parts joined with "\n" and its images; URL, provider-file and
/// content-handle images and undecodable base64 are refused (unsupported).
llm::Result<std::vector<ChatMessageInput>> convert_messages_for_mistralrs(
    const std::vector<llm::ChatMessage>& messages);

class MistralRsProvider final : public llm::CompletionModel, public LocalModel {
 public:
  /// Refuses an empty model id.
  static std::expected<std::shared_ptr<MistralRsProvider>, MistralRsError> create(
      MistralRsOptions options);
  const MistralRsOptions& options() const { return options_; }

  std::string model_id() const override { return options_.model_id; }
  rt::awaitable<llm::Result<llm::CompletionResponse>> do_complete(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<llm::ChunkStreamPtr>> do_stream(
      llm::CompletionRequest request) override;
  rt::awaitable<llm::Result<void>> load() override;
  rt::awaitable<llm::Result<void>> unload() override;
  rt::awaitable<bool> is_loaded() override;

 private:
  explicit MistralRsProvider(MistralRsOptions options) : options_(std::move(options)) {}
  MistralRsOptions options_;
};

// ---- whisper.cpp --------------------------------------------------------------------------------

enum class WhisperModel : std::uint8_t { Tiny, Base, Small, Medium, LargeV3 };
/// "tiny", "base", "small", "medium", "large-v3".
const char* whisper_model_name(WhisperModel model);

struct WhisperOptions {
  WhisperModel model = WhisperModel::Small;
  std::optional<std::string> device;
  std::optional<std::string> language;
  std::optional<bool> diarize;
  std::optional<std::string> cache_dir;
};

struct WhisperError {
  enum class Kind : std::uint8_t {
    EngineNotAvailable,
    InvalidOptions,
    ModelLoadFailed,
    TranscriptionFailed,
    Io
  };
  Kind kind = Kind::EngineNotAvailable;
  std::string detail;
  std::string display() const;
};

/// The local file a transcription request names: a file source as it is, else `audio_url` when it
/// is neither empty nor an http(s) URL. Other sources are refused (unsupported); a request with
/// no audio at all is a provider error.
llm::Result<std::filesystem::path> whisper_audio_path(const llm::TranscriptionRequest& request);

/// Speech to text on whisper.cpp. Transcription requests are checked for real; one that passes,
/// and every `load`, answers that the engine is not available. Jobs are refused: transcription is
/// a direct call.
class WhisperCppProvider final : public llm::TranscriptionProvider, public LocalModel {
 public:
  /// Refuses an empty device, then an empty language.
  static std::expected<std::shared_ptr<WhisperCppProvider>, WhisperError> create(
      WhisperOptions options);
  const WhisperOptions& options() const { return options_; }

  std::string provider_id() const override { return "whispercpp"; }
  rt::awaitable<llm::Result<llm::JobHandle>> submit(llm::ComputeRequest request) override;
  rt::awaitable<llm::Result<llm::JobStatus>> status(llm::JobHandle job) override;
  rt::awaitable<llm::Result<llm::ComputeResult>> result(llm::JobHandle job) override;
  rt::awaitable<llm::Result<void>> cancel(llm::JobHandle job) override;
  /// Diarisation is refused first, then the audio source; a request that passes both fails with
  /// the not-available error.
  rt::awaitable<llm::Result<llm::TranscriptionResult>> transcribe(
      llm::TranscriptionRequest request) override;

  rt::awaitable<llm::Result<void>> load() override;
  rt::awaitable<llm::Result<void>> unload() override;
  rt::awaitable<bool> is_loaded() override;

 private:
  explicit WhisperCppProvider(WhisperOptions options) : options_(std::move(options)) {}
  WhisperOptions options_;
};

// ---- Piper --------------------------------------------------------------------------------------

struct PiperOptions {
  std::optional<std::string> model_id;
  std::optional<std::uint32_t> speaker_id;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> cache_dir;
};

/// "piper invalid options: " followed by the detail, when the options are refused.
std::optional<std::string> check_piper_options(const PiperOptions& options);
/// What every synthesis answers: no Piper engine is built in.
inline constexpr const char* kPiperNotAvailable =
    "piper engine not available: build with the `piper/engine` feature";

// ---- image diffusion ----------------------------------------------------------------------------

enum class DiffusionScheduler : std::uint8_t { Euler, EulerA, Dpm, Ddim };
/// "euler", "euler_a", "dpm", "ddim".
const char* diffusion_scheduler_name(DiffusionScheduler scheduler);

struct DiffusionOptions {
  std::optional<std::string> model_id;
  std::optional<std::string> device;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> num_inference_steps;
  std::optional<float> guidance_scale;
  DiffusionScheduler scheduler = DiffusionScheduler::EulerA;
  std::optional<std::string> cache_dir;
};

/// "diffusion invalid options: " followed by the first refused field, when the options are refused.
std::optional<std::string> check_diffusion_options(const DiffusionOptions& options);
/// What every image generation answers, naming the settings it would have used.
std::string diffusion_not_wired_message(const DiffusionOptions& options);

}  // namespace vornex::local
