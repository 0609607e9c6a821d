// Connections: connecting and handshaking in the opening task, then every socket operation as a
// handler on the connection's strand. Commands are written in arrival order and their replies
// matched to them in the same order.
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <variant>

#include "base/ca_roots.h"
#include "base/file.h"
#include "resp/client.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace vornex::resp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using tls_stream = asio::ssl::stream<tcp::socket>;

namespace {

using Replies = std::vector<Reply>;

// One call of `submit`. Replies gather here until there are `count` of them and then leave
// together through `tx`: a pipeline of three commands gets one vector of three. A count of zero
// would never complete, because the size is compared after a reply is added, so `pipeline` answers
// an empty list itself.
struct Pending {
  std::size_t count;  // replies this request waits for
  Replies replies;
  rt::OneshotSender<Result<Replies>> tx;
};

// Errors from OpenSSL and from asio's TLS stream get a prefix, since their bare messages don't
// tell that TLS was the layer that failed.
std::string os_text(const boost::system::error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == asio::ssl::error::get_stream_category())
    return fmt::format("TLS error: {}", ec.message());
  return ec.message();
}

}  // namespace

// The state behind a Connection, shared with the handlers in progress. Each handler captures a
// shared_ptr to it, so the buffers and the socket outlive the Connection until the last handler
// has run. Callers on other threads touch just the members under `mu` and leave the socket to the
// strand.
struct Connection::Io : std::enable_shared_from_this<Connection::Io> {
  explicit Io(asio::io_context& io) : strand(asio::make_strand(io)) {}

  asio::strand<asio::io_context::executor_type> strand;
  // Holds monostate until `connect_stream` has chosen a transport. A TCP socket is moved in after
  // it has connected, a Unix socket is placed here before.
  std::variant<std::monostate, tcp::socket, unix_socket, tls_stream> stream;
  std::shared_ptr<asio::ssl::context> tls_context;

  // Guarded by `mu`: the callers' side.
  std::mutex mu;
  // Commands that arrive during a write gather here and leave together in the next one.
  std::string outgoing;         // encoded commands not yet handed to a write
  // A request whose caller stopped waiting keeps its place, so that its late reply is taken by it
  // and not by the request behind it.
  std::deque<Pending> pending;  // in the order their commands were queued
  // True from the `submit` that starts the writer until `write_next` finds nothing to send. It
  // keeps a second async_write from starting on the stream, which would interleave the bytes of
  // both. `reading` does the same for reads.
  bool writing = false;
  bool reading = false;
  // Once set it is never cleared: a failed connection stays failed, and ManagedConnection replaces
  // it.
  std::optional<std::string> failure;

  // Strand only.
  std::string in_flight;
  Reader reader;
  // One buffer is enough because a new read starts only after the previous one's bytes were given
  // to `reader`.
  std::array<char, 65536> read_buf{};

