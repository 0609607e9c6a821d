// A peer node for tests and benchmarks: serves the peer protocol with a few registered steps, and
// a bare gRPC echo (the peer service's InvokeSubWorkflow answering with the request's bytes) on a
// second port as the floor to compare with.
//
//   vornex_peer_node ADDR NODE_ID [CERT KEY CA]
//
// Prints "peer PORT echo PORT" once both listen, then serves until stdin closes. The peer token is
// read from VORNEX_PEER_TOKEN.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/events.h"
#include "core/markers.h"
#include "core/session_ref.h"
#include "engine/engine.h"
#include "engine/step_registry.h"
#include "peer.grpc.pb.h"
#include "peer/server.h"
#include "runtime/time.h"

using namespace vornex;
using namespace std::chrono_literals;

namespace {

engine::StepRegistration step(std::string name, engine::StepHandlerFn fn) {
  std::vector<std::string_view> accepts{core::StartEvent::kTypeId};
  return std::move(*engine::StepRegistration::create(std::move(name), accepts, {}, std::move(fn), 0,
                                                     std::nullopt));
}

engine::EventPtr stop(json::Value v) {
  return std::make_unique<core::StopEvent>(std::move(v));
}

// Ends the run with its input.
engine::StepRegistration echo_builder() {
  return step("echo",
              [](engine::EventPtr ev,
                 engine::Context) -> rt::awaitable<engine::Result<engine::StepOutput>> {
                co_return engine::StepOutput::single(stop(ev->as<core::StartEvent>()->data));
              });
}

// A kept value whose serialised form is the JSON text it holds.
class JsonText final : public core::SessionRefSerializable {
 public:
  explicit JsonText(std::string text) : text_(std::move(text)) {}
  std::string_view type_name() const override { return "JsonText"; }
  std::expected<std::vector<std::uint8_t>, core::SessionRefError> serialize() const override {
    return std::vector<std::uint8_t>(text_.begin(), text_.end());
  }
  std::string_view vornex_type_tag() const override { return "test.json"; }

 private:
  std::string text_;
};

// Keeps the input's JSON text as a session reference, then ends with the input (or fails).
template <bool Fail>
engine::StepRegistration store_builder() {
  return step(
      "store",
      [](engine::EventPtr ev,
         engine::Context ctx) -> rt::awaitable<engine::Result<engine::StepOutput>> {
        auto registry = co_await ctx.session_refs();
        const json::Value input = ev->as<core::StartEvent>()->data;
        auto value = std::make_shared<JsonText>(input.dump());
        auto key = co_await registry->insert_serializable(std::move(value));
        if (!key)
          co_return std::unexpected(engine::WorkflowError::Other{core::BoxedError("store failed")});
        if (Fail) co_return std::unexpected(engine::WorkflowError::Other{core::BoxedError("boom")});
        co_return engine::StepOutput::single(stop(input));
      });
}

// Ends with markers that its input names in plain strings: a session-reference marker for the key
// "ref" and a pickled-value marker with the payload "pickle", as a node whose Python steps
// returned a live and a pickled value answers.
engine::StepRegistration mark_builder() {
  return step("mark",
              [](engine::EventPtr ev,
                 engine::Context) -> rt::awaitable<engine::Result<engine::StepOutput>> {
                const json::Value& input = ev->as<core::StartEvent>()->data;
                json::Value result = json::Value::object();
                result["ref"][core::kSessionRefMarkerKey] = input.value("ref", "");
                result["pickled"][core::kPickledMarkerKey] = input.value("pickle", "");
                co_return engine::StepOutput::single(stop(std::move(result)));
              });
}

engine::StepRegistration slow_builder() {
  return step(
      "slow",
      [](engine::EventPtr, engine::Context) -> rt::awaitable<engine::Result<engine::StepOutput>> {
        co_await rt::sleep_for(2s);
        co_return engine::StepOutput::single(stop(nullptr));
      });
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The floor of the peer benchmark: the peer service's own unary call, answered at once on gRPC's
// thread with the request's bytes, served as the peer server serves (same builder settings).
class Echo final : public peer::v1::VornexPeer::CallbackService {
  grpc::ServerUnaryReactor* InvokeSubWorkflow(grpc::CallbackServerContext* ctx,
                                              const peer::v1::PeerRequestEnvelope* req,
                                              peer::v1::PeerResponseEnvelope* resp) override {
    resp->set_encoded_message(req->encoded_message());
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 6) {
    std::fprintf(stderr, "usage: %s ADDR NODE_ID [CERT KEY CA]\n", argv[0]);
    return 2;
  }
  engine::register_step_builder("test.echo", &echo_builder);
  engine::register_step_builder("test.store", &store_builder<false>);
  engine::register_step_builder("test.store_fail", &store_builder<true>);
  engine::register_step_builder("test.slow", &slow_builder);
  engine::register_step_builder("test.mark", &mark_builder);

  peer::ServerConfig config;
  config.node_id = argv[2];
  if (const char* token = std::getenv("VORNEX_PEER_TOKEN"); token && *token) config.token = token;
  if (argc == 6)
    config.tls = peer::TlsConfig{read_file(argv[3]), read_file(argv[4]), read_file(argv[5])};
  auto server = peer::start_server(std::move(config), argv[1]);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }

  Echo echo;
  grpc::ServerBuilder builder;
  int echo_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &echo_port);
  builder.RegisterService(&echo);
  auto echo_server = builder.BuildAndStart();
  if (!echo_server) return 1;

  std::printf("peer %d echo %d\n", (*server)->port(), echo_port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  echo_server->Shutdown(std::chrono::system_clock::now());
  (*server)->shutdown();
  return 0;
}
