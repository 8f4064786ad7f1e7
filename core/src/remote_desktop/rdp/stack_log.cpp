/*
 * Routes the RDP stack's WLog output into the library's log. route_stack_log puts a callback
 * appender on the WLog root logger, once per process, and sets the root's level from what the
 * library's filter enables. The message handler forwards each message, prefixed with its module
 * name, and keeps warnings and errors per thread for take_stack_problem.
 */
#include "remote_desktop/rdp/stack_log.h"

#include <winpr/wlog.h>

#include <mutex>
#include <string_view>
#include <utility>

namespace korvane::remote_desktop::rdp {

namespace {

constexpr const char* kTarget = "korvane_core::remote_desktop::rdp::stack";
// The library's levels.
constexpr int kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4;

// Set once in route_stack_log and read by on_message, so messages must not arrive before routing.
const korvane_rdp_log* library_log = nullptr;
// Per thread, so a failed connect reads only what its own thread logged.
thread_local std::string last_problem;

int level_of(DWORD level) {
  switch (level) {
    case WLOG_TRACE:
      return kTrace;
    case WLOG_DEBUG:
      return kDebug;
    case WLOG_INFO:
      return kInfo;
    case WLOG_WARN:
      return kWarn;
    default:
      return kError;
  }
}

BOOL on_message(const wLogMessage* message) {
  const std::string_view text = message->TextString ? message->TextString : "";
  const std::string_view module = message->PrefixString ? message->PrefixString : "";
  // Kept before the level filter, so a warning is stored even when the library's log would not
  // write it.
  if (message->Level >= WLOG_WARN) last_problem = std::string(text);
  const int level = level_of(message->Level);
  if (library_log->enabled(level, kTarget))
    library_log->write(level, kTarget, (std::string(module) + ": " + std::string(text)).c_str());
  return TRUE;
}

BOOL on_other(const wLogMessage*) { return TRUE; }

// The most verbose level our filter lets through for the stack, but never
// less than warnings, which a failed connect reports from.
DWORD wanted_level() {
  for (auto [ours, theirs] : {std::pair{kTrace, WLOG_TRACE}, std::pair{kDebug, WLOG_DEBUG}, std::pair{kInfo, WLOG_INFO}})
    if (library_log->enabled(ours, kTarget)) return theirs;
  return WLOG_WARN;
}

}  // namespace

void route_stack_log(const korvane_rdp_log& log) {
  static std::once_flag once;
  std::call_once(once, [&log] {
    library_log = &log;
    wLog* root = WLog_GetRoot();
    WLog_SetLogAppenderType(root, WLOG_APPENDER_CALLBACK);
    wLogAppender* appender = WLog_GetLogAppender(root);
    // Static, so the table lives for the process; on_message takes the third slot, and the other
    // kinds are accepted and dropped.
    static wLogCallbacks callbacks{on_other, on_other, on_message, on_other};
    WLog_ConfigureAppender(appender, "callbacks", &callbacks);
    // %mn puts the logger's module name in the prefix, which on_message writes in front of the
    // text.
    WLog_Layout_SetPrefixFormat(root, WLog_GetLogLayout(root), "%mn");
    // Set only here: a later change to the library's filter does not reach the stack.
    WLog_SetLogLevel(root, wanted_level());
  });
}

std::string take_stack_problem() { return std::exchange(last_problem, {}); }

}  // namespace korvane::remote_desktop::rdp
