// The model-hub download client: one GET per file (redirects followed), the body streamed into a
// temporary file beside the destination and renamed into place once complete.
#include "local/cache/hub_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/url.h"
#include "http/platform_client.h"
#include "runtime/rt.h"

namespace vornex::local {

namespace fs = std::filesystem;

namespace {

// Turns a repository id, revision and file name into a URL and brings that file to disk through a
// coroutine, `fetch`. Control passes through three stages: a loop that follows redirects until a
// 200 arrives, a loop that moves body chunks into a buffer and then the temporary file, and a
// commit that gives the file its final name. File work runs on the blocking pool and each job is
// awaited before the next step, so writes stay in order. Helpers return error text, which `fetch`
// wraps in a `ModelCacheError`; only answers from the hub with an unusable status also carry
// `hub_status`.
constexpr int kMaxRedirects = 10;
// The longest time-out VORNEX_HUB_TIMEOUT may ask for.
constexpr double kMaxTimeoutSeconds = 24 * 3600;
// Received bytes are written to the file in pieces of about this size, on the blocking pool.
constexpr std::size_t kWriteBatch = 4 << 20;

// Each piece between slashes is encoded on its own, so the slashes survive as path separators. The
// separator is added only once `out` has text, so a leading slash disappears while an inner empty
// segment is kept: "/a" gives "a", "a//b" gives "a//b".
std::string join_segments(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    if (!out.empty()) out += '/';
    out += base::percent_encode(name.substr(start, slash == name.npos ? name.npos : slash - start));
    if (slash == name.npos) return out;
    start = slash + 1;
  }
}

// Names are compared exactly, so callers pass them in lower case; with duplicates the first one
// wins.
std::optional<std::string> header(const http::HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> content_length(const http::HttpHeaders& headers) {
  auto text = header(headers, "content-length");
  // Nineteen digits is the longest text that cannot overflow: 9999999999999999999 is still below
  // 2^64 - 1, which has twenty digits. An unset result means the size is unknown, and `fetch` then
  // skips its length check.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

/// `location` resolved against `base` (absolute URLs pass; "/path" keeps the origin).
std::string resolve_location(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  std::size_t scheme = base.find("://");
  // The search starts after "://" so that the slashes of the scheme are not taken for the start of
  // the path.
  std::size_t path_start =
      scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
  std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
  if (!location.empty() && location.front() == '/') return origin + location;
  std::size_t last = base.rfind('/');
  return (last == std::string::npos || last < scheme + 3 ? origin + "/"
                                                         : base.substr(0, last + 1)) +
         location;
}

/// The temporary file of one transfer (".<name>.part-<16 hex digits>"): removed when dropped
/// unless committed. The folder's temporaries whose transfer is gone (a killed process's) go
/// first; several processes may share a cache, and a live transfer's stays.
std::expected<base::TempFile, std::string> create_temp(const fs::path& destination) {
  base::remove_abandoned_temporaries(destination.parent_path(), [](std::string_view name) {
    return base::is_hidden_temp_name(name, ".part-");
  });
  // The temporary sits in the destination's own folder, which keeps the later rename within one
  // directory.
  auto file =
      base::TempFile::create(destination, "." + destination.filename().string() + ".part-", "");
  if (!file)
    return std::unexpected("creating a file in " + destination.parent_path().string() + ": " +
                           base::os_error(file.error()));
  return std::move(*file);
}

/// Writes everything of `bytes`; the error text on failure.
std::optional<std::string> write_bytes(const base::TempFile& file,
                                       const std::vector<std::uint8_t>& bytes) {
  if (const int err = base::write_all(file.fd(), bytes.data(), bytes.size()); err != 0)
    return "writing " + file.path().string() + ": " + base::os_error(err);
  return std::nullopt;
}

/// Flushes, closes and renames the file over `destination`; the error text on failure.
std::optional<std::string> commit(base::TempFile& file, const fs::path& destination) {
  const std::string temp = file.path().string();
  std::string_view step;
  const int err = file.commit(destination, base::Flush::Yes, &step);
  if (err == 0) return std::nullopt;
  // A failed rename is reported against the destination, any other failed step against the
  // temporary file.
  if (step == "renaming")
    return "renaming into " + destination.string() + ": " + base::os_error(err);
  return std::string(step) + " " + temp + ": " + base::os_error(err);
}

/// "60s", or "500ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::nanoseconds d) {
  if (d % std::chrono::seconds(1) == std::chrono::nanoseconds::zero())
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
  // Rounding up keeps a tiny time from reading as "0ms": 1.5 s shows as "1500ms", 1 ns as "1ms".
  return std::to_string(std::chrono::ceil<std::chrono::milliseconds>(d).count()) + "ms";
}

/// A failure of the transfer from `url`: the URL as it may be shown, then what went wrong.
ModelCacheError transfer_error(std::string_view url, std::string_view what) {
  return ModelCacheError::download("fetching " + base::display_url(url) + ": " + std::string(what));
}

std::expected<HubTimeouts, std::string> timeouts_from_env() {
  const char* env = std::getenv(kHubTimeoutVariable);
  if (env == nullptr || *env == '\0') return HubTimeouts{};
  const std::string_view text(env);
  double seconds = 0;
  // The whole text must be consumed, so "60s" is refused even though it starts with a number.
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The negated test also refuses NaN.
  if (err != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      seconds > kMaxTimeoutSeconds)
    return std::unexpected(std::string(kHubTimeoutVariable) +
                           " must be a positive number of seconds up to 86400, not \"" +
                           std::string(text.substr(0, 40)) + "\"");
  // Rounding up keeps a tiny positive value above zero: 1e-12 s becomes 1 ns. The upper limit of
  // 86400 s is 8.64e13 ns, well within 64 bits.
  const auto d =
      std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  return HubTimeouts{d, d};
}

// Two layers of failure become one: the outer result says whether the task could be joined, the
// inner one is the job's own outcome, passed on unchanged.
template <typename T>
rt::awaitable<std::expected<T, std::string>> join_job(
    rt::Task<std::expected<T, std::string>> task) {
  auto joined = co_await task.join();
  if (!joined) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*joined);
}

}  // namespace

