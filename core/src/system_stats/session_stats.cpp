/*
 * Serves a statistics request for one SSH session. A fresh cached sample is returned as it is.
 * Otherwise the host's system is probed once per session, that system's script is run within a
 * time limit, and the output is parsed. The sampler state is touched only in short with_stats
 * steps, and the remote commands run between those steps.
 */
#include "system_stats/session_stats.h"

#include <fmt/format.h>

#include "ssh/ssh_sessions.h"
#include "log.h"
#include "ssh/exec.h"
#include "system_stats/remote_stats.h"

namespace korvane::api {

using ssh::SshSessions;

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "korvane_core::ssh";

// Runs f(state) on the session's sampler state under the session's lock; a
// session that left the table meanwhile is skipped.
template <class F>
void with_stats(const std::string& session_id, F f) {
  SshSessions::get().with_session(session_id, [&](ssh::SshSession* session) {
    if (session) f(session->stats());
  });
}

}  // namespace

asio::awaitable<Result<SystemStats>> sample_session_stats(std::string session_id, StatsTimeLimits limits) {
  auto handle = SshSessions::get().session_for_call(session_id);
  if (!handle.ok()) co_return Err{std::move(handle.error())};

  std::optional<SystemStats> cached;
  ssh::OsKind kind = ssh::OsKind::Unknown;
  with_stats(session_id, [&](ssh::StatsState& state) {
    cached = ssh::cached_stats(state, ssh::StatsClock::now());
    kind = state.os_kind;
  });
  if (cached) co_return std::move(*cached);

  if (kind == ssh::OsKind::Unknown) {
    std::string probe_command(ssh::kOsProbeCommand);
    auto probe = co_await ssh::exec_capped(*handle, std::move(probe_command), limits.probe);
    if (!probe.ok()) co_return Err{probe.error().to_string()};
    // An absent inner value means the probe did not finish within its limit.
    if (*probe) {
      auto answer = ssh::classify_os_probe(**probe);
      kind = ssh::os_kind_of(answer);
      if (answer.answer == ssh::OsProbe::Answer::Other) {
        log::debug(kTarget, "Remote system {} gets the POSIX statistics script", answer.other_name);
      }
    } else {
      // Taking the host for Linux sends it the POSIX script, and storing the kind below spares
      // later calls the probe.
      kind = ssh::OsKind::Linux;
      log::debug(kTarget, "The system probe did not finish; taking the host for Linux");
    }
    with_stats(session_id, [&](ssh::StatsState& state) { state.os_kind = kind; });
  }

  auto limit = kind == ssh::OsKind::Linux ? limits.linux_script : limits.other_script;
  std::string script = ssh::stats_script_for_os(kind);
  auto output = co_await ssh::exec_capped(*handle, std::move(script), limit);
  if (!output.ok()) co_return Err{output.error().to_string()};
  // Output that does not arrive within the limit is reported as an error, not as an empty sample.
  if (!*output) {
    co_return Err{KorvaneError::unknown(fmt::format("the server did not send its stats within {} seconds",
                                                    limit.count()))
                      .to_string()};
  }
  SystemStats sample = ssh::parse_remote_stats(**output);
  // Rates are computed before the sample is stored, so the cached copy carries the CPU percentage
  // and the rates. A session that is already gone skips both steps.
  with_stats(session_id, [&](ssh::StatsState& state) {
    auto now = ssh::StatsClock::now();
    ssh::compute_stats_rates(state, sample, now);
    ssh::store_stats(state, sample, now);
  });
  co_return sample;
}

}  // namespace korvane::api