  template <class F>
  void with_stream(F&& f) {
    std::visit(
        [&](auto& s) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) f(s);
        },
        stream);
  }

  /// Queues commands that expect `count` replies; starts the writer and reader when idle.
  void submit(std::string bytes, std::size_t count, rt::OneshotSender<Result<Replies>> tx) {
    std::unique_lock lock(mu);
    // The text is copied under the lock and sent after it is released. Nothing is queued, so the
    // request can't be left waiting on a dead connection.
    if (failure) {
      std::string text = *failure;
      lock.unlock();
      tx.send(std::unexpected(Error{std::move(text), true}));
      return;
    }
    // The bytes and the Pending entry are added under one lock. If two callers could slip between
    // these steps, the order on the wire and the order in `pending` would differ and replies would
    // reach the wrong caller.
    outgoing += bytes;
    pending.push_back(Pending{count, {}, std::move(tx)});
    // The flags are raised here and not in the posted handlers, so a second `submit` that comes
    // before those handlers run doesn't start another loop.
    const bool start_write = !writing;
    writing = true;
    const bool start_read = !reading;
    reading = true;
    lock.unlock();
    if (start_write) asio::post(strand, [self = shared_from_this()] { self->write_next(); });
    if (start_read) asio::post(strand, [self = shared_from_this()] { self->read_next(); });
  }

  // Writes until the queue is empty, calling itself from each completion. If A is being written
  // when B and C arrive, B and C go out in one write after it.
  void write_next() {
    {
      std::lock_guard lock(mu);
      // The emptiness check and the clearing of `writing` share the lock with `submit`: a new
      // command is either seen here or finds `writing` false and starts the writer again.
      if (failure || outgoing.empty()) {
        writing = false;
        return;
      }
      // async_write needs its buffer unchanged until it completes, so the bytes move to
      // `in_flight` while callers append to the other string. `in_flight` is empty here because
      // the previous completion cleared it.
      in_flight.swap(outgoing);
      outgoing.clear();
    }
    with_stream([&](auto& s) {
      asio::async_write(s, asio::buffer(in_flight),
                        asio::bind_executor(strand, [self = shared_from_this()](
                                                        boost::system::error_code ec, std::size_t) {
                          if (ec) return self->fail(fmt::format("write failed: {}", os_text(ec)));
                          self->in_flight.clear();
                          self->write_next();
                        }));
    });
  }

  // Reads as long as a request waits or the reader holds bytes. An idle connection has no read
  // outstanding, so a close by the server is noticed only with the next command, which then fails
  // with `connection_lost`.
  void read_next() {
    {
      std::lock_guard lock(mu);
      if (failure) return;
      if (pending.empty() && reader.buffered() == 0) {
        reading = false;
        return;
      }
    }
    with_stream([&](auto& s) {
      s.async_read_some(
          asio::buffer(read_buf),
          asio::bind_executor(
              strand, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                if (ec) {
                  // A server that drops TCP without the closing TLS message gives
                  // stream_truncated. It is reported like an ordinary end of stream.
                  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                    return self->fail("connection closed by server");
                  return self->fail(fmt::format("read failed: {}", os_text(ec)));
                }
                self->reader.feed(std::string_view(self->read_buf.data(), n));
                if (self->deliver()) self->read_next();
              }));
    });
  }

  // Hands complete replies to their requests; false when the connection failed.
  bool deliver() {
    // One read may carry several replies. With waiting requests of counts 1 and 2 and three
    // replies in the buffer, the first reply completes the first request and the other two
    // complete the second. The loop ends when the reader has no complete reply left.
    for (;;) {
      auto next = reader.next();
      if (!next) {
        fail(fmt::format("protocol error: {}", next.error()));
        return false;
      }
      if (!*next) return true;
      std::optional<Pending> done;
      std::unique_lock lock(mu);
      if (pending.empty()) {
        // `fail` locks `mu` itself, and the mutex isn't recursive, so it must be released first.
        lock.unlock();
        fail("protocol error: reply without a request");
        return false;
      }
      Pending& front = pending.front();
      front.replies.push_back(std::move(**next));
      if (front.replies.size() == front.count) {
        // The finished request is moved out and removed from the queue under the lock, and its
        // replies are sent after the lock is released.
        done.emplace(std::move(front));
        pending.pop_front();
      }
      lock.unlock();
      if (done) done->tx.send(std::move(done->replies));
    }
  }

  // With `mu` held and `failure` set: fails every waiting request.
  void lock_fail_all() {
    while (!pending.empty()) {
      // Marked as a lost connection even for commands still in `outgoing`, as the queue doesn't
      // record which of them were written.
      pending.front().tx.send(std::unexpected(Error{*failure, true}));
      pending.pop_front();
    }
    outgoing.clear();
  }

  void fail(std::string text) {
    {
      std::lock_guard lock(mu);
      // The first cause is kept. Closing the socket below aborts the other operation in progress,
      // whose handler comes back here with a mere "cancelled" text.
      if (!failure) failure = std::move(text);
      lock_fail_all();
      writing = false;
      reading = false;
    }
    close_now();
  }

  // For TLS the TCP socket beneath is closed directly, with no closing exchange that could wait
  // for the peer. Errors are dropped because the connection is given up in any case, and a
  // repeated call does no harm.
  void close_now() {
    boost::system::error_code ignored;
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, tls_stream>) {
            s.lowest_layer().close(ignored);
          } else if constexpr (!std::is_same_v<S, std::monostate>) {
            s.close(ignored);
          }
        },
        stream);
  }
};

