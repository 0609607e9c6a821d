/*
 * Collects counters, gauges and summaries in memory and renders them as Prometheus exposition
 * text. Recording calls find a family by name and kind, then a series by its labels, all under the
 * registry's one mutex, which `render` also holds. Names and labels are stored raw and only
 * cleaned or escaped on output. Separately, a process-wide slot holds one registry: it is reserved
 * first, then completed, after which readers fetch it through an atomic pointer without locking.
 */
#include "telemetry/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

namespace vornex::telemetry::metrics {
namespace {

// Histograms keep this many recent samples for their quantiles; sum and count cover all.
constexpr std::size_t kWindow = 1024;
constexpr double kQuantiles[] = {0, 0.5, 0.9, 0.95, 0.99, 0.999, 1};

enum class Kind { Counter, Gauge, Summary };

// After 3000 samples `window` holds the latest 1024, while `sum` and `count` cover all 3000.
// Quantiles therefore follow recent values and the totals do not.
struct Histogram {
  std::deque<double> window;
  double sum = 0;
  std::uint64_t count = 0;
};

// One metric name with its series. Only the map that matches `kind` is ever filled, as
// `State::family` refuses records of another kind.
struct Family {
  Kind kind = Kind::Counter;
  std::map<Labels, std::uint64_t> counters;
  std::map<Labels, double> gauges;
  std::map<Labels, Histogram> histograms;
};

// The colon is allowed in metric names but not in label names, hence the flag.
bool name_char(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         (colon && c == ':');
}

// Characters outside the exposition's name set become "_"; a leading digit gets a "_" before it.
std::string clean_name(std::string_view name, bool colon) {
  std::string out;
  // "2xx-rate" becomes "_2xx_rate", and an empty name becomes "_". Different raw names can thus
  // end up alike in the output.
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') out += '_';
  for (char c : name) out += name_char(c, colon) ? c : '_';
  if (out.empty()) out = "_";
  return out;
}

// Quotes are escaped for label values, which stand between quotes, but not for help text. Escaping
// line feeds keeps each entry on one line.
void escape_into(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Spells the special values as the exposition format does; fmt would write "nan" and "inf".
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

// `extra` is written after the series' own labels, as in {a="1",quantile="0.5"}. With neither, the
// braces are left out too.
void labels_into(std::string& out, const Labels& labels,
                 const std::pair<std::string, std::string>* extra) {
  if (labels.empty() && extra == nullptr) return;
  out += '{';
  bool first = true;
  auto one = [&](const std::string& name, const std::string& value) {
    if (!first) out += ',';
    first = false;
    out += clean_name(name, false);
    out += "=\"";
    escape_into(out, value, true);
    out += '"';
  };
  for (const auto& [n, v] : labels) one(n, v);
  if (extra != nullptr) one(extra->first, extra->second);
  out += '}';
}

// Nearest-rank method on values already in ascending order. With 4 samples, q 0.5 gives rank 2,
// index 1; q 0.9 gives 3.6, rounded up to rank 4, index 3. A q of 0 picks the smallest.
double quantile(std::vector<double> sorted, double q) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[rank == 0 ? 0 : std::min(rank, sorted.size()) - 1];
}

}  // namespace

// `mu` guards both maps; `family` does not lock, so its caller must hold `mu` while it uses the
// returned pointer.
struct Registry::State {
  mutable std::mutex mu;
  std::map<std::string, Family, std::less<>> families;
  std::map<std::string, std::string, std::less<>> help;

