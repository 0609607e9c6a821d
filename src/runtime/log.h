// Structured logging: one process-wide subscriber, an environment filter, and the
// line writer that sends each event to standard error.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

/// Formats events and writes them, whole lines at a time, to a sink.
class Subscriber {
 public:
  using Sink = void (*)(std::string_view line);

  Subscriber(Filter filter, bool colour, Sink sink = nullptr);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  const Filter& filter() const { return filter_; }
  bool colour() const { return colour_; }

  /// Formats the event's complete line (time stamp, level, target, message, fields).
  std::string format(Level level, std::string_view target, std::string_view message,
                     const std::vector<Field>& fields) const;

  void event(Level level, std::string_view target, std::string_view message,
             const std::vector<Field>& fields = {}) const;

 private:
  Filter filter_;
  bool colour_;
  Sink sink_;
};

/// Colour is on unless `NO_COLOR` is set to a non-empty value.
bool colour_from_env();

/// Installs the process-wide subscriber once; returns false, and drops `subscriber`,
/// when one is already installed.
bool install(Subscriber subscriber);

/// The installed subscriber, or null before `install`.
const Subscriber* current();

/// Installs the subscriber configured from the environment (`VORNEX_LOG`, `NO_COLOR`)
/// unless one is already installed.
void init_from_env();

inline bool enabled(Level level, std::string_view target) {
  const Subscriber* s = current();
  return s != nullptr && s->enabled(level, target);
}

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  const Subscriber* s = current();
  if (s == nullptr || !s->enabled(level, target)) return;
  s->event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vornex::log

#define VX_LOG(level, target, ...) ::vornex::log::emit(::vornex::log::Level::level, target, __VA_ARGS__)
#define VX_ERROR(target, ...) VX_LOG(Error, target, __VA_ARGS__)
#define VX_WARN(target, ...) VX_LOG(Warn, target, __VA_ARGS__)
#define VX_INFO(target, ...) VX_LOG(Info, target, __VA_ARGS__)
#define VX_DEBUG(target, ...) VX_LOG(Debug, target, __VA_ARGS__)
#define VX_TRACE(target, ...) VX_LOG(Trace, target, __VA_ARGS__)