namespace {

// Returns null and fills `error` on failure. The options leave TLS 1.2 and later.
std::shared_ptr<asio::ssl::context> make_tls_context(const ConnectOptions& options,
                                                     std::string& error) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1,
                   ec);
  // A given CA file takes the place of the system's roots and isn't added to them.
  if (options.ca_file) {
    // Read here, within the file's size, rather than by OpenSSL: a FIFO or a device is refused.
    auto pem = base::read_regular_file(*options.ca_file);
    if (!pem) {
      error = fmt::format("TLS setup failed: CA file {}: {}", *options.ca_file, pem.error().text());
      return nullptr;
    }
    ctx->add_certificate_authority(asio::buffer(*pem), ec);
  } else {
    ctx->set_default_verify_paths(ec);
    // OpenSSL's defaults cover SSL_CERT_FILE / SSL_CERT_DIR; another distribution's bundle it
    // does not know. A location that fails to load leaves verification to fail, as a missing
    // default does.
    if (const base::CaRoots roots = base::system_ca_roots();
        !ec && roots.source == base::CaRoots::Source::Found) {
      boost::system::error_code ignored;
      if (!roots.file.empty()) ctx->load_verify_file(roots.file, ignored);
      if (!roots.dir.empty()) ctx->add_verify_path(roots.dir, ignored);
    }
  }
  if (ec) {
    error = fmt::format("TLS setup failed: {}", ec.message());
    return nullptr;
  }
  // Makes the handshake itself fail when the certificate chain or the name set by `set_peer_name`
  // doesn't verify.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// Checks the certificate against the host: an address for IP literals, a DNS name otherwise.
