// The registry's exposition, read back by prometheus-client's parser, and the HTTP endpoint.
#include "telemetry/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/build_paths.h"
#include "telemetry/prometheus.h"

namespace vornex::telemetry {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using metrics::Registry;

// What prometheus-client's parser makes of `exposition`.
nlohmann::json parsed(const std::string& exposition) {
  const std::string path = ::testing::TempDir() + "exposition.txt";
  std::ofstream(path) << exposition;
  const std::string command = std::string(build_paths::python) + " " + build_paths::source_dir +
                              "/tests/tools/parse_prometheus.py < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(pipe), 0) << out;
  std::remove(path.c_str());
  return nlohmann::json::parse(out);
}

TEST(Metrics, ExpositionReadsBackThroughPrometheusClient) {
  Registry r;
  r.describe("requests_total", "Requests served.\nBy route \\ method.");
  r.counter_add("requests_total", {{"route", "/a"}, {"method", "GET"}}, 3);
  r.counter_add("requests_total", {{"route", "/a"}, {"method", "GET"}}, 2);
  r.counter_add("requests_total", {{"route", "q\"uo\\te\nnl"}, {"method", "POST"}}, 1);
  r.gauge_set("queue.depth", {}, 2.5);  // "." is outside the name set
  r.gauge_set("9lives", {{"bad-label", "x"}}, -1e300);
  r.gauge_set("nan_gauge", {}, std::nan(""));
  for (int i = 1; i <= 100; ++i) r.histogram_record("latency_seconds", {{"op", "get"}}, i / 100.0);

  const nlohmann::json got = parsed(r.render());
  const nlohmann::json want = nlohmann::json::parse(R"([
    ["_9lives", "gauge", "", [["_9lives", {"bad_label": "x"}, -1e300]]],
    ["latency_seconds", "summary", "", [
      ["latency_seconds", {"op": "get", "quantile": "0"}, 0.01],
      ["latency_seconds", {"op": "get", "quantile": "0.5"}, 0.5],
      ["latency_seconds", {"op": "get", "quantile": "0.9"}, 0.9],
      ["latency_seconds", {"op": "get", "quantile": "0.95"}, 0.95],
      ["latency_seconds", {"op": "get", "quantile": "0.99"}, 0.99],
      ["latency_seconds", {"op": "get", "quantile": "0.999"}, 1.0],
      ["latency_seconds", {"op": "get", "quantile": "1"}, 1.0],
      ["latency_seconds_sum", {"op": "get"}, 50.5],
      ["latency_seconds_count", {"op": "get"}, 100.0]]],
    ["nan_gauge", "gauge", "", [["nan_gauge", {}, "nan"]]],
    ["queue_depth", "gauge", "", [["queue_depth", {}, 2.5]]],
    ["requests", "counter", "Requests served.\nBy route \\ method.", [
      ["requests_total", {"method": "GET", "route": "/a"}, 5.0],
      ["requests_total", {"method": "POST", "route": "q\"uo\\te\nnl"}, 1.0]]]
  ])");
  // The parser gives summary sums as floats that may differ in the last digit.
  EXPECT_NEAR(got[1][3][7][2].get<double>(), 50.5, 1e-9);
  nlohmann::json g = got, w = want;
  g[1][3][7][2] = w[1][3][7][2] = 0;
  EXPECT_EQ(g, w);
}

TEST(Metrics, EmptyRegistryRendersNothingAndKindsDoNotMix) {
  Registry r;
  EXPECT_EQ(r.render(), "");
  r.counter_add("x", {}, UINT64_MAX);
  r.counter_add("x", {}, 5);  // saturates
  r.gauge_set("x", {}, 1.0);  // a counter stays a counter
  EXPECT_EQ(r.render(), "# TYPE x counter\nx 18446744073709551615\n");
}

struct Answer {
  unsigned status;
  std::string content_type;
  std::string body;
};

Answer get(std::uint16_t port, http::verb verb, const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

TEST(PrometheusServer, HealthAndExpositionOnEveryOtherPath) {
  auto registry = std::make_shared<Registry>();
  auto server = PrometheusServer::start("127.0.0.1", 0, registry);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  EXPECT_EQ(get(port, http::verb::get, "/metrics").body, "");
  registry->counter_add("hits", {{"k", "v"}}, 2);
  struct Case {
    http::verb verb;
    std::string target;
    std::string body;
  };
  const std::string exposition = "# TYPE hits counter\nhits{k=\"v\"} 2\n";
  for (const Case& c :
       {Case{http::verb::get, "/health", "OK"}, Case{http::verb::get, "/health?x=1", "OK"},
        Case{http::verb::post, "/health", "OK"}, Case{http::verb::get, "/healthz", exposition},
        Case{http::verb::get, "/health/", exposition}, Case{http::verb::get, "/", exposition},
        Case{http::verb::post, "/metrics", exposition}}) {
    const Answer a = get(port, c.verb, c.target);
    EXPECT_EQ(a.status, 200u) << c.target;
    EXPECT_EQ(a.content_type, "text/plain") << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
  }
}

TEST(PrometheusServer, PortInUseIsAListenerErrorAndStopReleasesThePort) {
  auto first = PrometheusServer::start("127.0.0.1", 0, std::make_shared<Registry>());
  ASSERT_TRUE(first);
  const std::uint16_t port = (*first)->port();
  auto second = PrometheusServer::start("127.0.0.1", port, std::make_shared<Registry>());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("failed to create HTTP listener: ", 0), 0u) << second.error();
  auto bad = PrometheusServer::start("not an address", 0, std::make_shared<Registry>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("failed to create HTTP listener: ", 0), 0u);
  first->reset();
  auto again = PrometheusServer::start("127.0.0.1", port, std::make_shared<Registry>());
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace vornex::telemetry
