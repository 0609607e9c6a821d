#include "telemetry/prometheus.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <system_error>
#include <thread>

#include "runtime/log.h"

namespace vornex::telemetry {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "vornex_telemetry";
constexpr int kBacklog = 128;
}  // namespace

struct PrometheusServer::State {
  // Declared before the io_context: connection frames, destroyed with it, still read them.
  bool closing = false;
  std::size_t open = 0;  // connections being served
  PrometheusLimits limits;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer slot_freed{io};  // wakes the accept loop when a connection closes
  std::shared_ptr<metrics::Registry> registry;
  std::thread thread;
};

namespace {

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

/// Counts a connection as open for as long as its task lives.
class OpenSlot {
 public:
  explicit OpenSlot(PrometheusServer::State* state) : state_(state) { ++state_->open; }
  ~OpenSlot() {
    if (state_->closing) return;  // the io_context is going away with its timer
    --state_->open;
    state_->slot_freed.cancel();
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

 private:
  PrometheusServer::State* state_;
};

// Frames hold the state by plain pointer: they are destroyed with the io_context, inside it.
asio::awaitable<void> serve(PrometheusServer::State* state, tcp::socket socket) {
  OpenSlot slot(state);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // A client that sends part of a request, or nothing, is closed when the time is up.
    stream.expires_after(state->limits.read_timeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != beast::error::timeout) {
        VX_WARN(kTarget, "Error serving connection. error={}", ec.message());
      }
      co_return;
    }
    const auto& req = parser.get();
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = path_of(req.target()) == "/health" ? std::string("OK") : state->registry->render();
    res.prepare_payload();
    res.keep_alive(req.keep_alive());
    stream.expires_after(state->limits.read_timeout);  // a client that never reads the answer
    auto [wec, written] = co_await http::async_write(stream, res, use);
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(PrometheusServer::State* state) {
  // After a failed accept (out of descriptors, say) the loop waits, longer each time up to a
  // second, and says so once until an accept succeeds again.
  constexpr std::chrono::milliseconds kFirstBackOff{10};
  constexpr std::chrono::milliseconds kMaxBackOff{1000};
  std::chrono::milliseconds back_off{0};
  asio::steady_timer pause(state->io);
  for (;;) {
    while (state->open >= state->limits.max_connections) {
      // Connections over the cap wait in the listen queue; a closing connection cancels this.
      state->slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await state->slot_freed.async_wait(use);
      if (!state->acceptor.is_open()) co_return;
    }
    auto [ec, socket] = co_await state->acceptor.async_accept(use);
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      if (back_off.count() == 0) {
        VX_WARN(kTarget, "Error accepting connection. Ignoring request. error={}", ec.message());
        back_off = kFirstBackOff;
      } else {
        back_off = std::min(back_off * 2, kMaxBackOff);
      }
      pause.expires_after(back_off);
      co_await pause.async_wait(use);
      continue;
    }
    back_off = std::chrono::milliseconds{0};
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

PrometheusServer::PrometheusServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

PrometheusServer::~PrometheusServer() {
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->closing = true;
}

std::uint16_t PrometheusServer::port() const {
  boost::system::error_code ec;
  return state_->acceptor.local_endpoint(ec).port();
}

std::expected<std::unique_ptr<PrometheusServer>, std::string> PrometheusServer::start(
    std::string_view address, std::uint16_t port, std::shared_ptr<metrics::Registry> registry,
    PrometheusLimits limits) {
  auto state = std::make_unique<State>();
  state->registry = std::move(registry);
  state->limits = limits;
  state->limits.max_connections = std::max<std::size_t>(state->limits.max_connections, 1);
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
  auto listener_error = [&] {
    return std::unexpected("failed to create HTTP listener: " + ec.message());
  };
  if (ec) return listener_error();
  const tcp::endpoint endpoint(ip, port);
  // Address reuse lets a restarted process bind at once while old connections sit in TIME_WAIT.
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(kBacklog, ec);
  if (ec) return listener_error();  // the acceptor closes what it opened when `state` goes
  asio::co_spawn(state->io, accept_loop(state.get()), asio::detached);
  try {
    state->thread = std::thread([st = state.get()] {
      pthread_setname_np(pthread_self(), "vornex-metrics");
      st->io.run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("failed to create the runtime for the exporter: ") +
                           e.what());
  }
  return std::unique_ptr<PrometheusServer>(new PrometheusServer(std::move(state)));
}

std::expected<void, std::string> install_prometheus_exporter(std::uint16_t port,
                                                             std::string_view address) {
  auto registry = std::make_shared<metrics::Registry>();
  auto server = PrometheusServer::start(address, port, registry);
  if (!server) return std::unexpected(std::move(server.error()));
  if (!metrics::reserve()) {
    // The listener of a call that cannot install its recorder would serve nothing: close it.
    return std::unexpected(
        std::string("failed to install exporter as global recorder: attempted to set a recorder "
                    "after the metrics "
                    "system was already initialized"));
  }
  metrics::complete_reservation(std::move(registry));
  // The listener serves for the rest of the process.
  static_cast<void>(server->release());
  return {};
}

}  // namespace vornex::telemetry
