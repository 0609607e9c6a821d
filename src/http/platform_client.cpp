// The platform HTTP client: requests checked and prepared here, carried by the libcurl driver.
#include "http/platform_client.h"

#include "http/curl_driver.h"
#include "http/request_build.h"
#include "runtime/runtime.h"
#include "serde/debug_text.h"

namespace vornex::http {

namespace {

using detail::CurlDriver;
using detail::Transfer;

/// A transfer and its driver; abandons the transfer when dropped before it finished (the caller
/// stopped waiting, or dropped the body stream).
class TransferHandle {
 public:
  TransferHandle(std::shared_ptr<CurlDriver> driver, std::shared_ptr<Transfer> t)
      : driver_(std::move(driver)), t_(std::move(t)) {}
  // Moving leaves both pointers null in the source, so its destructor does nothing and exactly one
  // handle keeps the duty to abandon the transfer.
  TransferHandle(TransferHandle&&) noexcept = default;
  // A defaulted move assignment would overwrite `t_` without the check in the destructor, leaving
  // the transfer held before to run on with nobody waiting for it.
  TransferHandle& operator=(TransferHandle&&) = delete;
  ~TransferHandle() {
    // The null test covers a handle that was moved from. Because the handle shares ownership of
    // the driver, this call works even after the client that started the transfer is gone.
    if (t_ && !t_->finished.load(std::memory_order_acquire)) driver_->abandon(*t_);
  }
  CurlDriver& driver() const { return *driver_; }
  Transfer& transfer() const { return *t_; }

 private:
  std::shared_ptr<CurlDriver> driver_;
  std::shared_ptr<Transfer> t_;
};

/// The body of a streamed response: the chunks the driver queues, with flow control.
class CurlBodySource final : public HttpBodyStream::Source {
 public:
  CurlBodySource(TransferHandle handle, rt::Receiver<HttpBodyStream::Item> chunks)
      : handle_(std::move(handle)), chunks_(std::move(chunks)) {}

  // Hands on items unchanged, errors included; nullopt means the channel has ended. Only items
  // that carry a chunk take part in the byte accounting.
  rt::awaitable<std::optional<HttpBodyStream::Item>> next() override {
    std::optional<HttpBodyStream::Item> item = co_await chunks_.recv();
    if (item && item->has_value()) {
      Transfer& t = handle_.transfer();
      const std::size_t n = (*item)->size();
      // fetch_sub returns the count before the subtraction, so `n` is taken off once more to get
      // what is still queued. With 300 KiB queued and a 100 KiB chunk read, `left` is 200 KiB,
      // below the 256 KiB mark, and a paused transfer is resumed.
      const std::size_t left = t.queued_bytes.fetch_sub(n) - n;
      if (left < detail::kResumeBelow && t.paused.load()) handle_.driver().resume(t);
    }
    co_return item;
  }

 private:
  // Members are destroyed in reverse order: the receiver goes first, then the handle abandons the
  // transfer if it is unfinished.
  TransferHandle handle_;
  rt::Receiver<HttpBodyStream::Item> chunks_;
};

HttpError lost() {
  return HttpError{"the transfer ended without an outcome"};
}

}  // namespace

PlatformHttpClient::PlatformHttpClient(HttpClientConfig config) : config_(std::move(config)) {}
PlatformHttpClient::~PlatformHttpClient() = default;

std::string PlatformHttpClient::debug() const {
  return "PlatformHttpClient { client: " + serde::debug_quoted(curl_version()) +
         ", config: " + config_.debug() + " }";
}

// Concurrent first callers wait for one construction, and if that throws, the next call tries
// again. The reference points at the member, so callers that outlast the client need their own
// copy of the pointer.
const std::shared_ptr<CurlDriver>& PlatformHttpClient::driver() {
  std::call_once(driver_once_, [&] {
    driver_ = std::make_shared<CurlDriver>(rt::shared_runtime().io_context(), config_);
  });
  return driver_;
}

rt::awaitable<HttpResult<HttpResponse>> PlatformHttpClient::send(HttpRequest request) {
  // Checked first, so a request with a bad header fails before a driver or a transfer is made for
  // it.
  auto prepared = detail::prepare_request(request);
  if (!prepared) co_return std::unexpected(HttpError{std::move(prepared.error())});
  auto t = std::make_shared<Transfer>();
  t->request_body = std::move(request.body);
  t->max_body = request.max_body_bytes;
  auto [tx, rx] = rt::oneshot<HttpResult<HttpResponse>>();
  // Every field is filled in before `start`; after that the transfer belongs to the driver and its
  // plain fields may only be touched under the driver's lock.
  t->done = std::move(tx);
  const std::shared_ptr<CurlDriver>& d = driver();
  d->start(t, request.method, std::move(*prepared));
  // Lives in the coroutine frame: if the caller drops the suspended call, destroying the frame
  // destroys the handle, which abandons the transfer.
  TransferHandle handle(d, t);
  std::optional<HttpResult<HttpResponse>> out = co_await rx.recv();
  // Two layers of failure: an empty optional means that the sender went away without a value,
  // while an error of the transfer itself travels inside the result returned below.
  if (!out) co_return std::unexpected(lost());
  co_return std::move(*out);
}

rt::awaitable<HttpResult<HttpStreamingResponse>> PlatformHttpClient::send_streaming(HttpRequest request) {
  auto prepared = detail::prepare_request(request);
  if (!prepared) co_return std::unexpected(HttpError{std::move(prepared.error())});
  auto t = std::make_shared<Transfer>();
  t->streaming = true;
  t->request_body = std::move(request.body);
  auto [head_tx, head_rx] = rt::oneshot<HttpResult<detail::ResponseHead>>();
  auto [chunk_tx, chunk_rx] = rt::channel<HttpBodyStream::Item>();
  t->head = std::move(head_tx);
  t->chunks = std::move(chunk_tx);
  const std::shared_ptr<CurlDriver>& d = driver();
  d->start(t, request.method, std::move(*prepared));
  TransferHandle handle(d, t);
  std::optional<HttpResult<detail::ResponseHead>> head = co_await head_rx.recv();
  if (!head) co_return std::unexpected(lost());
  if (!*head) co_return std::unexpected(std::move(head->error()));
  HttpStreamingResponse out;
  out.status = (*head)->status;
  out.headers = std::move((*head)->headers);
  // Moving the handle passes the duty to abandon on to the body source. Were it left in this
  // frame, returning would abandon a transfer whose body is still arriving.
  out.body = HttpBodyStream(std::make_unique<CurlBodySource>(std::move(handle), std::move(chunk_rx)));
  co_return out;
}

std::shared_ptr<PlatformHttpClient> build_platform_http_client(HttpClientConfig config) {
  return std::make_shared<PlatformHttpClient>(std::move(config));
}

}  // namespace vornex::http
