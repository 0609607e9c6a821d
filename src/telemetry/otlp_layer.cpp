// The OTLP layer: ids and sampling as spans open, span events, and the batch thread that turns
// closed spans into OTLP requests and sends them over gRPC.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "base/ca_roots.h"
#include "base/url.h"
#include "base/utf8.h"
#include "telemetry/otlp.h"

namespace vornex::telemetry {
namespace {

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

// Writes the protobuf wire form of the export request straight into one buffer that the batch
// thread keeps from batch to batch: no message objects, no allocation per span once the buffer
// has grown to a batch's size. A nested message's length goes in front of it once it is written
// (one byte is kept for it; a longer length moves the message up).
class Writer {
 public:
  enum Wire : std::uint8_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

  void clear() { out_.clear(); }
  const std::string& bytes() const { return out_; }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void tag(int field, Wire wire) { varint((std::uint64_t(field) << 3) | wire); }
  void uint_field(int field, std::uint64_t v) {
    tag(field, kVarint);
    varint(v);
  }
  void int_field(int field, std::int64_t v) { uint_field(field, static_cast<std::uint64_t>(v)); }
  void fixed64_field(int field, std::uint64_t v) {
    tag(field, kFixed64);
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, 8);
  }
  void double_field(int field, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fixed64_field(field, bits);
  }
  void bytes_field(int field, const void* data, std::size_t n) {
    tag(field, kLen);
    varint(n);
    out_.append(static_cast<const char*>(data), n);
  }
  // Protobuf strings must be UTF-8: anything else is sent with U+FFFD in place of the bad bytes,
  // so one odd value cannot make the collector refuse the whole batch.
  void string_field(int field, std::string_view s) {
    if (base::utf8::valid(s)) return bytes_field(field, s.data(), s.size());
    const std::string repaired = base::utf8::decode_lossy(s);
    bytes_field(field, repaired.data(), repaired.size());
  }

  /// Opens a nested message of `field`; `close` with the returned mark ends it.
  std::size_t open(int field) {
    tag(field, kLen);
    out_.push_back('\0');
    return out_.size();
  }
  void close(std::size_t mark) {
    const std::size_t n = out_.size() - mark;
    char len[10];
    std::size_t w = 0;
    for (std::uint64_t v = n;; v >>= 7) {
      len[w++] = static_cast<char>(v >= 0x80 ? (v | 0x80) : v);
      if (v < 0x80) break;
    }
    if (w > 1) out_.insert(mark, w - 1, '\0');
    std::memcpy(out_.data() + mark - 1, len, w);
  }

