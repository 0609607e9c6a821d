// The llama.cpp provider with tiny generated GGUF models: loading from a file and through the
// cache, completion and streaming, templates, repeatable sampling, context and token limits,
// unload and reload, stream cancellation, and the error texts.
#include "local/llamacpp/llamacpp.h"

#include <ggml.h>
#include <gtest/gtest.h>
#include <llama.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/file.h"
#include "local/cache/model_cache.h"
#include "local/gguf/gguf_check.h"
#include "local/gguf/llama_guard.h"
#include "local/llamacpp/engine.h"
#include "runtime/log.h"
#include "runtime/rt.h"
#include "support/build_paths.h"
#include "support/cpus.h"
#include "support/http_server.h"

namespace vornex::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blocks the test's thread until the coroutine ends, and throws when it takes over 60 s, a limit
// with room for loading a model and generating.
template <typename T>
T run(rt::awaitable<T> op) {
  auto out = rt::shared_runtime().block_on(rt::timeout(60s, std::move(op)));
  if (!out) throw std::runtime_error("the operation did not finish within the test's limit");
  return std::move(*out);
}

/// The tiny models of scripts/make-tiny-gguf, made once per build tree.
const std::string& model_dir() {
  // The first caller builds the directory's contents and later callers get the same string. If the
  // initialiser throws, the static stays uninitialised and the next call tries again.
  static const std::string dir = [] {
    const std::string d = build_paths::model_dir;
    // This one file stands for the whole set: while it exists the script is not run, so after
    // changing the script the old models must be deleted.
    if (!fs::exists(d + "/tiny-inst.gguf")) {
      const std::string command = "PYTHONPATH='" + std::string(build_paths::llama_dir) +
                                  "/src/gguf-py' '" + build_paths::python + "' '" +
                                  build_paths::source_dir + "/scripts/make-tiny-gguf' '" + d +
                                  "' >/dev/null";
      if (std::system(command.c_str()) != 0)
        throw std::runtime_error("making the tiny models failed: " + command);
    }
    return d;
  }();
  return dir;
}

// Creates a provider without loading its model; load or the first generation does that. A nullopt
// context leaves the length to what the file declares.
std::shared_ptr<LlamaCppProvider> provider(const std::string& model,
                                           std::optional<std::uint64_t> context = 256) {
  LlamaCppOptions options;
  options.model_path = model_dir() + "/" + model;
  options.context_length = context;
  auto made = LlamaCppProvider::create(std::move(options));
  if (!made) throw std::runtime_error(made.error().display());
  return *made;
}

std::vector<LlamaCppChatMessageInput> hello() {
  return {{LlamaCppChatRole::System, "be brief"}, {LlamaCppChatRole::User, "hello there"}};
}

// All that a stream gave, errors included. text() joins the deltas and passes over errors and
// chunks without one, so it can be compared with a whole answer.
struct Streamed {
  std::vector<LlamaCppStreamItem> items;
  std::string text() const {
    std::string out;
    for (const auto& item : items)
      if (item && item->delta) out += *item->delta;
    return out;
  }
};

// Owns the stream and reads it until next() yields nothing. An error is kept as an item and does
// not stop the loop; the stream has to end by itself after it.
rt::awaitable<Streamed> drain(std::unique_ptr<LlamaCppChunkStream> stream) {
  Streamed out;
  while (auto item = co_await stream->next()) out.items.push_back(std::move(*item));
  co_return out;
}

TEST(LlamaCpp, CompletesAndStreamsTheSameRepeatableAnswer) {
  auto p = provider("tiny-plain.gguf");
  auto first = run(p->generate(hello()));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->model, "tiny-plain.gguf");
  // Which of the two it is depends on the generated model, so the test accepts both and later only
  // requires the stream to agree.
  EXPECT_TRUE(first->finish_reason == "stop" || first->finish_reason == "length");
  EXPECT_GT(first->usage.prompt_tokens, 0u);
  EXPECT_EQ(first->usage.total_tokens, first->usage.prompt_tokens + first->usage.completion_tokens);
  auto second = run(p->generate(hello()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->content, first->content);  // the fixed seed repeats the answer
  EXPECT_EQ(second->usage.completion_tokens, first->usage.completion_tokens);

  Streamed streamed = run(drain(p->generate_stream(hello())));
  ASSERT_FALSE(streamed.items.empty());
  // Written as i + 1 < size so that an empty list cannot wrap the unsigned bound. Every item
  // before the last must be a chunk without a finish reason.
  for (std::size_t i = 0; i + 1 < streamed.items.size(); ++i) {
    ASSERT_TRUE(streamed.items[i].has_value());
    EXPECT_FALSE(streamed.items[i]->finish_reason.has_value());
  }
  ASSERT_TRUE(streamed.items.back().has_value());
  EXPECT_EQ(streamed.items.back()->finish_reason, first->finish_reason);
  // The finishing chunk carries the reason alone; any remaining text must have come in a chunk
  // before it.
  EXPECT_FALSE(streamed.items.back()->delta.has_value());
  EXPECT_EQ(streamed.text(), first->content.value_or(""));
  EXPECT_GE(streamed.items.size(),
            first->usage.completion_tokens + 1);  // an unfinished character flushes at the end
}