bool set_peer_name(SSL* ssl, const std::string& host) {
  // The parse serves as a test: no error means that the host is an IP literal such as "::1".
  // Literals get no server name extension, which is defined for DNS names.
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  // A certificate for "*.example.org" still matches one label, while a pattern such as
  // "w*.example.org" doesn't.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

// The verification result is asked first because it gives the exact reason, such as an expired
// certificate. It is X509_V_OK when the handshake failed for another cause, and then the error
// code speaks.
std::string handshake_text(const boost::system::error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return fmt::format("TLS handshake failed: certificate verify failed: {}",
                       X509_verify_cert_error_string(verify));
  return fmt::format("TLS handshake failed: {}", ec.message());
}

// A step that the connect time-out cancelled reports this; `open` names the time-out instead.
// (Octal: a hex escape would take the letters after it for digits.)
constexpr std::string_view kCancelled = "\001cancelled";

std::unexpected<Error> step_failed(const boost::system::error_code& ec, std::string text) {
  if (ec == asio::error::operation_aborted) return std::unexpected(Error{std::string(kCancelled)});
  return std::unexpected(Error{std::move(text)});
}

// Resolves, connects and, for TLS, handshakes, leaving the ready stream in `io`. It doesn't close
// anything on failure; `open` does that.
rt::awaitable<Result<void>> connect_stream(std::shared_ptr<Connection::Io> io, ConnectionInfo info,
                                           ConnectOptions options) {
  boost::system::error_code ec;
  if (info.transport == ConnectionInfo::Transport::Unix) {
    auto& s = io->stream.emplace<unix_socket>(io->strand);
    std::tie(ec) = co_await s.async_connect(asio::local::stream_protocol::endpoint(info.path),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return step_failed(ec,
                            fmt::format("failed to connect to {}: {}", info.path, ec.message()));
    co_return Result<void>{};
  }
  tcp::resolver resolver(io->strand);
  auto [rec, endpoints] = co_await resolver.async_resolve(info.host, std::to_string(info.port),
                                                          asio::as_tuple(asio::use_awaitable));
  if (rec)
    co_return step_failed(rec, fmt::format("failed to resolve {}: {}", info.host, rec.message()));
  tcp::socket socket(io->strand);
  // Tries the resolved endpoints in turn until one accepts, so a name with an IPv6 and an IPv4
  // address works if either answers.
  auto [cec, endpoint] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec)
    co_return step_failed(
        cec, fmt::format("failed to connect to {}: {}", info.address(), cec.message()));
  // Small commands would otherwise be held back until earlier data is acknowledged. An error is
  // ignored, as the connection works without the option.
  socket.set_option(tcp::no_delay(true), ec);
  if (!info.tls) {
    io->stream.emplace<tcp::socket>(std::move(socket));
    co_return Result<void>{};
  }
  std::string setup_error;
  io->tls_context = make_tls_context(options, setup_error);
  if (!io->tls_context) co_return std::unexpected(Error{std::move(setup_error)});
  auto& tls = io->stream.emplace<tls_stream>(std::move(socket), *io->tls_context);
  // Must come before the handshake, which sends the server name and checks the certificate against
  // it.
  if (!set_peer_name(tls.native_handle(), info.host))
    co_return std::unexpected(Error{"TLS setup failed: cannot check the server name"});
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
  if (hec) co_return step_failed(hec, handshake_text(hec, tls.native_handle()));
  co_return Result<void>{};
}

}  // namespace

rt::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(ConnectionInfo info,
                                                                    ConnectOptions options) {
  auto io = std::make_shared<Io>(rt::current_runtime().io_context());
  auto connecting = connect_stream(io, info, options);
  auto connected = co_await rt::timeout(options.connect_timeout, std::move(connecting));
  // Two forms of the same time-out: the timer gave no result, or the cancelled step returned first
  // with its marker.
  if (!connected || (!*connected && connected->error().message == kCancelled)) {
    io->close_now();
    co_return std::unexpected(Error{fmt::format("timed out connecting to {} after {} ms",
                                                info.address(), options.connect_timeout.count())});
  }
  if (!*connected) {
    io->close_now();
    co_return std::unexpected(std::move(connected->error()));
  }
  // The constructor is private, so make_shared can't reach it. From here on an early return
  // destroys `conn`, whose destructor closes the socket; the paths above have to call `close_now`
  // themselves.
  std::shared_ptr<Connection> conn(new Connection(io, options));
  // The handshake's commands share the connect time-out.
  std::vector<Command> hello;
  // A user name without a password sends no AUTH.
  if (info.password) {
    if (info.username)
      hello.push_back({"AUTH", *info.username, *info.password});
    else
      hello.push_back({"AUTH", *info.password});
  }
  // Queued after AUTH because a server that requires a password refuses other commands before it.
  // Database 0 is where a new connection starts.
  if (info.db != 0) hello.push_back({"SELECT", std::to_string(info.db)});
  if (!hello.empty()) {
    auto exchange = conn->pipeline(std::move(hello));
    // The limit counts from this point, and `pipeline` applies `response_timeout` as well, so the
    // shorter one ends the wait: with the defaults, 500 ms.
    auto replies = co_await rt::timeout(options.connect_timeout, std::move(exchange));
    if (!replies)
      co_return std::unexpected(
          Error{fmt::format("timed out setting up the connection to {}", info.address())});
    if (!*replies) co_return std::unexpected(std::move(replies->error()));
    // A refused password or database arrives as an ordinary reply, so each one has to be looked at
    // before the connection is handed out.
    for (Reply& r : **replies)
      if (r.is_error()) co_return std::unexpected(Error{std::move(r.text)});
  }
  co_return conn;
}

