// Load tool for the HTTP client benchmark (driven by bench/http_client.py):
//   http_load serve                                  a keep-alive server on 127.0.0.1 (GET /ping,
//   and
//                                                    POST /v1/chat/completions with a fixed reply);
//                                                    prints its port, serves until stdin closes
//   http_load run <client> <url> <concurrency> <s>   GETs `url` with `concurrency` requests in
//                                                    flight for `s` seconds after a warm-up; prints
//                                                    {"requests":..,"seconds":..,"cpu_seconds":..}
// <client> is "platform" (the platform client driven from the runtime) or "curl" (a bare libcurl
// multi loop on one thread: the floor).
#include <curl/curl.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/platform_client.h"
#include "runtime/rt.h"
#include "support/http_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Load runs for this long before the first sample, so that connection setup stays mostly out of
// the measured window.
constexpr auto kWarmUp = 500ms;

// User plus system time of the whole process, over all its threads, so the client's own threads
// are included whichever thread calls this.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The 64-byte alignment gives each element of a vector of counters its own cache line on common
// hardware; without it, tasks on different threads would slow each other down by writing to
// neighbouring counts.
struct alignas(64) Counter {
  std::atomic<std::uint64_t> n{0};
};

// Differences between the two ends of the measured window, not totals since the start; `seconds`
// is the elapsed time as measured, which can exceed the time asked for.
struct Window {
  std::uint64_t requests = 0;
  double seconds = 0;
  double cpu = 0;
};

