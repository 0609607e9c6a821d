// The custom provider's engine side: the placeholder's unsupported operations, the
// OpenAI-compatible dispatch against a scripted server (an empty key still presented, query
// parameters), the completion defaults on its way, and copies with a retry configuration sharing
// the dispatch.
#include "providers/custom/provider.h"

#include <gtest/gtest.h>

#include "support/http_server.h"
#include "support/run.h"

namespace vornex::providers::custom {
namespace {

using testing::complete;
using testing::run;
using testing::stream_all;
using vornex::testing::HttpTestServer;
using vornex::testing::Reply;

// Tests CustomProvider as a front for a dispatch object that does the work. Three dispatches stand
// behind it: a placeholder that refuses the operations tried on it, the OpenAI-compatible one
// talking to a local scripted server, and one that records the media requests it gets. The
// provider first applies the defaults and hooks set for a role and then calls the dispatch, so a
// recorded request shows what the hooks changed. The dispatch is shared: a copy with another retry
// configuration points to the same one.
constexpr const char* kReply =
    R"({"id":"x","object":"chat.completion","model":"served","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})";

llm::CompletionRequest user(std::string text) {
  llm::ChatMessage m;
  m.role = llm::Role::User;
  m.content = std::move(text);
  return llm::CompletionRequest({m});
}

// Sets no API key, which the check for a missing authorization header relies on. The base URL ends
// in "/v1", and the scripted route shows that "/chat/completions" is added to it.
openai::OpenAiCompatConfig config_at(const HttpTestServer& server) {
  openai::OpenAiCompatConfig c;
  c.provider_name = "gw";
  c.base_url = server.url("/v1");
  c.default_model = "default-m";
  c.query_params = {{"api-version", "1"}};
  return c;
}

// The one string given to the placeholder serves as both model id and provider id. There is no
// HTTP client to ask for, and each operation tried fails with a message that names it.
TEST(PlaceholderDispatch, ServesNothing) {
  CustomProvider provider(std::make_shared<const PlaceholderDispatch>("x"), {});
  EXPECT_EQ(provider.model_id(), "x");
  EXPECT_EQ(provider.dispatch()->provider_id(), "x");
  EXPECT_FALSE(provider.http_client());
  EXPECT_FALSE(provider.retry_config());
  auto completed = complete(provider, user("q"));
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().kind(), llm::ErrorKind::Unsupported);
  EXPECT_EQ(completed.error().message(), not_implemented("complete").message());
  auto streamed = stream_all(provider, user("q"));
  ASSERT_FALSE(streamed);
  EXPECT_NE(streamed.error().message().find("CustomProvider::stream not implemented"),
            std::string::npos);
  auto embedded = run(provider.embed({"a"}));
  ASSERT_FALSE(embedded);
  EXPECT_NE(embedded.error().message().find("CustomProvider::embed not implemented"),
            std::string::npos);
}

TEST(OpenAiCompatDispatch, CompletesAndStreamsWithTheConfiguredHeaders) {
  HttpTestServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(200, kReply));
  CustomProviderPtr provider = openai_compat("mine", config_at(server));
  EXPECT_EQ(provider->model_id(), "default-m");
  EXPECT_EQ(provider->dispatch()->provider_id(), "mine");
  ASSERT_TRUE(provider->protocol().openai);

  auto response = complete(*provider, user("q"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "hi");
  auto got = server.requests().at(0);
  // An empty key is no key: no auth header at all.
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_EQ(got.query, "api-version=1");
  // The request names no model, so the configured default has to appear in the body that was sent.
  EXPECT_NE(got.body.find("\"model\":\"default-m\""), std::string::npos);

  auto embedded = run(provider->embed({"a"}));
  ASSERT_FALSE(embedded);
  EXPECT_EQ(embedded.error().kind(), llm::ErrorKind::Unsupported);
  EXPECT_EQ(server.request_count(), 1u);  // nothing sent for it
}