 private:
  std::string out_;
};

// OTLP field numbers (opentelemetry/proto, trace v1 and common v1).
namespace pb {
constexpr int kRequestResourceSpans = 1;
constexpr int kResourceSpansResource = 1, kResourceSpansScopeSpans = 2;
constexpr int kResourceAttributes = 1;
constexpr int kScopeSpansScope = 1, kScopeSpansSpans = 2;
constexpr int kScopeName = 1;
constexpr int kSpanTraceId = 1, kSpanSpanId = 2, kSpanParentSpanId = 4, kSpanName = 5,
              kSpanKind = 6, kSpanStart = 7, kSpanEnd = 8, kSpanAttributes = 9,
              kSpanDroppedAttributes = 10, kSpanEvents = 11, kSpanDroppedEvents = 12,
              kSpanStatus = 15;
constexpr int kEventTime = 1, kEventName = 2, kEventAttributes = 3;
constexpr int kStatusCode = 3;
constexpr int kKeyValueKey = 1, kKeyValueValue = 2;
constexpr int kAnyString = 1, kAnyBool = 2, kAnyInt = 3, kAnyDouble = 4;
constexpr int kSpanKindInternal = 1;
constexpr int kStatusOk = 1, kStatusError = 2;
}  // namespace pb

void string_attribute(Writer& w, int field, std::string_view key, std::string_view value) {
  const auto kv = w.open(field);
  w.string_field(pb::kKeyValueKey, key);
  const auto any = w.open(pb::kKeyValueValue);
  w.string_field(pb::kAnyString, value);
  w.close(any);
  w.close(kv);
}

void int_attribute(Writer& w, int field, std::string_view key, std::int64_t value) {
  const auto kv = w.open(field);
  w.string_field(pb::kKeyValueKey, key);
  const auto any = w.open(pb::kKeyValueValue);
  w.int_field(pb::kAnyInt, value);
  w.close(any);
  w.close(kv);
}

// A span field as an attribute: numbers and flags as such when their text reads as one.
void field_attribute(Writer& w, const log::SpanField& field) {
  const std::string& text = *field.value;
  auto parsed = [&](auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
  };
  const auto kv = w.open(pb::kSpanAttributes);
  w.string_field(pb::kKeyValueKey, field.name);
  const auto any = w.open(pb::kKeyValueValue);
  bool done = false;
  switch (field.kind) {
    case log::FieldKind::Int: {
      std::int64_t v = 0;
      if ((done = parsed(v))) w.int_field(pb::kAnyInt, v);
      break;
    }
    case log::FieldKind::UInt: {
      std::uint64_t v = 0;
      // Beyond the signed range OTLP has no integer for it: the text keeps the exact value.
      if ((done = parsed(v) && v <= std::uint64_t(INT64_MAX)))
        w.int_field(pb::kAnyInt, std::int64_t(v));
      break;
    }
    case log::FieldKind::Float: {
      double v = 0;
      if ((done = parsed(v))) w.double_field(pb::kAnyDouble, v);
      break;
    }
    case log::FieldKind::Bool:
      w.uint_field(pb::kAnyBool, text == "true" ? 1 : 0);
      done = true;
      break;
    case log::FieldKind::Text:
      break;
  }
  if (!done) w.string_field(pb::kAnyString, text);
  w.close(any);
  w.close(kv);
}

// The span's status code from its "otel.status_code" field: OK or ERROR in any case, else none.
int status_of(const std::vector<log::SpanField>& fields) {
  auto same = [](std::string_view a, std::string_view upper) {
    if (a.size() != upper.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      if (c != upper[i]) return false;
    }
    return true;
  };
  for (const auto& f : fields) {
    if (f.name != "otel.status_code" || !f.value) continue;
    if (same(*f.value, "OK")) return pb::kStatusOk;
    if (same(*f.value, "ERROR")) return pb::kStatusError;
  }
  return 0;
}

std::string_view upper_level(log::Level level) {
  switch (level) {
    case log::Level::Off:
      return "OFF";
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return "WARN";
    case log::Level::Info:
      return "INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return "INFO";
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
  std::unique_ptr<grpc::GenericStub> stub;
  Writer writer;                                 // the batch thread's, kept from batch to batch
  std::vector<std::unique_ptr<OtlpSpan>> batch;  // likewise

  std::mutex mu;
  std::condition_variable wake;     // the batch thread waits here
  std::condition_variable flushed;  // flush callers wait here
  std::vector<std::unique_ptr<OtlpSpan>> queue;
  std::uint64_t dropped = 0;
  std::uint64_t flush_requested = 0;
  std::uint64_t flush_done = 0;
  bool stop = false;

  void run();
  void encode();
  void send();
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
      batch.assign(std::make_move_iterator(queue.begin()),
                   std::make_move_iterator(queue.begin() + n));
      queue.erase(queue.begin(), queue.begin() + n);
      lock.unlock();
      send();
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

void OtlpLayer::Shared::encode() {
  Writer& w = writer;
  w.clear();
  const auto resource_spans = w.open(pb::kRequestResourceSpans);
  const auto resource = w.open(pb::kResourceSpansResource);
  string_attribute(w, pb::kResourceAttributes, "service.name", settings.service_name);
  w.close(resource);
  const auto scope_spans = w.open(pb::kResourceSpansScopeSpans);
  const auto scope = w.open(pb::kScopeSpansScope);
  w.string_field(pb::kScopeName, "vornex");
  w.close(scope);
  for (const auto& s : batch) {
    const auto span = w.open(pb::kScopeSpansSpans);
    w.bytes_field(pb::kSpanTraceId, s->trace_id.data(), s->trace_id.size());
    w.bytes_field(pb::kSpanSpanId, s->span_id.data(), s->span_id.size());
    if (s->has_parent)
      w.bytes_field(pb::kSpanParentSpanId, s->parent_id.data(), s->parent_id.size());
    w.string_field(pb::kSpanName, s->name);
    w.uint_field(pb::kSpanKind, pb::kSpanKindInternal);
    w.fixed64_field(pb::kSpanStart, unix_nanos(s->start));
    w.fixed64_field(pb::kSpanEnd, unix_nanos(s->end));
    std::size_t attributes = 0;
    std::uint32_t dropped_attributes = 0;
    auto room = [&] {
      if (attributes < settings.attribute_limit) {
        ++attributes;
        return true;
      }
      ++dropped_attributes;
      return false;
    };
    for (const auto& f : s->fields)
      if (f.value && room()) field_attribute(w, f);
    if (room()) int_attribute(w, pb::kSpanAttributes, "thread.id", s->thread.id);
    if (s->thread.name && room())
      string_attribute(w, pb::kSpanAttributes, "thread.name", *s->thread.name);
    if (room()) string_attribute(w, pb::kSpanAttributes, "target", s->target);
    if (dropped_attributes != 0) w.uint_field(pb::kSpanDroppedAttributes, dropped_attributes);
    for (const auto& e : s->events) {
      const auto event = w.open(pb::kSpanEvents);
      w.fixed64_field(pb::kEventTime, unix_nanos(e.time));
      w.string_field(pb::kEventName, e.name);
      for (const auto& [key, value] : e.fields)
        string_attribute(w, pb::kEventAttributes, key, value);
      string_attribute(w, pb::kEventAttributes, "level", upper_level(e.level));
      string_attribute(w, pb::kEventAttributes, "target", e.target);
      w.close(event);
    }
    if (s->dropped_events != 0) w.uint_field(pb::kSpanDroppedEvents, s->dropped_events);
    if (const int code = status_of(s->fields); code != 0) {
      const auto status = w.open(pb::kSpanStatus);
      w.uint_field(pb::kStatusCode, code);
      w.close(status);
    }
    w.close(span);
  }
  w.close(scope_spans);
  w.close(resource_spans);
}

void OtlpLayer::Shared::send() {
  encode();
  const std::size_t spans = batch.size();
  batch.clear();  // the spans go here, on this thread, before the wait for the answer

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() +
                       std::min(settings.export_timeout, settings.batch_timeout));
  for (const auto& [key, value] : settings.headers) context.AddMetadata(key, value);
  grpc::Slice slice(writer.bytes().data(), writer.bytes().size());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  // A queue of this call's own, waited on right here: the call needs no other thread.
  grpc::CompletionQueue cq;
  auto call = stub->PrepareUnaryCall(
      &context, "/opentelemetry.proto.collector.trace.v1.TraceService/Export", request, &cq);
  call->StartCall();
  call->Finish(&response, &status, this);
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok) || !ok)
    status = grpc::Status(grpc::StatusCode::INTERNAL, "the export's completion queue failed");
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  // Rejected spans in a successful answer still count as exported: the collector chose to.
  if (!status.ok())
    VX_ERROR(kOtlpTarget, "OTLP export of {} spans to {} failed: {} (code {})", spans,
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
  shared->stub = std::make_unique<grpc::GenericStub>(channel);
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
