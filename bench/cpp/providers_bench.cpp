// Completion calls and streamed chunks per second of the OpenAI-compatible provider against a
// local scripted server, at 1 and 64 concurrent calls, beside the PyPI `openai` client against
// the same server in the same run. VORNEX_BENCH_SECONDS sets the time per measurement (3 s).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "providers/common/http_helpers.h"
#include "providers/openai/compat_provider.h"
#include "runtime/rt.h"
#include "support/build_paths.h"
#include "support/http_server.h"

using namespace vornex;
using namespace std::chrono_literals;

namespace {

// Content events in one streamed reply; the finishing event and the [DONE] marker come on top,
// which makes 22 events.
constexpr int kContentChunks = 20;

std::string reply_body() {
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there, how can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":10,"total_tokens":19}})";
}

// Builds the whole stream in advance as server-sent events, each a "data: " line closed by a blank
// line, so that no time goes into composing it during a measurement.
std::string stream_body() {
  std::string body;
  // Stops right after "delta": so that each event can add its own delta and close the brackets.
  // For i = 3 the rest is {"content":"tok 3"},"finish_reason":null}]}.
  const std::string head =
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"bench","choices":[{"index":0,"delta":)";
  for (int i = 0; i < kContentChunks; ++i)
    body += "data: " + head + R"({"content":"tok )" + std::to_string(i) +
            R"("},"finish_reason":null}]})" + "\n\n";
  body += "data: " + head + R"({},"finish_reason":"stop"}]})" + "\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

struct Counts {
  std::uint64_t calls = 0;
  std::uint64_t chunks = 0;
  double seconds = 0;
};

// Makes calls one after another until the deadline. The clock is checked only between calls, so a
// call begun just before the deadline still runs to its end and is counted. An error is thrown out
// of the task and reaches measure through the join.
rt::awaitable<void> worker(llm::CompletionModel& model, bool stream,
                           std::chrono::steady_clock::time_point deadline, Counts& counts,
                           std::atomic<std::uint64_t>& calls, std::atomic<std::uint64_t>& chunks) {
  llm::ChatMessage message;
  message.content = std::string("hello");
  while (std::chrono::steady_clock::now() < deadline) {
    // Built anew on each pass because the call below consumes it by move.
    llm::CompletionRequest request({message});
    if (stream) {
      auto opened = co_await model.stream(std::move(request));
      if (!opened) throw std::runtime_error(opened.error().message());
      // Two layers are unwrapped here: an empty `item` ends the stream, while an item that holds
      // an error stops the benchmark. What is counted is the items the provider yields, not the
      // events the server sent.
      while (auto item = co_await (*opened)->next()) {
        if (!*item) throw std::runtime_error(item->error().message());
        chunks.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      auto response = co_await model.complete(std::move(request));
      if (!response) throw std::runtime_error(response.error().message());
    }
    calls.fetch_add(1, std::memory_order_relaxed);
  }
  (void)counts;
}

// Runs `concurrency` workers against one shared model and returns their combined totals. The
// counters live on this stack frame, which is sound for the references because block_on returns
// only after the tasks are joined.
Counts measure(llm::CompletionModel& model, bool stream, int concurrency, double seconds) {
  std::atomic<std::uint64_t> calls{0}, chunks{0};
  Counts counts;
  const auto start = std::chrono::steady_clock::now();
  // The cast is needed because a duration in floating-point seconds does not convert implicitly to
  // the clock's integer ticks.
  const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(seconds));
  rt::shared_runtime().block_on([&]() -> rt::awaitable<void> {
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < concurrency; ++i)
      tasks.push_back(rt::spawn(worker(model, stream, deadline, counts, calls, chunks)));
    for (auto& task : tasks) {
      auto joined = co_await task.join();
      // Passes a worker's exception on to the caller, so a failed call ends the program instead of
      // lowering the rate unnoticed.
      if (!joined) joined.error().rethrow();
    }
  }());
  counts.calls = calls.load();
  counts.chunks = chunks.load();
  // Taken after the last join, so calls that overran the deadline are matched by the time they
  // took: with a 3 s limit and a last reply at 3.02 s, the rate is divided by 3.02.
  counts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return counts;
}

