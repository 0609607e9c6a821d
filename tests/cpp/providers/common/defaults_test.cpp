// Provider defaults: the fixed order (universal hook, system prompt, tools, response format, typed
// hook), the merge rules, and the JSON round trip of the universal hook with its dropped keys,
// missing required fields and type errors.
#include "providers/common/defaults.h"

#include <gtest/gtest.h>

#include "llm/scripted_model.h"
#include "runtime/rt.h"

namespace vornex::providers {
namespace {

// Checks how stored defaults and hooks change a request before a model sees it, for completion
// requests and for a small media-shaped request. Small helpers build the messages, tools and
// hooks, and asynchronous calls go through one blocking helper with a 20-second limit, so a
// coroutine that never finishes fails its test instead of hanging the run. The tests apply the
// defaults to a request, which is edited in place, and compare it with an earlier copy or an
// expected value. Flags, counters and string lists captured by the hooks show which hook ran,
// under which method name and at what stage of the merge.
template <typename T>
T run(rt::awaitable<T> op) {
  auto out = rt::shared_runtime().block_on(rt::timeout(std::chrono::seconds(20), std::move(op)));
  // The function returns a plain T, so a timeout has no value to give back and is reported as an
  // exception, which GoogleTest turns into a test failure.
  if (!out) throw std::runtime_error("timed out");
  return std::move(*out);
}

llm::ChatMessage message(llm::Role role, std::string text) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

// The last member is the same empty object for every tool, so tool("b") and tool("b", "other")
// differ only in description. That is how the merge table notices a default replacing the
// request's own tool.
llm::ToolDefinition tool(std::string name, std::string description = "d") {
  return {std::move(name), std::move(description), json::Value::object()};
}

// Keeps order and repeats, so comparing the result checks the order and the number of tools as
// well as their names.
std::vector<std::string> tool_names(const llm::CompletionRequest& r) {
  std::vector<std::string> out;
  for (const auto& t : r.tools) out.push_back(t.name);
  return out;
}

/// A universal hook that records the method and the body it saw and then edits the body.
std::shared_ptr<const BeforeRequestHook> body_hook(std::function<void(json::Value&)> edit,
                                                   std::shared_ptr<std::vector<std::string>> seen = nullptr) {
  // A coroutine lambda reads its captures through the lambda object, so the hook must outlive the
  // call. The shared pointer in the defaults record sees to that.
  return std::make_shared<const BeforeRequestHook>(
      [edit = std::move(edit), seen](std::string_view method, json::Value& body) -> rt::awaitable<llm::Result<void>> {
        // The list may be null, for tests that do not care about the name. The name is copied into
        // a string because the view belongs to the caller.
        if (seen) seen->emplace_back(method);
        edit(body);
        co_return llm::Result<void>{};
      });
}

llm::Result<void> apply(const CompletionProviderDefaults& d, llm::CompletionRequest& r) {
  return run(apply_completion_defaults(d, r));
}

// With no default and no hook set, the call must succeed and change nothing. The copy is needed
// because apply edits r itself.
TEST(CompletionDefaults, EmptyRecordLeavesTheRequestAlone) {
  CompletionProviderDefaults d;
  llm::CompletionRequest r({message(llm::Role::User, "hi")});
  const llm::CompletionRequest before = r;
  ASSERT_TRUE(apply(d, r));
  EXPECT_EQ(r, before);
}

// The first request has its system message in second place, after the user's. The merge must
// therefore search the whole list: one that looked only at the first message would add a prompt
// and make the size 3.
TEST(CompletionDefaults, SystemPromptOnlyWhenNoSystemMessageAnywhere) {
  CompletionProviderDefaults d;
  d.system_prompt = "be terse";
  llm::CompletionRequest later({message(llm::Role::User, "u"), message(llm::Role::System, "s")});
  ASSERT_TRUE(apply(d, later));
  ASSERT_EQ(later.messages.size(), 2u);
  EXPECT_EQ(later.messages[0].role, llm::Role::User);

  d.system_prompt = "";  // an empty prompt counts as set
  llm::CompletionRequest none({message(llm::Role::User, "u")});
  ASSERT_TRUE(apply(d, none));
  ASSERT_EQ(none.messages.size(), 2u);
  // The default prompt goes in front of the caller's messages, not after them.
  EXPECT_EQ(none.messages[0], message(llm::Role::System, ""));
  EXPECT_EQ(none.messages[1], message(llm::Role::User, "u"));
}

// The request's tools come first in their own order, followed by the defaults whose names are not
// yet taken. With defaults a and b and a request holding b, the default b is skipped and a is
// appended, giving b, a.
TEST(CompletionDefaults, ToolMergeTable) {
  struct Case {
    std::vector<llm::ToolDefinition> defaults, request;
    std::vector<std::string> names;
  } cases[] = {
      {{tool("a"), tool("b")}, {tool("b", "other")}, {"b", "a"}},  // the request's b wins
      {{tool("a"), tool("a", "again")}, {}, {"a"}},                 // duplicates by name added once
      {{}, {tool("x")}, {"x"}},
  };
  for (const Case& c : cases) {
    CompletionProviderDefaults d;
    d.tools = c.defaults;
    llm::CompletionRequest r;
    r.tools = c.request;
    ASSERT_TRUE(apply(d, r));
    EXPECT_EQ(tool_names(r), c.names);
    if (!c.request.empty()) EXPECT_EQ(r.tools[0], c.request[0]);  // never changed
  }
}

// The default format is used whole or not at all. A request that asks for "text" keeps exactly
// that, with nothing of "json_object" mixed in.
TEST(CompletionDefaults, ResponseFormatOnlyWhenAbsent) {
  CompletionProviderDefaults d;
  d.response_format = json::Value::object({{"type", "json_object"}});
  llm::CompletionRequest own;
  own.response_format = json::Value::object({{"type", "text"}});
  ASSERT_TRUE(apply(d, own));
  EXPECT_EQ(own.response_format, json::Value::object({{"type", "text"}}));
  llm::CompletionRequest bare;
  ASSERT_TRUE(apply(d, bare));
  EXPECT_EQ(bare.response_format, d.response_format);
}

// Pins both ends of the order in one call. The universal hook runs on the request as the caller
// wrote it, with one message and no tools. The typed hook runs after the merges and counts two
// messages, system and user, and one tool.
TEST(CompletionDefaults, UniversalHookSeesTheCallersRequestAndTypedHookTheMergedOne) {
  auto seen = std::make_shared<std::vector<std::string>>();
  CompletionProviderDefaults d;
  d.system_prompt = "sys";
  d.tools = {tool("t")};
  // Starts as true so that a universal hook that never runs also fails the check below.
  bool universal_saw_defaults = true;
  d.base.before_request = body_hook(
      [&](json::Value& body) {
        universal_saw_defaults = body["messages"].size() != 1 || !body["tools"].empty();
        body["trace_id"] = "x";  // no field: dropped on reading back
      },
      seen);
  std::size_t typed_messages = 0, typed_tools = 0;
  d.before_completion = std::make_shared<const BeforeCompletionHook>(
      [&](llm::CompletionRequest& r) -> rt::awaitable<llm::Result<void>> {
        typed_messages = r.messages.size();
        typed_tools = r.tools.size();
        co_return llm::Result<void>{};
      });
  llm::CompletionRequest r({message(llm::Role::User, "u")});
  ASSERT_TRUE(apply(d, r));
  EXPECT_FALSE(universal_saw_defaults);
  // A single entry shows that the hook ran exactly once, under the name "complete".
  EXPECT_EQ(*seen, std::vector<std::string>{"complete"});
  EXPECT_EQ(typed_messages, 2u);
  EXPECT_EQ(typed_tools, 1u);
}

// The edited body is turned back into the request before the merges run, so the hook's edits
// decide them. Here the message list grows from one to two, and the caller's own "text" format is
// set to null, which lets the default format in.
TEST(CompletionDefaults, WhatTheUniversalHookLeavesCountsInTheMerges) {
  CompletionProviderDefaults d;
  d.system_prompt = "default";
  d.response_format = json::Value::object({{"type", "json_object"}});
  d.base.before_request = body_hook([](json::Value& body) {
    body["messages"].push_back(json::Value::object({{"role", "system"}, {"content", "from hook"}}));
    body["response_format"] = nullptr;
  });
  llm::CompletionRequest r({message(llm::Role::User, "u")});
  r.response_format = json::Value::object({{"type", "text"}});
  ASSERT_TRUE(apply(d, r));
  ASSERT_EQ(r.messages.size(), 2u);  // the hook's system message stops the default one
  EXPECT_EQ(r.messages[1], message(llm::Role::System, "from hook"));
  EXPECT_EQ(r.response_format, d.response_format);  // null read back as none, then the default
}

// A body that cannot be read back stops the whole sequence. Nothing of it reaches the caller's
// request, the system prompt is not added and the typed hook is not called.
TEST(CompletionDefaults, UniversalHookFailuresLeaveTheRequestUntouched) {
  struct Case {
    std::function<void(json::Value&)> edit;
    // Text the error must contain; the first case expects the name of the erased field.
    std::string message_part;
  } cases[] = {
      {[](json::Value& b) { b.erase("tools"); }, "tools"},
      {[](json::Value& b) { b["temperature"] = "hot"; }, ""},
  };
  for (const Case& c : cases) {
    bool typed_called = false;
    CompletionProviderDefaults d;
    d.system_prompt = "sys";
    d.base.before_request = body_hook(c.edit);
    d.before_completion = std::make_shared<const BeforeCompletionHook>(
        [&](llm::CompletionRequest&) -> rt::awaitable<llm::Result<void>> {
          typed_called = true;
          co_return llm::Result<void>{};
        });
    llm::CompletionRequest r({message(llm::Role::User, "u")});
    const llm::CompletionRequest before = r;
    llm::Result<void> out = apply(d, r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), llm::ErrorKind::Serialization);
    EXPECT_TRUE(out.error().message().starts_with("serialization error: ")) << out.error().message();
    EXPECT_NE(out.error().message().find(c.message_part), std::string::npos) << out.error().message();
    EXPECT_EQ(r, before);
    EXPECT_FALSE(typed_called);
  }
}

// An error from either hook must come back as the hook made it, not wrapped as a serialization
// error. The typed hook runs last, so when it fails the default tool has already been merged into
// the request and is not taken out again.
TEST(CompletionDefaults, HookErrorsComeBackUnchanged) {
  CompletionProviderDefaults d;
  d.base.before_request = std::make_shared<const BeforeRequestHook>(
      [](std::string_view, json::Value&) -> rt::awaitable<llm::Result<void>> {
        co_return std::unexpected(llm::VornexError::rate_limit(1500));
      });
  llm::CompletionRequest r;
  llm::Result<void> out = apply(d, r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), llm::ErrorKind::RateLimit);

