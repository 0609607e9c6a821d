// The Python peer server and gRPC client: `VornexPeerServer` serves this node's workflows to peers,
// `VornexPeerClient` runs sub-workflows on a peer and reaches the references it hands out.
#include <arpa/inet.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <memory>

#include "peer/client.h"
#include "peer/server.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/class_glue.h"
#include "py/exceptions.h"
#include "py/pyerr.h"
#include "py/workflow/peer_messages.h"
#include "runtime/time.h"

namespace vornex::py {
namespace {

[[noreturn]] void raise_peer(std::string text) {
  feature_error_to_py_err(Exc::PeerException, std::move(text)).raise();
}

std::optional<std::string> peer_token() {
  const char* value = std::getenv(peer::kTokenEnv);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
bool is_socket_address(std::string_view addr) {
  std::string host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return std::stoul(std::string(port)) <= 65535;
}

// The bytes a peer returned, turned into `bytes` under the interpreter lock.
struct PeerPayload {
  std::vector<std::uint8_t> bytes;
};

struct ServerHolder {
  std::string node_id;
  std::atomic<bool> consumed{false};
};

}  // namespace

struct PyVornexPeerServer {
  std::shared_ptr<ServerHolder> holder;
};

struct PyVornexPeerClient {
  std::shared_ptr<peer::GrpcPeerClient> client;
};

template <>
struct ToPy<PeerPayload> {
  static nb::object convert(PeerPayload&& p) {
    return nb::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.bytes.data()),
                                               static_cast<Py_ssize_t>(p.bytes.size())));
  }
  static std::string stub() { return "bytes"; }
};

template <>
struct ErrorToPy<peer::PeerError> {
  static PendingError convert(const peer::PeerError& e) {
    return feature_error_to_py_err(Exc::PeerException, e.message());
  }
};

template <>
struct PyClass<PyVornexPeerServer> {
  static constexpr const char* name = "VornexPeerServer";
  static constexpr const char* doc =
      "VornexPeerServer(node_id)\n--\n\n"
      "A node-local Vornex peer gRPC server.\n\n"
      "Owns a stable ``node_id``; ``serve(addr)`` binds and serves until the awaitable is "
      "cancelled.";
  static void declare(nb::class_<PyVornexPeerServer>& cls);
};

template <>
struct PyClass<PyVornexPeerClient> {
  static constexpr const char* name = "VornexPeerClient";
  static constexpr const char* doc =
      "A client handle for talking to a remote ``VornexPeerServer``; made with ``connect``.\n\n"
      "All remote methods are asynchronous.";
  static void declare(nb::class_<PyVornexPeerClient>& cls);
};