/// Sums the counters over a measured window that starts after the warm-up.
template <typename Sum>
Window measure(double seconds, Sum sum) {
  // This blocks the calling thread, so the load must already be running on other threads when
  // measure is called.
  std::this_thread::sleep_for(kWarmUp);
  const std::uint64_t n0 = sum();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Sampled in the same order as at the start (count, CPU, clock), so that the three differences
  // cover nearly the same stretch of time.
  const std::uint64_t n1 = sum();
  const double c1 = cpu_seconds();
  const auto t1 = Clock::now();
  return {n1 - n0, std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

// Starts `concurrency` tasks on the shared runtime. Each one sends its next request only after the
// previous answer has arrived, which holds the number in flight at or below `concurrency`.
Window run_platform(const std::string& url, int concurrency, double seconds) {
  using namespace vornex;
  auto client = http::build_platform_http_client({});
  // Sized once and never resized, because the tasks keep references to its elements.
  std::vector<Counter> counts(concurrency);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < concurrency; ++i) {
    // The lambda captures nothing and takes what it needs as parameters: those are kept in the
    // coroutine frame, while captures would be lost with the temporary closure. The references
    // point at locals of run_platform, which therefore must not return before the tasks are
    // joined.
    tasks.push_back(rt::shared_runtime().spawn([](http::HttpClient& c, std::string url, Counter& count,
                                                   std::atomic<bool>& stop,
                                                   std::atomic<std::uint64_t>& failures) -> rt::awaitable<void> {
      while (!stop.load(std::memory_order_relaxed)) {
        http::HttpRequest r;
        r.url = url;
        auto res = co_await c.send(std::move(r));
        static constexpr std::string_view kPong = "pong";
        // `!res` comes first because the other tests read the response. A failed request still
        // adds to the count below, so the throughput figure includes it.
        if (!res || res->status != 200 ||
            std::string_view(reinterpret_cast<const char*>(res->body.data()), res->body.size()) !=
                kPong)
          failures.fetch_add(1);
        count.n.fetch_add(1, std::memory_order_relaxed);
      }
    }(*client, url, counts[i], stop, failures)));
  }
  // The counters are read one by one while the tasks go on, so the sum is a close sample and not
  // an exact instant.
  Window w = measure(seconds, [&] {
    std::uint64_t n = 0;
    for (auto& c : counts) n += c.n.load(std::memory_order_relaxed);
    return n;
  });
  // A task sees the flag only between requests, so the join below waits for the requests still
  // under way.
  stop = true;
  rt::shared_runtime().block_on([](std::vector<rt::Task<void>>& tasks) -> rt::awaitable<void> {
    for (auto& t : tasks) (void)co_await t.join();
  }(tasks));
  // Read after the joins, so the number is final; it also takes in failures from the warm-up and
  // the wind-down, which lie outside the window.
  if (failures.load() != 0) std::cerr << "platform: " << failures.load() << " failed requests\n";
  return w;
}

// Counts the body bytes of a transfer, so each answer can be checked.
std::size_t count_body(char*, std::size_t size, std::size_t n, void* received) {
  *static_cast<std::size_t*>(received) += size * n;
  // libcurl aborts the transfer with a write error if the callback returns anything but the number
  // of bytes it was given.
  return size * n;
}

Window run_curl(const std::string& url, int concurrency, double seconds) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  // Has its full size before the handles take pointers into it, and is not resized afterwards.
  std::vector<std::size_t> received(concurrency, 0);
  for (int i = 0; i < concurrency; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &count_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &received[i]);
    // The same slot is set twice: as the callback's target, and as private data so that the loop
    // can find the count from a finished handle.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &received[i]);
    // Keeps libcurl from using signals, which are process-wide and do not suit transfers run on a
    // second thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  // Atomic because the measuring thread reads it while the loop writes. `failures` can be a plain
  // integer, since it is read only after the loop thread has been joined.
  Counter count;
  std::atomic<bool> stop{false};
  std::uint64_t failures = 0;
  std::thread loop([&] {
    int running = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg != CURLMSG_DONE) continue;
        // The handle and the result are read before the handle is removed, because the message
        // does not outlive curl_multi_remove_handle.
        CURL* e = m->easy_handle;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        std::size_t* bytes = nullptr;
        curl_easy_getinfo(e, CURLINFO_PRIVATE, &bytes);
        // The check is on the length of the body, 4 bytes for "pong". The count is then set back
        // to 0, or the handle's next answer would add up to 8 and be taken for a failure.
        if (m->data.result != CURLE_OK || status != 200 || *bytes != 4) ++failures;  // "pong"
        *bytes = 0;
        count.n.fetch_add(1, std::memory_order_relaxed);
        // Removing and adding a finished handle starts the same request again with its options
        // intact, and the multi handle can reuse the open connection.
        curl_multi_remove_handle(multi, e);
        curl_multi_add_handle(multi, e);
      }
      // Sleeps until a socket is ready, for 100 ms at most, which also bounds how long this wait
      // can delay noticing `stop`.
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  });
  Window w = measure(seconds, [&] { return count.n.load(std::memory_order_relaxed); });
  stop = true;
  // A multi handle must not be used from two threads at once, so the cleanup waits until the loop
  // has ended.
  loop.join();
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(multi);
  if (failures != 0) std::cerr << "curl: " << failures << " failed requests\n";
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "serve") {
    vornex::testing::HttpTestServer server(2);
    server.set_recording(false);
    server.route("GET", "/ping", vornex::testing::Reply::text(200, "pong"));
    // A fixed chat completion, for the model-call benchmark from Python.
    server.route(
        "POST", "/v1/chat/completions",
        vornex::testing::Reply::json(
            200,
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"bench","choices":[{"index":0,"message":{"role":"assistant","content":"Hello there, how can I help you today?"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":10,"total_tokens":19}})"));
    // std::endl flushes, so a driver reading through a pipe gets the port at once.
    std::cout << server.port() << std::endl;
    std::string line;
    // The lines read are ignored; only the end of input ends the loop, and returning then destroys
    // the server.
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (args.size() == 5 && args[0] == "run") {
    const std::string& url = args[2];
    const int concurrency = std::stoi(args[3]);
    const double seconds = std::stod(args[4]);
    Window w;
    if (args[1] == "platform") {
      w = run_platform(url, concurrency, seconds);
    } else if (args[1] == "curl") {
      w = run_curl(url, concurrency, seconds);
    } else {
      std::cerr << "unknown client " << args[1] << "\n";
      return 2;
    }
    std::printf("{\"requests\": %llu, \"seconds\": %.6f, \"cpu_seconds\": %.6f}\n",
                static_cast<unsigned long long>(w.requests), w.seconds, w.cpu);
    // std::_Exit does not flush stdio buffers, so without this the result could be lost when
    // stdout is a pipe.
    std::fflush(stdout);
    std::_Exit(0);  // the shared runtime lives until the process ends
  }
  std::cerr << "usage: http_load serve | http_load run platform|curl URL CONCURRENCY SECONDS\n";
  return 2;
}
