#include "remote_desktop/rdp/stack_log.h"

#include <winpr/wlog.h>

#include <mutex>
#include <string_view>

#include "log.h"

namespace korvane::remote_desktop::rdp {

namespace {

constexpr std::string_view kTarget = "korvane_core::remote_desktop::rdp::stack";

thread_local std::string last_problem;

log::Level level_of(DWORD level) {
  switch (level) {
    case WLOG_TRACE:
      return log::Level::Trace;
    case WLOG_DEBUG:
      return log::Level::Debug;
    case WLOG_INFO:
      return log::Level::Info;
    case WLOG_WARN:
      return log::Level::Warn;
    default:
      return log::Level::Error;
  }
}

BOOL on_message(const wLogMessage* message) {
  const std::string_view text = message->TextString ? message->TextString : "";
  const std::string_view module = message->PrefixString ? message->PrefixString : "";
  if (message->Level >= WLOG_WARN) last_problem = std::string(text);
  const log::Level level = level_of(message->Level);
  if (log::enabled(level, kTarget)) log::write(level, kTarget, fmt::format("{}: {}", module, text));
  return TRUE;
}

BOOL on_other(const wLogMessage*) { return TRUE; }

// The most verbose level our filter lets through for the stack, but never
// less than warnings, which a failed connect reports from.
DWORD wanted_level() {
  for (auto [ours, theirs] : {std::pair{log::Level::Trace, WLOG_TRACE}, std::pair{log::Level::Debug, WLOG_DEBUG},
                              std::pair{log::Level::Info, WLOG_INFO}})
    if (log::enabled(ours, kTarget)) return theirs;
  return WLOG_WARN;
}

}  // namespace

void route_stack_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogAppender* appender = WLog_GetLogAppender(root);
    static wLogCallbacks callbacks{on_other, on_other, on_message, on_other};
    WLog_ConfigureAppender(appender, "callbacks", &callbacks);
    WLog_Layout_SetPrefixFormat(root, WLog_GetLogLayout(root), "%mn");
    WLog_SetLogLevel(root, wanted_level());
  });
}

std::string take_stack_problem() { return std::exchange(last_problem, {}); }

}  // namespace korvane::remote_desktop::rdp
