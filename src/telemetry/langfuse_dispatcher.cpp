// The Langfuse queue and dispatcher: batches by count and by time, one ingestion request at a
// time, with a request time-out; and the exporter's set-up.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "http/platform_client.h"
#include "runtime/rt.h"
#include "telemetry/langfuse.h"

namespace vornex::telemetry {
namespace {

// Stored as the completed generation when the dispatcher ends. No flush generation is larger, so
// flushes still waiting at that moment, and flushes called later, return true at once.
constexpr std::uint64_t kDone = std::numeric_limits<std::uint64_t>::max();

void log_event(log::Level level, std::string_view message, std::vector<log::Field> fields) {
  log::event(level, kLangfuseTarget, message, fields);
}

// Looks the code up by a linear scan. A status outside the table still gives printable text: 418
// yields "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {207, "Multi-Status"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return phrase;
  return "<unknown status code>";
}

// What each request of one dispatcher shares. `send` is a coroutine that reads these members
// through `this`, so the Sender must outlive each send; the dispatcher keeps it in its own frame
// and awaits every call.
struct Sender {
  http::SharedHttpClient client;
  std::string url;
  std::string authorization;

  /// Sends one batch; every outcome is logged and the batch is dropped, never sent again.
  rt::awaitable<void> send(std::vector<json::Value> events) const {
    if (events.empty()) co_return;
    std::size_t left_out = 0;
    std::string body = langfuse_batch_body(events, &left_out);
    if (left_out != 0)
      log_event(log::Level::Warn, "langfuse: events the JSON form cannot hold were left out",
                {{"count", std::to_string(left_out)}});
    http::HttpRequest request;
    request.method = http::HttpMethod::Post;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    // The body is copied into the request, which is then moved into the client; `events` stays
    // here so its size can be logged afterwards.
    request.body = http::Bytes(body.begin(), body.end());
    auto response = co_await client->send(std::move(request));
    if (!response) {
      log_event(log::Level::Warn, "langfuse: failed to send ingestion request",
                {{"error", response.error().message()}});
    } else if (response->status >= 200 && response->status <= 299) {
      // Counts what was really in the body: 50 events with 2 left out log 48.
      log_event(log::Level::Debug, "langfuse: flushed batch",
                {{"count", std::to_string(events.size() - left_out)}});
    } else {
      // The answer's body is raw bytes that need not be valid UTF-8, so it is decoded lossily
      // before it becomes a log field.
      log_event(log::Level::Warn, "langfuse: ingestion request returned non-success status",
                {{"status", std::to_string(response->status) + " " +
                                std::string(reason_phrase(response->status))},
                 {"body", base::utf8::decode_lossy(
                              std::string_view(reinterpret_cast<const char*>(response->body.data()),
                                               response->body.size()))}});
    }
  }
};

// Clamps to 1 ms at the low end, so an interval of 0 does not make every pass a tick, and to the
// largest signed count at the high end, so the cast cannot turn a huge value negative.
std::chrono::milliseconds period_of(std::uint64_t ms) {
  const auto max =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::clamp<std::uint64_t>(ms, 1, max)));
}

}  // namespace

// ----------------------------------------------------------------------------------------------
// queue

LangfuseQueue::LangfuseQueue(std::size_t capacity, std::size_t batch_size)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      batch_size_(std::max<std::size_t>(batch_size, 1)) {}

// Returns false only after `close`. A full queue still accepts the event by dropping its oldest:
// with capacity 3 holding a, b, c, pushing d leaves b, c, d and adds 1 to the drop count.
bool LangfuseQueue::push(json::Value event) {
  bool wake_now = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (events_.size() >= capacity_) {
      events_.pop_front();
      ++dropped_;
    }
    events_.push_back(std::move(event));
    // Decided under the lock but acted on after it, because `wake` locks `mu_` itself. With a
    // capacity below the batch size this is never true, and events then leave on ticks, flushes or
    // the close.
    wake_now = events_.size() >= batch_size_;
  }
  if (wake_now) wake();
  return true;
}