HubClient::HubClient(std::string endpoint, http::SharedHttpClient http, HubTimeouts timeouts)
    : endpoint_(std::move(endpoint)), http_(std::move(http)), timeouts_(timeouts) {}

std::expected<HubClient, std::string> HubClient::from_env() {
  auto timeouts = timeouts_from_env();
  if (!timeouts) return std::unexpected(std::move(timeouts.error()));
  const char* env = std::getenv("HF_ENDPOINT");
  std::string endpoint = env != nullptr && *env != '\0' ? env : std::string(kDefaultHubEndpoint);
  http::HttpClientConfig config;
  config.request_timeout = std::nullopt;  // a large model takes as long as it takes
  // The two limits part here: `connect` is handed to the HTTP client, while `idle` stays with the
  // `HubClient` and is applied in `fetch`.
  config.connect_timeout = timeouts->connect;
  return HubClient(std::move(endpoint), std::make_shared<http::PlatformHttpClient>(config),
                   *timeouts);
}

std::string HubClient::file_url(std::string_view repo_id, std::string_view revision,
                                std::string_view filename) const {
  // The revision is encoded as one segment, whereas the repository id and file name keep their
  // slashes: "org/model", "main" and "sub/a.gguf" give ".../org/model/resolve/main/sub/a.gguf".
  return base::join_url(endpoint_, join_segments(repo_id) + "/resolve/" +
                                       base::percent_encode(revision) + "/" +
                                       join_segments(filename));
}

