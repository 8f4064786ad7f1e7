// The programs whose rules need more than a plain record: each has a file of
// its own here that holds all the policy knows of it, its record (gathered
// into the table by program_table.cpp) and the words it refuses wherever
// they stand.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "policy/program_rules.h"

namespace korvane::mcp::rules {

// What the policy refuses of a program apart from what its record reads:
// words refused wherever they stand, also for programs it has no record of
// (rsync, loginctl and its kin).
struct DeniedWords {
  // The programs it covers, by exact name, space separated.
  std::string_view programs;
  // Why the arguments as a whole are refused ("`tar`: xIf runs a program"),
  // once the record has passed them; none when they pass.
  std::optional<std::string> (*arguments)(std::span<const std::string_view> arguments) = nullptr;
  // Whether one argument, wherever it stands, runs a program, writes a file
  // or reaches another host.
  bool (*argument)(std::string_view argument) = nullptr;
};

// The DeniedWords that cover `program`; none for others.
const DeniedWords* denied_words(std::string_view program);

// find.cpp
extern const ProgramRules kFindRules;
// ps.cpp
extern const ProgramRules kPsRules;
// ip.cpp
extern const ProgramRules kIpRules;
// xxd.cpp
extern const ProgramRules kXxdRules;
// tar.cpp
extern const ProgramRules kTarRules;
extern const DeniedWords kTarDenials;
// git.cpp
extern const ProgramRules kGitRules;
extern const DeniedWords kGitDenials;
// curl.cpp
extern const ProgramRules kCurlRules;
extern const DeniedWords kCurlDenials;
// ssh.cpp: ssh, scp and sftp, and rsync's remote shell
extern const ProgramRules kSshRules;
extern const ProgramRules kScpRules;
extern const ProgramRules kSftpRules;
extern const DeniedWords kRsyncDenials;
// systemd.cpp
extern const ProgramRules kJournalctlRules;
extern const ProgramRules kSystemctlRules;
extern const ProgramRules kTimedatectlRules;
extern const ProgramRules kHostnamectlRules;
extern const DeniedWords kSystemdRemoteDenials;

}  // namespace korvane::mcp::rules