  CompletionProviderDefaults typed;
  typed.tools = {tool("kept")};
  typed.before_completion = std::make_shared<const BeforeCompletionHook>(
      [](llm::CompletionRequest&) -> rt::awaitable<llm::Result<void>> {
        co_return std::unexpected(llm::VornexError::validation("no"));
      });
  llm::CompletionRequest merged;
  out = apply(typed, merged);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), llm::VornexError::validation("no").message());
  EXPECT_EQ(tool_names(merged), std::vector<std::string>{"kept"});  // merges stay
}

// Goes through the provider instead of calling the merge directly. The request recorded by the
// inner model starts with a system prompt that the caller did not send.
TEST(CompletionDefaults, BaseProviderAppliesThemBeforeTheModel) {
  auto d = std::make_shared<CompletionProviderDefaults>();
  d->system_prompt = "sys";
  auto inner = llm::ScriptedCompletionModel::create("inner");
  BaseProvider provider(d, inner);
  ASSERT_TRUE(run(provider.complete(llm::CompletionRequest({message(llm::Role::User, "u")}))));
  // Must be an ASSERT, since the next line indexes the list.
  ASSERT_EQ(inner->requests().size(), 1u);
  EXPECT_EQ(inner->requests()[0].messages[0], message(llm::Role::System, "sys"));
}

