// Structured logging: one process-wide subscriber, an environment filter, the line writer that
// sends each event to standard error, and spans that give events their context.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vornex::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// Name of the level as written in filters ("warn") and, upper-cased, in log lines.
std::string_view level_name(Level level);

/// Parses a level name ("off", "error", "warn", "info", "debug", "trace"), any case.
std::optional<Level> parse_level(std::string_view text);

/// One filter directive: a level for every target whose name starts with `target`
/// (an empty target applies to all).
struct Directive {
  std::string target;
  Level level = Level::Trace;
};

/// A set of directives. The most specific matching directive decides; with no
/// matching directive an event is not shown.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  /// Parses a comma-separated directive list all or nothing: one bad item fails the
  /// whole text. Empty items are skipped; an empty text gives a filter with no
  /// directives, which lets nothing through.
  static std::optional<Filter> parse(std::string_view text);

  /// The filter read from `VORNEX_LOG`: its value when set and valid, else "warn".
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;

  /// The most verbose level any directive lets through.
  Level max_level() const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

/// One named field of an event.
using Field = std::pair<std::string_view, std::string>;

/// What kind of value a field's text stands for, so an exporter can send numbers as numbers.
enum class FieldKind : std::uint8_t { Text, Int, UInt, Float, Bool };

/// One field of a span: declared when the span opens, its value given then or recorded later
/// (none while it is still empty). Names are static text; the value is always kept as the text
/// that log lines show.
struct SpanField {
  std::string_view name;
  std::optional<std::string> value;
  FieldKind kind = FieldKind::Text;

  static SpanField u64(std::string_view name, std::uint64_t v) {
    return {name, std::to_string(v), FieldKind::UInt};
  }
  static SpanField i64(std::string_view name, std::int64_t v) {
    return {name, std::to_string(v), FieldKind::Int};
  }
  static SpanField f64(std::string_view name, double v) {
    return {name, fmt::format("{}", v), FieldKind::Float};
  }
  static SpanField boolean(std::string_view name, bool v) {
    return {name, v ? "true" : "false", FieldKind::Bool};
  }
};

/// What a closed span reports to the subscriber's close hook (a telemetry exporter). Ids are
/// unique in the process; a root span has parent 0.
struct SpanRecord {
  std::uint64_t id = 0;
  std::uint64_t parent = 0;
  Level level = Level::Info;
  std::string_view target;
  std::string_view name;
  std::vector<SpanField> fields;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

class Subscriber;
class Layer;
class SpanExtension;
struct LayerSet;
inline constexpr std::size_t kLayerSlots = 2;

namespace detail {
/// A span's shared state; it closes, and reports to its subscriber, when the last handle goes
/// (children hold their parent, so a parent closes after its children).
class SpanState {
 public:
  SpanState(const Subscriber& subscriber, Level level, std::string_view target, std::string_view name,
            std::vector<SpanField> fields, std::shared_ptr<const SpanState> parent);
  ~SpanState();
  SpanState(const SpanState&) = delete;
  SpanState& operator=(const SpanState&) = delete;

  void record(std::string_view name, std::string value, FieldKind kind = FieldKind::Text);
  /// Appends `name{field=value ...}` (recorded fields only) to `out`.
  void describe(std::string& out) const;
  const SpanState* parent() const { return parent_.get(); }
  /// Whether the subscriber's own filter let the span through (it shows in log lines).
  bool printed() const { return printed_; }
  /// Hands an event inside this span to the layers that saw the span and whose filter takes it.
  void event_to_layers(Level level, std::string_view target, std::string_view message,
                       const std::vector<Field>& fields) const;

 private:
  const SpanState* nearest_seen_by(std::size_t slot, const Layer* layer) const;

  const Subscriber& subscriber_;
  std::shared_ptr<const SpanState> parent_;
  mutable std::mutex mu_;  // fields may be recorded while a child task formats its context
  SpanRecord record_;
  bool printed_ = true;
  std::uint8_t seen_ = 0;                   // bit per layer slot: that layer saw the span open
  std::shared_ptr<const LayerSet> layers_;  // the layers installed when the span opened
  std::unique_ptr<SpanExtension> ext_[kLayerSlots];  // each layer's own data for this span
};
}  // namespace detail

/// Handle of an open span; empty (and free) when the span's level was off for its target.
/// Copies share the span. It is the current span of a task only inside `rt::in_span`.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<detail::SpanState> state) : state_(std::move(state)) {}

