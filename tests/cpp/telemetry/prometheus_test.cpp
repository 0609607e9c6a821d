// The Prometheus endpoint against clients that connect and never finish a request, and against
// a process that runs out of descriptors: bounded descriptors, closed stragglers, quiet logs.
#include "telemetry/prometheus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "support/scoped_log_capture.h"

namespace vornex::telemetry {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n - 1;  // the directory's own descriptor
}

/// Client sockets that connect to the endpoint and send the start of a request head, never its
/// end. Connections the listen queue cannot take stay half made; they count all the same.
class Stragglers {
 public:
  /// `n` sockets, connected at once unless `later` (then `connect` does it).
  Stragglers(std::uint16_t port, std::size_t n, bool later = false) : port_(port) {
    for (std::size_t i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
    if (!later) connect();
  }
  void connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int fd : fds_) ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::this_thread::sleep_for(50ms);
    for (int fd : fds_) ::send(fd, kPartial, sizeof kPartial - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  ~Stragglers() { close_all(); }
  void close_all() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::size_t size() const { return fds_.size(); }
  const std::vector<int>& fds() const { return fds_; }

 private:
  static constexpr char kPartial[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::uint16_t port_;
  std::vector<int> fds_;
};

/// Sends one whole request on a fresh connection; the answer's body, or "" when none came
/// within `wait`.
std::string scrape(std::uint16_t port, const char* path, std::chrono::milliseconds wait = 5s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

/// How many of the non-blocking sockets `fds` the endpoint has closed: once `expected` are, or
/// after `wait`, and then those closed already besides.
std::size_t closed_by_endpoint(const std::vector<int>& fds, std::size_t expected,
                               std::chrono::milliseconds wait) {
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (bool last = false;;) {
    std::vector<pollfd> open;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      open.push_back(pollfd{fds[i], POLLIN, 0});
      which.push_back(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int timeout = last ? 0 : static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    if (!open.empty() && ::poll(open.data(), open.size(), timeout) > 0) {
      for (std::size_t k = 0; k < open.size(); ++k) {
        if (open[k].revents == 0) continue;
        char c;
        const ssize_t n = ::recv(open[k].fd, &c, 1, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          closed[which[k]] = true;
          ++count;
        }
      }
    }
    if (last || open.empty()) return count;
    last = count >= expected || timeout == 0;
  }
}

/// The telemetry log lines at warn and above written while it lives.
struct WarnCapture : vornex::testing::ScopedLogCapture {
  WarnCapture() : ScopedLogCapture("vornex_telemetry=warn") {}
};

/// Sets the soft descriptor limit for the test's life.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit l = saved_;
    l.rlim_cur = std::min(soft, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(PrometheusEndpoint, HalfSentRequestsHoldAtMostTheCapAndTheProcessKeepsItsDescriptors) {
  constexpr std::size_t kClients = 1100;
  auto server = PrometheusServer::start("127.0.0.1", 0, std::make_shared<metrics::Registry>());
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  ASSERT_EQ(scrape(port, "/health"), "OK");
  // Room for the clients, the default cap and a little more: not for a descriptor per client
  // on the endpoint's side as well.
  const std::size_t before = open_descriptors();
  DescriptorLimit limit(before + kClients + PrometheusLimits{}.max_connections + 64);
  ASSERT_TRUE(limit.ok());
  {
    Stragglers clients(port, kClients);
    ASSERT_EQ(clients.size(), kClients);
    std::this_thread::sleep_for(500ms);  // the endpoint accepts what it will
    const std::size_t held = open_descriptors() - before - kClients;
    EXPECT_LE(held, PrometheusLimits{}.max_connections) << "descriptors the endpoint holds";
    // The process can still open files while the stragglers wait.
    std::vector<int> files;
    for (int i = 0; i < 32; ++i) files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int fd : files) {
      EXPECT_GE(fd, 0) << "open() failed: " << std::strerror(errno);
      if (fd >= 0) ::close(fd);
    }
  }
  // With the stragglers gone the endpoint answers again.
  EXPECT_EQ(scrape(port, "/health"), "OK");
}

TEST(PrometheusEndpoint, ARequestNotFinishedWithinTheReadTimeoutIsClosed) {
  PrometheusLimits limits;
  limits.max_connections = 4;
  limits.read_timeout = 300ms;
  auto server =
      PrometheusServer::start("127.0.0.1", 0, std::make_shared<metrics::Registry>(), limits);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  // Ten stragglers in four slots: six are turned away as later ones come, and the four left are
  // closed when their time is up.
  Stragglers clients(port, 10);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::size_t closed = 0;
  for (int fd : clients.fds()) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      const ssize_t n = ::recv(fd, &c, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ++closed;
        break;
      }
    }
  }
  EXPECT_EQ(closed, 10u) << "every straggler was closed by the endpoint";
  EXPECT_EQ(scrape(port, "/health"), "OK");
}

TEST(PrometheusEndpoint, ANewClientIsAnsweredWhileIdleConnectionsHoldEverySlot) {
  WarnCapture logs;
  PrometheusLimits limits;
  limits.max_connections = 4;
  limits.read_timeout = 600s;  // the idle ones would hold their slots for the whole test
  auto server =
      PrometheusServer::start("127.0.0.1", 0, std::make_shared<metrics::Registry>(), limits);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  Stragglers clients(port, 12);
  // Each new client takes the place of the one that has waited longest; the idle ones it turns
  // away are closed quietly.
  EXPECT_EQ(scrape(port, "/health", 60s), "OK");
  EXPECT_EQ(scrape(port, "/health", 60s), "OK");
  // Twelve idle clients in four slots turned eight away, the first new client one more, and the
  // second found the first's slot free. The three left keep theirs.
  EXPECT_EQ(closed_by_endpoint(clients.fds(), 9, 60s), 9u);
  clients.close_all();
  EXPECT_EQ(scrape(port, "/health", 60s), "OK");
  EXPECT_EQ(logs.count("Error serving connection"), 0u);
}

TEST(PrometheusEndpoint, FailingAcceptsBackOffAndAreLoggedOnce) {
  WarnCapture logs;
  auto server = PrometheusServer::start("127.0.0.1", 0, std::make_shared<metrics::Registry>());
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  ASSERT_EQ(scrape(port, "/health"), "OK");
  {
    // No descriptor left for the endpoint, then connections that wait to be accepted.
    Stragglers clients(port, 8, true);
    int highest = 0;
    for (int fd : clients.fds()) highest = std::max(highest, fd);
    {
      DescriptorLimit none(static_cast<rlim_t>(highest) + 1);
      ASSERT_TRUE(none.ok());
      std::vector<int> fillers;  // the free numbers below the limit
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      clients.connect();
      std::this_thread::sleep_for(1500ms);
      for (int fd : fillers) ::close(fd);
    }
    EXPECT_EQ(logs.count("Error accepting connection. Ignoring request."), 1u);
  }
  // Accepting works again once descriptors are free.
  EXPECT_EQ(scrape(port, "/health"), "OK");
  EXPECT_EQ(logs.count("Error accepting connection. Ignoring request."), 1u);
}

}  // namespace
}  // namespace vornex::telemetry
