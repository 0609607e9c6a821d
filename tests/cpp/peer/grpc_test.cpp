// The gRPC server and client over real sockets on 127.0.0.1: runs, references, tokens, deadlines,
// TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/events.h"
#include "core/session_ref.h"
#include "engine/engine.h"
#include "peer/client.h"
#include "peer/server.h"
#include "peer/wire.h"
#include "runtime/log.h"
#include "runtime/rt.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "serde/serde.h"
#include "support/scoped_log_capture.h"

using namespace vornex;
using namespace vornex::peer;
using namespace std::chrono_literals;
using json::Value;

namespace {

// Builds a step that accepts only the start event, so it runs as the first step of a workflow. The
// check is an EXPECT because gtest's ASSERT macros work only in functions that return void.
engine::StepRegistration step(std::string name, engine::StepHandlerFn fn) {
  std::vector<std::string_view> accepts{core::StartEvent::kTypeId};
  auto r = engine::StepRegistration::create(std::move(name), accepts, {}, std::move(fn), 0,
                                            std::nullopt);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// The event that ends a run; its value comes back to the caller as the result JSON.
engine::EventPtr stop(Value v) {
  return std::make_unique<core::StopEvent>(std::move(v));
}

// The keys the store steps made, newest last.
std::mutex stored_mu;
// Lets a test name a key that the response withholds, as after a failed run. Steps append here
// while the server runs them and the test reads it, hence the mutex.
std::vector<serde::Uuid> stored_keys;

// Needs at least one store step to have run before, since back() on an empty vector is undefined.
// It means the run just finished only as long as no other run stores in between.
serde::Uuid last_stored_key() {
  std::lock_guard lock(stored_mu);
  return stored_keys.back();
}

// Stores one serialisable value in the run's registry, then ends with the input (or fails after
// storing).
template <bool Fail>
engine::StepRegistration store_builder() {
  // Fail is a template argument, not a parameter, so that each variant is a plain function whose
  // address can be registered as a builder.
  return step("store",
              [](engine::EventPtr ev,
                 engine::Context ctx) -> rt::awaitable<engine::Result<engine::StepOutput>> {
                auto registry = co_await ctx.session_refs();
                // The tag "test.bytes" is what the caller later finds in the descriptor of the
                // reference.
                auto value = std::make_shared<core::TaggedBytesValue>(
                    "test.bytes", std::vector<std::uint8_t>{7, 8, 9});
                auto key = co_await registry->insert_serializable(value);
                EXPECT_TRUE(key.has_value());
                {
                  // The inner block releases the mutex before the coroutine returns; nothing is
                  // awaited while it is held.
                  std::lock_guard lock(stored_mu);
                  stored_keys.push_back(*key);
                }
                // Failing comes after the insert and after the key is noted, so a failed run has
                // really stored something that must then be withheld.
                if (Fail)
                  co_return std::unexpected(engine::WorkflowError::Other{core::BoxedError("boom")});
                // Echoes the input, which lets a test check the round trip of the JSON.
                co_return engine::StepOutput::single(stop(ev->as<core::StartEvent>()->data));
              });
}

engine::StepRegistration slow_builder() {
  // Two seconds outlast both limits set against this step: a workflow timeout of 0 s and a call
  // timeout of 300 ms.
  return step(
      "slow",
      [](engine::EventPtr, engine::Context) -> rt::awaitable<engine::Result<engine::StepOutput>> {
        co_await rt::sleep_for(2s);
        co_return engine::StepOutput::single(stop(nullptr));
      });
}

template <typename T>
T run(rt::awaitable<T> op) {
  // One shared runtime for all calls, because a client connected in one call is used again in
  // later ones.
  return rt::shared_runtime().block_on(std::move(op));
}

std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// An absent timeout and a timeout of 0 are different requests: 0 is a limit that the slow step
// exceeds.
SubWorkflowRequest request(std::vector<std::string> steps, std::string input,
                           std::optional<std::uint64_t> timeout = {}) {
  SubWorkflowRequest r;
  r.workflow_name = "wf";
  r.step_ids = std::move(steps);
  r.input_json = bytes(input);
  r.timeout_secs = timeout;
  return r;
}

// One server serves all tests of this fixture, while each test connects its own client. References
// left by one test can still be there in the next, so tests look only at keys of their own runs.
class PeerGrpc : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Requests name steps by these ids, so they have to be registered before the first call.
    engine::register_step_builder("peer_test.store", &store_builder<false>);
    engine::register_step_builder("peer_test.store_fail", &store_builder<true>);
    engine::register_step_builder("peer_test.slow", &slow_builder);
    // Port 0 lets the system pick a free port; endpoint() asks the server which one it got.
    auto started = start_server(ServerConfig{"node-b", std::nullopt, std::nullopt}, "127.0.0.1:0");
    ASSERT_TRUE(started) << started.error().message();
    // Held as a raw pointer so that the server ends in TearDownTestSuite, not during static
    // destruction at process exit. If the start failed it stays null, and deleting null does
    // nothing.
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() { delete server_; }

  static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static std::shared_ptr<GrpcPeerClient> client(ClientConfig config = {"node-a"}) {
    auto c = run(GrpcPeerClient::connect(endpoint(), std::move(config)));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  static inline RunningServer* server_ = nullptr;
};

TEST_F(PeerGrpc, RunsAWorkflowAndHandsOutItsReferences) {
  auto c = client();
  // The input has "b" before "a" and the result is expected with the keys sorted, so the
  // comparison also fixes the order in which JSON is written.
  auto response =
      run(c->invoke_sub_workflow(request({"peer_test.store"}, R"({"b":1,"a":[true]})")));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_FALSE(response->error);
  ASSERT_TRUE(response->result_json);
  EXPECT_EQ(std::string(response->result_json->begin(), response->result_json->end()),
            R"({"a":[true],"b":1})");
  ASSERT_EQ(response->remote_refs.size(), 1u);
  const auto& [key, descriptor] = *response->remote_refs.begin();
  EXPECT_EQ(descriptor.origin_node_id, "node-b");
  EXPECT_EQ(descriptor.type_tag, "test.bytes");
  EXPECT_GT(descriptor.created_at_epoch_ms, 0u);

  // Dereferencing is repeatable; releasing drops the entry once.
  for (int i = 0; i < 2; ++i) {
    auto payload = run(c->deref_session_ref(key));
    ASSERT_TRUE(payload) << payload.error().message();
    EXPECT_FALSE(payload->empty());
  }
  EXPECT_EQ(run(c->release_session_ref(key)), PeerResult<bool>(true));
  // Releasing a key that is already gone is an ordinary answer of false, whereas reading it, just
  // below, is an error.
  EXPECT_EQ(run(c->release_session_ref(key)), PeerResult<bool>(false));
  auto gone = run(c->deref_session_ref(key));
  ASSERT_FALSE(gone);
  EXPECT_EQ(
      gone.error().message(),
      "grpc transport error: code: 'Some requested entity was not found', message: \"session ref " +
          key.to_string() + " not found\"");
}

TEST_F(PeerGrpc, EachRunListsOnlyItsOwnReferences) {
  auto c = client();
  // Both runs store the same bytes, so different keys show that a reference belongs to its run and
  // not to its content.
  auto first = run(c->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
  auto second = run(c->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->remote_refs.size(), 1u);
  ASSERT_EQ(second->remote_refs.size(), 1u);
  EXPECT_NE(first->remote_refs.begin()->first, second->remote_refs.begin()->first);
  // A key no run handed out is not reachable.
  auto unknown = run(c->deref_session_ref(serde::Uuid::random()));
  EXPECT_FALSE(unknown);
}

TEST_F(PeerGrpc, WhatAFailedRunStoredIsOutOfReach) {
  auto c = client();
  auto failed = run(c->invoke_sub_workflow(request({"peer_test.store_fail"}, "{}")));
  ASSERT_TRUE(failed && failed->error);
  // The response of a failed run lists no references, so the key has to come from the step itself.
  // Even a caller who knows it gets nothing.
  const serde::Uuid key = last_stored_key();
  EXPECT_FALSE(run(c->deref_session_ref(key)));
  EXPECT_EQ(run(c->release_session_ref(key)), PeerResult<bool>(false));
}

TEST(PeerServe, AnEmbedderRegistrySeesHandedOutReferencesButKeepsItsOwn) {
  // Registered again here so that the test also works when it is run without the fixture above.
  engine::register_step_builder("peer_test.store", &store_builder<false>);
  auto embedder = std::make_shared<core::SessionRefRegistry>();
  // Stored by the host before the server exists, so no run has handed it out.
  auto own = run(embedder->insert_serializable(
      std::make_shared<core::TaggedBytesValue>("host", std::vector<std::uint8_t>{1})));
  ASSERT_TRUE(own);
  ServerConfig config{"node-s", std::nullopt, std::nullopt};
  // Runs store into the host's registry, so both kinds of entry share one place. What a peer may
  // reach therefore depends on what was handed out, not on what the registry holds.
  config.shared_registry = embedder;
  auto server = start_server(std::move(config), "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto c = run(GrpcPeerClient::connect("http://127.0.0.1:" + std::to_string((*server)->port()),
                                       ClientConfig{"a"}));
  ASSERT_TRUE(c);
  auto response = run((*c)->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
  ASSERT_TRUE(response);
  // Only the run's own reference is handed out, and the host sees it too.
  ASSERT_EQ(response->remote_refs.size(), 1u);
  const serde::Uuid key = response->remote_refs.begin()->first;
  EXPECT_TRUE(run(embedder->get(key)));
  // The host's own entry is not reachable from peers.
  EXPECT_FALSE(run((*c)->deref_session_ref(*own)));
  // A peer gets the same false as for an unknown key, and the next line shows that the entry is
  // still there.
  EXPECT_EQ(run((*c)->release_session_ref(*own)), PeerResult<bool>(false));
  EXPECT_TRUE(run(embedder->get(*own)));
  // Releasing a handed-out reference drops it on the host as well.
  EXPECT_EQ(run((*c)->release_session_ref(key)), PeerResult<bool>(true));
  EXPECT_FALSE(run(embedder->get(key)));
}

TEST(PeerServe, KeptReferencesAreCappedPerNodeUntilReleased) {
  engine::register_step_builder("peer_test.store", &store_builder<false>);
  ServerConfig config{"node-cap", std::nullopt, std::nullopt};
  // Each run below stores one reference, so three runs fill the node and the fourth goes over.
  config.max_kept_refs = 3;
  auto server = start_server(std::move(config), "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto c = run(GrpcPeerClient::connect("http://127.0.0.1:" + std::to_string((*server)->port()),
                                       ClientConfig{"a"}));
  ASSERT_TRUE(c);
  std::vector<serde::Uuid> kept;
  for (int i = 0; i < 3; ++i) {
    auto response = run((*c)->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_FALSE(response->error) << *response->error;
    ASSERT_EQ(response->remote_refs.size(), 1u);
    kept.push_back(response->remote_refs.begin()->first);
  }
  // The fourth run's reference does not fit: it ends with the error and keeps nothing.
  auto full = run((*c)->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
  // The call itself succeeds; going over the limit is reported in the error field of the response,
  // as a failing step is.
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->error, std::optional<std::string>(
                             "session ref capacity of this node exceeded (3 entries) \xE2\x80\x94 "
                             "release references with release_session_ref"));
  EXPECT_TRUE(full->remote_refs.empty());
  EXPECT_FALSE(full->result_json);
  // The step did run and store its value before the limit was applied, so its key is known here.
  // It must not be readable.
  EXPECT_FALSE(run((*c)->deref_session_ref(last_stored_key())));
  // What was kept stays until released; a release makes room for the next run.
  for (const auto& key : kept) EXPECT_TRUE(run((*c)->deref_session_ref(key)));
  // Three kept less one released leaves two, so the next run's single reference fits again.
  EXPECT_EQ(run((*c)->release_session_ref(kept[0])), PeerResult<bool>(true));
  auto again = run((*c)->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->error);
  EXPECT_EQ(again->remote_refs.size(), 1u);
}

// The lines the peer server writes while it lives, at `filter`.
using ServerLog = vornex::testing::ScopedLogCapture;

TEST(PeerServe, FaultsThatCallersRepeatAreSummarisedInTheLog) {
  constexpr int kCalls = 20;
  engine::register_step_builder("peer_test.store", &store_builder<false>);
  engine::register_step_builder("peer_test.store_fail", &store_builder<true>);
  // what the server says, the call that makes it say so
  const std::pair<const char*, std::vector<std::string>> faults[] = {
      {"unknown step in invoke_sub_workflow", {"peer_test.no_such_step"}},
      {"workflow execution error", {"peer_test.store_fail"}},
      {"invoke_sub_workflow kept no references", {"peer_test.store"}},  // a node that keeps none
  };
  for (const char* filter : {"vornex_peer=warn", "vornex_peer=debug"}) {
    SCOPED_TRACE(filter);
    // Declared before the server, so it is destroyed after it and still captures what the server
    // writes while stopping.
    ServerLog lines(filter);
    ServerConfig config{"node-log", std::nullopt, std::nullopt};
    // With no room at all, a store run that succeeds still ends in the capacity error. That
    // provokes the third fault without filling the node first.
    config.max_kept_refs = 0;
    auto server = start_server(std::move(config), "127.0.0.1:0");
    ASSERT_TRUE(server);
    auto c = run(GrpcPeerClient::connect("http://127.0.0.1:" + std::to_string((*server)->port()),
                                         ClientConfig{"a"}));
    ASSERT_TRUE(c);
    for (const auto& [says, steps] : faults) {
      // Each of these calls fails by design, so the results are dropped; only the number of log
      // lines counts.
      for (int i = 0; i < kCalls; ++i) (void)run((*c)->invoke_sub_workflow(request(steps, "{}")));
      // The first at warn or error; at debug every one.
      EXPECT_EQ(lines.count(says), std::string_view(filter).ends_with("debug") ? kCalls : 1)
          << says;
    }
  }
}

TEST_F(PeerGrpc, AFailedRunReportsItsErrorAndKeepsNothing) {
  auto c = client();
  auto failed = run(c->invoke_sub_workflow(request({"peer_test.store_fail"}, "{}")));
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_TRUE(failed->error);
  // Only the prefix is compared, which tells an error of the workflow from the timeout text below.
  EXPECT_TRUE(failed->error->starts_with("workflow error: ")) << *failed->error;
  EXPECT_TRUE(failed->remote_refs.empty());
  EXPECT_FALSE(failed->result_json);

  // The last argument sets the workflow's own limit to 0 s against a step of 2 s. The server ends
  // the run and answers normally, with the timeout as the error of the response.
  auto timed = run(c->invoke_sub_workflow(request({"peer_test.slow"}, "{}", 0)));
  ASSERT_TRUE(timed);
  EXPECT_EQ(timed->error, std::optional<std::string>("workflow timed out after 0s"));
}

// These requests are turned down before any step runs, so the call itself fails with a gRPC
// status. A run that starts and then fails gives a response with its error field set instead.
TEST_F(PeerGrpc, RequestFailuresAreStatuses) {
  auto c = client();
  struct Case {
    SubWorkflowRequest request;
    std::string message;
  };
  SubWorkflowRequest newer = request({"peer_test.store"}, "{}");
  // One above the supported version 1, the smallest value that must be refused.
  newer.envelope_version = 2;
  std::vector<Case> cases = {
      {request({"peer_test.store", "missing", "also"}, "{}"),
       "code: 'Some requested entity was not found', message: \"unknown step id `missing`\""},
      {request({}, "{}"),
       "code: 'Internal error', message: \"workflow build failed: workflow validation failed: "
       "workflow must have at "
       "least one step\""},
      {std::move(newer),
       "code: 'The system is not in a state required for the operation's execution', message: "
       "\"envelope version 2 is "
       "newer than supported 1\""},
  };
  // Taken by non-const reference because each request is moved into its call; a case can be used
  // only once.
  for (auto& c_ : cases) {
    auto r = run(c->invoke_sub_workflow(std::move(c_.request)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "grpc transport error: " + c_.message);
  }
  // A complete document followed by more text is refused as well. Only the start of the message is
  // compared, since the parser's own words follow it.
  auto bad_input = run(c->invoke_sub_workflow(request({"peer_test.store"}, "{} x")));
  ASSERT_FALSE(bad_input);
  EXPECT_NE(bad_input.error().message().find("invalid input JSON: "), std::string::npos);
}

TEST_F(PeerGrpc, InputShapedLikeAReservedMarkerIsRefused) {
  auto c = client();
  // The markers sit one level down in an object and inside an array, so a check of the top level
  // alone would miss both. Each is the only key of its object, which is what makes it a marker.
  for (std::string input : {R"({"x": {"__vornex_pickled__": "gASVAAAAAAAAAAA="}})",
                            R"({"x": [1, {"__vornex_session_ref__": "k"}]})"}) {
    auto r = run(c->invoke_sub_workflow(request({"peer_test.store"}, input)));
    ASSERT_FALSE(r) << input;
    EXPECT_NE(r.error().message().find("a value is shaped like a reserved marker"),
              std::string::npos);
  }
  // A reserved key beside others is plain data.
  EXPECT_TRUE(run(c->invoke_sub_workflow(
      request({"peer_test.store"}, R"({"x": {"__vornex_pickled__": "a", "y": 1}})"))));
}

TEST_F(PeerGrpc, ACallToAPeerThatStopsAnsweringEndsAtItsDeadline) {
  ClientConfig config{"node-a"};
  // The client gives up after 300 ms while the step sleeps for 2 s. The request sets no workflow
  // timeout, so the deadline of the call is what ends it.
  config.call_timeout = 300ms;
  auto c = client(config);
  auto stuck = run(c->invoke_sub_workflow(request({"peer_test.slow"}, "{}")));
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().message().find("Deadline expired"), std::string::npos)
      << stuck.error().message();
  // The same client goes on working.
  EXPECT_TRUE(run(c->invoke_sub_workflow(request({"peer_test.store"}, "{}"))));
}

TEST(PeerConnect, BadEndpointsFail) {
  // These three are refused for their text alone: nothing given, an IPv6 bracket left open, and a
  // scheme other than http or https.
  for (auto [endpoint, text] :
       std::vector<std::pair<std::string, std::string>>{{"", "empty string"},
                                                        {"http://[::1:80", "invalid authority"},
                                                        {"ftp://127.0.0.1:1", "invalid scheme"}}) {
    auto c = run(GrpcPeerClient::connect(endpoint, ClientConfig{"a"}));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "grpc transport error: " + text);
  }
  ClientConfig quick{"a"};
  quick.connect_timeout = 300ms;
  // A well-formed endpoint on which nothing is expected to listen. The short connect timeout
  // bounds the wait should the attempt hang instead of being refused.
  auto nothing = run(GrpcPeerClient::connect("http://127.0.0.1:1", quick));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "grpc transport error: transport error");
}

TEST(PeerServe, TokenIsCheckedAndNonLoopbackNeedsAGuard) {
  // The wildcard address accepts connections from outside the machine, so a server with neither
  // token nor TLS must not start there. On loopback the same settings are accepted throughout
  // these tests.
  auto refused = start_server(ServerConfig{"n", std::nullopt, std::nullopt}, "0.0.0.0:0");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("refusing to serve on non-loopback address"),
            std::string::npos);

