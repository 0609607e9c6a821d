// The Python peer server and clients: `VornexPeerServer` serves this node's workflows to peers,
// `VornexPeerClient` (gRPC) and `HttpPeerClient` (HTTP/JSON) run sub-workflows on a peer and reach
// the references it hands out; `load_server_tls`/`load_client_tls` read and check TLS material.
#include <arpa/inet.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <mutex>

#include "core/session_ref.h"
#include "peer/client.h"
#include "peer/http_client.h"
#include "peer/server.h"
#include "peer/tls.h"
#include "py/additions.h"
#include "py/bind.h"
#include "py/bridge.h"
#include "py/class_glue.h"
#include "py/context/class_util.h"
#include "py/engine_registry.h"
#include "py/exceptions.h"
#include "py/extract.h"
#include "py/peer/peer_messages.h"
#include "py/pyerr.h"
#include "py/session_refs.h"
#include "runtime/time.h"

namespace vornex::py {
namespace {

// Never returns, so callers need no return statement after it.
[[noreturn]] void raise_peer(std::string text) {
  feature_error_to_py_err(Exc::PeerException, std::move(text)).raise();
}

// Reads the environment anew on each call: a changed variable reaches the next server or client,
// not one that already holds its token. An empty variable counts as unset.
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
    // For "[::1]:8080" the "]:" is found at index 4, so the host is the three characters from
    // index 1, "::1", and the port starts at index 6.
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return false;
    host = std::string(addr.substr(1, close - 1));
    port = addr.substr(close + 2);
    // inet_pton needs a null-terminated string, which a string_view does not promise; hence the
    // copy in host. Only its verdict is used, the parsed address is dropped.
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  } else {
    // Splitting at the last colon leaves a bare IPv6 address with colons in the host: "::1:80"
    // gives the host "::1", which the IPv4 parser refuses. IPv6 therefore needs the brackets.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(addr.substr(0, colon));
    port = addr.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  }
  // These checks must stay ahead of std::stoul, which throws on text without digits and accepts
  // leading blanks and signs. With one to five digits the value is at most 99999, so it cannot
  // overflow either.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // Port 0 passes, as does 65535; 65536 is refused.
  return std::stoul(std::string(port)) <= 65535;
}

// What serving consumes: present from construction until the first serve takes it.
struct PeerServerValue {
  // Moved into the server configuration by the serve that takes this value.
  std::string node_id;
  // Null until with_session_refs sets it, and passed on as null if that was never called.
  std::shared_ptr<core::SessionRefRegistry> registry;  // the embedder's, when one was given
};

// Shared by the Python object and the coroutine of each serve call, so the mutex and the value
// outlive whichever of them goes first.
struct ServerHolder {
  std::mutex mu;  // held only for the instant of reading or taking `server`
  // Empty once a serve has taken the value. Nothing puts it back, so one server object serves at
  // most once.
  std::optional<PeerServerValue> server;
};

}  // namespace

// Copies share one holder, so a server consumed through one copy is consumed for all of them.
struct PyVornexPeerServer {
  std::shared_ptr<ServerHolder> holder;
};

// The coroutine of each remote call takes its own copy of this pointer, so the client stays alive
// during the call even if Python drops the object.
struct PyVornexPeerClient {
  std::shared_ptr<peer::GrpcPeerClient> client;
};

// Shared with the running calls for the same reason as in PyVornexPeerClient.
struct PyHttpPeerClient {
  std::shared_ptr<peer::HttpPeerClient> client;
};

/// Checked TLS material of one side: what `load_server_tls` and `load_client_tls` return. Not a
/// module attribute: instances come only from those two functions.
struct PyPeerTlsConfig {
  // The side the material was loaded for. tls_of compares it with the side that wants to use it.
  bool server = false;
  peer::TlsConfig value;
};

// Lets coroutines return PeerError as it is and leave the choice of Python exception to this one
// place. Only the message is carried over.
template <>
struct ErrorToPy<peer::PeerError> {
  static PendingError convert(const peer::PeerError& e) {
    return feature_error_to_py_err(Exc::PeerException, e.message());
  }
};

