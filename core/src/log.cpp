/*
 * Parses filter text into per-target levels, keeps one process-wide subscriber (a filter plus an
 * spdlog logger) behind an atomic pointer, and writes the events that pass. install must run
 * first: until it does, enabled and write load a null pointer and drop everything. The subscriber
 * is published once, under a mutex, and is then read without a lock through acquire loads.
 * Filtering is done only by Filter; spdlog itself is set to let everything through, and every line
 * carries the event's own level in its text.
 */
#include "log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "text_helpers.h"
#include "util/standard_streams.h"

namespace korvane::log {

namespace {

// Case-insensitive, with "warning" accepted as well as "warn". Filter::parse tries this before
// valid_target, so a bare "info" is always a level and never a target named info.
std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = ascii_lower(s);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Accepts a non-empty run of ASCII letters, digits, '_', ':', '-' and '.'; "a b" or "x=y" fail.
bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return is_ascii_alnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Whether `prefix` names `target` or one of its submodules.
bool target_matches(std::string_view prefix, std::string_view target) {
  // For the prefix "korvane_core::ssh", both "korvane_core::ssh" and "korvane_core::ssh::auth"
  // match, but "korvane_core::sshd" does not, because the rest must begin with "::".
  return target.starts_with(prefix) &&
         (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

// Lines go out through write_standard: the host's standard output or error
// may have a reader that is gone or stopped reading, which must cost lines
// and nothing else.
class StandardStreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StandardStreamSink(StandardStream stream) : stream_(stream) {}

 protected:
  // Formats with the logger's pattern, then hands the whole line to write_standard in one call.
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    write_standard(stream_, std::string_view(line.data(), line.size()));
  }
  // Lines are handed to write_standard as they come, so nothing is held here to flush.
  void flush_() override {}

 private:
  StandardStream stream_;
};

struct Subscriber {
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
};

// Set once by install and never reset or freed. The release store there pairs with the acquire
// loads below, so a reader sees a fully built Subscriber.
std::atomic<Subscriber*> g_subscriber{nullptr};
// Makes install's check and store one step, so two racing installs cannot both succeed.
std::mutex g_install_mutex;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  size_t start = 0;
  // Using <= also yields the empty part after a trailing comma. Empty text gives one empty part,
  // which is skipped, leaving default Off and no targets, so the filter passes nothing.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view part = ascii_trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default; a bare target enables all its levels.
      if (auto level = parse_level(part)) {
        // A later bare level replaces an earlier one.
        f.default_level_ = *level;
      } else if (valid_target(part)) {
        f.targets_.push_back({std::string(part), Level::Trace});
      } else {
        return Err{fmt::format("invalid directive `{}`", part)};
      }
      continue;
    }
    std::string_view target = ascii_trim(part.substr(0, eq));
    std::string_view level_text = ascii_trim(part.substr(eq + 1));
    if (!valid_target(target)) return Err{fmt::format("invalid target in directive `{}`", part)};
    auto level = parse_level(level_text);
    if (!level) return Err{fmt::format("invalid level `{}` in directive `{}`", level_text, part)};
    f.targets_.push_back({std::string(target), *level});
  }
  // Longest prefix first; among equal targets the later directive wins.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  // Walks backwards, so for "ssh=debug,ssh=warn" the later "warn" is kept and the earlier entry is
  // seen as a duplicate.
  for (auto it = f.targets_.rbegin(); it != f.targets_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The reversed walk flipped the order; this sorts longest-first again.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.targets_ = std::move(unique);
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.default_level_ = Level::Info;
  return f;
}

Filter Filter::none() { return Filter{}; }

// The first matching prefix decides, even when its level is Off. With
// "info,korvane_core::ssh=debug", a debug event from korvane_core::ssh::auth passes, while one
// from korvane_core::sftp falls to the default info and is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : targets_) {
    if (target_matches(d.target, target)) return d.level != Level::Off && level >= d.level;
  }
  return default_level_ != Level::Off && level >= default_level_;
}

// The smallest enum value is the most verbose. Off is the largest value, so Off entries never
// lower the result: "warn,a=debug,b=off" gives Debug.
Level Filter::max_level() const {
  Level most = default_level_;
  for (const auto& d : targets_) most = std::min(most, d.level);
  return most;
}

Result<void> install(Filter filter, Output output) {
  std::lock_guard lock(g_install_mutex);
  // A second install leaves the first subscriber in place.
  if (g_subscriber.load()) {
    return Err{"a global default trace dispatcher has already been set"};
  }
  auto sink = std::make_shared<StandardStreamSink>(output == Output::StandardError ? StandardStream::Error
                                                                                   : StandardStream::Output);
  auto logger = std::make_shared<spdlog::logger>("korvane", sink);
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                     spdlog::pattern_time_type::utc));
  // Trace here keeps spdlog from dropping anything that Filter let through.
  logger->set_level(spdlog::level::trace);
  // Never freed: events may be raised from any thread until the process ends.
  g_subscriber.store(new Subscriber{std::move(filter), std::move(logger)}, std::memory_order_release);
  return {};
}

bool installed() { return g_subscriber.load(std::memory_order_acquire) != nullptr; }

std::optional<Level> max_level() {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s) return std::nullopt;
  return s->filter.max_level();
}

bool enabled(Level level, std::string_view target) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  return s && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Subscriber* s = g_subscriber.load(std::memory_order_acquire);
  if (!s || !s->filter.enabled(level, target)) return;
  // Always logged at spdlog's info level. The real level is right-aligned in five columns, so a
  // line reads "<UTC time>  WARN target: message".
  s->logger->info("{:>5} {}: {}", level_name(level), target, message);
}

}  // namespace korvane::log