// Reads the JSON lines of the Python helper: mode, concurrency -> counts.
std::vector<std::pair<std::string, Counts>> python_counts(const std::string& url, double seconds) {
  // Returned empty when the helper cannot be started or prints no usable line; main then shows
  // zeros for that side and a hint.
  std::vector<std::pair<std::string, Counts>> out;
  // The project's interpreter, as bench/run exports it: PATH's python3 may lack the client library.
  const char* python_env = std::getenv("PYTHON");
  if (python_env == nullptr) {
    std::fprintf(stderr, "providers_bench: PYTHON is not set; run it through bench/run\n");
    return out;
  }
  const std::string python = python_env;
  // popen hands this to a shell, hence the quotes around the script path and the URL. The time is
  // passed in the form 3.000000.
  const std::string command = python + " '" + build_paths::source_dir +
                              "/bench/helpers/openai_client_load.py' '" + url + "' " +
                              std::to_string(seconds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  // fgets reads at most 511 characters at a time, so a result line has to be shorter than that to
  // be parsed whole.
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    // With exceptions turned off, a line that is not JSON gives a discarded value and is skipped,
    // so other output from the helper does no harm.
    const auto value = json::Value::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    Counts c;
    c.calls = value["calls"].get<std::uint64_t>();
    c.chunks = value["chunks"].get<std::uint64_t>();
    c.seconds = value["seconds"].get<double>();
    // Gives names such as "stream/64", which must match the ones main builds, since the results
    // are paired by that text.
    out.emplace_back(
        value["mode"].get<std::string>() + "/" + std::to_string(value["concurrency"].get<int>()),
        c);
  }
  ::pclose(pipe);
  return out;
}

}  // namespace

int main() {
  // atof turns text that is not a number into 0, which puts the deadline at the start, so the
  // workers would make no calls.
  const double seconds =
      std::getenv("VORNEX_BENCH_SECONDS") ? std::atof(std::getenv("VORNEX_BENCH_SECONDS")) : 3.0;
  testing::HttpTestServer server(4);
  server.set_recording(false);
  const std::string reply = reply_body(), events = stream_body();
  server.route("POST", "/v1/chat/completions", [&](const testing::RecordedRequest& r) {
    // One route serves both modes. The test is for this exact text, so a request body with a space
    // after the colon would get the plain reply.
    if (r.body.find("\"stream\":true") != std::string::npos)
      return testing::Reply::text(200, events, "text/event-stream");
    return testing::Reply::json(200, reply);
  });

  providers::openai::OpenAiCompatConfig config;
  config.provider_name = "bench";
  config.base_url = server.url("/v1");
  config.api_key = "bench";
  config.default_model = "bench";
  auto provider =
      providers::openai::OpenAiCompatProvider::create(config, providers::build_http_client())
          .value();

  std::printf(
      "OpenAI-compatible provider (C++) vs PyPI openai client, same local server, %.1f s each\n",
      seconds);
  measure(*provider, false, 4, 0.3);  // warm the connection pool and the runtime
  std::vector<std::pair<std::string, Counts>> ours;
  // Gives complete/1, complete/64, stream/1 and stream/64, in that order, which is also the order
  // of the table.
  for (bool stream : {false, true})
    for (int concurrency : {1, 64})
      ours.emplace_back(
          std::string(stream ? "stream" : "complete") + "/" + std::to_string(concurrency),
          measure(*provider, stream, concurrency, seconds));
  // Runs after the C++ measurements have finished, so the two clients do not compete for the
  // server, which lives in this process.
  const auto theirs = python_counts(server.url("/v1"), seconds);

  std::printf("%-14s %14s %14s %8s\n", "measurement", "vornex", "openai (py)", "ratio");
  for (const auto& [name, c] : ours) {
    const bool stream = name.starts_with("stream");
    // Streams are compared by chunks per second and plain completions by calls per second; the
    // last column says which.
    const double mine = (stream ? c.chunks : c.calls) / c.seconds;
    double other = 0;
    for (const auto& [n2, o] : theirs)
      if (n2 == name) other = (stream ? o.chunks : o.calls) / o.seconds;
    // With 12,000/s against 3,000/s the ratio prints as 4.0x. A measurement without a counterpart
    // leaves `other` at 0, and the test avoids dividing by it.
    std::printf("%-14s %11.0f/s %11.0f/s %7.1fx   (%s)\n", name.c_str(), mine, other,
                other > 0 ? mine / other : 0.0, stream ? "chunks" : "calls");
  }
  if (theirs.empty()) std::printf("(the openai client did not run: pip install openai)\n");
  return 0;
}
