// The OTLP export's settings from the caller and the OTEL_* variables, the loopback test that
// guards headers, the batch queue's bound against a collector that never answers, and the
// request a collector receives, read by protobuf's own parser.
#include "telemetry/otlp.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "runtime/in_span.h"
#include "runtime/rt.h"

namespace vornex::telemetry {
namespace {

// The lambda owns its copy of the map, so the lookup outlives the argument and the process's real
// environment is never read. A name that is not in the map gives nullopt, while one mapped to ""
// gives an empty string; the VORNEX_LOG cases below depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OtlpSettings, EndpointChoiceAndTarget) {
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string chosen, authority;
    // `is_explicit` holds just for an endpoint passed by the caller; one taken from a variable or
    // the default leaves it false.
    bool tls, is_explicit;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4317",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://x:1"}},
       "http://127.0.0.1:4317",
       "127.0.0.1:4317",
       false,
       true},
      {"",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://a.example/v1"},
        {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://b:2"}},
       "https://a.example/v1",
       "a.example:443",
       true,
       false},
      {"", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://b:2"}}, "http://b:2", "b:2", false, false},
      {"", {}, "http://localhost:4317", "localhost:4317", false, false},
      {"HTTP://[::1]:9", {}, "HTTP://[::1]:9", "[::1]:9", false, true},
      {"http://collector", {}, "http://collector", "collector:80", false, true},
  };
  for (const Case& c : cases) {
    auto s = otlp_settings(c.endpoint, "svc", env_of(c.env));
    ASSERT_TRUE(s) << c.endpoint << ": " << s.error();
    EXPECT_EQ(s->endpoint, c.chosen);
    EXPECT_EQ(s->authority, c.authority) << c.endpoint;
    EXPECT_EQ(s->tls, c.tls) << c.endpoint;
    EXPECT_EQ(s->explicit_endpoint, c.is_explicit) << c.endpoint;
    EXPECT_EQ(s->service_name, "svc");
  }
}