TEST(LlamaCpp, MaxTokensAndAFullContextEndWithLength) {
  auto p = provider("tiny-plain.gguf");
  auto capped = run(p->generate(hello(), LlamaCppLimits{3}));
  ASSERT_TRUE(capped.has_value()) << capped.error().display();
  EXPECT_EQ(capped->usage.completion_tokens, 3u);
  EXPECT_EQ(capped->finish_reason, "length");
  // The prompt's real token count gives the two boundary contexts below: exactly that size, and
  // one token less.
  const std::uint32_t prompt = capped->usage.prompt_tokens;

  auto exact = provider("tiny-plain.gguf", prompt);  // the prompt fills the context
  auto full = run(exact->generate(hello()));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  // No room for even one token is a normal end, not an error: the content is absent rather than an
  // empty string, and the reason is "length".
  EXPECT_EQ(full->content, std::nullopt);
  EXPECT_EQ(full->usage.completion_tokens, 0u);
  EXPECT_EQ(full->finish_reason, "length");
  Streamed streamed = run(drain(exact->generate_stream(hello())));
  // With nothing generated, the finishing chunk is the only item.
  ASSERT_EQ(streamed.items.size(), 1u);
  EXPECT_EQ(streamed.items[0]->finish_reason, "length");
  run(exact->unload());

  // One token short, the prompt itself no longer fits. That is an error, and its text gives the
  // context's size, prompt - 1.
  auto small = provider("tiny-plain.gguf", prompt - 1);
  auto over = run(small->generate(hello()));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(),
            "llama.cpp inference failed: failed to add token to batch: Insufficient Space of " +
                std::to_string(prompt - 1));
  Streamed failed = run(drain(small->generate_stream(hello())));
  // The stream reports the same failure as its single item and then ends.
  ASSERT_EQ(failed.items.size(), 1u);
  EXPECT_FALSE(failed.items[0].has_value());
}

TEST(LlamaCpp, UsesTheModelsTemplateOrChatMl) {
  // Generates one token only, as just the prompt's count matters. The messages are the same for
  // all models, so a different count comes from the template around them.
  auto prompt_tokens = [](const char* model) {
    auto p = provider(model);
    auto r = run(p->generate(hello(), LlamaCppLimits{1}));
    if (!r) throw std::runtime_error(r.error().display());
    return r->usage.prompt_tokens;
  };
  const std::uint32_t plain = prompt_tokens("tiny-plain.gguf");  // no template: "chatml"
  const std::uint32_t unknown =
      prompt_tokens("tiny-chat.gguf");                         // a template llama.cpp cannot apply
  const std::uint32_t inst = prompt_tokens("tiny-inst.gguf");  // "[INST] ... [/INST]"
  // Equal counts show that a template which cannot be applied falls back to the same format as
  // having none, instead of failing.
  EXPECT_EQ(plain, unknown);
  EXPECT_NE(plain, inst);
}