// A media-shaped request: a required prompt, optional fields, a "parameters" value read whole.
struct MediaRequest {
  // Neither optional nor defaulted in the schema, so a body without this key fails to read back.
  std::string prompt;
  // Unsigned, so a hook that writes -1 makes the read fail instead of wrapping round to a large
  // number.
  std::optional<std::uint32_t> width;
  std::optional<bool> flag;
  // Free-form JSON, so keys inside it survive whatever their names. It is marked defaulted in the
  // schema, so a missing key reads back as null.
  json::Value parameters;
  bool operator==(const MediaRequest&) const = default;
};
// Found by argument-dependent lookup through the tag's type argument, so it has to stay in the
// same namespace as MediaRequest.
constexpr auto serde_schema(serde::tag_t<MediaRequest>) {
  using T = MediaRequest;
  return serde::record<T>("MediaRequest", serde::field("prompt", &T::prompt), serde::field("width", &T::width),
                          serde::field("flag", &T::flag), serde::field("parameters", &T::parameters).defaulted());
}

TEST(RoleDefaults, NeitherHookChangesNothing) {
  RoleDefaults<MediaRequest> d;
  MediaRequest r{"p", 3u, std::nullopt, json::Value::object({{"k", 1}})};
  const MediaRequest before = r;
  ASSERT_TRUE(run(apply_role_defaults(d, "generate_image", r)));
  EXPECT_EQ(r, before);
}

