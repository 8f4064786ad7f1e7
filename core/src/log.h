// The library's logging facility: events with a level and a target (the
// module's name, e.g. "korvane_core::ssh"), written by one process-wide
// subscriber that init_korvane installs. Before that, events are dropped.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvane::log {

// From the most verbose to the least; Off only appears in filters.
enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);

// A level per target prefix plus a default, as in "info,korvane_core::ssh=debug".
// The longest matching target prefix decides; an event passes when its level
// is at least as severe as the directive's.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty for the default
    Level level;
  };

  static Result<Filter> parse(std::string_view text);
  static Filter default_filter();  // info and above for every target
  static Filter none();            // lets nothing through

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level that any directive lets through (Off if none).
  Level max_level() const;

 private:
  Level default_level_ = Level::Off;
  std::vector<Directive> targets_;  // longest target first
};

// Where the subscriber writes: standard output for the GUI's process;
// standard error where standard output carries a protocol (korvane-mcp).
// Lines go out as write_standard (util/standard_streams.h) writes them: one
// that the stream's reader does not take is dropped.
enum class Output { StandardOutput, StandardError };

// Installs the subscriber. Fails with a text when one is already installed;
// the first one stays.
Result<void> install(Filter filter, Output output = Output::StandardOutput);
bool installed();
// The installed filter's most verbose level, or absent before install.
std::optional<Level> max_level();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void event(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Trace, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Info, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  event(Level::Error, target, f, std::forward<A>(args)...);
}

}  // namespace korvane::log