TEST(LlamaCpp, OptionAndPathErrors) {
  auto check_create = [](LlamaCppOptions o, const std::string& text) {
    auto made = LlamaCppProvider::create(std::move(o));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().display(), text);
  };
  // Both options are wrong here; the expected text shows that model_path is checked before device.
  check_create({.model_path = "", .device = ""},
               "llama.cpp invalid options: model_path must not be empty when specified");
  check_create({.model_path = "m.gguf", .device = ""},
               "llama.cpp invalid options: device must not be empty when specified");
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
  check_create({.context_length = 2147483648ull},
               "llama.cpp invalid options: context_length must not exceed 2147483647");
  // Creation accepts a length of 0 and an empty quantization, and does not need a model path; a
  // missing path is reported only when loading.
  EXPECT_TRUE(
      LlamaCppProvider::create({.device = "cuda:0", .quantization = "", .context_length = 0})
          .has_value());

  struct Case {
    std::optional<std::string> path;
    std::string text;
  };
  // A bare file name, an absolute path and one starting with "./" are taken as local files. Two
  // plain segments read as a repository with no file named, which gets its own text.
  const Case cases[] = {
      {std::nullopt, "llama.cpp invalid options: model_path is required for llama.cpp inference"},
      {"missing.gguf", "llama.cpp model load failed: model file not found: missing.gguf"},
      {"/nowhere/models/llama.gguf",
       "llama.cpp model load failed: model file not found: /nowhere/models/llama.gguf"},
      {"./sub/dir/m.gguf", "llama.cpp model load failed: model file not found: ./sub/dir/m.gguf"},
      {"org/repo",
       "llama.cpp invalid options: model_path \"org/repo\" looks like a HuggingFace repo ID but no "
       "filename was specified. Use format: \"org/repo/model-file.gguf\""},
  };
  for (const Case& c : cases) {
    auto p = *LlamaCppProvider::create({.model_path = c.path});
    auto loaded = run(p->load());
    ASSERT_FALSE(loaded.has_value());
    // message() puts "llamacpp error: " before the text that display() gives.
    EXPECT_EQ(loaded.error().message(), "llamacpp error: " + c.text);
    EXPECT_FALSE(run(p->is_loaded()));
    // Without a path the model's id falls back to "llamacpp".
    EXPECT_EQ(p->model_id(), c.path.value_or("llamacpp"));
  }
}

TEST(LlamaCpp, UnloadFreesTheModelAndTwoModelsCanLiveTogether) {
  // The count covers the whole process, so the test compares with its starting value rather than
  // with zero.
  const std::size_t before = live_llama_cpp_models();
  auto a = provider("tiny-plain.gguf");
  auto b = provider("tiny-inst.gguf");
  ASSERT_TRUE(run(a->load()).has_value());
  ASSERT_TRUE(run(a->load()).has_value());  // a second load changes nothing
  ASSERT_TRUE(run(b->load()).has_value());
  EXPECT_EQ(live_llama_cpp_models(), before + 2);
  EXPECT_TRUE(run(b->generate(hello(), LlamaCppLimits{2})).has_value());
  ASSERT_TRUE(run(a->unload()).has_value());
  // Unloading twice is allowed and changes nothing the second time.
  ASSERT_TRUE(run(a->unload()).has_value());
  EXPECT_FALSE(run(a->is_loaded()));
  // Only the first provider's model is gone; the other stays loaded.
  EXPECT_EQ(live_llama_cpp_models(), before + 1);
  EXPECT_TRUE(run(a->generate(hello(), LlamaCppLimits{2})).has_value());  // loads again
  EXPECT_TRUE(run(a->is_loaded()));
  run(a->unload());
  run(b->unload());
  EXPECT_EQ(live_llama_cpp_models(), before);
}

/// Reads `stream` until an item satisfies `enough`, then drops it; whether one did.
rt::awaitable<bool> read_until(std::unique_ptr<LlamaCppChunkStream> stream,
                               std::function<bool(const LlamaCppStreamItem&)> enough) {
  for (;;) {
    // Each pass asks for one item. The stream belongs to this coroutine, so returning early
    // abandons a generation that may still be running.
    auto reading = stream->next();
    std::optional<LlamaCppStreamItem> item = co_await std::move(reading);
    // The stream ended without a matching item, so the caller's expectation fails instead of
    // passing by accident.
    if (!item) co_return false;
    if (enough(*item)) co_return true;
  }
}

