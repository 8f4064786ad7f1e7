// The scripts that print a remote host's statistics, one per system. Each
// prints sections that begin with a "===NAME===" marker.
#pragma once

#include <string_view>

namespace korvane::ssh {

// POSIX shell; also what hosts of an unrecognised system are sent.
std::string_view linux_stats_script();
// POSIX shell with the macOS tools (sysctl, vm_stat, top -l).
std::string_view macos_stats_script();
// PowerShell; sent encoded, see powershell_encoded_command.
std::string_view windows_stats_script();

}  // namespace korvane::ssh