TEST(OpenAiCompatDispatch, ClientsAndRetryCopies) {
  HttpTestServer server;
  CustomProviderPtr a = openai_compat("a", config_at(server));
  CustomProviderPtr b = openai_compat("b", config_at(server));
  // Asked twice on purpose: a getter that built a new client on each call would fail here. The
  // next check shows that separately built providers do not share a client, even for the same
  // server.
  EXPECT_EQ(a->http_client(), a->http_client());
  EXPECT_NE(a->http_client(), b->http_client());
  core::RetryConfig retry;
  retry.max_retries = 7;
  // The retry setting belongs to the provider and not to the dispatch, so the copy can have its
  // own while the original stays without one.
  auto copy = a->with_retry_config(retry);
  EXPECT_EQ(copy->dispatch(), a->dispatch());
  ASSERT_TRUE(copy->retry_config());
  EXPECT_EQ(copy->retry_config()->max_retries, 7u);
  EXPECT_FALSE(a->retry_config());
}

}  // namespace
}  // namespace vornex::providers::custom

namespace vornex::providers::custom {
namespace {

/// Records what reached it; every media operation answers with an empty result.
class RecordingDispatch final : public CustomProviderDispatch {
 public:
  // Mutable because the overridden methods are const and the provider is given a pointer to const.
  // Nothing here locks, so calls must come one at a time.
  mutable std::vector<std::string> calls;
  // This and the two fields below stay empty until their operation is called, so a test must check
  // that the call succeeded before it reads them.
  mutable std::optional<llm::VideoRequest> video;
  mutable std::optional<llm::ThreeDRequest> three_d;
  mutable std::optional<llm::TranscriptionRequest> transcription;
  std::string provider_id() const override { return "rec"; }
  std::string model_id() const override { return "rec"; }
  rt::awaitable<llm::Result<llm::AudioResult>> generate_sfx(llm::MusicRequest) const override {
    calls.emplace_back("generate_sfx");
    co_return llm::AudioResult{};
  }
  rt::awaitable<llm::Result<llm::VideoResult>> image_to_video(llm::VideoRequest r) const override {
    calls.emplace_back("image_to_video");
    video = std::move(r);
    co_return llm::VideoResult{};
  }
  // Adds nothing to calls, and neither does transcribe; the tests look at the stored request
  // instead.
  rt::awaitable<llm::Result<llm::ThreeDResult>> generate_3d(llm::ThreeDRequest r) const override {
    three_d = std::move(r);
    co_return llm::ThreeDResult{};
  }
  rt::awaitable<llm::Result<llm::TranscriptionResult>> transcribe(
      llm::TranscriptionRequest r) const override {
    transcription = std::move(r);
    co_return llm::TranscriptionResult{};
  }
  rt::awaitable<llm::Result<std::vector<llm::VoiceHandle>>> list_voices() const override {
    calls.emplace_back("list_voices");
    co_return std::vector<llm::VoiceHandle>{};
  }
};

// Builds a defaults record for one role with only the universal hook set. The list is written
// without a check and so must not be null, whereas edit may be left out, since an empty
// std::function tests as false.
template <class Request>
std::shared_ptr<const RoleDefaults<Request>> universal(
    std::shared_ptr<std::vector<std::string>> seen,
    std::function<void(json::Value&)> edit = nullptr) {
  auto d = std::make_shared<RoleDefaults<Request>>();
  d->base.before_request = std::make_shared<const BeforeRequestHook>(
      [seen, edit](std::string_view method, json::Value& body) -> rt::awaitable<llm::Result<void>> {
        seen->emplace_back(method);
        if (edit) edit(body);
        co_return llm::Result<void>{};
      });
  return d;
}

// The hook is given the name of the role, not of the operation: generate_sfx is seen as
// "generate_music" and image_to_video as "text_to_video". The dispatch still gets the exact
// operation, so a hook cannot tell operations of one role apart by name.
TEST(CustomProviderMedia, MethodNamesAreFixedPerRole) {
  auto dispatch = std::make_shared<const RecordingDispatch>();
  auto seen = std::make_shared<std::vector<std::string>>();
  CapabilityDefaults defaults;
  defaults.music = universal<llm::MusicRequest>(seen);
  defaults.video = universal<llm::VideoRequest>(seen);
  // Set so that the list of seen names can prove that list_voices does not run the voice-cloning
  // hook.
  defaults.voice_cloning = universal<llm::VoiceCloneRequest>(seen);
  // The test keeps its own pointer to the dispatch and reads the records through it after the
  // calls.
  CustomProvider provider(dispatch, {}, defaults);
  ASSERT_TRUE(run(provider.generate_sfx(llm::MusicRequest{"boom", {}, {}, nullptr})));
  ASSERT_TRUE(run(
      provider.image_to_video(llm::VideoRequest{"p", "http://img", {}, {}, {}, {}, {}, nullptr})));
  ASSERT_TRUE(run(provider.list_voices()));  // no defaults for listing
  EXPECT_EQ(*seen, (std::vector<std::string>{"generate_music", "text_to_video"}));
  EXPECT_EQ(dispatch->calls,
            (std::vector<std::string>{"generate_sfx", "image_to_video", "list_voices"}));
  // The request went through JSON and back for the hook, and the image URL must survive that.
  EXPECT_EQ(dispatch->video->image_url, "http://img");
}

// Which keys may be missing depends on the request type. A MediaRequest without its prompt is an
// error in the defaults tests, but here both calls succeed and the erased field falls back to its
// default instead of keeping the caller's value.
TEST(CustomProviderMedia, MissingKeysReadBackAsTheirDefaults) {
  auto dispatch = std::make_shared<const RecordingDispatch>();
  auto seen = std::make_shared<std::vector<std::string>>();
  CapabilityDefaults defaults;
  defaults.three_d = universal<llm::ThreeDRequest>(seen, [](json::Value& b) { b.erase("prompt"); });
  defaults.transcription = universal<llm::TranscriptionRequest>(seen, [](json::Value& b) {
    b.erase("diarize");
    b["trace_id"] = "dropped";
  });
  CustomProvider provider(dispatch, {}, defaults);
  ASSERT_TRUE(run(provider.generate_3d(llm::ThreeDRequest{"a cube", {}, {}, {}, nullptr})));
  EXPECT_EQ(dispatch->three_d->prompt, "");
  llm::TranscriptionRequest t;
  t.audio_url = "http://a";
  // Set to true so that the false found at the end can only come from the default for the erased
  // key.
  t.diarize = true;
  ASSERT_TRUE(run(provider.transcribe(t)));
  EXPECT_FALSE(dispatch->transcription->diarize);
  EXPECT_EQ(*seen, (std::vector<std::string>{"generate_3d", "transcribe"}));
}

// The hook's error comes back with its own kind. The recording image_to_video notes its name as
// its first step, so an empty list shows that it was not reached.
TEST(CustomProviderMedia, AFailingTypedHookStopsTheDispatch) {
  auto dispatch = std::make_shared<const RecordingDispatch>();
  auto video = std::make_shared<RoleDefaults<llm::VideoRequest>>();
  video->before = std::make_shared<const TypedRequestHook<llm::VideoRequest>>(
      [](llm::VideoRequest&) -> rt::awaitable<llm::Result<void>> {
        co_return std::unexpected(llm::VornexError::validation("no video today"));
      });
  CapabilityDefaults defaults;
  defaults.video = video;
  CustomProvider provider(dispatch, {}, defaults);
  auto out = run(provider.image_to_video(llm::VideoRequest{"p", {}, {}, {}, {}, {}, {}, nullptr}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), llm::ErrorKind::Validation);
  EXPECT_TRUE(dispatch->calls.empty());

  // An operation nothing serves still fails with its own name.
  auto upscaled = run(provider.upscale_image(llm::UpscaleRequest{"http://i", 2.0f, {}, nullptr}));
  ASSERT_FALSE(upscaled);
  // RecordingDispatch has no upscale_image of its own, so this is the answer for an operation that
  // a dispatch leaves out.
  EXPECT_EQ(upscaled.error().message(), not_implemented("upscale_image").message());
}

}  // namespace
}  // namespace vornex::providers::custom