  explicit operator bool() const { return state_ != nullptr; }
  /// Sets a declared field (or adds one); does nothing on an empty span.
  void record(std::string_view name, std::string value) const {
    if (state_) state_->record(name, std::move(value));
  }
  /// Typed forms, for exporters that keep numbers and flags as such.
  void record_u64(std::string_view name, std::uint64_t value) const {
    if (state_) state_->record(name, std::to_string(value), FieldKind::UInt);
  }
  void record_i64(std::string_view name, std::int64_t value) const {
    if (state_) state_->record(name, std::to_string(value), FieldKind::Int);
  }
  void record_f64(std::string_view name, double value) const {
    if (state_) state_->record(name, fmt::format("{}", value), FieldKind::Float);
  }
  void record_bool(std::string_view name, bool value) const {
    if (state_) state_->record(name, value ? "true" : "false", FieldKind::Bool);
  }
  /// Lets go of this handle; the span closes when no handle and no child holds it any more.
  void close() { state_.reset(); }

  const std::shared_ptr<detail::SpanState>& state() const { return state_; }

 private:
  std::shared_ptr<detail::SpanState> state_;
};

/// Formats events and writes them, whole lines at a time, to a sink; hands closed spans to an
/// optional hook.
class Subscriber {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using SpanHook = std::function<void(const SpanRecord& span)>;

  Subscriber(Filter filter, bool colour, Sink sink = nullptr);
  Subscriber(Subscriber&&) noexcept;
  ~Subscriber();

  /// Whether a span or event at `level` for `target` reaches anything: the subscriber's own
  /// lines or one of its layers.
  bool enabled(Level level, std::string_view target) const {
    return filter_.enabled(level, target) || layers_enabled(level, target);
  }
  const Filter& filter() const { return filter_; }

  /// Puts `layer` in `slot` (null empties it) and returns the layer it replaces. Spans opened
  /// from then on reach the new layer; spans already open stay with the layers they opened under.
  std::shared_ptr<Layer> set_layer(std::size_t slot, std::shared_ptr<Layer> layer) const;
  /// The layers installed now (null when there are none).
  std::shared_ptr<const LayerSet> layers() const;
  bool colour() const { return colour_; }

  /// Registers the function that receives every span when it closes (set before installing).
  void set_span_hook(SpanHook hook) { span_hook_ = std::move(hook); }
  void span_closed(const SpanRecord& span) const {
    if (span_hook_) span_hook_(span);
  }

  /// Formats the event's complete line (time stamp, level, the spans it runs in, target,
  /// message, fields).
  std::string format(Level level, std::string_view target, std::string_view message,
                     const std::vector<Field>& fields, const detail::SpanState* span = nullptr) const;

  /// Writes the event, in the context of the calling task's current span, and hands it to the
  /// layers that saw that span.
  void event(Level level, std::string_view target, std::string_view message,
             const std::vector<Field>& fields = {}) const;

 private:
  friend class detail::SpanState;
  struct Slots;
  bool layers_enabled(Level level, std::string_view target) const;

  Filter filter_;
  bool colour_;
  Sink sink_;
  SpanHook span_hook_;
  std::unique_ptr<Slots> slots_;  // shared with no one; a pointer so the subscriber can move
};

/// Colour is on unless `NO_COLOR` is set to a non-empty value.
bool colour_from_env();

/// Installs the process-wide subscriber once; returns false, and drops `subscriber`,
/// when one is already installed.
bool install(Subscriber subscriber);

/// The installed subscriber, or null before `install`.
const Subscriber* current();

/// Puts `subscriber` in place of the current one and returns the previous one; for tests and
/// hosts that capture output. `subscriber` must outlive every span made under it.
const Subscriber* replace(const Subscriber* subscriber);

/// Installs the subscriber configured from the environment (`VORNEX_LOG`, `NO_COLOR`)
/// unless one is already installed.
void init_from_env();

inline bool enabled(Level level, std::string_view target) {
  const Subscriber* s = current();
  return s != nullptr && s->enabled(level, target);
}