Connection::~Connection() {
  // The last owner may let go on any thread, so the closing is posted to the strand. The handler
  // holds its own reference to Io because `io_` is gone by then.
  asio::post(io_->strand, [io = io_] {
    {
      std::lock_guard lock(io->mu);
      if (!io->failure) io->failure = "connection closed";
      io->lock_fail_all();
    }
    io->close_now();
  });
}

// Tells what has been noticed so far: a connection that the server dropped while idle still counts
// as working.
bool Connection::broken() const {
  std::lock_guard lock(io_->mu);
  return io_->failure.has_value();
}

rt::awaitable<Result<std::vector<Reply>>> Connection::pipeline(std::vector<Command> commands) {
  if (commands.empty()) co_return std::vector<Reply>{};
  std::string bytes;
  for (const Command& c : commands) encode_command(c, bytes);
  auto [tx, rx] = rt::oneshot<Result<Replies>>();
  io_->submit(std::move(bytes), commands.size(), std::move(tx));
  std::optional<Result<Replies>> got;
  if (options_.response_timeout) {
    auto receive = rx.recv();
    auto waited = co_await rt::timeout(*options_.response_timeout, std::move(receive));
    // The request stays in `pending`, so the connection remains usable. `connection_lost` stays
    // false, although the command may have run.
    if (!waited)
      co_return std::unexpected(
          Error{fmt::format("no reply within {} ms", options_.response_timeout->count())});
    got = std::move(*waited);
  } else {
    got = co_await rx.recv();
  }
  if (!got) co_return std::unexpected(Error{"connection closed", true});
  co_return std::move(*got);
}

rt::awaitable<Result<Reply>> Connection::command(Command command) {
  std::vector<Command> one;
  one.push_back(std::move(command));
  auto replies = co_await pipeline(std::move(one));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  // The vector has exactly one element here, as one command was queued with a count of one.
  co_return std::move(replies->front());
}

Result<Reply> reply_or_error(Reply reply) {
  if (reply.is_error()) return std::unexpected(Error{std::move(reply.text)});
  return reply;
}

rt::awaitable<Result<std::shared_ptr<Connection>>> ManagedConnection::current() {
  // The lock is held while connecting, so concurrent callers wait for one attempt and share its
  // result. It is released on return, before a command is sent, which lets commands overlap.
  auto guard = co_await conn_.lock();
  if (*guard && !(*guard)->broken()) co_return *guard;
  auto opened = co_await Connection::open(info_, options_);
  // `conn_` is left as it was, so the next command tries to connect again.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  *guard = *opened;
  co_return std::move(*opened);
}

rt::awaitable<Result<void>> ManagedConnection::connect() {
  auto c = co_await current();
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return Result<void>{};
}

rt::awaitable<Result<Reply>> ManagedConnection::command(Command command) {
  auto c = co_await current();
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return co_await (*c)->command(std::move(command));
}

rt::awaitable<Result<Reply>> ManagedConnection::idempotent_command(Command command) {
  // Copied beforehand because the first attempt consumes the command.
  Command again = command;
  auto first = co_await this->command(std::move(command));
  // `failure` is set before the waiting requests are failed, so the second attempt finds the
  // connection broken and opens a new one. Error replies and reply time-outs aren't repeated, and
  // a second loss goes to the caller.
  if (first || !first.error().connection_lost) co_return first;
  co_return co_await this->command(std::move(again));
}

// Not sent again after a loss, since some of its commands may already have run.
rt::awaitable<Result<std::vector<Reply>>> ManagedConnection::pipeline(
    std::vector<Command> commands) {
  auto c = co_await current();
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return co_await (*c)->pipeline(std::move(commands));
}

}  // namespace vornex::resp
