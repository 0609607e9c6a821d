// The gRPC peer client. Calls share the channel (HTTP/2 multiplexes them), so no lock is held
// across a call, and each call has a deadline so that a dead peer fails it instead of holding it
// forever.
#include "peer/client.h"

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/url.h"
#include "peer.grpc.pb.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace vornex::peer {
namespace {

// Connecting checks the endpoint against the TLS and token settings, then waits on a blocking
// thread until the channel is ready or has failed. Each later operation encodes its request, sends
// it through one shared unary-call path inside a protobuf envelope, and decodes the bytes that
// come back. Failures of the endpoint, the connection or the call surface as `Transport` errors,
// while an answer that arrives but cannot be decoded becomes an `Encode` error. The channel, stub
// and settings sit in one shared state object, which a running operation keeps alive.
constexpr std::string_view kTarget = "vornex_peer::client";
namespace v1 = ::vornex::peer::v1;

constexpr std::string_view kInvokeSubWorkflow = "/vornex.peer.v1.VornexPeer/InvokeSubWorkflow";
constexpr std::string_view kDerefSessionRef = "/vornex.peer.v1.VornexPeer/DerefSessionRef";
constexpr std::string_view kReleaseSessionRef = "/vornex.peer.v1.VornexPeer/ReleaseSessionRef";

// The table is indexed by the numeric gRPC status code, so its order must not change: 0 is
// success, 14 is the unavailable text and 16 the last entry. Codes outside 0 to 16 read as
// unknown.
std::string_view code_description(int code) {
  static constexpr std::string_view kTexts[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials",
  };
  return code >= 0 && code < 17 ? kTexts[code] : "Unknown error";
}

void escape_into(std::string& out, std::string_view text) {
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // be escaped as control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
}

struct Endpoint {
  bool tls = false;
  std::string target;  // host:port
  // An IPv6 literal keeps its square brackets here.
  std::string host;
};

PeerResult<Endpoint> parse_endpoint(std::string_view uri) {
  if (uri.empty()) return std::unexpected(PeerError(PeerError::Transport{"empty string"}));
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos)
    return std::unexpected(PeerError(PeerError::Transport{"invalid format"}));
  const std::string_view scheme = uri.substr(0, scheme_end);
  std::string_view rest = uri.substr(scheme_end + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (rest.empty()) return std::unexpected(PeerError(PeerError::Transport{"authority missing"}));
  Endpoint e;
  if (scheme == "https")
    e.tls = true;
  else if (scheme != "http")
    return std::unexpected(PeerError(PeerError::Transport{"invalid scheme"}));
  std::string_view host;
  std::string_view port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(PeerError(PeerError::Transport{"invalid authority"}));
    host = rest.substr(0, close + 1);
    // Anything but a colon after the bracket leaves `port` empty, which the port check below
    // rejects.
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    // Without a colon the position is `npos`, so the whole rest becomes the host and the port
    // stays empty.
    host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos ||
      port.size() > 5)
    return std::unexpected(PeerError(PeerError::Transport{"invalid port"}));
  e.host = std::string(host);
  e.target = fmt::format("{}:{}", host, port);
  return e;
}

grpc::ChannelArguments channel_arguments() {
  grpc::ChannelArguments args;
  // Answers are limited to 4 MiB (4194304 bytes); -1 lifts the limit for what is sent.
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(-1);
  return args;
}

}  // namespace

// Builds the text carried by transport errors. Code 14 with message "down" gives: code: 'The
// service is currently unavailable', message: "down". An empty message leaves out the second part.
std::string status_text(int code, std::string_view message) {
  std::string out = fmt::format("code: '{}'", code_description(code));
  if (!message.empty()) {
    out += ", message: \"";
    escape_into(out, message);
    out += '"';
  }
  return out;
}