// declare is only announced here; its body stands further down because it names the functions it
// binds, which are defined in between.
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
struct PyClass<PyHttpPeerClient> {
  static constexpr const char* name = "HttpPeerClient";
  static constexpr const char* doc =
      "An HTTP/JSON peer client with the same method surface as ``VornexPeerClient``.\n\n"
      "Speaks plain HTTP/JSON to a peer, or to a shim in front of one, at ``base_url``; made with\n"
      "``new_http``. All remote methods are asynchronous.";
  static void declare(nb::class_<PyHttpPeerClient>& cls);
};

template <>
struct PyClass<PyPeerTlsConfig> {
  static constexpr const char* name = "PeerTlsConfig";
  static constexpr const char* doc =
      "Checked TLS material of a peer server or client, made by ``load_server_tls`` or\n"
      "``load_client_tls`` and passed as ``tls=`` to ``VornexPeerServer.serve`` or\n"
      "``VornexPeerClient.connect``.";
  static void declare(nb::class_<PyPeerTlsConfig>& cls);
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

// The registry starts as null. A caller who wants to share one has to call with_session_refs
// before the serve that consumes this value.
PyVornexPeerServer make_server(std::string node_id) {
  auto holder = std::make_shared<ServerHolder>();
  holder->server = PeerServerValue{std::move(node_id), nullptr};
  return {std::move(holder)};
}

// The cast gives null both for an empty handle and for a registry of another kind, so either case
// ends in the same TypeError.
void with_session_refs(const PyVornexPeerServer& self, const SessionRegistryHandle& registry) {
  auto* engine = dynamic_cast<EngineSessionRegistry*>(registry.registry.get());
  if (engine == nullptr)
    raise_py(PyExc_TypeError, "registry: not a workflow run's session registry");
  // Does not wait: if another thread holds the mutex at this instant, the call is refused at once.
  // A serve that is well under way no longer holds the lock, and the check for an empty value
  // catches that case.
  std::unique_lock lock(self.holder->mu, std::try_to_lock);
  if (!lock.owns_lock()) raise_peer("server is currently being served");
  if (!self.holder->server) raise_peer("server already consumed by serve()");
  // Replaces a registry set by an earlier call. It takes effect when serve moves the value into
  // its configuration, so there is no way to add one to a running server.
  self.holder->server->registry = engine->engine();
}

// The parameters are taken by value because the coroutine frame must own them: it goes on running
// after the call to serve has returned, when references to that call's arguments would dangle.
rt::awaitable<std::expected<void, PendingError>> serve_until_cancelled(
    std::shared_ptr<ServerHolder> holder, std::optional<peer::TlsConfig> tls, std::string addr) {
  std::optional<PeerServerValue> server;
  {
    std::lock_guard lock(holder->mu);
    // The swap leaves the holder empty while the lock is held, so of two serves that race only one
    // gets the value. The lock ends with this block, well before the endless wait below.
    server.swap(holder->server);
  }
  // A second serve is reported through the awaitable, not by the call that made it, because the
  // value is only taken when this body runs.
  if (!server)
    co_return std::unexpected(
        feature_error_to_py_err(Exc::PeerException, "server already consumed by serve()"));
  // The token is read here, when serving starts, and not when the server object was made.
  peer::ServerConfig config{std::move(server->node_id), peer_token(), std::move(tls),
                            std::move(server->registry)};
  // The result must stay a local variable of this coroutine, since it holds the listener for as
  // long as the frame lives. After a failed start the holder is already empty, so another attempt
  // needs a new server object.
  auto running = peer::start_server(std::move(config), addr);
  if (!running)
    co_return std::unexpected(
        feature_error_to_py_err(Exc::PeerException, running.error().message()));
  // Serves until the awaitable is cancelled, which drops this frame and with it the listener.
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

// The flag says which side the caller is. No configuration gives nullopt; otherwise a copy is
// returned, so one Python configuration can be used for several servers or clients.
std::optional<peer::TlsConfig> tls_of(const std::optional<PyPeerTlsConfig>& tls, bool server) {
  if (!tls) return std::nullopt;
  // load_client_tls stores false and serve asks for true, so client material given to serve raises
  // ValueError here, before any network work; connect with server material fails the same way.
  if (tls->server != server)
    raise_py(PyExc_ValueError,
             server ? "tls: a client configuration (from load_client_tls) cannot serve"
                    : "tls: a server configuration (from load_server_tls) cannot connect");
  return tls->value;
}

// A bad address or the wrong kind of TLS configuration raises from the call itself and leaves the
// holder untouched, so the server can still be served afterwards. Bind failures and a consumed
// server show up only in the awaitable.
Awaitable<std::expected<void, PendingError>> serve(const PyVornexPeerServer& self, std::string addr,
                                                   std::optional<PyPeerTlsConfig> tls) {
  if (!is_socket_address(addr))
    raise_peer("invalid socket address " + addr + ": invalid socket address syntax");
  return {serve_until_cancelled(self.holder, tls_of(tls, true), std::move(addr))};
}

// Arguments are checked in the call, the connection is made in the awaitable. Mistakes in tls or
// call_timeout therefore raise before there is anything to await.
Awaitable<peer::PeerResult<PyVornexPeerClient>> connect(std::string endpoint, std::string node_id,
                                                        std::optional<PyPeerTlsConfig> tls,
                                                        std::optional<double> call_timeout) {
  peer::ClientConfig config{std::move(node_id)};
  // Fixed for the life of this client; a later change of the environment variable does not reach
  // it.
  config.token = peer_token();
  config.tls = tls_of(tls, false);
  if (call_timeout) {
    // Written as a negated comparison so that NaN is refused too, as it compares false with
    // everything. The upper bound also refuses infinity and keeps the conversion in range: 1e9
    // seconds are 1e12 milliseconds, far below the limit of int64.
    if (!(*call_timeout > 0) || *call_timeout > 1e9)
      raise_py(PyExc_ValueError, "call_timeout must be a positive number of seconds");
    // Adding 0.5 before the truncating cast rounds to the nearest millisecond: 2.5 seconds give
    // 2500.5, stored as 2500.
    config.call_timeout =
        std::chrono::milliseconds(static_cast<std::int64_t>(*call_timeout * 1000.0 + 0.5));
    // A timeout of 0.0004 seconds gives 0.4 + 0.5 = 0.9, truncated to 0. It is lifted to 1 ms so
    // that a positive timeout never turns into zero.
    if (config.call_timeout.count() == 0) config.call_timeout = std::chrono::milliseconds(1);
  }
  // The lambda captures nothing on purpose: captures live in the lambda object, which is gone when
  // connect returns, while parameters are moved into the coroutine frame. The other calls here
  // follow the same pattern, and a capture added to one would dangle.
  auto work = [](std::string endpoint,
                 peer::ClientConfig config) -> rt::awaitable<peer::PeerResult<PyVornexPeerClient>> {
    auto client = co_await peer::GrpcPeerClient::connect(std::move(endpoint), std::move(config));
    if (!client) co_return std::unexpected(std::move(client.error()));
    co_return PyVornexPeerClient{std::move(*client)};
  };
  return {work(std::move(endpoint), std::move(config))};
}

// The request record is copied into the coroutine, so Python code may change or drop its request
// object while the call is running.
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

// Raises PeerException on malformed text. The callers parse while building the coroutine's
// arguments, so a bad UUID fails in the call and nothing is sent.
serde::Uuid parse_key(const std::string& text) {
  return parse_peer_uuid(text);
}

// The payload is handed over as raw bytes; decoding the serialised value is left to the caller.
Awaitable<peer::PeerResult<PeerBytes>> deref(const PyVornexPeerClient& self, std::string ref_uuid) {
  auto work = [](std::shared_ptr<peer::GrpcPeerClient> client,
                 serde::Uuid key) -> rt::awaitable<peer::PeerResult<PeerBytes>> {
    auto payload = co_await client->deref_session_ref(key);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    co_return PeerBytes{std::move(*payload)};
  };
  return {work(self.client, parse_key(ref_uuid))};
}

// False is an ordinary result, not an error, and is passed on unchanged.
Awaitable<peer::PeerResult<bool>> release(const PyVornexPeerClient& self, std::string ref_uuid) {
  auto work = [](std::shared_ptr<peer::GrpcPeerClient> client,
                 serde::Uuid key) -> rt::awaitable<peer::PeerResult<bool>> {
    auto released = co_await client->release_session_ref(key);
    // The client's result already has this coroutine's return type, value or error, so it needs no
    // unwrapping as in deref.
    co_return released;
  };
  return {work(self.client, parse_key(ref_uuid))};
}

// --- HttpPeerClient
// --------------------------------------------------------------------------------

PyHttpPeerClient new_http(std::string base_url, std::string node_id) {
  // The token is read once, at creation, and nothing here awaits, which is why new_http returns
  // the client itself and not an awaitable.
  return {peer::HttpPeerClient::create(std::move(base_url), std::move(node_id), peer_token())};
}

// Follows the gRPC invoke step by step, with the same request and response classes, so a caller
// can swap the two clients for this method.
Awaitable<peer::PeerResult<PySubWorkflowResponse>> http_invoke(
    const PyHttpPeerClient& self, const PySubWorkflowRequest& request) {
  auto work = [](std::shared_ptr<peer::HttpPeerClient> client, peer::SubWorkflowRequest request)
      -> rt::awaitable<peer::PeerResult<PySubWorkflowResponse>> {
    auto response = co_await client->invoke_sub_workflow(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return PySubWorkflowResponse{std::move(*response)};
  };
  return {work(self.client, request.value)};
}

// Takes and returns message objects where the gRPC deref takes UUID text and returns bytes. The
// UUID was already parsed when the DerefRequest was built, so no parse error can arise here.
Awaitable<peer::PeerResult<PyDerefResponse>> http_deref(const PyHttpPeerClient& self,
                                                        const PyDerefRequest& request) {
  auto work = [](std::shared_ptr<peer::HttpPeerClient> client,
                 serde::Uuid key) -> rt::awaitable<peer::PeerResult<PyDerefResponse>> {
    auto payload = co_await client->deref_session_ref(key);
    if (!payload) co_return std::unexpected(std::move(payload.error()));
    PyDerefResponse out;
    // Only the payload is filled in; the envelope version keeps the default of a newly made
    // response.
    out.value.payload = std::move(*payload);
    co_return out;
  };
  return {work(self.client, request.value.ref_uuid)};
}

// A reference that was already gone comes back as a response with released set to false; only a
// failed call becomes an exception.
Awaitable<peer::PeerResult<PyReleaseResponse>> http_release(const PyHttpPeerClient& self,
                                                            const PyReleaseRequest& request) {
  auto work = [](std::shared_ptr<peer::HttpPeerClient> client,
                 serde::Uuid key) -> rt::awaitable<peer::PeerResult<PyReleaseResponse>> {
    auto released = co_await client->release_session_ref(key);
    if (!released) co_return std::unexpected(std::move(released.error()));
    PyReleaseResponse out;
    out.value.released = *released;
    co_return out;
  };
  return {work(self.client, request.value.ref_uuid)};
}

// --- TLS
// ---------------------------------------------------------------------------------------------

PyPeerTlsConfig load_tls(bool server, const FsPathArg& cert, const FsPathArg& key,
                         const FsPathArg& ca) {
  // The files are read during this call, so a missing or wrong file raises PeerException here and
  // not later from serve or connect.
  auto loaded =
      server ? peer::server_tls_from_pem(cert.path.string(), key.path.string(), ca.path.string())
             : peer::client_tls_from_pem(cert.path.string(), key.path.string(), ca.path.string());
  if (!loaded) raise_peer(loaded.error().message());
  // The flag that chose the loader is stored with its result; tls_of relies on the two agreeing.
  return {server, std::move(*loaded)};
}
// All three paths have the same type, so swapping two of them would still compile. The order
// certificate, key, CA has to match load_tls.
PyPeerTlsConfig load_server_tls(FsPathArg cert_pem_path, FsPathArg key_pem_path,
                                FsPathArg ca_pem_path) {
  return load_tls(true, cert_pem_path, key_pem_path, ca_pem_path);
}
PyPeerTlsConfig load_client_tls(FsPathArg cert_pem_path, FsPathArg key_pem_path,
                                FsPathArg ca_pem_path) {
  return load_tls(false, cert_pem_path, key_pem_path, ca_pem_path);
}

// The argument names are the keywords Python callers use, and they must follow the order of the
// C++ parameters.
nb::object make_load_server_tls() {
  return bind::function<&load_server_tls>(
      "load_server_tls", nb::arg("cert_pem_path"), nb::arg("key_pem_path"), nb::arg("ca_pem_path"),
      "Read and check the server's certificate chain, its private key and the CA that client\n"
      "certificates must chain to (PEM files). Returns the configuration to pass as ``tls=`` to\n"
      "``VornexPeerServer.serve``; raises ``PeerError`` when a file cannot be read or is not what "
      "it\n"
      "should be.");
}
nb::object make_load_client_tls() {
  return bind::function<&load_client_tls>(
      "load_client_tls", nb::arg("cert_pem_path"), nb::arg("key_pem_path"), nb::arg("ca_pem_path"),
      "Read and check the client's certificate chain, its private key and the CA that the "
      "server's\n"
      "certificate must chain to (PEM files). Returns the configuration to pass as ``tls=`` to\n"
      "``VornexPeerClient.connect``; raises ``PeerError`` when a file cannot be read or is not "
      "what\n"
      "it should be.");
}

// Shows the side only, which keeps certificate and key details out of logs.
std::string tls_repr(const PyPeerTlsConfig& self) {
  return self.server ? "PeerTlsConfig(server)" : "PeerTlsConfig(client)";
}
std::string http_repr(const PyHttpPeerClient&) {
  return "HttpPeerClient(...)";
}

// Fixed text: the node id sits behind the holder's mutex and is gone once serve has taken it.
std::string server_repr(const PyVornexPeerServer&) {
  return "VornexPeerServer(...)";
}
std::string client_repr(const PyVornexPeerClient&) {
  return "VornexPeerClient(...)";
}

}  // namespace

// There is no way to pass a registry at construction; it comes in through with_session_refs.
void PyClass<PyVornexPeerServer>::declare(nb::class_<PyVornexPeerServer>& cls) {
  bind::constructor<&make_server>(cls, nb::arg("node_id").none());
  bind::method<&with_session_refs>(
      cls, "with_session_refs", nb::arg("registry").none(),
      "Share a workflow run's session registry with this server: what remote runs hand out is\n"
      "also stored there. The registry's own entries stay out of reach of peers.");
  // tls is keyword-only, and none() lets callers pass None explicitly, with the same meaning as
  // leaving it out.
  bind::method<&serve>(
      cls, "serve", nb::arg("addr").none(), nb::kw_only(), nb::arg("tls").none() = nb::none(),
      "Bind ``addr`` (an IP address and port) and serve peers until cancelled. ``tls``\n"
      "(from ``load_server_tls``) serves over mutual TLS. A non-loopback address needs\n"
      "``VORNEX_PEER_TOKEN`` or ``tls``.");
  cls.def("__repr__", &server_repr);
}

// No constructor is offered from Python; new_http is the way to get an instance.
void PyClass<PyHttpPeerClient>::declare(nb::class_<PyHttpPeerClient>& cls) {
  make_uninstantiable(cls);
  bind::static_method<&new_http>(
      cls, "new_http", nb::arg("base_url").none(), nb::arg("node_id").none(),
      "Build a new HTTP/JSON peer client. ``base_url`` is the peer's HTTP root (a trailing slash "
      "is\n"
      "trimmed before each request); ``node_id`` identifies this client in trace logs and is sent\n"
      "as the ``X-Vornex-Peer-Node-Id`` header. No network I/O happens until the first call.");
  bind::method<&http_invoke>(
      cls, "invoke_sub_workflow", nb::arg("request").none(),
      "Invoke a sub-workflow on the peer. Raises ``PeerError`` if the request cannot\n"
      "be encoded, the HTTP call fails, the peer answers with a status outside 2xx,\n"
      "or the answer cannot be decoded.");
  bind::method<&http_deref>(
      cls, "deref_session_ref", nb::arg("request").none(),
      "Dereference a remote session ref by the UUID the ``DerefRequest`` carries;\n"
      "returns a ``DerefResponse`` whose ``payload`` is the serialised value on the\n"
      "origin node. Raises ``PeerError`` on encoding, decoding or transport errors\n"
      "and on a status outside 2xx, the peer's not-found answer included.");
  bind::method<&http_release>(
      cls, "release_session_ref", nb::arg("request").none(),
      "Release (drop) a remote session ref by the UUID the ``ReleaseRequest``\n"
      "carries; ``released`` is True if it was found and dropped, False if it was\n"
      "already gone. Raises ``PeerError`` on encoding, decoding or transport errors\n"
      "and on a status outside 2xx.");
  cls.def("__repr__", &http_repr);
}

// Python can hold the configuration and pass it on, but no field is exposed.
void PyClass<PyPeerTlsConfig>::declare(nb::class_<PyPeerTlsConfig>& cls) {
  make_uninstantiable(cls);
  cls.def("__repr__", &tls_repr);
}

// Instances come from awaiting connect, so Python never sees a client whose connection attempt
// failed.
void PyClass<PyVornexPeerClient>::declare(nb::class_<PyVornexPeerClient>& cls) {
  make_uninstantiable(cls);
  bind::static_method<&connect>(
      cls, "connect", nb::arg("endpoint").none(), nb::arg("node_id").none(), nb::kw_only(),
      nb::arg("tls").none() = nb::none(), nb::arg("call_timeout").none() = nb::none(),
      "Open a connection to the peer at ``endpoint`` (a gRPC URI with scheme, host and port:\n"
      "``https`` with ``tls`` from ``load_client_tls``); ``node_id`` identifies this client in "
      "trace\n"
      "logs. ``call_timeout`` is the deadline of each call in seconds (default 60; a run's own\n"
      "time-out is added to it). Raises ``PeerError`` if the URI is invalid or the connection\n"
      "cannot be established.");
  bind::method<&invoke>(cls, "invoke_sub_workflow", nb::arg("request").none(),
                        "Invoke a sub-workflow on the connected peer.");
  // Takes the UUID as text, unlike the method of the same name on HttpPeerClient, which takes a
  // DerefRequest.
  bind::method<&deref>(cls, "deref_session_ref", nb::arg("ref_uuid").none(),
                       "Fetch the serialised bytes of a session ref held by the peer.");
  bind::method<&release>(
      cls, "release_session_ref", nb::arg("ref_uuid").none(),
      "Release a session ref held by the peer; True if it was found and dropped.");
  cls.def("__repr__", &client_repr);
}

namespace {

// The variable exists so that the call runs during static initialisation. PyPeerTlsConfig is left
// out because it is not a module attribute.
const bool registered = register_additions({
    {"VornexPeerServer", &class_getter<PyVornexPeerServer>},
    {"VornexPeerClient", &class_getter<PyVornexPeerClient>},
    {"HttpPeerClient", &class_getter<PyHttpPeerClient>},
    {"load_server_tls", &bind::function_getter<&make_load_server_tls>},
    {"load_client_tls", &bind::function_getter<&make_load_client_tls>},
});

}  // namespace
}  // namespace vornex::py