// Each case edits the body made from prompt "p", width 3 and parameters {"k": 1}. Losing
// "parameters" is accepted, while losing "prompt" or writing a negative width is an error that
// must leave the request as it was.
TEST(RoleDefaults, UniversalHookRoundTripTable) {
  struct Case {
    std::function<void(json::Value&)> edit;
    // Stands for two outcomes: the call succeeds, and the typed hook, which runs only once the
    // body has been read back, is called.
    bool ok;
    // Compared only when ok is true; the failing cases are checked against the copy taken before
    // the call.
    MediaRequest expected;
  } cases[] = {
      // A top-level key that is no field is dropped; one inside "parameters" survives.
      {[](json::Value& b) {
         b["trace_id"] = "t";
         b["parameters"]["inner"] = 1;
       },
       true, MediaRequest{"p", 3u, std::nullopt, json::Value::object({{"inner", 1}, {"k", 1}})}},
      {[](json::Value& b) { b.erase("parameters"); }, true, MediaRequest{"p", 3u, std::nullopt, nullptr}},
      {[](json::Value& b) { b.erase("prompt"); }, false, {}},
      {[](json::Value& b) { b["width"] = -1; }, false, {}},
  };
  for (const Case& c : cases) {
    bool typed_called = false;
    // Made anew for each case, so the list must end with exactly one entry.
    auto seen = std::make_shared<std::vector<std::string>>();
    RoleDefaults<MediaRequest> d;
    d.base.before_request = body_hook(c.edit, seen);
    d.before = std::make_shared<const TypedRequestHook<MediaRequest>>(
        [&](MediaRequest&) -> rt::awaitable<llm::Result<void>> {
          typed_called = true;
          co_return llm::Result<void>{};
        });
    MediaRequest r{"p", 3u, std::nullopt, json::Value::object({{"k", 1}})};
    const MediaRequest before = r;
    llm::Result<void> out = run(apply_role_defaults(d, "generate_music", r));
    // Holds for the failing cases too, because the failure comes from reading the body the hook
    // leaves behind. The name is the one passed to apply_role_defaults.
    EXPECT_EQ(*seen, std::vector<std::string>{"generate_music"});
    EXPECT_EQ(bool(out), c.ok);
    EXPECT_EQ(typed_called, c.ok);
    if (c.ok) {
      EXPECT_EQ(r, c.expected);
    } else {
      EXPECT_EQ(out.error().kind(), llm::ErrorKind::Serialization);
      EXPECT_EQ(r, before);
    }
  }
}

// The table above checks only the kind of the error, which does not say which key was lost, so the
// message has to name it.
TEST(RoleDefaults, MissingPromptNamesTheField) {
  RoleDefaults<MediaRequest> d;
  d.base.before_request = body_hook([](json::Value& b) { b.erase("prompt"); });
  MediaRequest r{"p", {}, {}, nullptr};
  llm::Result<void> out = run(apply_role_defaults(d, "generate_music", r));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message().find("prompt"), std::string::npos) << out.error().message();
}

// The typed hook works on the caller's own object, so its edit stays even though it returns an
// error. The universal hook differs: it edits a separate JSON body, which is thrown away when it
// cannot be read back.
TEST(RoleDefaults, TypedHookChangesReachTheCallerAndItsErrorIsReturned) {
  RoleDefaults<MediaRequest> d;
  d.before = std::make_shared<const TypedRequestHook<MediaRequest>>(
      [](MediaRequest& r) -> rt::awaitable<llm::Result<void>> {
        r.prompt = "changed";
        co_return std::unexpected(llm::VornexError::validation("refused"));
      });
  MediaRequest r{"p", {}, {}, nullptr};
  llm::Result<void> out = run(apply_role_defaults(d, "text_to_video", r));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), llm::VornexError::validation("refused").message());
  EXPECT_EQ(r.prompt, "changed");
}

}  // namespace
}  // namespace vornex::providers