// Removes the oldest events first and returns them in arrival order. The result is shorter than
// `max`, or empty, when the queue holds less.
std::vector<json::Value> LangfuseQueue::take(std::size_t max) {
  std::lock_guard lock(mu_);
  const std::size_t n = std::min(max, events_.size());
  std::vector<json::Value> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  return out;
}

std::size_t LangfuseQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

std::uint64_t LangfuseQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// Stops new events only; those already queued stay for `take`. The wake lets the dispatcher notice
// the close without waiting for its next tick.
void LangfuseQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake();
}

bool LangfuseQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Each call takes a new generation number and waits until the completed number reaches it. If two
// callers hold 4 and 5, completing 5 releases both. True means the dispatcher has dealt with the
// events, not that the server took them, since a failed batch is dropped as well. On a time-out
// the request itself stays registered.
bool LangfuseQueue::flush(std::chrono::milliseconds bound) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = ++flush_requested_;
  }
  wake();
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait, so a completion that arrives between `wake` and
  // this lock is not missed.
  return flushed_.wait_for(lock, bound, [&] { return flush_completed_ >= generation; });
}

void LangfuseQueue::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  waker_ = std::move(wake);
}

std::uint64_t LangfuseQueue::flush_requested() const {
  std::lock_guard lock(mu_);
  return flush_requested_;
}

void LangfuseQueue::flush_completed(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    // The maximum keeps the number from moving backwards, so a waiter that has been released stays
    // satisfied.
    flush_completed_ = std::max(flush_completed_, generation);
  }
  flushed_.notify_all();
}

// Calls a copy of the waker outside the lock, so the callback does not run while `mu_` is held. A
// thread that copied it earlier may still call the old waker after `set_waker` has replaced it.
void LangfuseQueue::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mu_);
    waker = waker_;
  }
  if (waker) waker();
}

// ----------------------------------------------------------------------------------------------
// dispatcher

