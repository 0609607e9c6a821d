// The local engines this build does not carry: option checks, message conversion and the
// not-available answers.
#include "local/unavailable/engines.h"

#include <fmt/format.h>

#include "base/text.h"
#include "runtime/log.h"

namespace vornex::local {

namespace {

// Validates options and requests for several local engines, then answers that the engine is
// missing. The providers are built through `create`, which checks the options first. A completion
// request goes through message conversion and a transcription request through the audio path
// lookup, so a malformed request gets its own specific error and a well-formed one gets the
// not-available error. Loading fails, unloading succeeds and the loaded state stays false, which
// keeps the three answers consistent. The Piper and diffusion parts are free functions that check
// options or build text.
constexpr const char* kMistralNotAvailable =
    "mistral.rs engine not available: compile with the `engine` feature";
constexpr const char* kWhisperNotAvailable =
    "whisper.cpp engine not available -- build with the `engine` feature";
constexpr const char* kWhisperNoJobQueue =
    "whisper.cpp does not expose a job queue -- transcription is synchronous";
// Log target shared by the whisper.cpp messages below.
constexpr const char* kWhisperLog = "vornex_llm::backends::whispercpp";

/// A content kind as messages name it ("ThreeDModel").
constexpr std::string_view kContentKindVariants[] = {"Image",       "Audio", "Video",   "Document",
                                                     "ThreeDModel", "Cad",   "Archive", "Font",
                                                     "Code",        "Data",  "Other"};

// Puts the display text into the general provider error under the id "mistralrs", so callers of
// the model interface see one error type.
llm::VornexError mistral_provider_error(const MistralRsError& error) {
  return llm::VornexError::provider("mistralrs", error.display());
}

}  // namespace

// Prefixes the detail according to the kind. The not-available kind ignores `detail`, so a
// default-constructed error already gives the full sentence.
std::string MistralRsError::display() const {
  switch (kind) {
    case Kind::InvalidOptions:
      return "mistral.rs invalid options: " + detail;
    case Kind::InitFailed:
      return "mistral.rs init failed: " + detail;
    case Kind::InferenceFailed:
      return "mistral.rs inference failed: " + detail;
    case Kind::EngineNotAvailable:
      return kMistralNotAvailable;
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return detail;
}

// Produces one output per message, in order. The first image that cannot be used ends the whole
// conversion, and the messages converted so far are dropped.
llm::Result<std::vector<ChatMessageInput>> convert_messages_for_mistralrs(
    const std::vector<llm::ChatMessage>& messages) {
  std::vector<ChatMessageInput> out;
  // A starting capacity, not a limit; the vector grows with longer conversations.
  out.reserve(4);
  for (const auto& m : messages) {
    ChatMessageInput input;
    // The cast carries the number across, so ChatRole must list its roles with the same values as
    // the message's own role type.
    input.role = static_cast<ChatRole>(m.role);
    // Plain string content is taken unchanged and skips the walk over parts.
    if (const auto* text = std::get_if<std::string>(&m.content)) {
      input.text = *text;
      out.push_back(std::move(input));
      continue;
    }
    // Texts and images are gathered separately, so their order relative to one another within a
    // message is not kept.
    std::vector<std::string> texts;
    // A part that is neither text nor image matches no branch and adds nothing to the result.
    for (const auto& part : llm::as_parts(m.content)) {
      if (const auto* t = std::get_if<llm::TextPart>(&part)) {
        texts.push_back(t->text);
      } else if (const auto* image = std::get_if<llm::ImageContent>(&part)) {
        const llm::ImageSource& source = image->source;
        if (std::holds_alternative<llm::source::Url>(source))
          return std::unexpected(
              llm::VornexError::unsupported("mistral.rs backend does not fetch image URLs; pass a "
                                            "file or base64 image source instead"));
        if (const auto* b64 = std::get_if<llm::source::Base64>(&source)) {
          // Decoding here means bad data is reported as a request error, with the decoder's reason
          // appended.
          auto bytes = base::base64_decode(b64->data);
          if (!bytes)
            return std::unexpected(llm::VornexError::unsupported(
                "mistral.rs backend could not decode base64 image data: " + bytes.error()));
          // Building the byte vector explicitly selects the raw-bytes alternative of
          // InferenceImageSource; the file branch below selects the path alternative.
          input.images.emplace_back(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
        } else if (const auto* file = std::get_if<llm::source::File>(&source)) {
          input.images.emplace_back(file->path);
        } else if (const auto* pf = std::get_if<llm::source::ProviderFile>(&source)) {
          // The error returned below does not carry the id, so this log line is where it can be
          // found.
          VX_WARN("vornex::content",
                  "provider-file image source reached local inference provider_id={}", pf->id);
          return std::unexpected(llm::VornexError::unsupported(
              "mistral.rs backend does not support provider-file image sources: local inference "
              "cannot resolve "
              "remote provider file references; pass a file or base64 image source instead"));
        } else if (const auto* h = std::get_if<llm::source::Handle>(&source)) {
          // As with provider files, the handle id appears in the log and not in the returned
          // error.
          VX_WARN("vornex::content",
                  "content-handle image source reached local inference handle={}", h->handle.id);
          return std::unexpected(llm::VornexError::unsupported(
              "mistral.rs backend does not support content-handle image sources: local inference "
              "cannot "
              "dereference external content handles; pass a file or base64 image source instead"));
        }
      }
    }
    // The separator goes between texts, not after them: "a" and "b" give "a\nb". An empty part
    // still counts, so "a" and "" give "a\n".
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) input.text += '\n';
      input.text += texts[i];
    }
    // Pushed even when no text or image was found, which keeps the output the same length as the
    // input.
    out.push_back(std::move(input));
  }
  return out;
}

// Checks nothing but the model id; the other options are stored as given.
std::expected<std::shared_ptr<MistralRsProvider>, MistralRsError> MistralRsProvider::create(
    MistralRsOptions options) {
  if (options.model_id.empty())
    return std::unexpected(
        MistralRsError{MistralRsError::Kind::InvalidOptions, "model_id must not be empty"});
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MistralRsProvider>(new MistralRsProvider(std::move(options)));
}

// Converts the messages first, so an unsupported image is reported in preference to the missing
// engine. A successful conversion is discarded.
rt::awaitable<llm::Result<llm::CompletionResponse>> MistralRsProvider::do_complete(
    llm::CompletionRequest request) {
  auto converted = convert_messages_for_mistralrs(request.messages);
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  // The default kind is EngineNotAvailable, so an empty error is enough to produce the fixed
  // sentence.
  co_return std::unexpected(mistral_provider_error(MistralRsError{}));
}

// Follows the same order as `do_complete`. The failure comes back as the call's result, before any
// stream exists, so a caller has no chunks to drain.
rt::awaitable<llm::Result<llm::ChunkStreamPtr>> MistralRsProvider::do_stream(
    llm::CompletionRequest request) {
  auto converted = convert_messages_for_mistralrs(request.messages);
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  co_return std::unexpected(mistral_provider_error(MistralRsError{}));
}

rt::awaitable<llm::Result<void>> MistralRsProvider::load() {
  co_return std::unexpected(mistral_provider_error(MistralRsError{}));
}
// Succeeds because `load` leaves nothing behind to release; cleanup code can call it without
// checking whether loading worked.
rt::awaitable<llm::Result<void>> MistralRsProvider::unload() {
  co_return llm::Result<void>();
}
// `load` cannot succeed here, so no state needs tracking.
rt::awaitable<bool> MistralRsProvider::is_loaded() {
  co_return false;
}

// Indexes the table by enumerator value, so the names must stay in the order of WhisperModel:
// LargeV3 is 4 and gives "large-v3". The value is not range-checked.
const char* whisper_model_name(WhisperModel model) {
  static constexpr const char* names[] = {"tiny", "base", "small", "medium", "large-v3"};
  return names[static_cast<int>(model)];
}

// Works like the mistral.rs version: the not-available kind returns its fixed sentence without
// `detail`, and the others put a prefix before it.
std::string WhisperError::display() const {
  switch (kind) {
    case Kind::EngineNotAvailable:
      return kWhisperNotAvailable;
    case Kind::InvalidOptions:
      return "whisper.cpp invalid options: " + detail;
    case Kind::ModelLoadFailed:
      return "whisper.cpp model load failed: " + detail;
    case Kind::TranscriptionFailed:
      return "whisper.cpp transcription failed: " + detail;
    case Kind::Io:
      return "whisper.cpp I/O error: " + detail;
  }
  return detail;
}

// An absent device or language is accepted; one that is present but empty is refused. When both
// are empty, the device error is the one reported.
std::expected<std::shared_ptr<WhisperCppProvider>, WhisperError> WhisperCppProvider::create(
    WhisperOptions options) {
  if (options.device && options.device->empty())
    return std::unexpected(WhisperError{WhisperError::Kind::InvalidOptions,
                                        "device must not be empty when specified"});
  if (options.language && options.language->empty())
    return std::unexpected(WhisperError{WhisperError::Kind::InvalidOptions,
                                        "language must not be empty when specified"});
  return std::shared_ptr<WhisperCppProvider>(new WhisperCppProvider(std::move(options)));
}

// `audio_source` takes priority: once it is set, `audio_url` is not consulted, even if the source
// is refused.
llm::Result<std::filesystem::path> whisper_audio_path(const llm::TranscriptionRequest& request) {
  using llm::VornexError;
  if (request.audio_source) {
    const llm::MediaSource& source = *request.audio_source;
    // Returned without touching the disk, so a missing file is not noticed here.
    if (const auto* file = std::get_if<llm::source::File>(&source)) return file->path;
    if (std::holds_alternative<llm::source::Url>(source))
      return std::unexpected(VornexError::unsupported(
          "whisper.cpp does not support URL audio sources -- provide a local file via "
          "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`"));
    if (std::holds_alternative<llm::source::Base64>(source))
      return std::unexpected(VornexError::unsupported(
          "whisper.cpp does not support base64 audio sources -- write the audio to a temporary "
          "file and use `MediaSource::File`"));
    if (const auto* pf = std::get_if<llm::source::ProviderFile>(&source)) {
      const std::string_view provider = llm::provider_id_variant_name(pf->provider);
      // Logged as well as returned, with the same provider name and id in both texts.
      VX_WARN(kWhisperLog,
              "whisper.cpp received ProviderFile audio source; cannot fetch remote bytes "
              "provider={} id={}",
              provider, pf->id);
      return std::unexpected(VornexError::unsupported(
          fmt::format("whisper.cpp: ProviderFile audio sources require a content store to "
                      "materialize bytes; fetch and supply as Base64 or File first (provider={}, "
                      "id={})",
                      provider, pf->id)));
    }
    // The checks above have returned for the other kinds of source, leaving the handle. If the
    // variant gained another alternative, std::get would throw here until a branch for it was
    // added.
    const auto& handle = std::get<llm::source::Handle>(source).handle;
    // The table is indexed by the numeric kind, so its order must match the enumerators of
    // `handle.kind`.
    const std::string_view kind = kContentKindVariants[static_cast<int>(handle.kind)];
    VX_WARN(kWhisperLog,
            "whisper.cpp received ContentHandle audio source; no ContentStore wired here "
            "handle.id={} handle.kind={}",
            handle.id, kind);
    return std::unexpected(VornexError::unsupported(
        fmt::format("whisper.cpp: ContentHandle audio sources require a wired ContentStore to "
                    "materialize bytes (handle.id={}, handle.kind={})",
                    handle.id, kind)));
  }
  const std::string& url = request.audio_url;
  // Having no audio at all is reported as a provider error, unlike the unsupported errors used for
  // sources that exist but cannot be read.
  if (url.empty())
    return std::unexpected(VornexError::provider(
        "whispercpp", "transcription request has neither `audio_source` nor `audio_url`"));
  // Case-sensitive on purpose: anything else (capitals, file:, ftp:) is handed on as a path.
  if (url.starts_with("http://") || url.starts_with("https://"))
    return std::unexpected(VornexError::unsupported(
        "whisper.cpp does not support remote URLs -- download the audio first and pass a local "
        "path via `TranscriptionRequest::from_file`"));
  return std::filesystem::path(url);
}

// The request is left unnamed because nothing in it can change the answer. No job handle is ever
// issued here, so the three job calls below refuse whatever handle they get.
rt::awaitable<llm::Result<llm::JobHandle>> WhisperCppProvider::submit(llm::ComputeRequest) {
  co_return std::unexpected(llm::VornexError::unsupported(
      "whisper.cpp runs locally and does not use the ComputeRequest job API; call "
      "`Transcription::transcribe` directly instead"));
}
rt::awaitable<llm::Result<llm::JobStatus>> WhisperCppProvider::status(llm::JobHandle) {
  co_return std::unexpected(llm::VornexError::unsupported(kWhisperNoJobQueue));
}
rt::awaitable<llm::Result<llm::ComputeResult>> WhisperCppProvider::result(llm::JobHandle) {
  co_return std::unexpected(llm::VornexError::unsupported(kWhisperNoJobQueue));
}
// Has its own wording, since the obstacle is the direct call itself and not only the missing
// queue.
rt::awaitable<llm::Result<void>> WhisperCppProvider::cancel(llm::JobHandle) {
  co_return std::unexpected(llm::VornexError::unsupported(
      "whisper.cpp transcription is synchronous and cannot be cancelled"));
}

rt::awaitable<llm::Result<llm::TranscriptionResult>> WhisperCppProvider::transcribe(
    llm::TranscriptionRequest request) {
  // The diarisation check comes before any look at the audio.
  if (request.diarize)
    co_return std::unexpected(llm::VornexError::unsupported(
        "speaker diarization is not yet supported by the whisper.cpp backend"));
  llm::Result<std::filesystem::path> path = whisper_audio_path(request);
  // The lookup's error passes through unchanged, so the caller sees which kind of source was
  // refused.
  if (!path) co_return std::unexpected(std::move(path.error()));
  // Logged once the request has passed its checks, just before the not-available answer. An absent
  // language is shown as "none".
  VX_INFO(kWhisperLog, "running whisper.cpp transcription path={} lang={}", path->string(),
          request.language.value_or("none"));
  co_return std::unexpected(llm::VornexError::provider("whispercpp", WhisperError{}.display()));
}

// A default WhisperError has the EngineNotAvailable kind, so its display text is the fixed
// sentence.
rt::awaitable<llm::Result<void>> WhisperCppProvider::load() {
  co_return std::unexpected(llm::VornexError::provider("whispercpp", WhisperError{}.display()));
}
// There is nothing to free, so calling it after a failed `load`, or repeatedly, succeeds.
rt::awaitable<llm::Result<void>> WhisperCppProvider::unload() {
  co_return llm::Result<void>();
}
rt::awaitable<bool> WhisperCppProvider::is_loaded() {
  co_return false;
}

// An empty optional means the options are accepted. The speaker id and sample rate are not
// examined.
std::optional<std::string> check_piper_options(const PiperOptions& options) {
  if (options.model_id && options.model_id->empty())
    return std::string("piper invalid options: model_id must not be empty when specified");
  return std::nullopt;
}

// The names follow the order of DiffusionScheduler, which serves as the index; a new enumerator
// needs its name at the same position.
const char* diffusion_scheduler_name(DiffusionScheduler scheduler) {
  static constexpr const char* names[] = {"euler", "euler_a", "dpm", "ddim"};
  return names[static_cast<int>(scheduler)];
}

// Tests the fields in a fixed order and stops at the first bad one, so a zero width hides a zero
// height. Absent fields pass, because each test looks at a value only when it is present.
std::optional<std::string> check_diffusion_options(const DiffusionOptions& o) {
  const char* detail = nullptr;
  if (o.device && o.device->empty())
    detail = "device must not be empty when specified";
  else if (o.model_id && o.model_id->empty())
    detail = "model_id must not be empty when specified";
  else if (o.width && *o.width == 0)
    detail = "width must be greater than zero";
  else if (o.height && *o.height == 0)
    detail = "height must be greater than zero";
  else if (o.num_inference_steps && *o.num_inference_steps == 0)
    detail = "num_inference_steps must be greater than zero";
  else if (o.guidance_scale && *o.guidance_scale <= 0)
    detail = "guidance_scale must be positive";  // NaN passes
  if (detail == nullptr) return std::nullopt;
  return std::string("diffusion invalid options: ") + detail;
}

// The fallbacks for absent settings are applied here and not stored in the options. Default
// options give 512x512 with 20 steps and scheduler=euler_a.
std::string diffusion_not_wired_message(const DiffusionOptions& o) {
  return "diffusion image generation is not yet wired to the engine pipeline (would have "
         "rendered " +
         std::to_string(o.width.value_or(512)) + "x" + std::to_string(o.height.value_or(512)) +
         " with " + std::to_string(o.num_inference_steps.value_or(20)) +
         " steps, scheduler=" + diffusion_scheduler_name(o.scheduler) + ")";
}

}  // namespace vornex::local
