// Load tool for the peer benchmark (driven by bench/peer_grpc.py):
//   peer_load run <kind> <host:port> <concurrency> <seconds>
// keeps `concurrency` calls in flight for `seconds` after a warm-up and prints
// {"calls":..,"seconds":..,"cpu_seconds":..,"all_calls":..} (all_calls: from the first call to the
// last, warm-up included). <kind> is "peer" (remote one-step sub-workflow runs through the peer
// client) or "echo" (the same unary call with the same request bytes, on a channel with the peer
// client's settings, to the node's echo: the floor). Both are driven the same way from the shared
// runtime's threads, and each call's answer is checked: the run's result is its input, the echo's
// bytes are the request's.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "peer.grpc.pb.h"
#include "peer/client.h"
#include "peer/server.h"
#include "peer/wire.h"
#include "runtime/oneshot.h"
#include "runtime/rt.h"
#include "runtime/runtime.h"

namespace {

using namespace vornex;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct alignas(64) Counter {
  std::atomic<std::uint64_t> n{0};
};

peer::SubWorkflowRequest one_step_request() {
  peer::SubWorkflowRequest r;
  r.workflow_name = "bench";
  r.step_ids = {"test.echo"};
  const std::string input = R"({"n":1})";
  r.input_json.assign(input.begin(), input.end());
  return r;
}

// The peer client's channel settings (src/peer/client.cpp).
grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(-1);
  return args;
}

// One bare unary call of the peer service, made and awaited as the peer client makes its calls.
rt::awaitable<bool> echo_call(peer::v1::VornexPeer::Stub& stub, const std::string& request) {
  struct State {
    grpc::ClientContext ctx;
    peer::v1::PeerRequestEnvelope request;
    peer::v1::PeerResponseEnvelope response;
  };
  auto state = std::make_shared<State>();
  state->request.set_encoded_message(request);
  state->ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  auto [tx, rx] = rt::oneshot<grpc::Status>();
  auto sender = std::make_shared<rt::OneshotSender<grpc::Status>>(std::move(tx));
  stub.async()->InvokeSubWorkflow(&state->ctx, &state->request, &state->response,
                                  [state, sender](grpc::Status s) { sender->send(std::move(s)); });
  auto got = co_await rx.recv();
  co_return got && got->ok() && state->response.encoded_message() == request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "run") {
    std::fprintf(stderr, "usage: %s run peer|echo HOST:PORT CONCURRENCY SECONDS\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[2];
  const std::string target = argv[3];
  const int concurrency = std::stoi(argv[4]);
  const double seconds = std::stod(argv[5]);
  auto& runtime = rt::shared_runtime();

  std::shared_ptr<peer::GrpcPeerClient> client;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<peer::v1::VornexPeer::Stub> stub;
  const auto encoded = peer::encode(one_step_request());
  const std::string payload(encoded.begin(), encoded.end());
  if (kind == "peer") {
    auto connected = runtime.block_on(
        peer::GrpcPeerClient::connect("http://" + target, peer::ClientConfig{"bench"}));
    if (!connected) {
      std::fprintf(stderr, "%s\n", connected.error().message().c_str());
      return 1;
    }
    client = *connected;
  } else {
    peer::keep_grpc_initialised();
    channel =
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_arguments());
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + 10s)) return 1;
    stub = peer::v1::VornexPeer::NewStub(channel);
  }

  std::vector<Counter> counts(concurrency);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> failures{0};
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < concurrency; ++i) {
    tasks.push_back(
        runtime.spawn([](peer::GrpcPeerClient* client, peer::v1::VornexPeer::Stub* stub,
                         const std::string* payload, Counter& count, std::atomic<bool>& stop,
                         std::atomic<std::uint64_t>& failures) -> rt::awaitable<void> {
          while (!stop.load(std::memory_order_relaxed)) {
            bool ok = false;
            if (client != nullptr) {
              auto request = one_step_request();
              auto response = co_await client->invoke_sub_workflow(std::move(request));
              // The one step ends the run with its input: {"n":1} back.
              ok = response && !response->error && response->result_json &&
                   std::string(response->result_json->begin(), response->result_json->end()) ==
                       R"({"n":1})";
            } else {
              ok = co_await echo_call(*stub, *payload);
            }
            if (!ok) failures.fetch_add(1);
            count.n.fetch_add(1, std::memory_order_relaxed);
          }
        }(client.get(), stub.get(), &payload, counts[i], stop, failures)));
  }
  auto sum = [&] {
    std::uint64_t n = 0;
    for (auto& c : counts) n += c.n.load(std::memory_order_relaxed);
    return n;
  };
  std::this_thread::sleep_for(500ms);
  const std::uint64_t n0 = sum();
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t n1 = sum();
  const double c1 = cpu_seconds();
  const auto t1 = Clock::now();
  stop = true;
  runtime.block_on([](std::vector<rt::Task<void>>& tasks) -> rt::awaitable<void> {
    for (auto& t : tasks) (void)co_await t.join();
  }(tasks));
  const std::uint64_t all = sum();
  if (failures.load() != 0) {
    std::fprintf(stderr, "%llu calls failed\n", static_cast<unsigned long long>(failures.load()));
    return 1;
  }
  std::printf("{\"calls\":%llu,\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"all_calls\":%llu}\n",
              static_cast<unsigned long long>(n1 - n0),
              std::chrono::duration<double>(t1 - t0).count(), c1 - c0,
              static_cast<unsigned long long>(all));
  return 0;
}
