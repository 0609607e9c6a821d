// The libcurl multi-socket driver. libcurl says which sockets to watch and when to call it back;
// the io_context of the runtime watches them, and whichever worker sees a socket ready or the
// timer due calls libcurl, under the one lock that serialises every use of the multi handle.
#include "http/curl_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <climits>
#include <limits>
#include <stdexcept>

#include "base/text.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace vornex::http::detail {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

void global_init() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
    return true;
  }();
  (void)done;
}

/// A limit in whole milliseconds for libcurl, rounded up so that a limit never becomes none (0).
long limit_ms(const std::optional<std::chrono::nanoseconds>& d) {
  // "No limit": libcurl's own connect default would otherwise apply, so ask for a month.
  if (!d) return 30L * 24 * 3600 * 1000;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, LONG_MAX / 2));
}

std::string failure_text(const Transfer& t, CURLcode code) {
  // A body over the cap: refused by its announced length, or cut off as it grew past it.
  if (t.body_too_large || code == CURLE_FILESIZE_EXCEEDED) return body_too_large_text(t.max_body);
  if (t.errbuf[0] != '\0') return t.errbuf;
  return curl_easy_strerror(code);
}

}  // namespace

/// One socket libcurl asked us to watch. The descriptor never owns the socket: libcurl closes it.
struct CurlDriver::Watch {
  Watch(asio::io_context& io, curl_socket_t s) : fd(s), desc(io, s) {}
  ~Watch() { release(); }
  void release() {
    if (desc.is_open()) desc.release();
  }
  curl_socket_t fd;
  asio::posix::stream_descriptor desc;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool dead = false;
};

CurlDriver::CurlDriver(asio::io_context& io, const HttpClientConfig& config)
    : io_(io),
      request_timeout_ms_(config.request_timeout ? limit_ms(config.request_timeout) : 0),
      connect_timeout_ms_(limit_ms(config.connect_timeout)),
      user_agent_(config.user_agent),
      ca_roots_(base::system_ca_roots()),
      timer_(io) {
  global_init();
  if (user_agent_ && !is_request_header_value(*user_agent_)) {
    VX_WARN("vornex::http", "the configured user agent cannot be a header value; the library default is sent instead");
    user_agent_.reset();
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlDriver::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlDriver::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

CurlDriver::~CurlDriver() {
  std::lock_guard lock(mu_);
  for (CURL* easy : idle_easy_) curl_easy_cleanup(easy);
  idle_easy_.clear();
  curl_multi_cleanup(multi_);  // closes the pooled connections through on_close_socket
  for (auto& [fd, w] : watches_) {
    w->dead = true;
    w->release();
  }
  watches_.clear();
  timer_.cancel();
}

CURL* CurlDriver::take_easy() {
  if (!idle_easy_.empty()) {
    CURL* easy = idle_easy_.back();
    idle_easy_.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return nullptr;
  // What every transfer of this client shares; start() sets the rest, all of it, each time.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl reads neither SSL_CERT_FILE nor another distribution's bundle: name the roots
  // whenever they are not at its compiled-in path. An empty name drops that default, which
  // may not exist here.
  if (ca_roots_.needs_telling()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO,
                     ca_roots_.file.empty() ? nullptr : ca_roots_.file.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, ca_roots_.dir.empty() ? nullptr : ca_roots_.dir.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, request_timeout_ms_);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
  if (user_agent_) curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_->c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlDriver::on_header);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlDriver::on_body);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlDriver::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlDriver::on_close_socket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  return easy;
}

void CurlDriver::start(const std::shared_ptr<Transfer>& t, HttpMethod method,
                       PreparedRequest prepared) {
  // Built before the lock: allocations that need no shared state.
  // libcurl sends a body (even an empty POST one) with a form content type of its own.
  const bool curl_posts = t->request_body || method == HttpMethod::Post;
  if (!prepared.header_lines.empty() || curl_posts) {
    for (const std::string& line : prepared.header_lines) {
      curl_slist* next = curl_slist_append(t->header_list, line.c_str());
      if (next == nullptr) throw std::bad_alloc();
      t->header_list = next;
    }
    // libcurl would otherwise add a form content type to a body and "Expect: 100-continue" to
    // a large one; the caller's headers are the only ones that describe the body.
    if (curl_posts && !prepared.has_content_type) {
      t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    }
    if (t->request_body && !prepared.has_expect)
      t->header_list = curl_slist_append(t->header_list, "Expect:");
  }

  std::lock_guard lock(mu_);
  CURL* easy = take_easy();
  if (easy == nullptr) throw std::bad_alloc();
  t->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, prepared.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
  // A buffered body announced as longer than the cap is refused before any of it is read.
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                   t->streaming || t->max_body > static_cast<std::uint64_t>(
                                                     std::numeric_limits<curl_off_t>::max())
                       ? curl_off_t{0}
                       : static_cast<curl_off_t>(t->max_body));

  // The method and body, every option set each time since the handle may have carried another.
  const std::string_view name = method_name(method);
  if (t->request_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request_body->data());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     method == HttpMethod::Post ? nullptr : name.data());
  } else if (method == HttpMethod::Post) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  } else {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST,
                     method == HttpMethod::Get ? nullptr : name.data());
  }

  t->self = t;
  if (CURLMcode rc = curl_multi_add_handle(multi_, easy); rc != CURLM_OK) {
    finish(*t, CURLE_FAILED_INIT);
    return;
  }
  t->in_multi = true;
  // libcurl asks for a timeout call at once for a new transfer: make it here, on the caller's
  // thread, so the request is on the wire before this returns.
  settle();
}

