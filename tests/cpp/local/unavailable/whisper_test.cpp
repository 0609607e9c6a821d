// The whisper.cpp provider without its engine: the transcription checks in their order, the
// refused job operations, the lifecycle, and the events the checks log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local/unavailable/engines.h"
#include "runtime/rt.h"
#include "support/global_log_capture.h"

namespace vornex::local {
namespace {

using llm::ErrorKind;
using Capture = ::vornex::testing::GlobalLogCapture;

// Initialising this variable registers the capture before main, as gtest needs environments added
// before the tests run. gtest takes ownership of the object, so nothing here deletes it. The info
// level lets through both the INFO and the WARN lines checked below.
const auto* const capture =
    ::testing::AddGlobalTestEnvironment(new Capture::Install("vornex_llm=info"));

// Both transcribe and load end in this text. In the transcription cases it also serves as the sign
// that a request got past all the checks.
constexpr const char* kNotAvailable =
    "whispercpp error: whisper.cpp engine not available -- build with the `engine` feature";

// Drives one provider operation to its end on the shared runtime, so tests can stay plain
// functions. The awaitable is moved in and is used up by the call.
template <typename T>
T run(rt::awaitable<T> op) {
  return rt::shared_runtime().block_on(std::move(op));
}

std::shared_ptr<WhisperCppProvider> provider() {
  auto made = WhisperCppProvider::create({});
  EXPECT_TRUE(made.has_value());
  return *made;
}

// The URL is a plain string, so an empty one stands for no URL, while a source left out stays an
// empty optional. That lets a case set either, both or neither.
llm::TranscriptionRequest request(std::string url, std::optional<llm::MediaSource> source = {},
                                  bool diarize = false) {
  llm::TranscriptionRequest r;
  r.audio_url = std::move(url);
  r.audio_source = std::move(source);
  r.diarize = diarize;
  return r;
}

// Sets the id and the kind because the refusal text and the log line quote just these two.
llm::MediaSource handle_source(std::string id, llm::ContentKind kind) {
  llm::ContentHandle handle;
  handle.id = std::move(id);
  handle.kind = kind;
  return llm::source::Handle{handle};
}

TEST(WhisperCpp, TranscriptionChecksRunInOrderBeforeTheMissingEngine) {
  struct Case {
    // Labels the case in failure output, since many cases share the same kind and text.
    const char* what;
    llm::TranscriptionRequest request;
    ErrorKind kind;
    std::string text;
  };
  const std::string remote =
      "unsupported: whisper.cpp does not support remote URLs -- download the audio first and pass "
      "a local path via `TranscriptionRequest::from_file`";
  const std::vector<Case> cases{
      {"diarisation wins over a URL source",
       request("", llm::source::Url{"https://example.com/a.wav"}, true), ErrorKind::Unsupported,
       "unsupported: speaker diarization is not yet supported by the whisper.cpp backend"},
      {"a file source decides alone",
       request("https://example.com/a.wav", llm::source::File{"a.wav"}), ErrorKind::Provider,
       kNotAvailable},
      {"an empty file path passes", request("", llm::source::File{""}), ErrorKind::Provider,
       kNotAvailable},
      {"URL source", request("a.wav", llm::source::Url{"https://example.com/a.wav"}),
       ErrorKind::Unsupported,
       "unsupported: whisper.cpp does not support URL audio sources -- provide a local file via "
       "`TranscriptionRequest::from_file` or set `audio_source` to `MediaSource::File`"},
      {"base64 source", request("", llm::source::Base64{"UklGRg=="}), ErrorKind::Unsupported,
       "unsupported: whisper.cpp does not support base64 audio sources -- write the audio to a "
       "temporary file and use `MediaSource::File`"},
      {"provider file", request("", llm::source::ProviderFile{llm::ProviderId::Rez, "f-1"}),
       ErrorKind::Unsupported,
       "unsupported: whisper.cpp: ProviderFile audio sources require a content store to "
       "materialize bytes; fetch and supply as Base64 or File first (provider=Rez, id=f-1)"},
      {"content handle", request("", handle_source("h/9", llm::ContentKind::ThreeDModel)),
       ErrorKind::Unsupported,
       "unsupported: whisper.cpp: ContentHandle audio sources require a wired ContentStore to "
       "materialize bytes (handle.id=h/9, handle.kind=ThreeDModel)"},
      {"no audio at all", request(""), ErrorKind::Provider,
       "whispercpp error: transcription request has neither `audio_source` nor `audio_url`"},
      {"bare http scheme", request("http://"), ErrorKind::Unsupported, remote},
      {"https URL", request("https://example.com/a.wav"), ErrorKind::Unsupported, remote},
      {"six characters of https", request("https:"), ErrorKind::Provider, kNotAvailable},
      {"one slash only", request("http:/a"), ErrorKind::Provider, kNotAvailable},
      {"scheme in capitals", request("HTTPS://example.com/a.wav"), ErrorKind::Provider,
       kNotAvailable},
      {"file URL", request("file:///tmp/a.wav"), ErrorKind::Provider, kNotAvailable},
      {"relative path", request("clips/a.wav"), ErrorKind::Provider, kNotAvailable},
  };
  // One provider serves all cases, so a refusal must not leave anything behind that changes the
  // next answer.
  auto whisper = provider();
  for (const Case& c : cases) {
    auto outcome = run(whisper->transcribe(c.request));
    ASSERT_FALSE(outcome.has_value()) << c.what;
    EXPECT_EQ(outcome.error().kind(), c.kind) << c.what;
    EXPECT_EQ(outcome.error().message(), c.text) << c.what;
  }
}

TEST(WhisperCpp, ChecksLogWhatTheyRefuseAndWhatTheyWouldRun) {
  auto whisper = provider();
  // Throws away what was captured so far, so that the indices below count from the first call of
  // this test.
  Capture::get().take();
  // The outcomes are dropped in this test; the previous one covers them, and only the log lines
  // matter here.
  run(whisper->transcribe(
      request("", llm::source::ProviderFile{llm::ProviderId::OpenAiCompat, "x"})));
  run(whisper->transcribe(request("", handle_source("h1", llm::ContentKind::Audio))));
  auto in_spanish = request("clip.wav");
  // Set on this request only, so that the two path requests show both forms of `lang` in the log.
  in_spanish.language = "es";
  run(whisper->transcribe(in_spanish));
  run(whisper->transcribe(request("other.wav")));
  // Keeps only lines from this log target, so other output of the library cannot shift the
  // indices.
  auto lines = Capture::get().take("vornex_llm::backends::whispercpp");
  // Four calls give one line each. This has to be an ASSERT, as the checks below index the vector.
  ASSERT_EQ(lines.size(), 4u);
  // Refusals are logged as WARN. A request that passes the checks logs INFO with its path and
  // language, although it then fails for want of an engine.
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos);
  EXPECT_NE(lines[0].find("cannot fetch remote bytes provider=OpenAiCompat id=x"),
            std::string::npos);
  EXPECT_NE(lines[1].find("no ContentStore wired here handle.id=h1 handle.kind=Audio"),
            std::string::npos);
  EXPECT_NE(lines[2].find(" INFO "), std::string::npos);
  EXPECT_NE(lines[2].find("running whisper.cpp transcription path=clip.wav lang=es"),
            std::string::npos);
  EXPECT_NE(lines[3].find("path=other.wav lang=none"), std::string::npos);
}

TEST(WhisperCpp, JobOperationsAreRefusedForAnyHandle) {
  auto whisper = provider();
  EXPECT_EQ(whisper->provider_id(), "whispercpp");
  // The handle names another provider, yet the expected refusals are the general ones: its origin
  // is not what gets reported.
  llm::JobHandle foreign{"job-1", "rez", "fal-ai/whisper", {}};
  const std::string no_queue =
      "unsupported: whisper.cpp does not expose a job queue -- transcription is synchronous";
  const std::string no_jobs =
      "unsupported: whisper.cpp runs locally and does not use the ComputeRequest job API; call "
      "`Transcription::transcribe` directly instead";
  EXPECT_EQ(run(whisper->submit({})).error().message(), no_jobs);
  // The outer `run` is the helper above that blocks on the awaitable, the inner one the provider's
  // own job operation. It shares its text with submit, while status and result share the queue
  // text.
  EXPECT_EQ(run(whisper->run({})).error().message(), no_jobs);
  EXPECT_EQ(run(whisper->status(foreign)).error().message(), no_queue);
  EXPECT_EQ(run(whisper->result(foreign)).error().message(), no_queue);
  EXPECT_EQ(run(whisper->cancel(foreign)).error().message(),
            "unsupported: whisper.cpp transcription is synchronous and cannot be cancelled");
  // query is called without the helper because it returns its answer directly. An unknown key
  // gives an empty result.
  EXPECT_FALSE(whisper->query("anything").has_value());
}

TEST(WhisperCpp, NeverLoadsAndUnloadingIsHarmless) {
  auto whisper = provider();
  // Unloads before anything was loaded, which must count as success.
  EXPECT_TRUE(run(whisper->unload()).has_value());
  auto loaded = run(whisper->load());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Provider);
  EXPECT_EQ(loaded.error().message(), kNotAvailable);
  // Asked after the failed load, which must not leave the provider marked as loaded.
  EXPECT_FALSE(run(whisper->is_loaded()));
  // Memory use comes back without a value, which differs from reporting zero bytes.
  EXPECT_FALSE(run(whisper->vram_bytes()).has_value());
}

}  // namespace
}  // namespace vornex::local
