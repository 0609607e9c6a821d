// The Redis-protocol client: connection settings read from a URL, and connections on the
// runtime's sockets (TCP, Unix sockets, TLS through OpenSSL) that carry commands pipelined in
// order. A connection has no thread of its own: its socket work runs as handlers of the
// runtime's io_context, serialised by a strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resp/reply.h"
#include "runtime/mutex.h"
#include "runtime/waiter.h"

namespace vornex::resp {

/// A failure of the client: its description (never holding the password).
struct Error {
  std::string message;
  /// The connection broke under the command (closed, reset, unreadable): the command may or may
  /// not have run, and the connection is unusable.
  bool connection_lost = false;
};

template <class T>
using Result = std::expected<T, Error>;

/// Where and how to connect, as read from a URL.
struct ConnectionInfo {
  enum class Transport : std::uint8_t { Tcp, Unix };
  Transport transport = Transport::Tcp;
  std::string host;  // Tcp; an IPv6 address without brackets
  std::uint16_t port = 6379;
  std::string path;  // Unix
  bool tls = false;
  std::int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;

  /// "127.0.0.1:6379", "[::1]:6379" or the socket path: for messages; never shows credentials.
  std::string address() const;
};

/// Reads "redis://[user[:password]@]host[:port][/db]" and its relatives: schemes "redis",
/// "valkey" (TCP), "rediss", "valkeys" (TLS), "unix", "redis+unix", "valkey+unix" (a socket path,
/// database and password in the query as "db" and "password"). Fails with "Redis URL did not
/// parse" for anything else, and refuses a wildcard host.
Result<ConnectionInfo> parse_url(std::string_view url);

struct ConnectOptions {
  /// Limit on connecting, the TLS handshake and the AUTH/SELECT exchange.
  std::chrono::milliseconds connect_timeout{1000};
  /// Limit on each reply; none waits as long as the connection lives.
  std::optional<std::chrono::milliseconds> response_timeout = std::chrono::milliseconds(500);
  /// PEM file of the authorities that TLS connections trust; unset: the system's roots (which
  /// honour SSL_CERT_FILE and SSL_CERT_DIR).
  std::optional<std::string> ca_file;
};

class Connection {
 public:
  /// Connects, handshakes (TLS with the server's certificate verified against its host name or
  /// address) and sends AUTH and SELECT when the settings ask for them.
  static rt::awaitable<Result<std::shared_ptr<Connection>>> open(ConnectionInfo info,
                                                                 ConnectOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Sends one command and waits for its reply. An error reply is a reply, not a failure.
  rt::awaitable<Result<Reply>> command(Command command);
  /// Sends the commands in one write and waits for their replies, in order.
  rt::awaitable<Result<std::vector<Reply>>> pipeline(std::vector<Command> commands);
  /// Whether the connection has failed; every later command fails at once.
  bool broken() const;

  struct Io;

 private:
  Connection(std::shared_ptr<Io> io, ConnectOptions options)
      : io_(std::move(io)), options_(std::move(options)) {}
  std::shared_ptr<Io> io_;
  ConnectOptions options_;
};

/// One connection shared by concurrent operations, opened again on the next command after it
/// broke. Only the connecting step is serialised; commands of concurrent callers are pipelined.
/// `idempotent_command` sends once more on a new connection when the first one was lost under the
/// command (a server restart, an idle connection the server dropped): only for commands that may
/// safely run twice.
class ManagedConnection {
 public:
  ManagedConnection(ConnectionInfo info, ConnectOptions options)
      : info_(std::move(info)), options_(std::move(options)) {}

  /// Makes sure a connection is open (for a store that connects when it is created).
  rt::awaitable<Result<void>> connect();
  rt::awaitable<Result<Reply>> command(Command command);
  rt::awaitable<Result<Reply>> idempotent_command(Command command);
  rt::awaitable<Result<std::vector<Reply>>> pipeline(std::vector<Command> commands);

 private:
  rt::awaitable<Result<std::shared_ptr<Connection>>> current();

  ConnectionInfo info_;
  ConnectOptions options_;
  rt::Mutex<std::shared_ptr<Connection>> conn_;
};

/// The error reply as a failure, any other reply unchanged.
Result<Reply> reply_or_error(Reply reply);

}  // namespace vornex::resp
