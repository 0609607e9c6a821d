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
#include <list>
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

namespace {
/// A connection as the accept loop sees it, in its task's frame.
struct Connection {
  beast::tcp_stream* stream;
  bool waiting = false;                    // for a request, or the rest of one
  bool turned_away = false;                // closed to make room; its slot is already free
  std::list<Connection*>::iterator place;  // in `State::waiting` while `waiting`
};
}  // namespace

struct PrometheusServer::State {
  // Declared before the io_context: connection frames, destroyed with it, still read them.
  bool closing = false;
  std::size_t open = 0;  // connections being served
  PrometheusLimits limits;
  std::list<Connection*> waiting;  // connections waiting for a request, longest waiting first
  // What clients do wrong, and failing accepts, are summarised by their error, so that no client
  // can grow the log and one fault repeated does not hide a different one.
  log::Summarised bad_requests;
  log::Summarised failed_accepts;

  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer slot_freed{io};  // wakes the accept loop when a connection closes
  std::shared_ptr<metrics::Registry> registry;
  std::thread thread;
};

namespace {

// The kind of fault an error is, for its summary in the log.
std::string fault_of(const boost::system::error_code& ec) {
  return fmt::format("{}:{}", ec.category().name(), ec.value());
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

/// Keeps a connection counted as open for as long as its task lives.
class OpenSlot {
 public:
  /// The accept loop has counted the connection already.
  OpenSlot(PrometheusServer::State* state, Connection* connection)
      : state_(state), connection_(connection) {}
  ~OpenSlot() {
    if (state_->closing) return;  // the io_context is going away with its timer
    stop_waiting(state_, connection_);
    if (!connection_->turned_away) --state_->open;
    state_->slot_freed.cancel();
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;

  static void start_waiting(PrometheusServer::State* state, Connection* connection) {
    connection->place = state->waiting.insert(state->waiting.end(), connection);
    connection->waiting = true;
    state->slot_freed.cancel();  // the accept loop may be waiting for a connection to turn away
  }
  static void stop_waiting(PrometheusServer::State* state, Connection* connection) {
    if (!connection->waiting) return;
    state->waiting.erase(connection->place);
    connection->waiting = false;
  }

 private:
  PrometheusServer::State* state_;
  Connection* connection_;
};

/// Closes the connection that has waited longest for a request, if one waits: a client that
/// holds a slot without asking anything keeps nobody else out. Its task ends by itself.
bool turn_away_longest_waiting(PrometheusServer::State* state) {
  if (state->waiting.empty()) return false;
  Connection* connection = state->waiting.front();
  OpenSlot::stop_waiting(state, connection);
  connection->turned_away = true;
  --state->open;
  connection->stream->close();
  return true;
}

// Frames hold the state by plain pointer: they are destroyed with the io_context, inside it.
asio::awaitable<void> serve(PrometheusServer::State* state, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  Connection connection{&stream};
  OpenSlot slot(state, &connection);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // A client that sends part of a request, or nothing, is closed when the time is up, or
    // sooner when the slots are full and a new client comes.
    stream.expires_after(state->limits.read_timeout);
    OpenSlot::start_waiting(state, &connection);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use);
    OpenSlot::stop_waiting(state, &connection);
    if (ec || connection.turned_away) {
      // A client that goes away, before or during a request, is no fault of the endpoint's.
      if (!connection.turned_away && ec != http::error::end_of_stream &&
          ec != http::error::partial_message && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != beast::error::timeout) {
        state->bad_requests.event(fault_of(ec), log::Level::Warn, kTarget,
                                  "Error serving connection.", {{"error", ec.message()}});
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
  // second; the failures are summarised in the log.
  constexpr std::chrono::milliseconds kFirstBackOff{10};
  constexpr std::chrono::milliseconds kMaxBackOff{1000};
  std::chrono::milliseconds back_off{0};
  asio::steady_timer pause(state->io);
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(use);
    if (ec) {
      if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
      state->failed_accepts.event(fault_of(ec), log::Level::Warn, kTarget,
                                  "Error accepting connection. Ignoring request.",
                                  {{"error", ec.message()}});
      back_off = back_off.count() == 0 ? kFirstBackOff : std::min(back_off * 2, kMaxBackOff);
      pause.expires_after(back_off);
      co_await pause.async_wait(use);
      continue;
    }
    // At the cap a new client takes the slot of the connection that has waited longest for a
    // request. When every slot is busy answering, it waits for one to finish; clients behind it
    // wait in the listen queue.
    while (state->open >= state->limits.max_connections && !turn_away_longest_waiting(state)) {
      state->slot_freed.expires_at(asio::steady_timer::time_point::max());
      co_await state->slot_freed.async_wait(use);
      if (!state->acceptor.is_open()) co_return;
    }
    back_off = std::chrono::milliseconds{0};
    ++state->open;  // now, so that the next accept sees it before its task starts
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
