// Starting and stopping llama-server for the tests.
#include "llama_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/build_paths.h"

namespace vornex::providers::testing {

namespace {

// Runs a llama-server child process for the tests and makes the model files it needs. The
// constructor picks a loopback port, forks and executes the binary, then polls /health until the
// server answers, exits or runs out of time. It reports failure through problem_ and not by
// throwing, so callers look at ok() first. pid_ ties the methods together: a positive value means
// a child that the destructor still has to stop and reap.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A port that was free a moment ago (the server binds it right after).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. If either call fails,
  // the result stays 0.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// True once GET /health answers 200.
bool healthy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = false;
  // Two seconds for each receive, so a server that accepts but stays silent cannot hold up the
  // polling loop.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
      char buf[64] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      // "HTTP/1.1 200" is 12 characters long. The length test also rejects 0 and -1 from recv
      // before the cast to an unsigned size.
      ok = n > 12 && std::string(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string LlamaServer::llama_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VORNEX_LLAMA_DIR"); dir != nullptr && *dir != '\0') return dir;
  return build_paths::llama_dir;
}

std::string LlamaServer::model_dir(std::string* problem) {
  const std::string dir = build_paths::model_dir;
  // Both files are needed. If one is missing, the script runs again.
  if (exists(dir + "/tiny-chat.gguf") && exists(dir + "/tiny-embed.gguf")) return dir;
  const std::string command = "PYTHONPATH='" + llama_dir() + "/src/gguf-py' '" +
                              build_paths::python + "' '" + build_paths::source_dir +
                              "/scripts/make-tiny-gguf' '" + dir + "'";
  if (std::system(command.c_str()) != 0) {
    *problem = "making the tiny models failed: " + command;
    return "";
  }
  return dir;
}

LlamaServer* LlamaServer::start_tiny_chat(const std::string& model_dir) {
  // 512 tokens per slot: enough for the tool prompts, small enough to refuse an oversized one.
  return new LlamaServer(model_dir + "/tiny-chat.gguf", {"--jinja", "-c", "1024", "-np", "2"});
}

LlamaServer::LlamaServer(const std::string& model, const std::vector<std::string>& extra) {
  const std::string binary = llama_dir() + "/bin/llama-server";
  if (!exists(binary)) {
    problem_ = "no llama-server at " + binary + " (run scripts/build-llama)";
    return;
  }
  port_ = free_port();
  // Filled before the fork. These strings own the memory that argv points into, so they must live
  // until execv.
  std::vector<std::string> args = {
      binary, "-m", model,          "--host", "127.0.0.1", "--port", std::to_string(port_),
      "-t",   "2",  "--log-disable"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = ::fork();
  // execv returns only on failure. _exit then leaves without running the exit handlers copied from
  // the test process, and the parent sees the exit while polling.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test run
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    problem_ = "fork failed";
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once it is reaped, its pid may be reused, so pid_ is
    // reset to keep the destructor from signalling a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      problem_ = "llama-server exited at start";
      return;
    }
    if (healthy(port_)) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The child may still be running here. pid_ stays set so that the destructor stops it, while
  // ready_ keeps ok() false.
  problem_ = "llama-server did not become healthy within 60 s";
}

LlamaServer::~LlamaServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 50 waits of 100 ms give the server about five seconds to end by itself before it is killed.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string LlamaServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

}  // namespace vornex::providers::testing