TEST(LlamaCpp, AGenerationThatEndedKeepsNoModelAlivePastUnload) {
  // Each way a generation ends, then an unload: the model is freed by the time unload returns.
  // A context of 4 tokens holds no prompt, so the generation fails.
  const auto any = [](const LlamaCppStreamItem&) { return true; };
  const auto finishing = [](const LlamaCppStreamItem& item) {
    return item.has_value() && item->finish_reason.has_value();
  };
  const auto failed = [](const LlamaCppStreamItem& item) { return !item.has_value(); };
  struct Case {
    const char* name;
    std::uint64_t context;
    // Ends one generation in the way the name says and returns whether it really ended so. Without
    // that answer a case could pass without exercising its ending.
    std::function<rt::awaitable<bool>(LlamaCppProvider&)> end;
  };
  const Case cases[] = {
      {"whole answer", 256,
       [](LlamaCppProvider& p) -> rt::awaitable<bool> {
         auto generating = p.generate(hello(), LlamaCppLimits{2});
         auto r = co_await std::move(generating);
         co_return r.has_value();
       }},
      {"whole answer that failed", 4,
       [](LlamaCppProvider& p) -> rt::awaitable<bool> {
         auto generating = p.generate(hello(), LlamaCppLimits{2});
         auto r = co_await std::move(generating);
         co_return !r.has_value();
       }},
      {"stream read to its end", 256,
       [](LlamaCppProvider& p) -> rt::awaitable<bool> {
         auto draining = drain(p.generate_stream(hello(), LlamaCppLimits{2}));
         Streamed s = co_await std::move(draining);
         co_return !s.items.empty() && s.items.back().has_value();
       }},
      {"stream dropped once its finishing chunk is read", 256,
       [&](LlamaCppProvider& p) { return read_until(p.generate_stream(hello()), finishing); }},
      {"stream dropped once its error is read", 4,
       [&](LlamaCppProvider& p) { return read_until(p.generate_stream(hello()), failed); }},
      {"stream dropped after its first chunk", 2048,
       [&](LlamaCppProvider& p) { return read_until(p.generate_stream(hello()), any); }},
  };
  // The last case has a context of 2048 so that the answer has plenty of room left when its stream
  // is dropped after one chunk.
  for (const Case& c : cases) {
    // Taken anew for each case, so a model kept alive by one case does not also fail the ones
    // after it.
    const std::size_t before = live_llama_cpp_models();
    auto p = provider("tiny-plain.gguf", c.context);
    ASSERT_TRUE(run(p->load()).has_value()) << c.name;
    EXPECT_TRUE(run(c.end(*p))) << c.name;
    ASSERT_TRUE(run(p->unload()).has_value()) << c.name;
    // Checked straight after unload returns, with no waiting or retrying: a worker still holding
    // the model at this point is a failure.
    EXPECT_EQ(live_llama_cpp_models(), before) << c.name;
  }
}

