// Environment filter, line formatting, spans and the once-installed process-wide subscriber.
#include "runtime/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "runtime/in_span.h"
#include "runtime/log_layer.h"

namespace vornex::log {
namespace {

// A message is the system's own text, with outside text in places (an error's body): it may be
// longer than one field, but not without bound.
constexpr std::size_t kLogMessageLimit = 2048;

constexpr std::string_view kLevelNames[] = {"off", "error", "warn", "info", "debug", "trace"};

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<Directive> parse_directive(std::string_view item) {
  item = base::trim_ascii_space(item);
  if (auto level = parse_level(item)) return Directive{"", *level};
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    // A bare target enables everything for it.
    if (!valid_target(item)) return std::nullopt;
    return Directive{std::string(item), Level::Trace};
  }
  std::string_view target = base::trim_ascii_space(item.substr(0, eq));
  auto level = parse_level(base::trim_ascii_space(item.substr(eq + 1)));
  if (!level || !valid_target(target)) return std::nullopt;
  return Directive{std::string(target), *level};
}

void write_stderr(std::string_view line) {
  // One write per whole line under a lock, so concurrent events never interleave.
  // A closed standard error is not an error of the caller.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

enum class InstallState { None, Installing, Installed };
std::atomic<InstallState> g_state{InstallState::None};
std::atomic<const Subscriber*> g_subscriber{nullptr};
std::atomic<std::uint64_t> g_next_span_id{1};

}  // namespace

// The subscriber's layer slots. Readers take a snapshot of the whole set; a writer builds a new
// set and swaps it in, so a span keeps the layers it opened under for its whole life.
struct Subscriber::Slots {
  std::atomic<std::shared_ptr<const LayerSet>> set;
  // The most verbose level any installed layer takes: the one check an event or span pays while
  // no layer wants it.
  std::atomic<Level> max_level{Level::Off};
  std::mutex write_mu;
};

namespace detail {

SpanState::SpanState(const Subscriber& subscriber, Level level, std::string_view target, std::string_view name,
                     std::vector<SpanField> fields, std::shared_ptr<const SpanState> parent)
    : subscriber_(subscriber), parent_(std::move(parent)) {
  record_.id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  record_.parent = parent_ ? parent_->record_.id : 0;
  record_.level = level;
  record_.target = target;
  record_.name = name;
  record_.fields = std::move(fields);
  record_.start = std::chrono::system_clock::now();
  printed_ = subscriber.filter().enabled(level, target);
  if (!subscriber.layers_enabled(level, target)) return;
  layers_ = subscriber.layers();
  if (!layers_) return;
  for (std::size_t slot = 0; slot < kLayerSlots; ++slot) {
    Layer* layer = layers_->slots[slot].get();
    if (layer == nullptr || !layer->enabled(level, target)) continue;
    // The span is not shared yet: only the parent needs its lock.
    const SpanState* parent_seen = parent_ ? parent_->nearest_seen_by(slot, layer) : nullptr;
    if (parent_seen != nullptr) {
      std::lock_guard lock(parent_seen->mu_);
      ext_[slot] = layer->on_new_span(record_, parent_seen->ext_[slot].get());
    } else {
      ext_[slot] = layer->on_new_span(record_, nullptr);
    }
    seen_ |= std::uint8_t(1u << slot);
  }
}

SpanState::~SpanState() {
  record_.end = std::chrono::system_clock::now();
  try {
    subscriber_.span_closed(record_);
  } catch (...) {
    // A failing exporter must not take the closing task down with it.
  }
  for (std::size_t slot = 0; slot < kLayerSlots; ++slot) {
    if ((seen_ & (1u << slot)) == 0) continue;
    try {
      layers_->slots[slot]->on_close(record_, std::move(ext_[slot]));
    } catch (...) {
    }
  }
}

const SpanState* SpanState::nearest_seen_by(std::size_t slot, const Layer* layer) const {
  for (const SpanState* s = this; s != nullptr; s = s->parent_.get())
    if ((s->seen_ & (1u << slot)) != 0 && s->layers_->slots[slot].get() == layer) return s;
  return nullptr;
}

void SpanState::record(std::string_view name, std::string value, FieldKind kind) {
  std::lock_guard lock(mu_);
  SpanField* field = nullptr;
  for (SpanField& f : record_.fields) {
    if (f.name == name) {
      f.value = std::move(value);
      f.kind = kind;
      field = &f;
      break;
    }
  }
  if (field == nullptr)
    field = &record_.fields.emplace_back(SpanField{name, std::move(value), kind});
  if (seen_ == 0) return;
  for (std::size_t slot = 0; slot < kLayerSlots; ++slot)
    if ((seen_ & (1u << slot)) != 0 && ext_[slot])
      layers_->slots[slot]->on_record(*ext_[slot], *field);
}

void SpanState::event_to_layers(Level level, std::string_view target, std::string_view message,
                                const std::vector<Field>& fields) const {
  const LayerSet* set = layers_.get();
  if (set == nullptr) return;
  std::optional<EventInfo> info;
  for (std::size_t slot = 0; slot < kLayerSlots; ++slot) {
    Layer* layer = set->slots[slot].get();
    if (layer == nullptr || !layer->enabled(level, target)) continue;
    const SpanState* span = nearest_seen_by(slot, layer);
    if (span == nullptr || !span->ext_[slot]) continue;
    if (!info)
      info.emplace(EventInfo{level, target, message, fields, std::chrono::system_clock::now()});
    std::lock_guard lock(span->mu_);
    layer->on_event(*span->ext_[slot], *info);
  }
}

void SpanState::describe(std::string& out) const {
  std::lock_guard lock(mu_);
  out += record_.name;
  bool any = false;
  for (const SpanField& f : record_.fields) {
    if (!f.value) continue;  // a field declared empty shows once it is recorded
    out += any ? ' ' : '{';
    any = true;
    out += f.name;
    out += '=';
    out += base::log_safe(*f.value);
  }
  if (any) out += '}';
}

}  // namespace detail

Span make_span(const Subscriber& subscriber, Level level, std::string_view target, std::string_view name,
               std::vector<SpanField> fields) {
  const auto* parent = rt::detail::current_span.get();
  return Span(std::make_shared<detail::SpanState>(subscriber, level, target, name, std::move(fields),
                                                  parent != nullptr ? *parent : nullptr));
}

const detail::SpanState* current_span() {
  const auto* span = rt::detail::current_span.get();
  return span != nullptr ? span->get() : nullptr;
}

std::string_view level_name(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<Level> parse_level(std::string_view text) {
  for (size_t i = 0; i < std::size(kLevelNames); ++i)
    if (equals_ignore_case(text, kLevelNames[i])) return static_cast<Level>(i);
  return std::nullopt;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    if (!base::trim_ascii_space(item).empty()) {
      auto directive = parse_directive(item);
      if (!directive) return std::nullopt;
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter Filter::from_env() {
  if (const char* value = std::getenv("VORNEX_LOG")) {
    if (auto filter = parse(value)) return std::move(*filter);
  }
  return Filter({Directive{"", Level::Warn}});
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && level != Level::Off && level <= best->level;
}

Level Filter::max_level() const {
  Level max = Level::Off;
  for (const Directive& d : directives_)
    if (d.level > max) max = d.level;
  return max;
}

Subscriber::Subscriber(Filter filter, bool colour, Sink sink)
    : filter_(std::move(filter)),
      colour_(colour),
      sink_(sink ? std::move(sink) : Sink(&write_stderr)),
      slots_(std::make_unique<Slots>()) {}

Subscriber::Subscriber(Subscriber&&) noexcept = default;
Subscriber::~Subscriber() = default;

bool Subscriber::layers_enabled(Level level, std::string_view target) const {
  if (level > slots_->max_level.load(std::memory_order_relaxed) || level == Level::Off)
    return false;
  std::shared_ptr<const LayerSet> set = slots_->set.load(std::memory_order_acquire);
  if (!set) return false;
  for (const auto& layer : set->slots)
    if (layer && layer->enabled(level, target)) return true;
  return false;
}

std::shared_ptr<const LayerSet> Subscriber::layers() const {
  return slots_->set.load(std::memory_order_acquire);
}

std::shared_ptr<Layer> Subscriber::set_layer(std::size_t slot, std::shared_ptr<Layer> layer) const {
  if (slot >= kLayerSlots) std::abort();  // a slot number is ours, never outside input
  std::lock_guard lock(slots_->write_mu);
  auto next = std::make_shared<LayerSet>();
  if (auto current = slots_->set.load(std::memory_order_acquire)) *next = *current;
  std::shared_ptr<Layer> previous = std::exchange(next->slots[slot], std::move(layer));
  Level max = Level::Off;
  for (const auto& l : next->slots)
    if (l && l->filter().max_level() > max) max = l->filter().max_level();
  slots_->set.store(std::move(next), std::memory_order_release);
  // Stored after the set, so a check that sees a wider level finds the layer that asks for it.
  slots_->max_level.store(max, std::memory_order_relaxed);
  return previous;
}

std::string Subscriber::format(Level level, std::string_view target, std::string_view message,
                               const std::vector<Field>& fields, const detail::SpanState* span) const {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&secs, &utc);

  std::string upper(level_name(level));
  for (char& c : upper) c = char(c - 'a' + 'A');

  std::string line;
  line.reserve(64 + message.size());
  auto out = std::back_inserter(line);
  const char* dim = colour_ ? "\x1b[2m" : "";
  const char* reset = colour_ ? "\x1b[0m" : "";
  fmt::format_to(out, "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} ", dim, utc.tm_year + 1900,
                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros, reset);
  fmt::format_to(out, "{}{:>5}{} ", colour_ ? level_colour(level) : "", upper, reset);
  if (span != nullptr) {
    // Outermost span first: run{...}:event{...}: target: message
    std::vector<const detail::SpanState*> chain;
    for (const detail::SpanState* s = span; s != nullptr; s = s->parent()) chain.push_back(s);
    bool any = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (!(*it)->printed()) continue;  // opened for a layer only: not part of these lines
      (*it)->describe(line);
      line.push_back(':');
      any = true;
    }
    if (any) line.push_back(' ');
  }
  // Messages and fields carry outside text (a model's arguments, a server's body): control
  // characters are escaped so that one event is one line, and long values are cut.
  fmt::format_to(out, "{}{}:{} {}", dim, target, reset, base::log_safe(message, kLogMessageLimit));
  for (const auto& [name, value] : fields)
    fmt::format_to(out, " {}={}", name, base::log_safe(value));
  line.push_back('\n');
  return line;
}

void Subscriber::event(Level level, std::string_view target, std::string_view message,
                       const std::vector<Field>& fields) const {
  const detail::SpanState* span = current_span();
  if (filter_.enabled(level, target)) sink_(format(level, target, message, fields, span));
  if (span != nullptr && layers_enabled(level, target))
    span->event_to_layers(level, target, message, fields);
}

bool colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

bool install(Subscriber subscriber) {
  InstallState expected = InstallState::None;
  if (!g_state.compare_exchange_strong(expected, InstallState::Installing)) return false;
  // Lives for the rest of the process: events may be logged from any thread up to exit.
  g_subscriber.store(new Subscriber(std::move(subscriber)), std::memory_order_release);
  g_state.store(InstallState::Installed, std::memory_order_release);
  return true;
}

const Subscriber* current() { return g_subscriber.load(std::memory_order_acquire); }

const Subscriber* replace(const Subscriber* subscriber) {
  return g_subscriber.exchange(subscriber, std::memory_order_acq_rel);
}

void init_from_env() {
  if (g_state.load(std::memory_order_acquire) != InstallState::None) return;
  install(Subscriber(Filter::from_env(), colour_from_env()));
}

std::shared_ptr<Layer> set_layer(LayerSlot slot, std::shared_ptr<Layer> layer) {
  init_from_env();
  const Subscriber* s = current();
  // Another thread may still be installing: wait for it, which takes a moment at most.
  while (s == nullptr) {
    std::this_thread::yield();
    s = current();
  }
  return s->set_layer(static_cast<std::size_t>(slot), std::move(layer));
}

bool flush_layers(std::chrono::steady_clock::time_point deadline) {
  const Subscriber* s = current();
  if (s == nullptr) return true;
  std::shared_ptr<const LayerSet> set = s->layers();
  if (!set) return true;
  bool all = true;
  for (const auto& layer : set->slots)
    if (layer && !layer->flush(deadline)) all = false;
  return all;
}

namespace {
// Kinds differ in their first bytes; the rest would only let a caller grow the table.
constexpr std::size_t kKindBytes = 200;

bool letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// A byte of a word: a letter, a digit, or anything that is neither ASCII punctuation nor space.
bool word_byte(unsigned char c) {
  return letter(c) || (c >= '0' && c <= '9') || c >= 0x80 || c == 0x7f ||
         (c < 0x20 && c != '\t' && c != '\n' && c != '\r');
}
}  // namespace

std::string fault_kind(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size() && out.size() < kKindBytes) {
    const auto c = static_cast<unsigned char>(message[i]);
    // A quote opens quoted text unless it is an apostrophe inside a word ("can't").
    if (c == '"' || (c == '\'' && (i == 0 || !word_byte(message[i - 1])))) {
      std::size_t j = i + 1;
      while (j < message.size() && message[j] != message[i]) j += message[j] == '\\' ? 2 : 1;
      out += message[i];
      out += message[i];
      i = std::min(j + 1, message.size());
      continue;
    }
    if (!word_byte(c)) {
      out += message[i++];
      continue;
    }
    const std::size_t begin = i;
    bool variable = false;
    for (; i < message.size() && word_byte(static_cast<unsigned char>(message[i])); ++i)
      variable = variable || !letter(static_cast<unsigned char>(message[i]));
    if (variable)
      out += 'N';
    else
      out.append(message.substr(begin, i - begin));
  }
  if (out.size() > kKindBytes) out.resize(kKindBytes);
  return out;
}

void Summarised::event(std::string_view kind, Level level, std::string_view target,
                       std::string_view message, std::vector<Field> fields) {
  const auto now = std::chrono::steady_clock::now();
  const std::string key(kind.substr(0, kKindBytes));
  std::uint64_t suppressed = 0;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    Summary* summary = nullptr;
    bool first = false;
    if (auto it = kinds_.find(key); it != kinds_.end()) {
      summary = &it->second;
    } else {
      // A kind whose interval has passed with nothing left out is as if never seen: make room.
      if (kinds_.size() >= max_kinds_)
        std::erase_if(kinds_, [&](const auto& entry) {
          return entry.second.suppressed == 0 && now - entry.second.last >= interval_;
        });
      first = kinds_.size() < max_kinds_ || !other_;
      if (kinds_.size() < max_kinds_)
        summary = &kinds_.emplace(key, Summary{now}).first->second;
      else
        summary = other_ ? &*other_ : &other_.emplace(Summary{now});
    }
    if (first || now - summary->last >= interval_) {
      full = true;
      suppressed = std::exchange(summary->suppressed, 0);
      summary->last = now;
    } else {
      ++summary->suppressed;
    }
  }
  if (!full) {
    log::event(Level::Debug, target, message, fields);
    return;
  }
  if (suppressed > 0) fields.emplace_back("suppressed", std::to_string(suppressed));
  log::event(level, target, message, fields);
}

}  // namespace vornex::log

namespace vornex::rt::detail {
const TaskLocal<std::shared_ptr<const log::detail::SpanState>> current_span;
}  // namespace vornex::rt::detail
