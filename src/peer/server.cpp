// Peer server: the gRPC service, the token check and the handlers.
#include "peer/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <grpc/support/log.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "base/url.h"
#include "core/markers.h"
#include "core/session_ref.h"
#include "core/uuid.h"
#include "engine/engine.h"
#include "engine/step_registry.h"
#include "peer.grpc.pb.h"
#include "runtime/hand_over.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "serde/serde.h"

namespace vornex::peer {
namespace {

constexpr std::string_view kTarget = "vornex_peer::server";
namespace v1 = ::vornex::peer::v1;

grpc::Status status(grpc::StatusCode code, std::string message) {
  return {code, std::move(message)};
}

std::uint64_t now_epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

template <typename M>
void put(v1::PeerResponseEnvelope* out, const M& message) {
  auto bytes = encode(message);
  out->set_encoded_message(std::string(bytes.begin(), bytes.end()));
}

grpc::Status decode_failed(DecodeFault fault) {
  return status(grpc::StatusCode::INVALID_ARGUMENT,
                fmt::format("{} decode failed: {}", kEncodingName, fault_text(fault)));
}

grpc::Status version_refused(std::uint32_t version) {
  return status(grpc::StatusCode::FAILED_PRECONDITION,
                PeerError(PeerError::EnvelopeVersion{version, kEnvelopeVersion}).message());
}

// The references handed out by runs, each with the registry of the run that made it: a caller
// reaches only these, never the host's own entries, and releasing the last one of a run drops that
// run's registry.
class RefTable {
 public:
  /// Keeps every one of `keys` with `registry`, or none of them when the table would then hold
  /// more than `cap` references.
  bool add_all(const std::vector<serde::Uuid>& keys,
               const std::shared_ptr<core::SessionRefRegistry>& registry, std::size_t cap) {
    std::lock_guard lock(mu_);
    std::size_t added = 0;
    for (const auto& key : keys) added += refs_.count(key) == 0;
    if (added > cap || refs_.size() > cap - added) return false;
    for (const auto& key : keys) refs_.insert_or_assign(key, registry);
    return true;
  }
  std::shared_ptr<core::SessionRefRegistry> find(const serde::Uuid& key) {
    std::lock_guard lock(mu_);
    auto it = refs_.find(key);
    return it == refs_.end() ? nullptr : it->second;
  }
  std::shared_ptr<core::SessionRefRegistry> take(const serde::Uuid& key) {
    std::lock_guard lock(mu_);
    auto it = refs_.find(key);
    if (it == refs_.end()) return nullptr;
    auto registry = std::move(it->second);
    refs_.erase(it);
    return registry;
  }