/// `model` of the tiny models with its declared training length set to `tokens`, written to a
/// file of its own; the path.
fs::path with_declared_context(const std::string& model, std::uint32_t tokens) {
  std::ifstream in(model_dir() + "/" + model, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  std::string bytes = read.str();
  // The key's text, then its type (4: a 32-bit unsigned integer), then the value.
  const std::string key = "llama.context_length";
  const std::size_t at = bytes.find(key);
  // compare returns nonzero on a difference, so this throws unless the type after the key is 4.
  // The explicit length is needed because the expected bytes contain NULs.
  if (at == std::string::npos || bytes.compare(at + key.size(), 4, std::string("\4\0\0\0", 4)))
    throw std::runtime_error("no 32-bit llama.context_length in " + model);
  // Writes the value lowest byte first, after the key and the 4 type bytes; 2147483647 becomes FF
  // FF FF 7F. The new value has the old one's width, so nothing after it in the file moves.
  for (int i = 0; i < 4; ++i) bytes[at + key.size() + 4 + i] = static_cast<char>(tokens >> (8 * i));
  const fs::path out =
      fs::temp_directory_path() /
      ("vornex-llama-ctx-" + std::to_string(::getpid()) + "-" + std::to_string(tokens) + ".gguf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(out, std::ios::binary) << bytes;
  return out;
}

TEST(LlamaCpp, TheContextTheFileDeclaresIsBoundedByTheFilesSize) {
  // Loads the engine and reads its context size without generating anything. The provider is
  // returned as well, so that the caller can go on using the loaded model.
  auto context_of = [](const std::string& path, std::optional<std::uint64_t> configured) {
    auto p = *LlamaCppProvider::create({.model_path = path, .context_length = configured});
    auto engine = run(p->load_engine());
    if (!engine) throw std::runtime_error(engine.error().display());
    return std::pair{p, (*engine)->context_size()};
  };
  // An ordinary length is taken as declared.
  EXPECT_EQ(context_of(model_dir() + "/tiny-plain.gguf", std::nullopt).second, 1024u);

  // A file of 470 kB declaring 2^31 - 1 tokens: llama.cpp would size a context's key and
  // value cache (512 bytes a token here) and its bookkeeping for all of them at the first answer.
  const fs::path huge = with_declared_context("tiny-plain.gguf", 2147483647);
  auto [p, tokens] = context_of(huge.string(), std::nullopt);
  ASSERT_GT(tokens, 1024u);
  // 256 MiB at 512 bytes a token allows at most 524288 tokens, far below the 2147483647 declared,
  // yet the result must still exceed the 1024 of the ordinary file.
  ASSERT_LE(std::uint64_t{tokens} * 512, std::uint64_t{256} << 20);
  // The reduced context has to be usable, not just smaller, so an answer is generated with it.
  auto answer = run(p->generate(hello(), LlamaCppLimits{2}));
  EXPECT_TRUE(answer.has_value()) << answer.error().display();
  run(p->unload());

  // A length the caller sets is the caller's.
  EXPECT_EQ(context_of(huge.string(), 3000000).second, 3000000u);
  // To llama.cpp a context of 0 tokens means the declared length: it is never asked for one.
  auto zero = *LlamaCppProvider::create({.model_path = huge.string(), .context_length = 0});
  // If 0 reached llama.cpp it would mean the huge declared length. The prompt is refused instead,
  // for lack of space in a context of 0 tokens.
  auto refused = run(zero->generate(hello(), LlamaCppLimits{2}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "llama.cpp inference failed: failed to add token to batch: Insufficient Space of 0");
  fs::remove(huge);
}

TEST(LlamaCpp, WhatIsLoadedIsTheFileThatWasChecked) {
  // The path is renamed to something else between the opening and the load: the check and
  // llama.cpp both read the file that was opened.
  const fs::path dir =
      fs::temp_directory_path() / ("vornex-llama-swap-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "model.gguf";
  fs::copy_file(model_dir() + "/tiny-plain.gguf", path, fs::copy_options::overwrite_existing);
  // This test calls the loader without a provider, so it initialises the backend itself.
  llama_backend_init();
  // Either replacement would expose a second opening by name: the text is not a GGUF file, and
  // opening a FIFO for reading would block with no writer.
  for (const std::string swapped_in : {"no model at all", "fifo"}) {
    // Opened while the path still names the real model; everything after this must go through this
    // handle.
    auto file = base::ReadableFile::open(path);
    ASSERT_TRUE(file.has_value());
    const fs::path staged = dir / "staged";
    if (swapped_in == "fifo") {
      ASSERT_EQ(::mkfifo(staged.c_str(), 0600), 0);
    } else {
      std::ofstream(staged, std::ios::binary) << swapped_in;
    }
    // A rename changes only the name: the open handle still refers to the model, now called
    // kept.gguf, while the path leads to the replacement.
    fs::rename(path, dir / "kept.gguf");
    fs::rename(staged, path);
    auto loaded =
        load_checked_gguf(std::move(*file), path, llama_model_default_params(), GgufUse::Tokenize);
    ASSERT_TRUE(loaded.has_value()) << swapped_in << ": " << loaded.error();
    // A vocabulary of more than 256 tokens shows that the real model was read, and not merely that
    // some pointer came back.
    EXPECT_GT(llama_vocab_n_tokens(llama_model_get_vocab(*loaded)), 256) << swapped_in;
    // The loader hands over ownership of the model, so the test frees it.
    llama_model_free(*loaded);
    // Removes the replacement and puts the model back, so that the second round starts from the
    // same state.
    fs::remove(path);
    fs::rename(dir / "kept.gguf", path);
  }
  fs::remove_all(dir);
}

TEST(LlamaCpp, LoadsAHubFileThroughTheModelCache) {
  // The hub serves the bytes of a real tiny model, because the file is loaded after the download
  // and not only stored.
  std::ifstream in(model_dir() + "/tiny-plain.gguf", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  testing::HttpTestServer hub;
  hub.route("GET", "/org/repo/resolve/main/tiny-plain.gguf",
            testing::Reply::text(200, bytes.str()));
  ::setenv("HF_ENDPOINT", hub.url("").c_str(), 1);
  const fs::path cache =
      fs::temp_directory_path() / ("vornex-llama-hub-" + std::to_string(::getpid()));
  // An earlier copy in the cache would make the download unnecessary and the test would prove
  // nothing about it.
  fs::remove_all(cache);
  // Three segments name a hub file: "org/repo" is the repository and the last one the file. No
  // local file of that name is needed.
  auto p = *LlamaCppProvider::create(
      {.model_path = "org/repo/tiny-plain.gguf", .context_length = 128, .cache_dir = cache});
  // This one call downloads the file, loads it and generates.
  auto r = run(p->generate(hello(), LlamaCppLimits{2}));
  ::unsetenv("HF_ENDPOINT");
  // Asserted only after the variable is unset, since a failed ASSERT returns at once and would
  // leave the endpoint set for later tests.
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->model, "tiny-plain.gguf");
  // A second cache object over the same directory finds the file, so the knowledge lies on disk
  // and not in the provider.
  EXPECT_TRUE(ModelCache::with_dir(cache).is_cached("org/repo", "tiny-plain.gguf"));
  run(p->unload());
  fs::remove_all(cache);

  // The hub has no route for this file and answers 404.
  auto missing =
      *LlamaCppProvider::create({.model_path = "org/repo/absent.gguf", .cache_dir = cache});
  ::setenv("HF_ENDPOINT", hub.url("").c_str(), 1);
  auto failed = run(missing->load());
  ::unsetenv("HF_ENDPOINT");
  fs::remove_all(cache);
  ASSERT_FALSE(failed.has_value());
  // "failed to download model" appears twice because the provider puts its own words before the
  // cache's text, which already begins with them. Only the start is compared, as the rest names
  // the server's address.
  EXPECT_EQ(
      failed.error().message().rfind("llamacpp error: llama.cpp model load failed: failed to "
                                     "download model: failed to download model: HTTP status 404",
                                     0),
      0u)
      << failed.error().message();
}

TEST(LlamaCpp, ServesTheCompletionInterface) {
  auto p = provider("tiny-plain.gguf");
  llm::ChatMessage user;
  llm::TextPart text;
  text.text = "hello there";
  // The image part comes before the text: a part this provider has no use for must not make the
  // request fail.
  user.content = std::vector<llm::ContentPart>{llm::ImageContent{}, text};
  llm::CompletionRequest request({user});
  request.max_tokens = 4;
  request.temperature = 0;  // not read: the sampler chain is fixed
  auto response = run(p->complete(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->model, "tiny-plain.gguf");
  // The limit of 4 tokens is what ends the answer, so the reason is "length" and the count is
  // exactly 4.
  EXPECT_EQ(response->finish_reason, "length");
  ASSERT_TRUE(response->usage.has_value());
  EXPECT_EQ(response->usage->completion_tokens, 4u);
  ASSERT_TRUE(response->timing.has_value());
  // The whole time is reported as execution; no share of it is set apart.
  EXPECT_EQ(response->timing->execution_ms, response->timing->total_ms);

  auto none = *LlamaCppProvider::create({});
  // The lambda and what it captures by reference, the provider and the message, are locals of the
  // test and so outlive the run.
  auto collect = [&]() -> rt::awaitable<std::vector<llm::StreamItem>> {
    llm::CompletionRequest bare({user});
    auto opening = none->stream(std::move(bare));
    // Opening succeeds even without a model path; the failure comes later, as an item of the
    // stream.
    auto opened = co_await std::move(opening);
    auto collecting = llm::collect_stream(**opened);
    std::vector<llm::StreamItem> items = co_await std::move(collecting);
    co_return items;
  };
  auto items = run(collect());
  // The error is the only item: no chunk before it and no finishing chunk after it.
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].has_value());
  EXPECT_EQ(items[0].error().message(),
            "completion error: stream error: llama.cpp invalid options: model_path is required for "
            "llama.cpp inference");
}

}  // namespace
}  // namespace vornex::local

namespace vornex::local {
namespace {

// ---- the threads of a context -------------------------------------------------------------------

// ggml's threads spin while they wait for each other: a context never takes more of them than the
// process has CPUs to run them on.
TEST(LlamaContexts, TakeNoMoreThreadsThanTheProcessHasCpus) {
  // The affinity mask counts the CPUs this process may use, which can be fewer than the machine
  // has. It is also kept for restoring below.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const llama_context_params defaults = llama_context_default_params();
  const llama_context_params here = context_params_for_this_machine();
  // The smaller of the two wins: with a default of 4 threads, 2 CPUs give 2 and 16 CPUs give 4.
  EXPECT_EQ(here.n_threads, std::min(defaults.n_threads, CPU_COUNT(&all)));
  EXPECT_EQ(here.n_threads_batch, std::min(defaults.n_threads_batch, CPU_COUNT(&all)));
  EXPECT_EQ(here.n_ctx, defaults.n_ctx);  // the rest is llama.cpp's
  const cpu_set_t one = testing::first_cpu_of(all);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  // Asked again after pinning: the limit must follow the current mask, not one remembered from the
  // first call.
  const llama_context_params pinned = context_params_for_this_machine();
  // Restored before the expectations, so that a failing one cannot leave the tests that follow on
  // a single CPU.
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(pinned.n_threads, 1);
  EXPECT_EQ(pinned.n_threads_batch, 1);
}

// ---- what becomes of an assertion of llama.cpp or ggml ------------------------------------------

TEST(LlamaAssertions, InARefusingScopeOneUnwindsAsAnExceptionAndIsKept) {
  // Without the handler ggml would abort the process at the first assertion below, and no scope
  // could turn it into an exception.
  install_llama_abort_handler();
  AssertionsRefused outer;
  {
    AssertionsRefused inner;
    EXPECT_THROW(GGML_ASSERT(1 + 1 == 3), std::runtime_error);
    EXPECT_THROW(GGML_ABORT("the second"), std::runtime_error);
    // Two assertions were raised in this scope; the text of the first must still be there after
    // the second.
    EXPECT_NE(inner.caught().find("GGML_ASSERT(1 + 1 == 3) failed"), std::string::npos)
        << inner.caught();
  }
  EXPECT_TRUE(outer.caught().empty()) << "an inner scope's assertion is its own";
}

/// The body of the child of the next test: an assertion outside any refusing scope, while a call
/// computes with a model.
TEST(LlamaAssertions, ChildEndsAtAnAssertion) {
  // In an ordinary run the variable is unset and this test skips itself, as its body ends the
  // process.
  if (std::getenv("VORNEX_TEST_ASSERTION_CHILD") == nullptr) GTEST_SKIP() << "run by the next test";
  log::init_from_env();
  install_llama_abort_handler();
  // The newline in the path checks escaping: written raw, it would split the log line in two.
  ComputingWith computing("/models/tiny\n.gguf");
  // A literal's address is never null, so the comparison is false and the assertion fails. The
  // quotes in its text are there for the escaping check.
  GGML_ASSERT(0 == "a model's value");
}

TEST(LlamaAssertions, OutsideOneEndsTheProcessAtOnceWithOneLogLine) {
  // One pipe takes the child's standard output and error together, so the count of lines covers
  // both.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child runs the test program afresh through exec, since a fork alone carries over only the
  // calling thread. Should exec fail, _exit(127) ends it without a signal, which the check for
  // SIGABRT below then reports.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::setenv("VORNEX_TEST_ASSERTION_CHILD", "1", 1);
    ::setenv("VORNEX_LOG", "warn", 1);
    ::setenv("NO_COLOR", "1", 1);
    ::execl("/proc/self/exe", "local_llamacpp_tests",
            "--gtest_filter=LlamaAssertions.ChildEndsAtAnAssertion", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // The read ends only when no writer is left, which is why the parent has closed its own writing
  // end. Reading everything before waitpid keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status << "\n" << text;
  // gtest's own lines, then exactly one of ours: no backtrace, no debugger attached to the process.
  std::vector<std::string> ours;
  std::istringstream lines(text);
  // Drops blank lines and gtest's own: those starting with "[", the filter note and the banner of
  // its main. Anything else counts as output of the process, so a backtrace would raise the number
  // above one.
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '[' && !line.starts_with("Note: Google Test") &&
        !line.starts_with("Running main()"))
      ours.push_back(line);
  ASSERT_EQ(ours.size(), 1u) << text;
  EXPECT_NE(ours[0].find("ERROR"), std::string::npos) << ours[0];
  EXPECT_NE(ours[0].find("llama.cpp stopped the process"), std::string::npos) << ours[0];
  // The model's path and the assertion, escaped like every field.
  EXPECT_NE(ours[0].find(R"(model=/models/tiny\n.gguf)"), std::string::npos) << ours[0];
  // The raw string expects the inner quotes unchanged, whereas the path's newline must appear as a
  // backslash and an n.
  EXPECT_NE(ours[0].find(R"(GGML_ASSERT(0 == "a model's value") failed)"), std::string::npos)
      << ours[0];
}

}  // namespace
}  // namespace vornex::local
