// The Langfuse span layer: per-span records, trace and parent links, and the ingestion event
// built when a span closes.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <utility>

#include "serde/serde.h"
#include "serde/uuid.h"
#include "telemetry/langfuse.h"

namespace vornex::telemetry {
namespace {

// Run spans are the roots of the linking rules: they become traces, and their children take the
// run's id as both trace and parent.
bool is_run_span(std::string_view name) {
  return name == "workflow.run" || name == "pipeline.run";
}

enum class EventKind { None, Trace, Span, Generation };

// Names are compared whole, so a longer name that merely starts like one of these gives None, and
// `on_close` then sends nothing for that span.
EventKind event_kind(std::string_view name) {
  if (is_run_span(name)) return EventKind::Trace;
  if (name == "workflow.step" || name == "pipeline.stage" || name == "pipeline.stage.sequential" ||
      name == "pipeline.stage.parallel")
    return EventKind::Span;
  if (name == "llm.complete" || name == "llm.stream") return EventKind::Generation;
  return EventKind::None;
}

std::string_view event_type(EventKind kind) {
  switch (kind) {
    case EventKind::Trace:
      return "trace-create";
    case EventKind::Span:
      return "span-create";
    case EventKind::Generation:
      return "generation-create";
    case EventKind::None:
      break;
  }
  return "";
}

// Null when the field is missing or is not a string. The pointer refers into `fields`, so it must
// not be used after that entry is changed or moved away.
const std::string* string_field(const json::Value& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A later value replaces an earlier one under the same name; a field without a value is skipped,
// so it does not erase what was stored.
void store_fields(json::Value& fields, const std::vector<log::SpanField>& given) {
  for (const log::SpanField& f : given)
    if (f.value) fields[std::string(f.name)] = langfuse_field_value(f);
}

/// The first of `names` present in `fields`: its text when it is a string, else `fallback`.
std::string name_from(const json::Value& fields, std::string_view first, std::string_view second,
                      std::string_view fallback) {
  for (std::string_view name : {first, second}) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    // The first name present decides, even when it is no string: the result is then `fallback`,
    // and the second name is not tried.
    return it->is_string() ? it->get<std::string>() : std::string(fallback);
  }
  return std::string(fallback);
}

// Compares with "error" ignoring ASCII case, so "ERROR" and "Error" match. The length test rejects
// "errors" and keeps the indexing within bounds.
bool is_error_status(const json::Value& fields) {
  const std::string* status = string_field(fields, "otel.status_code");
  if (status == nullptr || status->size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    char c = (*status)[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != "error"[i]) return false;
  }
  return true;
}

// Copies the fields into metadata, then fills the body by kind, then wraps it in an envelope. A
// trace uses neither `end`, `trace_id` nor `parent_id`; spans and generations use all three.
json::Value build_event(EventKind kind, std::string_view span_name,
                        const std::string& observation_id,
                        const std::optional<std::string>& trace_id,
                        const std::optional<std::string>& parent_id, json::Value fields,
                        const std::string& start, const std::string& end) {
  const bool generation = kind == EventKind::Generation;
  json::Value metadata = json::Value::object();
  for (auto& [key, value] : fields.items()) {
    if (key.starts_with('_')) continue;
    // In a generation these values go to `model`, `name` and `usage` below, so they are kept out
    // of metadata. Other kinds keep them there.
    if (generation && (key == "prompt_tokens" || key == "completion_tokens" ||
                       key == "total_tokens" || key == "model" || key == "provider"))
      continue;
    // Copied, not moved, because the name, level and usage are still read from `fields`
    // afterwards.
    metadata[key] = value;
  }

  json::Value body = json::Value::object();
  body["id"] = observation_id;
  body["metadata"] = std::move(metadata);
  if (kind == EventKind::Trace) {
    body["name"] = name_from(fields, "workflow_name", "pipeline_name", span_name);
    body["timestamp"] = start;
  } else {
    body["startTime"] = start;
    body["endTime"] = end;
    // A span with no run above it has no trace id and is sent under "unknown".
    body["traceId"] = trace_id.value_or("unknown");
    if (parent_id) body["parentObservationId"] = *parent_id;
    if (kind == EventKind::Span) {
      body["name"] = name_from(fields, "step_name", "stage_name", span_name);
      body["level"] = is_error_status(fields) ? "ERROR" : "DEFAULT";
    } else {
      const std::string* model = string_field(fields, "model");
      const std::string model_text = model != nullptr ? *model : "unknown";
      const std::string* provider = string_field(fields, "provider");
      body["model"] = model_text;
      // Provider "p" and model "m" give "p/m"; without a provider the name is "m", and without a
      // model "unknown" takes its place.
      body["name"] = provider != nullptr ? *provider + "/" + model_text : model_text;
      json::Value usage = json::Value::object();
      for (auto [field, key] :
           {std::pair{"prompt_tokens", "input"}, std::pair{"completion_tokens", "output"},
            std::pair{"total_tokens", "total"}}) {
        auto it = fields.find(field);
        if (it != fields.end()) usage[key] = *it;
      }
      // Left out when no token count was recorded, rather than sent as an empty object.
      if (!usage.empty()) body["usage"] = std::move(usage);
    }
  }

  json::Value event = json::Value::object();
  event["body"] = std::move(body);
  // The envelope gets a fresh id for each event; the id in the body is the observation's own,
  // which children refer to.
  event["id"] = serde::Uuid::random().to_string();
  event["timestamp"] = start;
  event["type"] = event_type(kind);
  return event;
}

// Succeeds only when the whole text is a number that fits T: "12ms", an empty text and an
// overflowing value all fail.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

// `f.value` must be set, as it is dereferenced at once; the callers here test it first.
json::Value langfuse_field_value(const log::SpanField& f) {
  const std::string_view field = f.name;
  const std::string& value = *f.value;
  // The numeric and boolean fields the system's spans declare; all others are text.
  static constexpr std::string_view kCounts[] = {
      "prompt_tokens", "completion_tokens", "total_tokens", "duration_ms",
      "chunk_count",   "stage_index",       "stage_count",  "branch_count"};
  for (std::string_view name : kCounts) {
    if (field != name) continue;
    // Unsigned is tried first so large counts fit; "-3" fails there and is read as signed. "1.5"
    // fails both and stays text.
    if (std::uint64_t u = 0; parse_number(value, u)) return u;
    if (std::int64_t i = 0; parse_number(value, i)) return i;
    break;
  }
  if (field == "skipped" && (value == "true" || value == "false")) return value == "true";
  return value;
}

// Formats UTC with milliseconds. Rounding down instead of towards zero keeps the millisecond part
// in 0 to 999 before 1970 too: one millisecond before the epoch gives 1969-12-31T23:59:59.999Z.
std::string langfuse_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((ms - secs).count()));
  return buf;
}