 private:
  std::mutex mu_;
  std::unordered_map<serde::Uuid, std::shared_ptr<core::SessionRefRegistry>, core::UuidHash> refs_;
};

struct Shared {
  std::string node_id;
  RefTable refs;
  std::size_t max_kept_refs = 0;
  std::shared_ptr<core::SessionRefRegistry> embedder;  // may be null
  // Callers can repeat these at will: they are summarised, so that no caller grows the log.
  log::Summarised unknown_steps;
  log::Summarised failed_runs;
  log::Summarised full_tables;
};

rt::awaitable<grpc::Status> invoke(std::shared_ptr<Shared> shared, std::string in,
                                   v1::PeerResponseEnvelope* out) {
  auto decoded = decode<SubWorkflowRequest>(in);
  if (!decoded) co_return decode_failed(decoded.error());
  SubWorkflowRequest request = std::move(*decoded);
  if (request.envelope_version > kEnvelopeVersion)
    co_return version_refused(request.envelope_version);
  VX_DEBUG(kTarget, "received invoke_sub_workflow workflow={} steps={}", request.workflow_name,
           fmt::join(request.step_ids, ","));
  engine::WorkflowBuilder builder(request.workflow_name);
  for (const auto& id : request.step_ids) {
    auto registration = engine::lookup_step_builder(id);
    if (!registration) {
      shared->unknown_steps.event(log::Level::Warn, kTarget, "unknown step in invoke_sub_workflow",
                                  {{"step_id", id}});
      co_return status(grpc::StatusCode::NOT_FOUND,
                       PeerError(PeerError::UnknownStep{id}).message());
    }
    builder.step(std::move(*registration));
  }
  builder.timeout(std::nullopt);
  auto workflow = std::move(builder).build();
  if (!workflow)
    co_return status(grpc::StatusCode::INTERNAL,
                     "workflow build failed: " + workflow.error().message());
  auto input = serde::parse_json_text(std::string_view(
      reinterpret_cast<const char*>(request.input_json.data()), request.input_json.size()));
  if (!input)
    co_return status(grpc::StatusCode::INVALID_ARGUMENT,
                     "invalid input JSON: " + input.error().message());
  // A remote caller's input is outside data: a pickled-value or session-reference marker in it
  // would be honoured by this node's Python steps as if this process had made it.
  if (core::holds_marker(*input))
    co_return status(grpc::StatusCode::INVALID_ARGUMENT,
                     "invalid input JSON: a value is shaped like a reserved marker");

  // Each run keeps its references in a registry of its own, so that it hands out only what it made.
  auto registry = std::make_shared<core::SessionRefRegistry>();
  auto started = co_await workflow->run_with_registry(std::move(*input), registry);
  if (!started)
    co_return status(grpc::StatusCode::INTERNAL,
                     "workflow run failed: " + started.error().message());

  SubWorkflowResponse response;
  std::optional<engine::Result<engine::WorkflowResult>> outcome;
  if (request.timeout_secs) {
    const auto limit =
        std::chrono::seconds(std::min<std::uint64_t>(*request.timeout_secs, 100ull * 365 * 86400));
    auto timed = co_await rt::timeout_at(rt::deadline_after(limit), std::move(*started).result());
    if (timed)
      outcome = std::move(*timed);
    else
      response.error = fmt::format("workflow timed out after {}s", *request.timeout_secs);
  } else {
    auto result = co_await std::move(*started).result();
    outcome = std::move(result);
  }
  if (outcome && !*outcome) {
    shared->failed_runs.event(log::Level::Error, kTarget, "workflow execution error",
                              {{"e", outcome->error().message()}});
    response.error = "workflow error: " + outcome->error().message();
  }
  if (response.error) {
    // A failed run hands out nothing: what it stored is dropped now.
    co_await registry->drain();
    put(out, response);
    co_return grpc::Status::OK;
  }
  const auto& result = **outcome;
  if (const auto* stop = result.event->as<core::StopEvent>()) {
    auto text = serde::to_json_text(stop->result);
    if (!text)
      co_return status(grpc::StatusCode::INTERNAL,
                       "response encoding failed: " + text.error().message());
    response.result_json = std::vector<std::uint8_t>(text->begin(), text->end());
  }
  const std::uint64_t now = now_epoch_ms();
  auto keys = co_await registry->keys();
  if (!shared->refs.add_all(keys, registry, shared->max_kept_refs)) {
    // References live until released: a node that keeps its limit takes no more.
    co_await registry->drain();
    response.result_json.reset();
    response.error = fmt::format(
        "session ref capacity of this node exceeded ({} entries) — release references with "
        "release_session_ref",
        shared->max_kept_refs);
    shared->full_tables.event(log::Level::Warn, kTarget, "invoke_sub_workflow kept no references",
                              {{"error", *response.error}});
    put(out, response);
    co_return grpc::Status::OK;
  }
  for (const auto& key : keys) {
    auto value = co_await registry->get_serializable(key);
    std::string tag = value ? std::string(value->vornex_type_tag()) : std::string();
    response.remote_refs.emplace(key, RemoteRefDescriptor{shared->node_id, std::move(tag), now});
    if (shared->embedder && value) {
      auto shared_value = value;
      auto copied =
          co_await shared->embedder->insert_serializable_with_key(key, std::move(shared_value));
      if (!copied)
        VX_WARN(kTarget, "session ref {} not shared with the node: {}", key.to_string(),
                copied.error().message());
    }
  }
  VX_DEBUG(kTarget, "invoke_sub_workflow completed workflow={} refs={}", request.workflow_name,
           response.remote_refs.size());
  put(out, response);
  co_return grpc::Status::OK;
}

rt::awaitable<grpc::Status> deref(std::shared_ptr<Shared> shared, std::string in,
                                  v1::PeerResponseEnvelope* out) {
  auto request = decode<DerefRequest>(in);
  if (!request) co_return decode_failed(request.error());
  if (request->envelope_version > kEnvelopeVersion)
    co_return version_refused(request->envelope_version);
  const std::string key = request->ref_uuid.to_string();
  VX_DEBUG(kTarget, "received deref_session_ref key=RegistryKey({})", key);
  auto registry = shared->refs.find(request->ref_uuid);
  // Awaited into named locals: gcc 12 destroys a co_await result twice inside a conditional.
  core::SessionRefRegistry::Serializable value;
  if (registry) value = co_await registry->get_serializable(request->ref_uuid);
  if (!value) {
    // Live but not serialisable counts as absent only when there is nothing at all under the key.
    core::SessionRefRegistry::Value live;
    if (registry) live = co_await registry->get(request->ref_uuid);
    if (live)
      co_return status(
          grpc::StatusCode::INTERNAL,
          fmt::format("serialization of session ref {} failed: value is not serializable", key));
    co_return status(grpc::StatusCode::NOT_FOUND, fmt::format("session ref {} not found", key));
  }
  auto bytes = value->serialize();
  if (!bytes)
    co_return status(
        grpc::StatusCode::INTERNAL,
        fmt::format("serialization of session ref {} failed: {}", key, bytes.error().message()));
  put(out, DerefResponse{kEnvelopeVersion, std::move(*bytes)});
  co_return grpc::Status::OK;
}

rt::awaitable<grpc::Status> release(std::shared_ptr<Shared> shared, std::string in,
                                    v1::PeerResponseEnvelope* out) {
  auto request = decode<ReleaseRequest>(in);
  if (!request) co_return decode_failed(request.error());
  if (request->envelope_version > kEnvelopeVersion)
    co_return version_refused(request->envelope_version);
  VX_DEBUG(kTarget, "received release_session_ref key=RegistryKey({})",
           request->ref_uuid.to_string());
  bool released = false;
  if (auto registry = shared->refs.take(request->ref_uuid)) {
    auto removed = co_await registry->remove(request->ref_uuid);
    released = removed != nullptr;
    if (shared->embedder) {
      [[maybe_unused]] auto dropped = co_await shared->embedder->remove(request->ref_uuid);
    }
  }
  put(out, ReleaseResponse{kEnvelopeVersion, released});
  co_return grpc::Status::OK;
}

class Service final : public v1::VornexPeer::CallbackService {
 public:
  Service(std::shared_ptr<Shared> shared, std::optional<std::string> token)
      : shared_(std::move(shared)), token_(std::move(token)) {}