  auto server = start_server(ServerConfig{"n", "s3cret", std::nullopt}, "127.0.0.1:0");
  ASSERT_TRUE(server);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string((*server)->port());
  for (std::optional<std::string> token :
       {std::optional<std::string>(), std::optional<std::string>("wrong"),
        std::optional<std::string>("s3cret")}) {
    ClientConfig config{"a"};
    config.token = token;
    auto c = run(GrpcPeerClient::connect(endpoint, config));
    // Connecting succeeds with a missing or wrong token too, because the token is checked on each
    // call and not when the connection is made.
    ASSERT_TRUE(c);
    // Releasing a random key needs no registered step and changes nothing. With the right token
    // the answer is a plain false, so any error must come from the token check.
    auto r = run((*c)->release_session_ref(serde::Uuid::random()));
    // An empty optional compares unequal to the text, so the case without a token takes the
    // failing branch.
    if (token == "s3cret") {
      EXPECT_EQ(r, PeerResult<bool>(false));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("valid authentication credentials"), std::string::npos);
    }
  }
  // The token never goes in clear to a peer that is not on loopback.
  ClientConfig remote{"a"};
  remote.token = "s3cret";
  // Plain http to an address from a range reserved for documentation. The client refuses by
  // itself, so the test needs no peer there.
  auto c = run(GrpcPeerClient::connect("http://192.0.2.1:7443", remote));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("refusing to send the peer token"), std::string::npos);
}

