// The libcurl multi-socket driver: one multi handle whose sockets and timer are watched by an
// io_context of the runtime, and the transfers it carries.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ca_roots.h"
#include "http/client.h"
#include "http/request_build.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"

namespace vornex::http::detail {

/// The head of a streamed response.
struct ResponseHead {
  std::uint16_t status = 0;
  HttpHeaders headers;
};

/// A streamed transfer is paused once this much of its body waits unread, and resumed when the
/// reader has brought it under kResumeBelow: a slow reader holds the server back instead of
/// filling memory.
inline constexpr std::size_t kPauseAt = 1 << 20;
inline constexpr std::size_t kResumeBelow = 256 << 10;

/// One request in flight. Except for the two atomics, its fields are touched only under the
/// driver's lock (the curl callbacks run inside it).
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { curl_slist_free_all(header_list); }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<Bytes> request_body;  // libcurl sends it from here without a copy
  char errbuf[CURL_ERROR_SIZE] = {};
  bool streaming = false;
  bool in_multi = false;
  std::shared_ptr<Transfer> self;  // keeps the transfer alive while libcurl has it

  // The response as it arrives.
  std::uint16_t status = 0;
  HttpHeaders headers;
  bool head_done = false;
  Bytes body;  // send only
  std::uint64_t max_body = kDefaultMaxBodyBytes;  // send only
  bool body_too_large = false;

  // Where the outcome goes: `done` for send; `head`, then `chunks` for a stream.
  rt::OneshotSender<HttpResult<HttpResponse>> done;
  rt::OneshotSender<HttpResult<ResponseHead>> head;
  rt::Sender<HttpBodyStream::Item> chunks;
  std::atomic<std::size_t> queued_bytes{0};  // sent on `chunks` and not yet read
  std::atomic<bool> paused{false};
  std::atomic<bool> finished{false};  // libcurl is done with it: nothing left to abandon
};

class CurlDriver : public std::enable_shared_from_this<CurlDriver> {
 public:
  CurlDriver(boost::asio::io_context& io, const HttpClientConfig& config);
  ~CurlDriver();
  CurlDriver(const CurlDriver&) = delete;
  CurlDriver& operator=(const CurlDriver&) = delete;

  /// Sets up a transfer for `prepared` and starts it; its outcome arrives through its senders.
  void start(const std::shared_ptr<Transfer>& t, HttpMethod method, PreparedRequest prepared);

  /// Stops a transfer that has not finished (its reader went away); its connection is closed.
  void abandon(Transfer& t);

  /// Lets a paused stream go on once its reader has caught up.
  void resume(Transfer& t);

 private:
  struct Watch;

  static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* userp);
  static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* clientp, curl_socket_t s);
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp);

  // All below run under mu_.
  void settle();
  void finish(Transfer& t, CURLcode code);
  void detach(Transfer& t);
  void watch_socket(curl_socket_t s, int what);
  void forget_socket(curl_socket_t s);
  void arm(const std::shared_ptr<Watch>& w);
  void arm_timer();
  CURL* take_easy();

  void on_ready(const std::shared_ptr<Watch>& w, int direction, boost::system::error_code ec);
  void on_timer_fired(std::uint64_t generation, boost::system::error_code ec);

  std::mutex mu_;
  boost::asio::io_context& io_;
  CURLM* multi_ = nullptr;
  long request_timeout_ms_ = 0;  // 0: none
  long connect_timeout_ms_ = 0;
  std::optional<std::string> user_agent_;
  base::CaRoots ca_roots_;  // read when the client is made

  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::vector<curl_socket_t> owned_sockets_;  // connection sockets we opened: watched until closed
  std::vector<CURL*> idle_easy_;              // reset handles kept for the next transfers
  int running_ = 0;

  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> wanted_;  // when libcurl wants its timeout call
  std::optional<std::chrono::steady_clock::time_point> armed_;   // what timer_ waits for
  std::uint64_t timer_generation_ = 0;
  bool timeout_now_ = false;  // libcurl asked for its timeout call at once
};

}  // namespace vornex::http::detail
