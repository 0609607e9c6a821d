// The scripted test server on Boost.Beast: one coroutine per connection on the server's own threads.
#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vornex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Runs a real HTTP server on a loopback port and answers with replies the test has scripted. The
// constructor starts accept_loop, which spawns one serve coroutine per connection; serve reads a
// request, records it, looks up its handler and has answer write the reply, until the connection
// ends. Routes, records and counters live in State, shared between the server's threads and the
// test under one mutex. Awaiting with this token yields the error code as a value instead of
// throwing, so each step checks its own.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// The comparison is exact and to_record stores names in lower case, so callers must ask for
// "content-type", not "Content-Type".
std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (n == name) out.push_back(v);
  }
  return out;
}

// Gives the first value when a header is repeated; header_values gives them all.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

// io comes first because the acceptor is built on it; members are destroyed in reverse, so the
// acceptor goes before its context.
struct HttpTestServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;

  // Guards the routes, the records, both counters and the recording flag. It is mutable so that
  // const queries can lock it.
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t request_total = 0;
  std::size_t connections = 0;
  bool recording = true;

  // An exact method wins over "*": with both "*" and "POST" set for one path, a GET gets the first
  // and a POST the second. The handler is returned as a copy, so it runs outside the lock and
  // survives a replaced route.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", path}); it != routes.end()) return it->second;
    return nullptr;
  }

  void record(const RecordedRequest& r) {
    {
      std::lock_guard lock(mu);
      ++request_total;
      // The total grows even while recording is off, so waiting by count still works.
      if (recording) recorded.push_back(r);
    }
    // Notifying after the block has released the lock keeps a woken waiter from running straight
    // into it.
    arrived.notify_all();
  }
};

namespace {

RecordedRequest to_record(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const std::size_t q = r.target.find('?');
  // "/a?x=1" splits into "/a" and "x=1"; without a question mark q is npos and the whole target is
  // the path.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : req) {
    std::string name(field.name_string());
    // Taking unsigned char matters, since tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

// Suspends only this coroutine, leaving its thread free for other connections. A zero or negative
// delay returns at once.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use);
}

/// Writes one reply; false when the connection must end.
asio::awaitable<bool> answer(beast::tcp_stream& stream, const Reply& reply, bool keep_alive) {
  co_await pause(reply.delay);
  // An endless reply takes the chunked path even when it has no chunks.
  const bool pieces = reply.endless || !reply.chunks.empty();
  if (!pieces) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    for (const auto& [n, v] : reply.headers) res.insert(n, v);
    res.body() = reply.body;
    // Derives the Content-Length from the body, so the body must be set before it.
    res.prepare_payload();
    res.keep_alive(keep_alive && !reply.close);
    auto [ec, n] = co_await http::async_write(stream, res, use);
    co_return !ec && keep_alive && !reply.close;
  }
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
  for (const auto& [n, v] : reply.headers) res.insert(n, v);
  res.chunked(true);
  res.keep_alive(keep_alive && !reply.close);
  http::response_serializer<http::empty_body> sr{res};
  // The header goes out on its own, so a client sees the status before the first chunk is due.
  if (auto [ec, n] = co_await http::async_write_header(stream, sr, use); ec) co_return false;
  do {
    for (const std::string& chunk : reply.chunks) {
      co_await pause(reply.chunk_delay);
      auto [ec, n] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(chunk)), use);
      if (ec) co_return false;
    }
    // With no chunks an endless reply sends nothing after its header, and this pause is the loop's
    // only wait.
    if (reply.chunks.empty()) co_await pause(reply.chunk_delay);
  } while (reply.endless);
  auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), use);
  co_return !ec && keep_alive && !reply.close;
}

// Frames hold the state by plain pointer: they are destroyed with the io_context, inside it.
asio::awaitable<void> serve(HttpTestServer::State* state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept across requests, because one read may already take in bytes of the next request. The
  // parser holds a single message and is made anew each time.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use);
    if (ec) co_return;
    const auto& req = parser.get();
    RecordedRequest record = to_record(req);
    // Recorded before the handler runs, so wait_for_requests can return before the reply has been
    // sent.
    state->record(record);
    Handler handler = state->find(record.method, record.path);
    // The handler runs on a server thread, and with several threads it can run for several
    // connections at once.
    Reply reply = handler ? handler(record) : Reply::text(404, "no route");
    if (reply.never_answer) {
      // Hold the connection without a word until the client leaves or the server stops.
      char byte;
      co_await stream.socket().async_read_some(asio::buffer(&byte, 1), use);
      co_return;
    }
    if (!co_await answer(stream, reply, req.keep_alive())) co_return;
  }
}

asio::awaitable<void> accept_loop(HttpTestServer::State* state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use);
    if (ec) {
      // A cancelled or closed acceptor ends the loop; after other errors it goes on accepting.
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      continue;
    }
    socket.set_option(tcp::no_delay(true));
    {
      std::lock_guard lock(state->mu);
      ++state->connections;
    }
    // Each connection on its own strand-free coroutine; the io_context's threads share them.
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Port 0 lets the system choose a free port. The socket is listening before the constructor
// returns, so port and url are usable at once.
HttpTestServer::HttpTestServer(int threads) : state_(std::make_unique<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen(asio::socket_base::max_listen_connections);
  // Spawned before the threads start, because run returns immediately when the context has no
  // work.
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  for (int i = 0; i < std::max(1, threads); ++i) {
    state_->threads.emplace_back([st = state_.get()] { st->io.run(); });
  }
}

// The order matters: stop makes run return, the joins make sure no thread is still inside a
// coroutine, and only then is the state destroyed.
HttpTestServer::~HttpTestServer() {
  state_->io.stop();
  for (std::thread& t : state_->threads) t.join();
  // Destroying the io_context destroys the connection coroutines, which closes their sockets.
  state_.reset();
}

std::uint16_t HttpTestServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string HttpTestServer::url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port()) + std::string(path_and_query);
}

// Replaces an earlier route for the same pair, and may be called while the server is running.
void HttpTestServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpTestServer::route(std::string method, std::string path, Reply reply) {
  route(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->request_total;
}

// Empties the records only; request_count and wait_for_requests keep their total.
void HttpTestServer::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
}

void HttpTestServer::set_recording(bool on) {
  std::lock_guard lock(state_->mu);
  state_->recording = on;
}

// n counts from the server's start: after three requests, waiting for one more takes n = 4, even
// if the records were cleared. Returns at once if the total is already reached, and false on
// timeout.
bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->request_total >= n; });
}

std::size_t HttpTestServer::connection_count() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

}  // namespace vornex::testing