  // A name keeps the kind it was first recorded with; a record of another kind is ignored.
  Family* family(std::string_view name, Kind kind) {
    auto it = families.find(name);
    if (it == families.end()) {
      it = families.emplace(std::string(name), Family{}).first;
      it->second.kind = kind;
    }
    return it->second.kind == kind ? &it->second : nullptr;
  }
};

Registry::Registry() : state_(std::make_unique<State>()) {}
Registry::~Registry() = default;

// May come before the first record. Help alone prints nothing, since `render` walks the families;
// a second call replaces the text.
void Registry::describe(std::string_view name, std::string_view help) {
  std::lock_guard lock(state_->mu);
  state_->help.insert_or_assign(std::string(name), std::string(help));
}

void Registry::counter_add(std::string_view name, const Labels& labels, std::uint64_t amount) {
  std::lock_guard lock(state_->mu);
  if (Family* f = state_->family(name, Kind::Counter)) {
    std::uint64_t& total = f->counters[labels];
    // Stops at the maximum instead of wrapping, so a counter never falls: a total 2 below the
    // maximum plus 5 gives the maximum.
    total = amount > UINT64_MAX - total ? UINT64_MAX : total + amount;
  }
}

void Registry::gauge_set(std::string_view name, const Labels& labels, double value) {
  std::lock_guard lock(state_->mu);
  if (Family* f = state_->family(name, Kind::Gauge)) f->gauges[labels] = value;
}

void Registry::gauge_add(std::string_view name, const Labels& labels, double delta) {
  std::lock_guard lock(state_->mu);
  // A series seen for the first time starts at 0, so its first value is `delta`.
  if (Family* f = state_->family(name, Kind::Gauge)) f->gauges[labels] += delta;
}

void Registry::histogram_record(std::string_view name, const Labels& labels, double value) {
  std::lock_guard lock(state_->mu);
  if (Family* f = state_->family(name, Kind::Summary)) {
    Histogram& h = f->histograms[labels];
    h.window.push_back(value);
    if (h.window.size() > kWindow) h.window.pop_front();
    h.sum += value;
    ++h.count;
  }
}

// Holds the lock for the whole text, so the output is one consistent snapshot, and recording calls
// wait meanwhile.
std::string Registry::render() const {
  std::lock_guard lock(state_->mu);
  std::string out;
  for (const auto& [raw_name, family] : state_->families) {
    const std::string name = clean_name(raw_name, true);
    if (auto h = state_->help.find(raw_name); h != state_->help.end()) {
      out += "# HELP " + name + ' ';
      escape_into(out, h->second, false);
      out += '\n';
    }
    out += "# TYPE " + name +
           (family.kind == Kind::Counter ? " counter\n"
            : family.kind == Kind::Gauge ? " gauge\n"
                                         : " summary\n");
    switch (family.kind) {
      case Kind::Counter:
        for (const auto& [labels, total] : family.counters) {
          out += name;
          labels_into(out, labels, nullptr);
          out += ' ' + std::to_string(total) + '\n';
        }
        break;
      case Kind::Gauge:
        for (const auto& [labels, value] : family.gauges) {
          out += name;
          labels_into(out, labels, nullptr);
          out += ' ' + number(value) + '\n';
        }
        break;
      case Kind::Summary:
        for (const auto& [labels, h] : family.histograms) {
          // Sorts a copy, because the window must stay in arrival order for the oldest sample to
          // be dropped first.
          std::vector<double> sorted(h.window.begin(), h.window.end());
          std::sort(sorted.begin(), sorted.end());
          for (double q : kQuantiles) {
            const std::pair<std::string, std::string> extra{"quantile", number(q)};
            out += name;
            labels_into(out, labels, &extra);
            out += ' ' + number(quantile(sorted, q)) + '\n';
          }
          out += name + "_sum";
          labels_into(out, labels, nullptr);
          out += ' ' + number(h.sum) + '\n';
          out += name + "_count";
          labels_into(out, labels, nullptr);
          out += ' ' + std::to_string(h.count) + '\n';
        }
        break;
    }
  }
  return out;
}

namespace {
// The slot goes from empty to installing to installed, or back to empty when the reservation is
// completed with null.
enum SlotState : int { kEmpty = 0, kInstalling = 1, kInstalled = 2 };
std::atomic<int> slot_state{kEmpty};
std::shared_ptr<Registry>* slot_registry = nullptr;  // set once, never released
std::atomic<Registry*> slot_pointer{nullptr};
}  // namespace

// The compare-and-swap lets only one caller win; the others get false while the slot is reserved
// or filled.
bool reserve() {
  int expected = kEmpty;
  return slot_state.compare_exchange_strong(expected, kInstalling, std::memory_order_acq_rel);
}

// To be called only by the holder of a successful `reserve`; nothing here checks that.
void complete_reservation(std::shared_ptr<Registry> registry) {
  if (!registry) {
    slot_state.store(kEmpty, std::memory_order_release);
    return;
  }
  slot_registry = new std::shared_ptr<Registry>(std::move(registry));
  // The release store pairs with the acquire load in `installed`, so a reader that sees the
  // pointer also sees the finished registry.
  slot_pointer.store(slot_registry->get(), std::memory_order_release);
  slot_state.store(kInstalled, std::memory_order_release);
}

bool install(std::shared_ptr<Registry> registry) {
  if (!reserve()) return false;
  complete_reservation(std::move(registry));
  return true;
}

// Null until a registry is in place, also during a reservation, so callers must test the result.
Registry* installed() {
  return slot_pointer.load(std::memory_order_acquire);
}

}  // namespace vornex::telemetry::metrics
