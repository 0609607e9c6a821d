// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: it records every request it
// receives and answers from a route table. A provider's tests add routes for its wire format.
//
//   vornex::testing::HttpTestServer server;            // a free port, its own threads
//   server.route("POST", "/v1/chat", Reply::json(200, R"({"ok":true})"));
//   server.route("GET", "/slow", [](const RecordedRequest& r) { ... return Reply{...}; });
//   ... requests to server.url("/v1/chat") ...
//   server.requests()                                   // what arrived, in order
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornex::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string path;
  std::string query;   // without the "?"
  Headers headers;     // names in lower case, in arrival order, every occurrence
  std::string body;

  /// Every value of `name` (lower case), in order.
  std::vector<std::string> header_values(std::string_view name) const;
  /// The first value of `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

/// A scripted answer.
struct Reply {
  unsigned status = 200;
  Headers headers;
  std::string body;  // sent with a Content-Length, unless `chunks` or `endless` is set

  std::chrono::milliseconds delay{0};  // before the head is sent
  bool never_answer = false;           // read the request, then hold the connection silently

  /// The body in pieces with chunked transfer coding, each after `chunk_delay`.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  /// Chunks of `chunks` sent round after round, every `chunk_delay`, until the client leaves.
  bool endless = false;
  /// Close the connection after the answer instead of keeping it alive.
  bool close = false;

  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain");
  static Reply json(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpTestServer {
 public:
  /// Listens on 127.0.0.1 on a free port and serves from `threads` threads of its own.
  explicit HttpTestServer(int threads = 2);
  /// Stops serving, drops open connections (never-ending answers included) and joins its threads.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(std::string_view path_and_query = "/") const;

  /// Answers `method` ("*" for any) on the exact `path` (query ignored). Later routes for the
  /// same method and path replace earlier ones. Unrouted requests get 404 "no route".
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, Reply reply);

  /// Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  /// Forgets the recorded requests (the routes stay).
  void clear_requests();
  /// Waits in real time until `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  /// Whether requests are recorded (on by default; a benchmark turns it off).
  void set_recording(bool on);

  /// Connections accepted so far (keep-alive reuse shows as fewer connections than requests).
  std::size_t connection_count() const;

 public:
  struct State;  // internal

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vornex::testing