rt::awaitable<std::expected<void, ModelCacheError>> HubClient::fetch(
    std::string repo_id, std::string revision, std::string filename, fs::path destination,
    std::shared_ptr<ProgressCallback> progress) {
  using Failure = std::unexpected<ModelCacheError>;
  const auto local_error = [](std::string text) {
    return Failure(ModelCacheError::download(std::move(text)));
  };
  // Redirects overwrite `url`, so later messages name the address that actually answered or
  // failed.
  std::string url = file_url(repo_id, revision, filename);
  std::optional<http::HttpStreamingResponse> response;
  // `hop` counts the redirects already followed. Hops 0 to 9 may each follow one; a redirect
  // answered at hop 10 is an error, so at most eleven requests are sent.
  for (int hop = 0;; ++hop) {
    http::HttpRequest request;
    request.url = url;
    // The head must come within the idle time (the connect time-out is the HTTP client's).
    auto send_op = http_->send_streaming(std::move(request));
    auto timed_send = rt::timeout(timeouts_.idle, std::move(send_op));
    auto sent = co_await std::move(timed_send);
    // An empty outer result is the time-out; the inner one, tested next, is the HTTP client's own
    // failure.
    if (!sent)
      co_return Failure(transfer_error(url, "no response for " + duration_text(timeouts_.idle)));
    if (!*sent) co_return Failure(transfer_error(url, sent->error().message()));
    std::uint16_t status = (*sent)->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      auto location = header((*sent)->headers, "location");
      if (!location || hop >= kMaxRedirects) {
        ModelCacheError error = ModelCacheError::download(
            "HTTP status " + std::to_string(status) + " from " + base::display_url(url) +
            (location ? " (too many redirects)" : " without a Location"));
        error.hub_status = status;
        co_return Failure(std::move(error));
      }
      url = resolve_location(url, *location);
      continue;
    }
    // Only 200 promises the whole file, so other successes such as 204 or 206 fail here too, as do
    // redirect codes not listed above.
    if (status != 200) {
      ModelCacheError error =
          ModelCacheError::download("HTTP status " + std::to_string(status) + " for " + repo_id +
                                    "/" + filename + " from " + base::display_url(url));
      error.hub_status = status;
      co_return Failure(std::move(error));
    }
    // The response is moved out of the loop because `sent` dies with this iteration while the body
    // is still to be read.
    response.emplace(std::move(**sent));
    break;
  }

  // The temporary is created only after a 200, so refused or redirected requests leave the disk
  // untouched. The job captures its own copy of `destination` because it runs on another thread.
  auto create_op = join_job(rt::spawn_blocking(
      [destination]() -> std::expected<std::shared_ptr<base::TempFile>, std::string> {
        auto file = create_temp(destination);
        if (!file) return std::unexpected(std::move(file.error()));
        // Shared ownership lets a blocking job that is still running keep the file open if the
        // coroutine is dropped; the temporary goes away with its last holder.
        return std::make_shared<base::TempFile>(std::move(*file));
      }));
  auto created = co_await std::move(create_op);
  if (!created) co_return local_error(std::move(created.error()));
  std::shared_ptr<base::TempFile> file = std::move(*created);

  std::optional<std::uint64_t> total = content_length(response->headers);
  std::uint64_t count = 0;
  if (progress) {
    progress->on_progress(0, total);  // start
    progress->on_progress(0, total);  // nothing held from an earlier attempt
  }
  // Captures by reference, so each message shows the count at that moment: "4000 of 5000 bytes",
  // or "4000 bytes" when the size is unknown.
  const auto received_text = [&] {
    return std::to_string(count) + (total ? " of " + std::to_string(*total) : std::string()) +
           " bytes";
  };
  std::vector<std::uint8_t> pending;
  // The bytes move into the job, which owns them until they are written. Callers await each flush
  // before reading on, so batches land in order and memory stays near one batch plus one chunk.
  auto flush = [file](std::vector<std::uint8_t> bytes) {
    return join_job(
        rt::spawn_blocking([file, bytes = std::move(bytes)]() -> std::expected<int, std::string> {
          if (auto bad = write_bytes(*file, bytes)) return std::unexpected(std::move(*bad));
          return 0;
        }));
  };
  while (true) {
    // Only the wait for the network counts: writing to the file does not run the idle clock.
    auto next = response->body.next();
    auto timed_next = rt::timeout(timeouts_.idle, std::move(next));
    auto item = co_await std::move(timed_next);
    if (!item)
      co_return Failure(transfer_error(
          url, "no data for " + duration_text(timeouts_.idle) + " after " + received_text()));
    // The layers of `item` are, from outside in: time-out, end of body, read error, chunk.
    if (!*item) break;
    if (!**item) co_return Failure(transfer_error(url, (**item).error().message));
    const http::Bytes& bytes = ***item;
    // Counts bytes received, not written: progress can run ahead of the disk by what is in
    // `pending`.
    count += bytes.size();
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    if (progress) progress->on_progress(count, total);
    if (pending.size() >= kWriteBatch) {
      // `std::exchange` leaves a fresh empty vector behind, ready for the next chunk.
      auto write_op = flush(std::exchange(pending, {}));
      auto written = co_await std::move(write_op);
      if (!written) co_return local_error(std::move(written.error()));
    }
  }
  // Must come before the commit: a body of 4000 bytes against a declared 5000 would otherwise be
  // renamed into place as a complete file. A body longer than declared fails as well. Without a
  // declared size, the end of the stream is taken as the end of the file.
  if (total && count != *total)
    co_return Failure(transfer_error(url, "the body ended after " + received_text()));
  // The last piece is usually smaller than a batch and has not been written yet. An empty body
  // skips this and commits an empty file.
  if (!pending.empty()) {
    auto write_op = flush(std::move(pending));
    auto written = co_await std::move(write_op);
    if (!written) co_return local_error(std::move(written.error()));
  }
  auto commit_op =
      join_job(rt::spawn_blocking([file, destination]() -> std::expected<int, std::string> {
        if (auto bad = commit(*file, destination)) return std::unexpected(std::move(*bad));
        return 0;
      }));
  auto committed = co_await std::move(commit_op);
  if (!committed) co_return local_error(std::move(committed.error()));
  // Sent only after the rename has succeeded, so this repeat of the last count tells the callback
  // that the file is in place.
  if (progress) progress->on_progress(count, total);  // finished
  co_return std::expected<void, ModelCacheError>();
}

}  // namespace vornex::local