void CurlDriver::abandon(Transfer& t) {
  std::lock_guard lock(mu_);
  if (!t.in_multi) return;
  detach(t);
  settle();
}

void CurlDriver::resume(Transfer& t) {
  std::lock_guard lock(mu_);
  if (!t.in_multi || !t.paused.load()) return;
  t.paused.store(false);
  curl_easy_pause(t.easy, CURLPAUSE_CONT);
  settle();
}

void CurlDriver::detach(Transfer& t) {
  std::shared_ptr<Transfer> keep = std::move(t.self);
  if (t.in_multi) curl_multi_remove_handle(multi_, t.easy);
  t.in_multi = false;
  t.finished.store(true, std::memory_order_release);
  if (t.easy != nullptr) {
    // An idle handle keeps no pointer into this transfer, which may be gone before its next use.
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, nullptr);
    if (idle_easy_.size() < 64) {
      idle_easy_.push_back(t.easy);
    } else {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
  }
  curl_slist_free_all(t.header_list);
  t.header_list = nullptr;
  t.request_body.reset();
}

void CurlDriver::finish(Transfer& t, CURLcode code) {
  std::shared_ptr<Transfer> keep = t.self;
  if (!t.head_done && code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.status = static_cast<std::uint16_t>(status);
    t.head_done = true;
    if (t.streaming) t.head.send(ResponseHead{t.status, std::move(t.headers)});
  }
  const std::string text = code == CURLE_OK ? std::string() : failure_text(t, code);
  detach(t);
  if (t.streaming) {
    if (code != CURLE_OK) {
      if (t.head_done) {
        t.chunks.send(std::unexpected(HttpBodyError{text}));
      } else {
        t.head.send(std::unexpected(HttpError{text}));
      }
    }
    t.chunks.reset();  // the end of the body
  } else if (code == CURLE_OK) {
    t.done.send(HttpResponse{t.status, std::move(t.headers), std::move(t.body)});
  } else {
    t.done.send(std::unexpected(HttpError{text}));
  }
}

void CurlDriver::settle() {
  for (;;) {
    if (timeout_now_) {
      timeout_now_ = false;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running_);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode code = msg->data.result;
      if (t != nullptr && t->in_multi) finish(*t, code);
    }
    if (!timeout_now_) break;
  }
  arm_timer();
}

void CurlDriver::arm_timer() {
  if (!wanted_) return;
  if (armed_ && *armed_ <= *wanted_) return;  // the armed wait comes first; it re-arms when it fires
  armed_ = wanted_;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(*wanted_);
  timer_.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
    if (auto self = weak.lock()) self->on_timer_fired(generation, ec);
  });
}

void CurlDriver::on_timer_fired(std::uint64_t generation, boost::system::error_code ec) {
  rt::RunWokenHere here;  // a finished transfer's task goes on on this worker
  std::lock_guard lock(mu_);
  if (generation != timer_generation_) return;  // replaced by an earlier deadline
  armed_.reset();
  if (ec) return;
  if (wanted_ && *wanted_ <= steady_clock::now()) {
    wanted_.reset();
    timeout_now_ = true;
  }
  settle();
}

void CurlDriver::watch_socket(curl_socket_t s, int what) {
  auto it = watches_.find(s);
  if (it == watches_.end()) {
    it = watches_.emplace(s, std::make_shared<Watch>(io_, s)).first;
  }
  it->second->wanted = what;
  arm(it->second);
}

void CurlDriver::forget_socket(curl_socket_t s) {
  auto it = watches_.find(s);
  if (it == watches_.end()) return;
  it->second->dead = true;
  it->second->release();
  watches_.erase(it);
}