  grpc::ServerUnaryReactor* InvokeSubWorkflow(grpc::CallbackServerContext* ctx,
                                              const v1::PeerRequestEnvelope* req,
                                              v1::PeerResponseEnvelope* resp) override {
    return run(ctx, req, resp, &invoke);
  }
  grpc::ServerUnaryReactor* DerefSessionRef(grpc::CallbackServerContext* ctx,
                                            const v1::PeerRequestEnvelope* req,
                                            v1::PeerResponseEnvelope* resp) override {
    return run(ctx, req, resp, &deref);
  }
  grpc::ServerUnaryReactor* ReleaseSessionRef(grpc::CallbackServerContext* ctx,
                                              const v1::PeerRequestEnvelope* req,
                                              v1::PeerResponseEnvelope* resp) override {
    return run(ctx, req, resp, &release);
  }
  grpc::ServerWriteReactor<v1::PeerResponseEnvelope>* StreamSubWorkflowEvents(
      grpc::CallbackServerContext* ctx, const v1::PeerRequestEnvelope*) override {
    rt::take_over(this);
    class Refuse : public grpc::ServerWriteReactor<v1::PeerResponseEnvelope> {
     public:
      explicit Refuse(grpc::Status s) { Finish(std::move(s)); }
      void OnDone() override { delete this; }
    };
    if (!admitted(ctx)) return new Refuse(unauthenticated());
    return new Refuse(status(grpc::StatusCode::UNIMPLEMENTED,
                             "StreamSubWorkflowEvents is not yet implemented (Phase 12.8)"));
  }

 private:
  using Handler = rt::awaitable<grpc::Status> (*)(std::shared_ptr<Shared>, std::string,
                                                  v1::PeerResponseEnvelope*);

  static grpc::Status unauthenticated() {
    return status(grpc::StatusCode::UNAUTHENTICATED, "missing or invalid peer token");
  }

  // Compares in constant time so that the answer's timing tells nothing about the token.
  bool admitted(grpc::CallbackServerContext* ctx) const {
    if (!token_) return true;
    const std::string expected = "Bearer " + *token_;
    const auto& metadata = ctx->client_metadata();
    auto it = metadata.find("authorization");
    if (it == metadata.end()) return false;
    const std::string_view got(it->second.data(), it->second.size());
    if (got.size() != expected.size()) return false;
    return CRYPTO_memcmp(got.data(), expected.data(), expected.size()) == 0;
  }

  grpc::ServerUnaryReactor* run(grpc::CallbackServerContext* ctx,
                                const v1::PeerRequestEnvelope* req, v1::PeerResponseEnvelope* resp,
                                Handler handler) {
    rt::take_over(this);
    auto* reactor = ctx->DefaultReactor();
    if (!admitted(ctx)) {
      reactor->Finish(unauthenticated());
      return reactor;
    }
    auto body = [](Handler handler, std::shared_ptr<Shared> shared, std::string in,
                   v1::PeerResponseEnvelope* resp,
                   grpc::ServerUnaryReactor* reactor) -> rt::awaitable<void> {
      grpc::Status result = co_await handler(std::move(shared), std::move(in), resp);
      reactor->Finish(std::move(result));
    };
    (void)rt::shared_runtime().spawn(body(handler, shared_, req->encoded_message(), resp, reactor));
    return reactor;
  }