namespace {

PyVornexPeerServer make_server(std::string node_id) {
  auto holder = std::make_shared<ServerHolder>();
  holder->node_id = std::move(node_id);
  return {std::move(holder)};
}

rt::awaitable<peer::PeerResult<void>> serve_until_cancelled(peer::ServerConfig config,
                                                            std::string addr) {
  auto running = peer::start_server(std::move(config), addr);
  if (!running) co_return std::unexpected(std::move(running.error()));
  // Serves until the awaitable is cancelled, which drops this frame and with it the listener.
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

Awaitable<peer::PeerResult<void>> serve(const PyVornexPeerServer& self, std::string addr) {
  if (!is_socket_address(addr))
    raise_peer("invalid socket address " + addr + ": invalid socket address syntax");
  if (self.holder->consumed.exchange(true)) raise_peer("server already consumed by serve()");
  peer::ServerConfig config{self.holder->node_id, peer_token(), std::nullopt};
  return {serve_until_cancelled(std::move(config), std::move(addr))};
}

Awaitable<peer::PeerResult<PyVornexPeerClient>> connect(std::string endpoint, std::string node_id) {
  auto work = [](std::string endpoint,
                 std::string node_id) -> rt::awaitable<peer::PeerResult<PyVornexPeerClient>> {
    peer::ClientConfig config{std::move(node_id)};
    config.token = peer_token();
    auto client = co_await peer::GrpcPeerClient::connect(std::move(endpoint), std::move(config));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return PyVornexPeerClient{std::move(*client)};
  };
  return {work(std::move(endpoint), std::move(node_id))};
}

Awaitable<peer::PeerResult<PySubWorkflowResponse>> invoke(const PyVornexPeerClient& self,
                                                          const PySubWorkflowRequest& request) {
  auto work = [](std::shared_ptr<peer::GrpcPeerClient> client, peer::SubWorkflowRequest request)
      -> rt::awaitable<peer::PeerResult<PySubWorkflowResponse>> {
    auto response = co_await client->invoke_sub_workflow(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return PySubWorkflowResponse{std::move(*response)};
  };
  return {work(self.client, request.value)};
}

serde::Uuid parse_key(const std::string& text) {
  auto key = serde::Uuid::parse(text);
  if (!key) raise_peer("invalid UUID: " + key.error().message());
  return *key;
}

Awaitable<peer::PeerResult<PeerPayload>> deref(const PyVornexPeerClient& self,
                                               std::string ref_uuid) {
  auto work = [](std::shared_ptr<peer::GrpcPeerClient> client,
                 serde::Uuid key) -> rt::awaitable<peer::PeerResult<PeerPayload>> {
    auto payload = co_await client->deref_session_ref(key);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return PeerPayload{std::move(*payload)};
  };
  return {work(self.client, parse_key(ref_uuid))};
}

Awaitable<peer::PeerResult<bool>> release(const PyVornexPeerClient& self, std::string ref_uuid) {
  auto work = [](std::shared_ptr<peer::GrpcPeerClient> client,
                 serde::Uuid key) -> rt::awaitable<peer::PeerResult<bool>> {
    auto released = co_await client->release_session_ref(key);
    co_return released;
  };
  return {work(self.client, parse_key(ref_uuid))};
}

std::string server_repr(const PyVornexPeerServer&) {
  return "VornexPeerServer(...)";
}
std::string client_repr(const PyVornexPeerClient&) {
  return "VornexPeerClient(...)";
}

}  // namespace

void PyClass<PyVornexPeerServer>::declare(nb::class_<PyVornexPeerServer>& cls) {
  bind::constructor<&make_server>(cls, nb::arg("node_id").none());
  bind::method<&serve>(cls, "serve", nb::arg("addr").none(),
                       "Bind ``addr`` (an IP address and port) and serve peers until cancelled.");
  cls.def("__repr__", &server_repr);
}

void PyClass<PyVornexPeerClient>::declare(nb::class_<PyVornexPeerClient>& cls) {
  bind::static_method<&connect>(
      cls, "connect", nb::arg("endpoint").none(), nb::arg("node_id").none(),
      "Open a connection to the peer at ``endpoint`` (a gRPC URI with scheme, host and "
      "port); ``node_id`` identifies this client in trace logs. Raises ``PeerError`` if "
      "the URI is invalid or the connection cannot be established.");
  bind::method<&invoke>(cls, "invoke_sub_workflow", nb::arg("request").none(),
                        "Invoke a sub-workflow on the connected peer.");
  bind::method<&deref>(cls, "deref_session_ref", nb::arg("ref_uuid").none(),
                       "Fetch the serialised bytes of a session ref held by the peer.");
  bind::method<&release>(
      cls, "release_session_ref", nb::arg("ref_uuid").none(),
      "Release a session ref held by the peer; True if it was found and dropped.");
  cls.def("__repr__", &client_repr);
}

namespace {

const bool registered = register_additions({
    {"VornexPeerServer", &class_getter<PyVornexPeerServer>},
    {"VornexPeerClient", &class_getter<PyVornexPeerClient>},
});

}  // namespace
}  // namespace vornex::py