/// Opens a span named `name` under the calling task's current span when `level` is enabled for
/// `target`; otherwise returns an empty span without calling `fields` (which returns the
/// span's std::vector<SpanField>). `target` and `name` must be static text.
template <typename MakeFields>
Span open_span(Level level, std::string_view target, std::string_view name, MakeFields&& fields) {
  const Subscriber* s = current();
  if (s == nullptr || !s->enabled(level, target)) return Span();
  return make_span(*s, level, target, name, std::forward<MakeFields>(fields)());
}

/// Opens a span under the current one without looking at the filter (see open_span).
Span make_span(const Subscriber& subscriber, Level level, std::string_view target, std::string_view name,
               std::vector<SpanField> fields);

/// The calling task's innermost span, or null outside any.
const detail::SpanState* current_span();

/// Writes one event with named fields when `level` is on for `target`: the one way to write a
/// structured event. Its arguments are built before the call; VX_EVENT builds them only when the
/// event is written.
inline void event(Level level, std::string_view target, std::string_view message,
                  const std::vector<Field>& fields = {}) {
  const Subscriber* s = current();
  if (s != nullptr && s->enabled(level, target)) s->event(level, target, message, fields);
}

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  const Subscriber* s = current();
  if (s == nullptr || !s->enabled(level, target)) return;
  s->event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

/// The log of faults that parties outside the process can repeat at will (a bad request or a
/// failed handshake on a listener, a failing accept). Each kind of fault is summarised on its own:
/// every occurrence is written at debug, and at the fault's own level only the first of its kind
/// and then at most one of that kind an interval, carrying the number left out since the last
/// ("suppressed=N"). At most `max_kinds` kinds are kept; the faults of further kinds share one
/// more summary. Outside clients so cannot grow the log faster than `max_kinds + 1` lines an
/// interval, nor the table beyond its cap. Safe to use from any thread.
class Summarised {
 public:
  static constexpr std::size_t kDefaultKinds = 16;

  explicit Summarised(std::chrono::steady_clock::duration interval = std::chrono::minutes(1),
                      std::size_t max_kinds = kDefaultKinds)
      : interval_(interval), max_kinds_(max_kinds) {}
  Summarised(const Summarised&) = delete;
  Summarised& operator=(const Summarised&) = delete;

  /// A fault of the one kind this summary's user has.
  void event(Level level, std::string_view target, std::string_view message,
             std::vector<Field> fields = {}) {
    event(std::string_view(), level, target, message, std::move(fields));
  }
  /// A fault of `kind` (only its first bytes count).
  void event(std::string_view kind, Level level, std::string_view target, std::string_view message,
             std::vector<Field> fields = {});

 private:
  struct Summary {
    std::chrono::steady_clock::time_point last;  // of the last line at full level
    std::uint64_t suppressed = 0;                // written at debug only since
  };

  const std::chrono::steady_clock::duration interval_;
  const std::size_t max_kinds_;
  std::mutex mu_;
  std::unordered_map<std::string, Summary> kinds_;
  std::optional<Summary> other_;  // the kinds beyond the cap
};

/// The kind of a fault whose message holds variable parts: the message with every word that
/// holds a digit or a byte outside printable ASCII (numbers, addresses, ports, codes) written as
/// "N", and the text inside quotes (bytes a client sent) left out.
std::string fault_kind(std::string_view message);

}  // namespace vornex::log

#define VX_LOG(level, target, ...) ::vornex::log::emit(::vornex::log::Level::level, target, __VA_ARGS__)
#define VX_ERROR(target, ...) VX_LOG(Error, target, __VA_ARGS__)
#define VX_WARN(target, ...) VX_LOG(Warn, target, __VA_ARGS__)
#define VX_INFO(target, ...) VX_LOG(Info, target, __VA_ARGS__)
#define VX_DEBUG(target, ...) VX_LOG(Debug, target, __VA_ARGS__)
#define VX_TRACE(target, ...) VX_LOG(Trace, target, __VA_ARGS__)
/// log::event at `level` (Warn, Debug, ...) whose message and fields, e.g. {{"key", value}}, are
/// evaluated only when the event is written.
#define VX_EVENT(level, target, message, ...)                              \
  do {                                                                     \
    if (::vornex::log::enabled(::vornex::log::Level::level, target))       \
      ::vornex::log::current()->event(::vornex::log::Level::level, target, \
                                      message __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
