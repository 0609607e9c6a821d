// The OTLP layer: ids and sampling as spans open, span events, and the batch thread that turns
// closed spans into OTLP requests and sends them over gRPC.
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/ca_roots.h"
#include "base/url.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "telemetry/otlp.h"

namespace vornex::telemetry {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace otel = opentelemetry::proto;

constexpr const char* kThreadName = "OpenTelemetry.Traces.BatchProcessor";

// splitmix64 per thread, seeded from the system's random source: ids need to be unique and
// unpredictable enough for tracing, and taking them must not lock.
std::uint64_t random_u64() {
  thread_local std::uint64_t state = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

template <std::size_t N>
void fill_random(std::array<std::uint8_t, N>& out) {
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = random_u64();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = std::uint8_t(r >> (8 * j));
    }
  } while (out == std::array<std::uint8_t, N>{});  // an all-zero id is invalid
}

// The creating thread, as exported: its kernel id, and its name ("main" for the process's main
// thread; none for a thread nobody named, which only carries the process's name on).
struct ThreadInfo {
  std::int64_t id = 0;
  std::shared_ptr<const std::string> name;
};

const ThreadInfo& this_thread_info() {
  thread_local const ThreadInfo info = [] {
    ThreadInfo t;
    t.id = static_cast<std::int64_t>(::syscall(SYS_gettid));
    if (t.id == static_cast<std::int64_t>(::getpid())) {
      t.name = std::make_shared<const std::string>("main");
      return t;
    }
    // A thread starts with its creator's name; the process's name means nobody named this one.
    static const std::string process = [] {
      std::string name;
      std::getline(std::ifstream("/proc/self/comm"), name);
      return name;
    }();
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0' &&
        name != process)
      t.name = std::make_shared<const std::string>(name);
    return t;
  }();
  return info;
}

struct OtlpEvent {
  std::string name;
  std::chrono::system_clock::time_point time;
  log::Level level;
  std::string_view target;
  std::vector<log::Field> fields;
};

// The layer's data of one span, from its opening until the batch thread has exported it.
struct OtlpSpan final : log::SpanExtension {
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::array<std::uint8_t, 8> parent_id{};
  bool has_parent = false;
  bool sampled = true;
  ThreadInfo thread;
  std::vector<OtlpEvent> events;
  std::uint32_t dropped_events = 0;
  // Taken from the span when it closes.
  std::string_view name;
  std::string_view target;
  std::vector<log::SpanField> fields;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Protobuf strings must be UTF-8: anything else is sent with U+FFFD in place of the bad bytes, so
// one odd value cannot make the collector refuse the whole batch.
std::string utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xe  ? 3
                      : (c >> 3) == 0x1e ? 4
                                         : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t j = 1; ok && j < len; ++j)
      ok = (static_cast<unsigned char>(s[i + j]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      std::uint32_t cp = c & (0x7f >> len);
      for (std::size_t j = 1; j < len; ++j)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + j]) & 0x3f);
      ok = cp >= (len == 2   ? 0x80u
                  : len == 3 ? 0x800u
                             : 0x10000u) &&
           cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  return out;
}