// Joins the events' JSON texts by hand. If the second of a, b, c is refused, the result is
// {"batch":[a,c]} and the count is 1. `left_out` may be null.
std::string langfuse_batch_body(const std::vector<json::Value>& events, std::size_t* left_out) {
  std::string body = "{\"batch\":[";
  bool first = true;
  std::size_t refused = 0;
  for (const json::Value& event : events) {
    // Each event on its own, so one the reader would refuse does not cost the whole batch.
    auto text = serde::to_json_text(event);
    if (!text) {
      ++refused;
      continue;
    }
    if (!first) body += ',';
    // Cleared only once an event is accepted, so a refused first event leaves no leading comma.
    first = false;
    body += *text;
  }
  body += "]}";
  if (left_out != nullptr) *left_out = refused;
  return body;
}

LangfuseLayer::LangfuseLayer(std::shared_ptr<LangfuseQueue> queue) : queue_(std::move(queue)) {}

// Closing the queue is what lets the dispatcher send the remaining events and finish.
LangfuseLayer::~LangfuseLayer() {
  queue_->close();
}

// Fixes the span's ids when it opens, so its own children can link to it before it is sent. A null
// `parent` leaves both links empty, apart from the trace id a run gives itself.
std::unique_ptr<LangfuseSpanData> LangfuseLayer::on_new_span(const log::SpanRecord& span,
                                                             const LangfuseSpanData* parent) const {
  auto data = std::make_unique<LangfuseSpanData>();
  data->name = span.name;
  store_fields(data->fields, span.fields);

  if (parent != nullptr) {
    if (is_run_span(parent->name)) {
      // A run's children belong to its trace: its run id, else its observation id.
      const std::string* run_id = string_field(parent->fields, "run_id");
      data->trace_id = run_id != nullptr ? *run_id : parent->observation_id;
      data->parent_observation_id = data->trace_id;
    } else {
      // Below the run's direct children the trace id is handed down unchanged, while the parent
      // link moves on one span at a time.
      data->trace_id = parent->trace_id;
      data->parent_observation_id = parent->observation_id;
    }
  }

  const std::string* run_id =
      is_run_span(data->name) ? string_field(data->fields, "run_id") : nullptr;
  // A run uses its `run_id` as observation id, so the id sent for the trace equals the one its
  // children name. Other spans, and runs without one, get a random id.
  data->observation_id = run_id != nullptr ? *run_id : serde::Uuid::random().to_string();
  // A run nested in another keeps the trace id it inherited.
  if (is_run_span(data->name) && !data->trace_id) data->trace_id = data->observation_id;
  return data;
}

void LangfuseLayer::on_record(LangfuseSpanData& data, const log::SpanField& field) const {
  if (field.value) data.fields[std::string(field.name)] = langfuse_field_value(field);
}

// Takes ownership of the span's data, so each span is sent at most once. Null data or a span of no
// exported kind ends here. The result of `push` is ignored: after the queue closes, the event is
// simply lost.
void LangfuseLayer::on_close(const log::SpanRecord& span,
                             std::unique_ptr<LangfuseSpanData> data) const {
  if (data == nullptr) return;
  const EventKind kind = event_kind(data->name);
  if (kind == EventKind::None) return;
  // The closing record holds every field's last value.
  store_fields(data->fields, span.fields);
  queue_->push(build_event(kind, data->name, data->observation_id, data->trace_id,
                           data->parent_observation_id, std::move(data->fields),
                           langfuse_time_text(span.start), langfuse_time_text(span.end)));
}

// Turns the deadline into a waiting time. A deadline already past becomes 0: the flush is still
// requested, but the call returns without waiting for it.
bool LangfuseLayer::flush(std::chrono::steady_clock::time_point deadline) const {
  const auto left = deadline - std::chrono::steady_clock::now();
  return queue_->flush(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                std::chrono::milliseconds(0)));
}

}  // namespace vornex::telemetry