struct GrpcPeerClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  ClientConfig config;

  // One unary call; the call's state lives in the completion callback, so a caller that goes away
  // leaves nothing dangling. The answer arrives as raw bytes and is parsed here: gRPC's typed
  // callback call ignores a response that fails to parse and reports the peer's OK, leaving a
  // half-parsed envelope whose bytes may even come from the parser's look-ahead buffer.
  rt::awaitable<PeerResult<std::string>> call(std::string_view method,
                                              std::vector<std::uint8_t> message,
                                              std::chrono::milliseconds deadline) {
    // gRPC keeps raw pointers to these members until the call completes, so they live together on
    // the heap and not in the coroutine frame.
    struct State {
      grpc::ClientContext ctx;
      grpc::ByteBuffer request;
      grpc::ByteBuffer response;
    };
    auto state = std::make_shared<State>();
    {
      v1::PeerRequestEnvelope envelope;
      envelope.set_encoded_message(std::string(message.begin(), message.end()));
      bool own_buffer = false;
      auto serialized = grpc::SerializationTraits<v1::PeerRequestEnvelope>::Serialize(
          envelope, &state->request, &own_buffer);
      if (!serialized.ok())
        co_return std::unexpected(PeerError(PeerError::Transport{
            status_text(serialized.error_code(), serialized.error_message())}));
    }
    // gRPC takes an absolute time, so the allowance starts here, after serialization.
    state->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    // Metadata belongs to a single context, so the token is added anew for each call; gRPC
    // requires metadata keys in lower case.
    if (config.token) state->ctx.AddMetadata("authorization", "Bearer " + *config.token);
    auto [tx, rx] = rt::oneshot<grpc::Status>();
    // The callback is stored in a `std::function`, which must be copyable; the shared pointer lets
    // the lambda be copied while there is still one sender.
    auto sender = std::make_shared<rt::OneshotSender<grpc::Status>>(std::move(tx));
    stub->UnaryCall(&state->ctx, std::string(method), grpc::StubOptions(), &state->request,
                    &state->response,
                    [state, sender](grpc::Status s) { sender->send(std::move(s)); });
    auto got = co_await rx.recv();
    // No status arrived because the sending side went away; code 1 reports this as a cancelled
    // operation.
    if (!got)
      co_return std::unexpected(PeerError(PeerError::Transport{status_text(1, "call abandoned")}));
    if (!got->ok())
      co_return std::unexpected(
          PeerError(PeerError::Transport{status_text(got->error_code(), got->error_message())}));
    co_return read_envelope(state->response);
  }

  // The envelope of an answer that came with status OK, or the failure of a call without one.
  static PeerResult<std::string> read_envelope(grpc::ByteBuffer& answer) {
    // An OK status without any message: failed as gRPC's blocking unary call fails it.
    if (!answer.Valid())
      return std::unexpected(PeerError(PeerError::Transport{
          status_text(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request")}));
    v1::PeerResponseEnvelope envelope;
    auto parsed =
        grpc::SerializationTraits<v1::PeerResponseEnvelope>::Deserialize(&answer, &envelope);
    if (!parsed.ok()) {
      // gRPC's own failure (INTERNAL); protobuf gives no message for a proto3 parse failure.
      const std::string& message = parsed.error_message();
      return std::unexpected(PeerError(PeerError::Transport{status_text(
          parsed.error_code(), message.empty() ? "Failed to parse response envelope" : message)}));
    }
    return std::move(*envelope.mutable_encoded_message());
  }
};

rt::awaitable<PeerResult<std::shared_ptr<GrpcPeerClient>>> GrpcPeerClient::connect(
    std::string endpoint, ClientConfig config) {
  VX_DEBUG(kTarget, "connecting to vornex peer endpoint={} node_id={}", endpoint, config.node_id);
  auto parsed = parse_endpoint(endpoint);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  // The scheme and the settings must agree: https without TLS settings fails, and so does http
  // with them, before any channel is created.
  if (parsed->tls != config.tls.has_value())
    co_return std::unexpected(PeerError(PeerError::Transport{"transport error"}));
  // The token travels as plain metadata, so without TLS it may go only to a loopback host, where
  // it does not leave the machine.
  if (config.token && !config.tls && !base::is_loopback_host(parsed->host))
    co_return std::unexpected(PeerError(PeerError::Transport{
        "refusing to send the peer token without TLS to a non-loopback peer " + parsed->target}));
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (config.tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = config.tls->ca_pem;
    options.pem_private_key = config.tls->key_pem;
    options.pem_cert_chain = config.tls->cert_pem;
    credentials = grpc::SslCredentials(options);
  }
  keep_grpc_initialised();
  auto impl = std::make_shared<Impl>();
  impl->channel = grpc::CreateCustomChannel(parsed->target, credentials, channel_arguments());
  impl->stub = std::make_unique<grpc::GenericStub>(impl->channel);
  impl->config = std::move(config);
  // One absolute deadline covers the whole wait, so passing through several channel states does
  // not extend the time-out.
  const auto deadline = std::chrono::system_clock::now() + impl->config.connect_timeout;
  // The task is a named local: gcc 12 destroys temporaries inside a co_await expression twice,
  // which would drop the channel one reference too many.
  auto wait = rt::spawn_blocking([channel = impl->channel, deadline] {
    // Up, or the first failed attempt (refused, handshake failed): a peer that cannot be reached
    // fails at once instead of at the connect time-out.
    auto state = channel->GetState(true);
    // Passing true to `GetState` also asks an idle channel to start connecting; without it the
    // loop could wait on a channel that never tries.
    while (state != GRPC_CHANNEL_READY) {
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
      // False means the deadline passed with the state unchanged. Otherwise the state is read
      // again, since it may have moved more than once.
      if (!channel->WaitForStateChange(state, deadline)) return false;
      state = channel->GetState(true);
    }
    return true;
  });
  auto joined = co_await wait.join();
  // Covers both a task that gave no result and one that reported the channel as not ready.
  if (!joined || !*joined)
    co_return std::unexpected(PeerError(PeerError::Transport{"transport error"}));
  co_return std::make_shared<GrpcPeerClient>(std::move(impl));
}

rt::awaitable<PeerResult<SubWorkflowResponse>> GrpcPeerClient::invoke_sub_workflow(
    SubWorkflowRequest request) {
  VX_DEBUG(kTarget, "invoking remote sub-workflow node_id={} workflow={}", impl_->config.node_id,
           request.workflow_name);
  // The time the workflow asks for is added to the normal call time-out, leaving room for
  // transport: 60 seconds on top of a 30-second time-out gives 90. The cap of 3650 days keeps a
  // huge request value from overflowing the deadline arithmetic.
  auto deadline = impl_->config.call_timeout;
  if (request.timeout_secs)
    deadline +=
        std::chrono::seconds(std::min<std::uint64_t>(*request.timeout_secs, 10ull * 365 * 86400));
  // This copy keeps the channel and stub alive across the await even if the client object is
  // destroyed meanwhile.
  auto impl = impl_;
  auto message = encode(request);
  auto answer = co_await impl->call(kInvokeSubWorkflow, std::move(message), deadline);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = decode<SubWorkflowResponse>(*answer);
  // The call itself succeeded here, but its payload is not a valid response, hence a different
  // error kind from a transport failure.
  if (!decoded) co_return std::unexpected(PeerError(PeerError::Encode{decoded.error()}));
  co_return std::move(*decoded);
}

rt::awaitable<PeerResult<std::vector<std::uint8_t>>> GrpcPeerClient::deref_session_ref(
    serde::Uuid key) {
  VX_DEBUG(kTarget, "dereferencing remote session ref node_id={} key=RegistryKey({})",
           impl_->config.node_id, key.to_string());
  auto impl = impl_;
  auto message = encode(DerefRequest{kEnvelopeVersion, key});
  // The deadline is the configured time-out alone, as a lookup has no running time of its own to
  // add.
  auto answer =
      co_await impl->call(kDerefSessionRef, std::move(message), impl->config.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = decode<DerefResponse>(*answer);
  if (!decoded) co_return std::unexpected(PeerError(PeerError::Encode{decoded.error()}));
  co_return std::move(decoded->payload);
}

rt::awaitable<PeerResult<bool>> GrpcPeerClient::release_session_ref(serde::Uuid key) {
  VX_DEBUG(kTarget, "releasing remote session ref node_id={} key=RegistryKey({})",
           impl_->config.node_id, key.to_string());
  auto impl = impl_;
  auto message = encode(ReleaseRequest{kEnvelopeVersion, key});
  auto answer =
      co_await impl->call(kReleaseSessionRef, std::move(message), impl->config.call_timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto decoded = decode<ReleaseResponse>(*answer);
  if (!decoded) co_return std::unexpected(PeerError(PeerError::Encode{decoded.error()}));
  // The peer's false is a normal answer, returned as a value; callers must tell it apart from a
  // failed call, which carries an error.
  co_return decoded->released;
}

}  // namespace vornex::peer