void set_value(otel::common::v1::AnyValue* value, const log::SpanField& field) {
  const std::string& text = *field.value;
  auto parsed = [&](auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  switch (field.kind) {
    case log::FieldKind::Int: {
      std::int64_t v = 0;
      if (parsed(v)) return value->set_int_value(v);
      break;
    }
    case log::FieldKind::UInt: {
      std::uint64_t v = 0;
      // Beyond the signed range OTLP has no integer for it: the text keeps the exact value.
      if (parsed(v) && v <= std::uint64_t(INT64_MAX)) return value->set_int_value(std::int64_t(v));
      break;
    }
    case log::FieldKind::Float: {
      double v = 0;
      if (parsed(v)) return value->set_double_value(v);
      break;
    }
    case log::FieldKind::Bool:
      return value->set_bool_value(text == "true");
    case log::FieldKind::Text:
      break;
  }
  value->set_string_value(utf8(text));
}

otel::trace::v1::Status::StatusCode status_of(const std::vector<log::SpanField>& fields) {
  for (const auto& f : fields) {
    if (f.name != "otel.status_code" || !f.value) continue;
    std::string v;
    for (char c : *f.value) v.push_back((c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c);
    if (v == "OK") return otel::trace::v1::Status::STATUS_CODE_OK;
    if (v == "ERROR") return otel::trace::v1::Status::STATUS_CODE_ERROR;
  }
  return otel::trace::v1::Status::STATUS_CODE_UNSET;
}

std::string upper_level(log::Level level) {
  std::string s(log::level_name(level));
  for (char& c : s) c = char(c - 'a' + 'A');
  return s;
}

// TLS against the system's roots, handed to gRPC in memory: its own search knows neither
// SSL_CERT_FILE / SSL_CERT_DIR nor every distribution's bundle. Nothing found leaves it to that
// search, which then fails the handshake.
std::shared_ptr<grpc::ChannelCredentials> credentials(bool tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = base::ca_roots_pem(base::system_ca_roots());
  return grpc::SslCredentials(options);
}

}  // namespace

struct OtlpLayer::Shared {
  OtlpSettings settings;
  std::unique_ptr<collector::TraceService::Stub> stub;

  std::mutex mu;
  std::condition_variable wake;     // the batch thread waits here
  std::condition_variable flushed;  // flush callers wait here
  std::vector<std::unique_ptr<OtlpSpan>> queue;
  std::uint64_t dropped = 0;
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  bool stop = false;

  void run();
  void send(std::vector<std::unique_ptr<OtlpSpan>> batch);
};

void OtlpLayer::Shared::run() {
  std::unique_lock lock(mu);
  auto next_export = std::chrono::steady_clock::now() + settings.schedule_delay;
  for (;;) {
    wake.wait_until(lock, next_export, [&] {
      return stop || queue.size() >= settings.max_batch || flush_requested > flush_done;
    });
    const std::uint64_t flush_target = flush_requested;
    const bool due = std::chrono::steady_clock::now() >= next_export;
    const bool everything = due || stop || flush_target > flush_done;
    // Whole batches when the size is reached; everything when the delay passed or on a flush.
    while (!queue.empty() && (everything || queue.size() >= settings.max_batch)) {
      std::size_t n = std::min(queue.size(), settings.max_batch);
      std::vector<std::unique_ptr<OtlpSpan>> batch(std::make_move_iterator(queue.begin()),
                                                   std::make_move_iterator(queue.begin() + n));
      queue.erase(queue.begin(), queue.begin() + n);
      lock.unlock();
      send(std::move(batch));
      lock.lock();
    }
    if (due) next_export = std::chrono::steady_clock::now() + settings.schedule_delay;
    if (flush_target > flush_done) {
      flush_done = flush_target;
      flushed.notify_all();
    }
    if (stop) return;
  }
}

void OtlpLayer::Shared::send(std::vector<std::unique_ptr<OtlpSpan>> batch) {
  collector::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  auto* service = resource_spans->mutable_resource()->add_attributes();
  service->set_key("service.name");
  service->mutable_value()->set_string_value(utf8(settings.service_name));
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name("vornex");
  for (const auto& s : batch) {
    auto* span = scope_spans->add_spans();
    span->set_trace_id(s->trace_id.data(), s->trace_id.size());
    span->set_span_id(s->span_id.data(), s->span_id.size());
    if (s->has_parent) span->set_parent_span_id(s->parent_id.data(), s->parent_id.size());
    span->set_name(utf8(s->name));
    span->set_kind(otel::trace::v1::Span::SPAN_KIND_INTERNAL);
    span->set_start_time_unix_nano(unix_nanos(s->start));
    span->set_end_time_unix_nano(unix_nanos(s->end));
    std::uint32_t dropped_attributes = 0;
    auto add = [&](std::string_view key) -> otel::common::v1::AnyValue* {
      if (std::size_t(span->attributes_size()) >= settings.attribute_limit) {
        ++dropped_attributes;
        return nullptr;
      }
      auto* kv = span->add_attributes();
      kv->set_key(utf8(key));
      return kv->mutable_value();
    };
    for (const auto& f : s->fields)
      if (f.value)
        if (auto* v = add(f.name)) set_value(v, f);
    if (auto* v = add("thread.id")) v->set_int_value(s->thread.id);
    if (s->thread.name)
      if (auto* v = add("thread.name")) v->set_string_value(utf8(*s->thread.name));
    if (auto* v = add("target")) v->set_string_value(utf8(s->target));
    span->set_dropped_attributes_count(dropped_attributes);
    for (const auto& e : s->events) {
      auto* event = span->add_events();
      event->set_name(utf8(e.name));
      event->set_time_unix_nano(unix_nanos(e.time));
      for (const auto& [key, value] : e.fields) {
        auto* kv = event->add_attributes();
        kv->set_key(utf8(key));
        kv->mutable_value()->set_string_value(utf8(value));
      }
      auto* level = event->add_attributes();
      level->set_key("level");
      level->mutable_value()->set_string_value(upper_level(e.level));
      auto* target = event->add_attributes();
      target->set_key("target");
      target->mutable_value()->set_string_value(utf8(e.target));
    }
    span->set_dropped_events_count(s->dropped_events);
    if (auto code = status_of(s->fields); code != otel::trace::v1::Status::STATUS_CODE_UNSET)
      span->mutable_status()->set_code(code);
  }

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::min(settings.export_timeout, settings.batch_timeout));
  for (const auto& [key, value] : settings.headers) context.AddMetadata(key, value);
  collector::ExportTraceServiceResponse response;
  grpc::Status status = stub->Export(&context, request, &response);
  // Rejected spans in a successful answer still count as exported: the collector chose to.
  if (!status.ok())
    VX_ERROR(kOtlpTarget, "OTLP export of {} spans to {} failed: {} (code {})", batch.size(),
             settings.endpoint, status.error_message(), int(status.error_code()));
}