void CurlDriver::arm(const std::shared_ptr<Watch>& w) {
  auto wait = [&](asio::posix::stream_descriptor::wait_type type, int direction) {
    w->desc.async_wait(type, [weak = weak_from_this(), w, direction](boost::system::error_code ec) {
      if (auto self = weak.lock()) self->on_ready(w, direction, ec);
    });
  };
  if ((w->wanted & CURL_POLL_IN) != 0 && !w->reading) {
    w->reading = true;
    wait(asio::posix::stream_descriptor::wait_read, CURL_CSELECT_IN);
  }
  if ((w->wanted & CURL_POLL_OUT) != 0 && !w->writing) {
    w->writing = true;
    wait(asio::posix::stream_descriptor::wait_write, CURL_CSELECT_OUT);
  }
}

void CurlDriver::on_ready(const std::shared_ptr<Watch>& w, int direction, boost::system::error_code ec) {
  // The task whose response just arrived goes on on this worker once the handler returns, rather
  // than waking another thread for it.
  rt::RunWokenHere here;
  std::lock_guard lock(mu_);
  (direction == CURL_CSELECT_IN ? w->reading : w->writing) = false;
  if (w->dead || ec == asio::error::operation_aborted) return;
  const int want = direction == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
  if ((w->wanted & want) == 0) return;  // libcurl lost interest while the wait was pending
  curl_multi_socket_action(multi_, w->fd, ec ? CURL_CSELECT_ERR : direction, &running_);
  if (!w->dead) arm(w);
  settle();
}

int CurlDriver::on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto& d = *static_cast<CurlDriver*>(userp);
  if (what == CURL_POLL_REMOVE) {
    // A pooled connection stays registered with the io_context until it is closed, which
    // saves two system calls per request on a kept-alive connection.
    if (std::find(d.owned_sockets_.begin(), d.owned_sockets_.end(), s) != d.owned_sockets_.end()) {
      if (auto it = d.watches_.find(s); it != d.watches_.end()) it->second->wanted = 0;
    } else {
      d.forget_socket(s);
    }
    return 0;
  }
  try {
    d.watch_socket(s, what);
  } catch (const std::exception& e) {
    VX_WARN("vornex::http", "cannot watch socket {}: {}", s, e.what());
    return -1;
  }
  return 0;
}

int CurlDriver::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto& d = *static_cast<CurlDriver*>(userp);
  if (timeout_ms < 0) {
    d.wanted_.reset();
  } else if (timeout_ms == 0) {
    d.wanted_.reset();
    d.timeout_now_ = true;  // made by settle() once the current libcurl call returns
  } else {
    d.wanted_ = steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

curl_socket_t CurlDriver::on_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto& d = *static_cast<CurlDriver*>(clientp);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  d.owned_sockets_.push_back(fd);
  return fd;
}

int CurlDriver::on_close_socket(void* clientp, curl_socket_t s) {
  auto& d = *static_cast<CurlDriver*>(clientp);
  // Deregistered before the number is closed, so a socket that reuses it is never confused with it.
  d.forget_socket(s);
  std::erase(d.owned_sockets_, s);
  return ::close(s);
}

std::size_t CurlDriver::on_header(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (t.head_done) return len;  // trailers are not part of the response
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();  // a new head: an interim 1xx one came before
    return len;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return len;  // interim; the real head follows
    t.status = static_cast<std::uint16_t>(status);
    t.head_done = true;
    if (t.streaming) t.head.send(ResponseHead{t.status, std::move(t.headers)});
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!t.headers.empty() && !t.headers.back().second.empty()) {
      std::string& value = t.headers.back().second;
      const std::string_view more = base::trim_ascii_space(line);
      value += ' ';
      value += more;
      if (!is_plain_header_value(value)) value.clear();
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  const std::string_view value = base::trim_ascii_space(line.substr(colon + 1));
  t.headers.emplace_back(std::move(name), is_plain_header_value(value) ? std::string(value) : std::string());
  return len;
}

std::size_t CurlDriver::on_body(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (!t.streaming) {
    if (len > t.max_body - std::min<std::uint64_t>(t.max_body, t.body.size())) {
      t.body_too_large = true;
      Bytes().swap(t.body);
      return 0;  // fails the transfer with a write error
    }
    t.body.insert(t.body.end(), data, data + len);
    return len;
  }
  if (t.queued_bytes.load() >= kPauseAt) {
    // Paused first, counted second; the reader decrements first and looks at `paused` second,
    // so one of the two always sees the other and the stream cannot stall.
    t.paused.store(true);
    if (t.queued_bytes.load() >= kPauseAt) return CURL_WRITEFUNC_PAUSE;
    t.paused.store(false);
  }
  t.queued_bytes.fetch_add(len);
  t.chunks.send(Bytes(data, data + len));
  return len;
}

}  // namespace vornex::http::detail