rt::awaitable<void> langfuse_dispatcher(std::shared_ptr<LangfuseQueue> queue,
                                        http::SharedHttpClient client, LangfuseConfig config) {
  const std::string host = config.host.value_or(std::string(kLangfuseCloudHost));
  const std::string credentials = config.public_key + ":" + config.secret_key;
  // No keys at all is no credential: nothing to authenticate with, no header.
  const bool keyless = config.public_key.empty() && config.secret_key.empty();
  // The header is left out only when both keys are empty; one key alone still gives a Basic value
  // with an empty half beside the colon.
  const Sender sender{std::move(client), base::join_url(host, "api/public/ingestion"),
                      keyless ? std::string()
                              : "Basic " + base::base64_encode(http::Bytes(credentials.begin(),
                                                                           credentials.end()))};
  // Must not be 0: the loop that sends full batches runs while the size is at least `batch`, and
  // would never end.
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(config.batch_size, 1));
  const std::chrono::milliseconds period = period_of(config.flush_interval_ms);

  // Wake-ups carry no data: a full batch, a flush request or the close. At most one is pending,
  // so the channel never grows however fast events arrive.
  auto [tx, rx] = rt::channel<bool>();
  // Shared between this coroutine and the waker, since a copy of the waker can outlive the
  // coroutine's frame.
  auto pending = std::make_shared<std::atomic<bool>>(false);
  queue->set_waker([tx = std::move(tx), pending] {
    // `exchange` returns the old value, so only the first wake after the loop clears the flag
    // sends a message.
    if (!pending->exchange(true)) tx.send(true);
  });

  rt::Instant next_tick = rt::deadline_after(period);
  std::uint64_t flushed = 0;
  std::uint64_t drops_reported = 0;
  for (;;) {
    // Cleared before the queue's state is read. An event or request that comes after the reads
    // then sends a fresh wake-up; clearing later could swallow it and leave it waiting for the
    // tick.
    pending->store(false);
    const bool closing = queue->closed();
    // Read before the queue is measured, so events pushed ahead of this flush request are among
    // those sent in this pass.
    const std::uint64_t flush_wanted = queue->flush_requested();
    bool send_all = closing || flush_wanted > flushed;
    if (rt::now() >= next_tick) {
      // Ticks that fell while a request ran are not made up: the next comes one period on.
      next_tick = rt::deadline_after(period);
      send_all = true;
    }
    if (send_all) {
      // Only what is queued now: events arriving meanwhile wait for their own turn.
      for (std::size_t left = queue->size(); left > 0;) {
        // With 120 events queued and a batch of 50, this takes 50, 50 and 20.
        std::vector<json::Value> events = queue->take(std::min(batch, left));
        if (events.empty()) break;
        left -= std::min(left, events.size());
        co_await sender.send(std::move(events));
      }
    } else {
      // Without a tick, flush or close only full batches go: of 120 events with a batch of 50, two
      // batches are sent and 20 wait.
      while (queue->size() >= batch) {
        std::vector<json::Value> events = queue->take(batch);
        co_await sender.send(std::move(events));
      }
    }
    // Drops happen in the layer's callbacks, which must not log: they are reported from here.
    if (const std::uint64_t dropped = queue->dropped(); dropped > drops_reported) {
      log_event(log::Level::Warn,
                "langfuse: the event queue was full; the oldest events were dropped",
                {{"count", std::to_string(dropped - drops_reported)}});
      // The queue's count is a running total, so the last reported value is kept: 7 and later 10
      // are logged as 7 and 3.
      drops_reported = dropped;
    }
    if (flush_wanted > flushed) {
      // Marked done only after the sends above. A flush requested during them has a higher number
      // and is served by the next pass.
      flushed = flush_wanted;
      queue->flush_completed(flush_wanted);
    }
    // `closing` was read at the top of the pass, and a closed queue takes no more events, so an
    // empty queue here is final. A close during the sends is handled one pass later.
    if (closing && queue->size() == 0) break;
    auto woken = rx.recv();
    // A wake-up and a time-out lead to the same place: the top of the loop reads the queue's state
    // afresh, so the outcome is not needed.
    auto outcome = co_await rt::timeout_at(next_tick, std::move(woken));
    (void)outcome;
  }
  queue->set_waker(nullptr);
  queue->flush_completed(kDone);
}

std::expected<LangfuseExporter, std::string> build_langfuse_exporter(const LangfuseConfig& config) {
  http::HttpClientConfig http_config;
  http_config.request_timeout = config.request_timeout;
  // Connecting may take at most 10 seconds and never longer than the whole request: a limit of 30
  // s gives 10 s, one of 4 s gives 4 s.
  http_config.connect_timeout =
      std::min<std::chrono::nanoseconds>(config.request_timeout, std::chrono::seconds(10));
  std::shared_ptr<http::HttpClient> client = http::build_platform_http_client(http_config);
  if (!client) return std::unexpected("failed to build HTTP client: no client");

  const std::string host = config.host.value_or(std::string(kLangfuseCloudHost));
  // Only a warning: the exporter is still built. Without keys there is no credential to expose, so
  // nothing is logged.
  if ((!config.public_key.empty() || !config.secret_key.empty()) &&
      base::is_plaintext_remote_url(host))
    log_event(log::Level::Warn,
              "langfuse: the keys will be sent without TLS to a host that is not loopback",
              {{"host", base::display_url(host)}});

  // The same lower bound of 1 as in the dispatcher, so `push` wakes it at the size it regards as a
  // full batch.
  auto queue = std::make_shared<LangfuseQueue>(
      config.queue_capacity,
      static_cast<std::size_t>(std::max<std::uint64_t>(config.batch_size, 1)));
  auto layer = std::make_shared<LangfuseLayer>(queue);
  // Detached: it ends by itself once the layer is gone and the queue is empty.
  rt::shared_runtime().spawn(langfuse_dispatcher(queue, std::move(client), config));
  return LangfuseExporter{std::move(layer), std::move(queue)};
}

}  // namespace vornex::telemetry
