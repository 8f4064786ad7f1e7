/*
 * Thin wrappers around system_stats for the GUI. get_session_stats samples a session's host with
 * default StatsTimeLimits and converts the sample with to_ffi. The other calls hand out the
 * generic stats script, parse its output into the same record, and format numbers for display,
 * using no session.
 */
#include "api/stats_api.h"

#include "system_stats/session_stats.h"
#include "system_stats/format.h"
#include "system_stats/generic.h"

namespace korvane::api {

boost::asio::awaitable<Result<FfiSystemStats>> get_session_stats(std::string session_id) {
  auto sample = co_await sample_session_stats(std::move(session_id), StatsTimeLimits{});
  if (!sample.ok()) co_return Err{std::move(sample.error())};
  co_return to_ffi(*sample);
}

std::string get_stats_command() { return system_stats::generic_script(); }

FfiSystemStats parse_stats_output(std::string output) { return to_ffi(system_stats::parse_stats_output(output)); }

std::string format_bytes(uint64_t bytes) { return system_stats::format_bytes(bytes); }
std::string format_rate(uint64_t bytes_per_second) { return system_stats::format_rate(bytes_per_second); }
std::string format_uptime(uint64_t seconds) { return system_stats::format_uptime(seconds); }

}  // namespace korvane::api