  std::shared_ptr<Shared> shared_;
  std::optional<std::string> token_;
};

class Running final : public RunningServer {
 public:
  Running(std::unique_ptr<Service> service, std::unique_ptr<grpc::Server> server, int port)
      : service_(std::move(service)), server_(std::move(server)), port_(port) {}
  ~Running() override { shutdown(); }
  int port() const override { return port_; }
  void shutdown() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
      server_.reset();
    }
  }

 private:
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_;
};

// The host part of "host:port" or "[v6]:port".
std::string_view host_of(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  return colon == std::string_view::npos ? addr : addr.substr(0, colon);
}

// gRPC writes its own diagnostics to standard error, a line each, and a client can cause them at
// will (every connection to a TLS listener that fails its handshake gives one): they go to the log,
// their errors summarised by kind, so that one fault repeated does not hide a different one.
void grpc_log(gpr_log_func_args* args) {
  constexpr std::string_view kGrpcTarget = "vornex_peer::grpc";
  static auto* errors = new log::Summarised;  // gRPC's threads may log while the process exits
  const std::string_view message = args->message != nullptr ? args->message : "";
  std::vector<log::Field> fields{
      {"source", fmt::format("{}:{}", args->file != nullptr ? args->file : "", args->line)}};
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR:
      // The reason of the abort that follows a failed assertion is always written.
      if (message.starts_with("assertion failed"))
        log::event(log::Level::Error, kGrpcTarget, message, fields);
      else
        errors->event(log::fault_kind(message), log::Level::Error, kGrpcTarget, message,
                      std::move(fields));
      break;
    case GPR_LOG_SEVERITY_INFO:
      log::event(log::Level::Info, kGrpcTarget, message, fields);
      break;
    default:
      log::event(log::Level::Debug, kGrpcTarget, message, fields);
      break;
  }
}

}  // namespace

void keep_grpc_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(&grpc_log);
    grpc_init();  // never balanced by grpc_shutdown
    // gRPC shares one completion queue among the callback calls of all channels and servers and
    // shuts it down when the last of them goes; a channel or server made during that shutdown
    // trips an assertion inside gRPC. A channel that has made one call, kept for the life of the
    // process, holds the queue open.
    static auto* keeper = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));
    struct Probe {
      grpc::ClientContext ctx;
      grpc::ByteBuffer request;
      grpc::ByteBuffer response;
    };
    auto* probe = new Probe;
    grpc::Slice empty;
    probe->request = grpc::ByteBuffer(&empty, 1);
    probe->ctx.set_deadline(std::chrono::system_clock::now());
    grpc::GenericStub stub(*keeper);
    stub.UnaryCall(&probe->ctx, "/vornex.peer.v1.VornexPeer/Keep", grpc::StubOptions(),
                   &probe->request, &probe->response,
                   [probe](const grpc::Status&) { delete probe; });
  });
}

PeerResult<std::unique_ptr<RunningServer>> start_server(ServerConfig config,
                                                        const std::string& addr) {
  VX_INFO(kTarget, "starting vornex peer gRPC server node_id={} addr={}", config.node_id, addr);
  keep_grpc_initialised();
  const bool mutual_tls = config.tls && !config.tls->ca_pem.empty();
  if (!base::is_loopback_host(host_of(addr)) && !config.token && !mutual_tls)
    return std::unexpected(PeerError(PeerError::Transport{fmt::format(
        "refusing to serve on non-loopback address {} without a peer token or mutual TLS", addr)}));
  auto shared = std::make_shared<Shared>();
  shared->node_id = config.node_id;
  shared->embedder = std::move(config.shared_registry);
  shared->max_kept_refs = config.max_kept_refs;
  auto service = std::make_unique<Service>(shared, std::move(config.token));
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (config.tls) {
    grpc::SslServerCredentialsOptions options(
        mutual_tls ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                   : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_root_certs = config.tls->ca_pem;
    options.pem_key_cert_pairs.push_back({config.tls->key_pem, config.tls->cert_pem});
    credentials = grpc::SslServerCredentials(options);
  }
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(addr, credentials, &port);
  rt::hand_over(service.get());  // gRPC's threads call it once the server starts
  builder.RegisterService(service.get());
  auto server = builder.BuildAndStart();
  if (!server || port == 0)
    return std::unexpected(PeerError(PeerError::Transport{"transport error"}));
  return std::make_unique<Running>(std::move(service), std::move(server), port);
}

}  // namespace vornex::peer
