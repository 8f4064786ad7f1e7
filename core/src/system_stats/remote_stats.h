// Statistics of the host at the other end of a session: telling its system
// apart, choosing and wrapping the script for it, parsing what the script
// printed, and turning two successive samples into CPU use and network rates.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "system_stats/stats_state.h"
#include "system_stats/sample.h"

namespace korvane::ssh {

// Prints one line per shell that may run it: a POSIX shell prints
// "os=%OS%", the kernel's name and "ps="; the Windows command interpreter
// "os=Windows_NT; ..."; PowerShell "os=%OS%" and "ps=" with its version table.
inline constexpr std::string_view kOsProbeCommand = "echo os=%OS%; uname -s; echo ps=$PSVersionTable";

inline constexpr std::chrono::seconds kCacheLifetime{5};
// Sampling a Windows host costs far more (WMI queries), so its samples live longer.
inline constexpr std::chrono::seconds kWindowsCacheLifetime{15};

struct OsProbe {
  enum class Answer { Linux, MacOs, Windows, Other, Unknown };
  Answer answer = Answer::Unknown;
  std::string other_name;  // Other: the kernel name the host printed
};

OsProbe classify_os_probe(std::string_view output);
// The kind a session keeps: systems other than macOS and Windows get the
// POSIX script.
OsKind os_kind_of(const OsProbe& probe);

// The command that samples a host of `kind` (Windows, and any value that is
// not Linux or macOS, gets the PowerShell script).
std::string stats_script_for_os(OsKind kind);
// "powershell.exe -NoProfile -NonInteractive -EncodedCommand " and the
// script as UTF-16LE in base64, so that no quoting of the remote shell applies.
std::string powershell_encoded_command(std::string_view script);

// Parses the output of any of the three session scripts. Never fails; load
// averages are NaN when no "LOAD" section was printed.
SystemStats parse_remote_stats(std::string_view output);

// The cached sample while it is fresh, unless it was the session's first.
std::optional<SystemStats> cached_stats(const StatsState& state, StatsClock::time_point now);
// Fills the sample's CPU percentage and network rates from the session's
// previous counters and moves those counters on to the sample's.
void compute_stats_rates(StatsState& state, SystemStats& sample, StatsClock::time_point now);
void store_stats(StatsState& state, const SystemStats& sample, StatsClock::time_point now);

}  // namespace korvane::ssh
