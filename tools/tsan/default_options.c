// ThreadSanitizer's options, linked into every program of the thread
// sanitizer build. The runtime asks for them before reading TSAN_OPTIONS,
// whose options still win.
//
// Reports go to files of their own (report.PID in the build tree's
// tsan-reports/) rather than to standard error, which the tests read for
// their own purposes or do not read at all; tools/tsan.sh shows them and
// fails the run when there is any. A process that reported exits with 66.
__attribute__((visibility("default"))) const char* __tsan_default_options(void) {
  return "suppressions=" KORVANE_TSAN_SUPPRESSIONS ":log_path=" KORVANE_TSAN_REPORTS
         ":second_deadlock_stack=1";
}