// CA, server (127.0.0.1) and client certificates, plus a second unrelated CA, made with OpenSSL
// once.
class PeerTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ =
        std::filesystem::temp_directory_path() / ("vornex_peer_tls_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    // The CAs come first because signing the server and client certificates needs ca.pem and
    // ca.key. The extension file puts the loopback IP into the certificates, since the client
    // connects by IP and checks the server's certificate against it. "other" signs neither of
    // them.
    const std::string script = "cd " + d +
                               " && set -e && "
                               "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
                               "for ca in ca other; do openssl req -x509 -newkey rsa:2048 -nodes "
                               "-keyout $ca.key -out $ca.pem -days 2 "
                               "-subj /CN=$ca >/dev/null 2>&1; done && "
                               "for n in server client; do openssl req -newkey rsa:2048 -nodes "
                               "-keyout $n.key -out $n.csr -subj /CN=$n "
                               ">/dev/null 2>&1 && openssl x509 -req -in $n.csr -CA ca.pem -CAkey "
                               "ca.key -CAcreateserial -out $n.pem "
                               "-days 2 -extfile san.ext >/dev/null 2>&1; done";
    // The output of openssl is discarded, so the exit status is the only sign that a step went
    // wrong.
    ASSERT_EQ(std::system(script.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  // Reads the whole file; a file that cannot be opened gives an empty string, not an error.
  static std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // An empty file name stands for no certificate or key, which is how a client without an identity
  // is set up. The CA is read in every case.
  static TlsConfig tls(const std::string& cert, const std::string& key, const std::string& ca) {
    return {cert.empty() ? "" : read(cert), key.empty() ? "" : read(key), read(ca)};
  }
  static inline std::filesystem::path dir_;
};

TEST_F(PeerTls, MutualTlsAdmitsOnlyCertifiedClients) {
  engine::register_step_builder("peer_test.store", &store_builder<false>);
  // The CA given to the server is the one it checks client certificates against.
  auto server = start_server(
      ServerConfig{"n", std::nullopt, tls("server.pem", "server.key", "ca.pem")}, "127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().message();
  const std::string endpoint = "https://127.0.0.1:" + std::to_string((*server)->port());
  struct Case {
    TlsConfig tls;
    bool works;
  };
  // The second client has a valid certificate but trusts the unrelated CA, so it rejects the
  // server. The third trusts the server but has no certificate to show, so the server rejects it.
  for (auto& [config_tls, works] :
       std::vector<Case>{{tls("client.pem", "client.key", "ca.pem"), true},
                         {tls("client.pem", "client.key", "other.pem"), false},
                         {tls("", "", "ca.pem"), false}}) {
    ClientConfig config{"a"};
    config.tls = config_tls;
    config.connect_timeout = 2s;
    config.call_timeout = 2s;
    auto c = run(GrpcPeerClient::connect(endpoint, config));
    // A refused handshake may show up while connecting or only at the first call: in TLS 1.3 the
    // client can finish its side before the server has judged its certificate. Both count as a
    // refusal, but a client that should work may fail at neither point.
    if (!c) {
      EXPECT_FALSE(works) << c.error().message();
      continue;
    }
    auto r = run((*c)->invoke_sub_workflow(request({"peer_test.store"}, "{}")));
    EXPECT_EQ(r.has_value(), works) << (r ? "" : r.error().message());
  }
}

}  // namespace