TEST(OtlpSettings, BadEndpointsAndCompressionFail) {
  // "localhost:4317" has no scheme and must fail as a format error, not be read as a host and
  // port.
  const std::pair<std::string, std::string> cases[] = {
      {"http://a b", "invalid URI http://a b. Reason invalid uri character"},
      {"localhost:4317", "invalid URI localhost:4317. Reason invalid format"},
      {"ftp://h:1", "invalid URI ftp://h:1. Reason unsupported scheme 'ftp'"},
      {"http://:4317", "invalid URI http://:4317. Reason invalid authority: no host"},
      {"http://h:x", "invalid URI http://h:x. Reason invalid port"},
      {"http://user:pw@h:1",
       "invalid URI http://user:pw@h:1. Reason invalid authority: user information"},
  };
  for (const auto& [endpoint, message] : cases) {
    auto s = otlp_settings(endpoint, "svc", env_of({}));
    ASSERT_FALSE(s) << endpoint;
    // Just the start of the message is compared, so text may follow the reason.
    EXPECT_TRUE(s.error().starts_with(message)) << s.error();
  }
  // Both variables are set here to show which one counts: the error names gzip from the traces
  // variable, not "br" from the general one.
  auto gzip = otlp_settings("", "s",
                            env_of({{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "gzip"},
                                    {"OTEL_EXPORTER_OTLP_COMPRESSION", "br"}}));
  EXPECT_EQ(gzip.error(),
            "feature 'gzip-compression' is required to use the compression algorithm 'gzip'");
  // "none" is refused like an unknown algorithm. Export without compression is had by leaving both
  // variables unset, as the other tests do.
  auto none = otlp_settings("", "s", env_of({{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"}}));
  EXPECT_EQ(none.error(), "unsupported compression algorithm 'none'");
}

TEST(OtlpSettings, VariablesForHeadersTimingBatchesSamplerAndFilter) {
  // The traces headers replace the general ones and are not merged with them, so "ignored" must
  // not turn up in the result.
  auto s = otlp_settings("", "s",
                         env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "ignored=1"},
                                 {"OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                                  " X-Api-Key = a%2Cb ,broken,bad key=1,grpc-x=1,ok=, n=caf%C3%A9,"
                                  "cut=%4,odd=%zz"},
                                 {"OTEL_EXPORTER_OTLP_TIMEOUT", "250"},
                                 {"OTEL_BSP_MAX_QUEUE_SIZE", "10"},
                                 {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "64"},
                                 {"OTEL_BSP_SCHEDULE_DELAY", "7"},
                                 {"OTEL_TRACES_SAMPLER", "traceidratio"},
                                 {"OTEL_TRACES_SAMPLER_ARG", "0.25"},
                                 {"OTEL_SPAN_EVENT_COUNT_LIMIT", "3"},
                                 {"VORNEX_LOG", "vornex_core=debug"}}));
  ASSERT_TRUE(s);
  using H = std::vector<std::pair<std::string, std::string>>;
  // "café" is not ASCII metadata; an item with a bad escape is left out, not sent as it stands.
  EXPECT_EQ(s->headers, (H{{"x-api-key", "a,b"}, {"ok", ""}}));
  EXPECT_EQ(s->export_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(s->max_queue, 10u);
  EXPECT_EQ(s->max_batch, 10u);  // never more than the queue holds
  EXPECT_EQ(s->schedule_delay, std::chrono::milliseconds(7));
  EXPECT_EQ(s->sampler, SamplerKind::Ratio);
  // The plain "traceidratio" name ignores the parent's decision; the default sampler checked
  // further down does follow it.
  EXPECT_FALSE(s->parent_based);
  EXPECT_EQ(s->ratio, 0.25);
  EXPECT_EQ(s->event_limit, 3u);
  // A directive covers the modules beneath its target, so "vornex_core" admits
  // "vornex_core::event_loop". A target that no directive names is off, even at error level.
  EXPECT_TRUE(s->filter.enabled(log::Level::Debug, "vornex_core::event_loop"));
  EXPECT_FALSE(s->filter.enabled(log::Level::Error, "vornex_telemetry"));

  // Defaults, and the log filter's fall-backs: "info" when invalid, nothing at all when empty.
  auto d = otlp_settings(
      "", "s", env_of({{"VORNEX_LOG", "info,===,debug"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"}}));
  ASSERT_TRUE(d);
  // A timeout of "-5" does not parse as a duration and leaves the default of ten seconds in place.
  EXPECT_EQ(d->export_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d->max_queue, 2048u);
  EXPECT_EQ(d->max_batch, 512u);
  EXPECT_EQ(d->schedule_delay, std::chrono::seconds(5));
  EXPECT_EQ(d->sampler, SamplerKind::AlwaysOn);
  EXPECT_TRUE(d->parent_based);
  // One bad directive spoils the whole value: the "debug" after "===" is not picked out and
  // applied.
  EXPECT_TRUE(d->filter.enabled(log::Level::Info, "anything"));
  EXPECT_FALSE(d->filter.enabled(log::Level::Debug, "anything"));
  auto empty = otlp_settings("", "s", env_of({{"VORNEX_LOG", ""}}));
  EXPECT_FALSE(empty->filter.enabled(log::Level::Error, "anything"));
}

TEST(OtlpLayer, AFullQueueDropsSpansWithoutWaiting) {
  // A listener that accepts connections (in its backlog) and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind, and getsockname reads it back for
  // the endpoint.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // A queue of 3 also caps the batch at 3. The 60 second export timeout keeps the stuck export
  // from giving up and making room while the test runs.
  auto layer = make_otlp_layer(
      endpoint, "s",
      env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "3"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "60000"}}));
  ASSERT_TRUE(layer) << layer.error();
  // The "off" filter and the empty sink silence the subscriber's own log lines. Spans still reach
  // the layer, which filters for itself.
  log::Subscriber subscriber(*log::Filter::parse("off"), false, [](std::string_view) {});
  subscriber.set_layer(0, *layer);
  // Of 20 spans, 3 can sit in the stuck export and 3 in the queue, which leaves 14 dropped. If the
  // exporter takes its batch only after the loop, just 3 are kept and 17 are dropped, so the check
  // is a lower bound.
  for (int i = 0; i < 20; ++i) log::make_span(subscriber, log::Level::Info, "t", "s", {}).close();
  // The first full batch is stuck in its export and the next fills the queue: the rest are dropped.
  EXPECT_GE((*layer)->dropped(), 14u);
  // False means the spans were not delivered by the deadline. Flush has to give up at its own 50
  // ms and not at the export's 60 seconds.
  EXPECT_FALSE((*layer)->flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  subscriber.set_layer(0, nullptr);
  ::close(fd);
}

namespace otlp = opentelemetry::proto;
using ExportRequest = otlp::collector::trace::v1::ExportTraceServiceRequest;

// A TraceService on 127.0.0.1 that keeps every request it parses.
class Collector final : public otlp::collector::trace::v1::TraceService::Service {
 public:
  Collector() {
    grpc::ServerBuilder builder;
    // gRPC writes the chosen port into `port_` during BuildAndStart, not in this call, so
    // `endpoint` is usable only once the constructor is done.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // The deadline of now cancels calls still running, and Shutdown returns once their handlers are
  // finished. That has to happen here: `mu_` and `requests_` are declared after `server_`, so they
  // are destroyed before it, and a late handler would touch dead members.
  ~Collector() override { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  grpc::Status Export(grpc::ServerContext*, const ExportRequest* request,
                      otlp::collector::trace::v1::ExportTraceServiceResponse*) override {
    // gRPC runs this on its own threads while the test thread may be calling `requests`.
    std::lock_guard lock(mu_);
    // The message belongs to gRPC and is gone after the handler returns, so a copy is kept.
    requests_.push_back(*request);
    return grpc::Status::OK;
  }
  // Returns a copy, so the caller can walk it without holding the lock.
  std::vector<ExportRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<ExportRequest> requests_;
};

// A repeated key would keep its last value and go unnoticed here, which is why the caller also
// checks the attribute count on the span itself. Indexing the result with a missing key inserts an
// empty value, so absence has to be tested with count.
std::map<std::string, otlp::common::v1::AnyValue> attributes_of(const otlp::trace::v1::Span& span) {
  std::map<std::string, otlp::common::v1::AnyValue> out;
  for (const auto& kv : span.attributes()) out[kv.key()] = kv.value();
  return out;
}

TEST(OtlpLayer, ACollectorReadsEveryKindOfFieldInBatches) {
  Collector collector;
  // With batches of 150, the 400 spans need at least three requests. They all fit in the default
  // queue of 2048, so none may be lost.
  auto layer = make_otlp_layer(collector.endpoint(), "svc \xc3\xbc",
                               env_of({{"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "150"},
                                       {"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "9"}}));
  ASSERT_TRUE(layer) << layer.error();
  log::Subscriber subscriber(*log::Filter::parse("off"), false, [](std::string_view) {});
  subscriber.set_layer(0, *layer);
  const std::string long_text(300, 'x');  // lengths past one byte, at every level
  for (int i = 0; i < 400; ++i) {
    std::vector<log::SpanField> fields = {
        log::SpanField::i64("neg", -5),
        log::SpanField::u64("big", 18446744073709551615ull),  // past int64: kept as text
        log::SpanField::u64("n", std::uint64_t(i)),
        log::SpanField::f64("ratio", 0.25),
        log::SpanField::boolean("flag", true),
        {"bad",
         std::string("a\xff"
                     "b\xed\xa0\x80"
                     "c"),
         log::FieldKind::Text},
        {"long", long_text, log::FieldKind::Text},
        {"otel.status_code", i % 2 ? "error" : "Ok", log::FieldKind::Text},
        {"empty", std::nullopt, log::FieldKind::Text},
    };
    // The span is handed to the layer when it closes, so each turn of the loop queues one finished
    // span.
    log::make_span(subscriber, log::Level::Info, "tgt", "span \xe2\x82\xac", std::move(fields))
        .close();
  }
  // Without the flush, a last partial batch would wait for the schedule delay, five seconds by
  // default, and the collector could be read too early.
  ASSERT_TRUE((*layer)->flush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  subscriber.set_layer(0, nullptr);

  std::vector<otlp::trace::v1::Span> spans;
  std::vector<int> sizes;
  for (const auto& request : collector.requests()) {
    ASSERT_EQ(request.resource_spans_size(), 1);
    const auto& rs = request.resource_spans(0);
    ASSERT_EQ(rs.resource().attributes_size(), 1);
    EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
    EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc \xc3\xbc");
    ASSERT_EQ(rs.scope_spans_size(), 1);
    EXPECT_EQ(rs.scope_spans(0).scope().name(), "vornex");
    sizes.push_back(rs.scope_spans(0).spans_size());
    for (const auto& span : rs.scope_spans(0).spans()) spans.push_back(span);
  }
  ASSERT_EQ(spans.size(), 400u);
  // Only the first size is fixed; how the rest is cut depends on when the exporter wakes.
  EXPECT_EQ(sizes.front(), 150);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto& span = spans[i];
    EXPECT_EQ(span.name(), "span \xe2\x82\xac");
    // Ids travel as raw bytes, 16 for a trace and 8 for a span, not as hex text of twice that
    // length.
    EXPECT_EQ(span.trace_id().size(), 16u);
    EXPECT_EQ(span.span_id().size(), 8u);
    // No span is current when these open, so each is a root.
    EXPECT_TRUE(span.parent_span_id().empty());
    EXPECT_EQ(span.kind(), otlp::trace::v1::Span::SPAN_KIND_INTERNAL);
    EXPECT_GT(span.start_time_unix_nano(), 0u);
    // Equal times are allowed, since a span closed at once can start and end on the same clock
    // reading.
    EXPECT_LE(span.start_time_unix_nano(), span.end_time_unix_nano());
    // The status comes from the "otel.status_code" field, in either letter case, and the field
    // stays an attribute as well. Using the parity of `i` relies on spans arriving in the order
    // they closed, which the check of "n" confirms.
    EXPECT_EQ(span.status().code(), i % 2 ? otlp::trace::v1::Status::STATUS_CODE_ERROR
                                          : otlp::trace::v1::Status::STATUS_CODE_OK);
    // Eight recorded fields and thread.id fill the limit of nine; thread.name ("main": the spans
    // open on the process's main thread) and target are dropped.
    auto a = attributes_of(span);
    EXPECT_EQ(span.attributes_size(), 9);
    // "empty" has no value and counts neither as recorded nor as dropped: 8 fields plus thread.id,
    // thread.name and target make 11, and 11 less the limit of 9 is 2.
    EXPECT_EQ(span.dropped_attributes_count(), 2u);
    EXPECT_EQ(a["neg"].int_value(), -5);
    EXPECT_EQ(a["big"].string_value(), "18446744073709551615");
    EXPECT_EQ(a["n"].int_value(), std::int64_t(i));
    EXPECT_EQ(a["ratio"].double_value(), 0.25);
    EXPECT_TRUE(a["flag"].bool_value());
    // The lone 0xff becomes one U+FFFD. The bytes ED A0 80 would encode a surrogate, which UTF-8
    // forbids, and since A0 may not follow ED, each of the three bytes is replaced on its own.
    EXPECT_EQ(a["bad"].string_value(),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
              "c");
    EXPECT_EQ(a["long"].string_value(), long_text);
    EXPECT_EQ(a["otel.status_code"].string_value(), i % 2 ? "error" : "Ok");
    EXPECT_EQ(a.count("empty"), 0u);
    EXPECT_GT(a["thread.id"].int_value(), 0);
  }
}

// Parent ids, events with their fields, level and target, the event limit, and the thread.
TEST(OtlpLayer, ACollectorReadsParentsEventsAndThreads) {
  Collector collector;
  auto layer =
      make_otlp_layer(collector.endpoint(), "svc", env_of({{"OTEL_SPAN_EVENT_COUNT_LIMIT", "2"}}));
  ASSERT_TRUE(layer) << layer.error();
  log::Subscriber subscriber(*log::Filter::parse("off"), false, [](std::string_view) {});
  subscriber.set_layer(0, *layer);
  rt::RuntimeOptions options;
  options.worker_threads = 1;
  rt::Runtime runtime(options);
  runtime.block_on([](log::Subscriber& s) -> rt::awaitable<void> {
    log::Span run = log::make_span(s, log::Level::Info, "t.run", "run", {});
    // `in_span` makes `run` the current span while the inner coroutine runs, which is how `step`
    // finds its parent without being given one. Both spans end with their scopes, the inner first,
    // so both are closed when block_on returns.
    co_await rt::in_span(run, [](log::Subscriber& s) -> rt::awaitable<void> {
      log::Span step = log::make_span(s, log::Level::Info, "t.step", "step", {});
      // Events go to the span that is current, so they land on `step` and `run` ends up with none.
      co_await rt::in_span(step, [](log::Subscriber& s) -> rt::awaitable<void> {
        // A cut sequence then "A": one U+FFFD for the cut part, as everywhere else.
        s.event(log::Level::Warn, "t.ev", "first",
                {{"k", "v"},
                 {"cut",
                  "\xe2\x82"
                  "A"}});
        s.event(log::Level::Debug, "t.ev", "below the layer's filter (info)");
        s.event(log::Level::Error, "t.ev", "second");
        s.event(log::Level::Info, "t.ev", "third: past the limit");
        co_return;
      }(s));
    }(s));
  }(subscriber));
  ASSERT_TRUE((*layer)->flush(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  subscriber.set_layer(0, nullptr);

  std::map<std::string, otlp::trace::v1::Span> spans;
  // The two spans may come in one request or in two, so they are gathered by name.
  for (const auto& request : collector.requests())
    for (const auto& span : request.resource_spans(0).scope_spans(0).spans())
      spans[span.name()] = span;
  ASSERT_EQ(spans.size(), 2u);
  const auto& run = spans["run"];
  const auto& step = spans["step"];
  EXPECT_TRUE(run.parent_span_id().empty());
  EXPECT_EQ(step.trace_id(), run.trace_id());
  EXPECT_EQ(step.parent_span_id(), run.span_id());
  EXPECT_NE(step.span_id(), run.span_id());
  EXPECT_EQ(run.events_size(), 0);
  EXPECT_FALSE(run.has_status());

  ASSERT_EQ(step.events_size(), 2);
  // Only "third" counts as dropped, being past the limit of two. The debug event was filtered out
  // before the limit applied and is not counted.
  EXPECT_EQ(step.dropped_events_count(), 1u);
  std::vector<std::vector<std::pair<std::string, std::string>>> events;
  for (const auto& e : step.events()) {
    EXPECT_GE(e.time_unix_nano(), step.start_time_unix_nano());
    EXPECT_LE(e.time_unix_nano(), step.end_time_unix_nano());
    // The event's name goes first under an empty key, so one comparison checks name, attributes
    // and their order. Level and target come after the caller's own fields.
    std::vector<std::pair<std::string, std::string>> kvs{{"", e.name()}};
    for (const auto& kv : e.attributes()) kvs.emplace_back(kv.key(), kv.value().string_value());
    events.push_back(std::move(kvs));
  }
  using KV = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(events[0], (KV{{"", "first"},
                           {"k", "v"},
                           {"cut",
                            "\xef\xbf\xbd"
                            "A"},
                           {"level", "WARN"},
                           {"target", "t.ev"}}));
  EXPECT_EQ(events[1], (KV{{"", "second"}, {"level", "ERROR"}, {"target", "t.ev"}}));

  // The thread the span opened on: "main" only for the process's main thread.
  auto a = attributes_of(step);
  EXPECT_GT(a["thread.id"].int_value(), 0);
  // On Linux the main thread's id equals the process id. Comparing the two sides as booleans lets
  // the test hold whichever thread ran the coroutine.
  EXPECT_EQ(a.count("thread.name") && a["thread.name"].string_value() == "main",
            a["thread.id"].int_value() == std::int64_t(::getpid()));
  EXPECT_EQ(a["target"].string_value(), "t.step");
  EXPECT_EQ(step.dropped_attributes_count(), 0u);
}

}  // namespace
}  // namespace vornex::telemetry