OtlpLayer::OtlpLayer(const OtlpSettings& settings, std::shared_ptr<Shared> shared)
    : log::Layer(settings.filter),
      shared_(std::move(shared)),
      sampler_(settings.sampler),
      parent_based_(settings.parent_based),
      ratio_(settings.ratio),
      event_limit_(settings.event_limit) {}

std::expected<std::shared_ptr<OtlpLayer>, std::string> OtlpLayer::start(OtlpSettings settings) {
  auto shared = std::make_shared<Shared>();
  grpc::ChannelArguments args;
  // The connection opens at the first export, not here.
  auto channel = grpc::CreateCustomChannel(settings.authority, credentials(settings.tls), args);
  shared->stub = collector::TraceService::NewStub(channel);
  shared->settings = std::move(settings);
  shared->queue.reserve(shared->settings.max_batch);
  try {
    std::thread thread([shared] { shared->run(); });
    // The system keeps 15 bytes of a thread's name.
    pthread_setname_np(thread.native_handle(), std::string(kThreadName).substr(0, 15).c_str());
    thread.detach();  // it ends on its own once the layer asks it to stop
  } catch (const std::system_error&) {
    return std::unexpected("Failed to spawn thread");
  }
  return std::shared_ptr<OtlpLayer>(new OtlpLayer(shared->settings, shared));
}

OtlpLayer::~OtlpLayer() {
  // The thread sends what is queued and ends; nobody waits for it here, since the last span of a
  // replaced layer may close on a runtime worker.
  std::lock_guard lock(shared_->mu);
  shared_->stop = true;
  shared_->wake.notify_one();
}

std::unique_ptr<log::SpanExtension> OtlpLayer::on_new_span(const log::SpanRecord&,
                                                           log::SpanExtension* parent) {
  auto span = std::make_unique<OtlpSpan>();
  auto decide = [&] {
    switch (sampler_) {
      case SamplerKind::AlwaysOn:
        return true;
      case SamplerKind::AlwaysOff:
        return false;
      case SamplerKind::Ratio: {
        std::uint64_t low = 0;
        for (int i = 8; i < 16; ++i) low = (low << 8) | span->trace_id[i];
        return double(low >> 11) < ratio_ * double(std::uint64_t{1} << 53);
      }
    }
    return true;
  };
  if (auto* p = static_cast<OtlpSpan*>(parent)) {
    span->trace_id = p->trace_id;
    span->parent_id = p->span_id;
    span->has_parent = true;
    span->sampled = parent_based_ ? p->sampled : decide();
  } else {
    fill_random(span->trace_id);
    span->sampled = decide();
  }
  fill_random(span->span_id);
  span->thread = this_thread_info();
  return span;
}

void OtlpLayer::on_event(log::SpanExtension& ext, const log::EventInfo& event) {
  auto& span = static_cast<OtlpSpan&>(ext);
  if (!span.sampled) return;
  if (span.events.size() >= event_limit_) {
    ++span.dropped_events;
    return;
  }
  span.events.push_back(
      OtlpEvent{std::string(event.message), event.time, event.level, event.target, event.fields});
}

void OtlpLayer::on_close(const log::SpanRecord& record, std::unique_ptr<log::SpanExtension> ext) {
  std::unique_ptr<OtlpSpan> span(static_cast<OtlpSpan*>(ext.release()));
  if (!span || !span->sampled) return;
  span->name = record.name;
  span->target = record.target;
  span->fields = record.fields;
  span->start = record.start;
  span->end = record.end;
  std::lock_guard lock(shared_->mu);
  if (shared_->queue.size() >= shared_->settings.max_queue) {
    ++shared_->dropped;
    return;
  }
  shared_->queue.push_back(std::move(span));
  // One wake-up per full batch; the delay takes care of the rest.
  if (shared_->queue.size() == shared_->settings.max_batch) shared_->wake.notify_one();
}

bool OtlpLayer::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mu);
  const std::uint64_t target = ++shared_->flush_requested;
  shared_->wake.notify_one();
  return shared_->flushed.wait_until(lock, deadline, [&] { return shared_->flush_done >= target; });
}

std::uint64_t OtlpLayer::dropped() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dropped;
}

std::expected<std::shared_ptr<OtlpLayer>, std::string> make_otlp_layer(const std::string& endpoint,
                                                                       std::string service_name,
                                                                       const EnvLookup& env) {
  auto settings = otlp_settings(endpoint, std::move(service_name), env);
  if (!settings) return std::unexpected(settings.error());
  if (!settings->tls && !settings->headers.empty() && !base::is_loopback_host(settings->host)) {
    if (settings->explicit_endpoint) {
      VX_WARN(kOtlpTarget, "OTLP headers are sent without TLS to {}", settings->endpoint);
    } else {
      // Credentials over plaintext go only where the caller pointed them.
      VX_WARN(kOtlpTarget,
              "OTLP headers are not sent to {}: it is not a loopback host and the connection has "
              "no TLS; use an https "
              "endpoint or name the endpoint in OtlpConfig",
              settings->endpoint);
      settings->headers.clear();
    }
  }
  return OtlpLayer::start(std::move(*settings));
}

}  // namespace vornex::telemetry
