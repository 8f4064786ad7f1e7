// What the benchmarks that race another client share: running that client
// once per iteration, the options OpenSSH's clients sign in to the test
// sshd with, and a reporter that keeps each benchmark's figures for the
// ratios printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "openssh_client.h"
#include "support/sshd_server.h"

namespace korvane::bench {

// Runs argv[0] with `argv` to its end, reading nothing and its output to
// /dev/null; false (and the benchmark marked failed) when it did not exit 0.
inline bool run_quietly(std::vector<std::string> argv, benchmark::State& state) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  if (succeeded(spawn_quietly(std::move(argv)))) return true;
  state.SkipWithError((name + " failed").c_str());
  return false;
}

// OpenSSH's client `program` (ssh, sftp) with `first` arguments, signing in
// to `server` (or to what listens on `port` in front of it) with `key` alone
// and no configuration of the user's, trusting the server's key on first
// sight into a known_hosts file in `home`, then `last` arguments after the
// destination.
inline std::vector<std::string> openssh_command(const std::string& program, std::vector<std::string> first,
                                                const test::SshdServer& server, const std::filesystem::path& home,
                                                const std::filesystem::path& key, std::vector<std::string> last = {},
                                                std::optional<uint16_t> port = std::nullopt) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), first.begin(), first.end());
  for (std::string option : {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
                             "-o", "IdentitiesOnly=yes"})
    argv.push_back(option);
  argv.insert(argv.end(), {"-o", "UserKnownHostsFile=" + (home / "openssh_known_hosts").string(), "-o",
                           "Port=" + std::to_string(port.value_or(server.port())), "-i", key.string(),
                           server.user() + "@127.0.0.1"});
  argv.insert(argv.end(), last.begin(), last.end());
  return argv;
}

// Keeps each benchmark's bytes per second (where it counts bytes) and mean
// real time per iteration, by its function's name.
class FiguresReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string& name = run.run_name.function_name;
      times[name] = run.GetAdjustedRealTime();
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) rates[name] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "label: a / b" of two benchmarks' figures, unless one of them
  // did not run or b is 0.
  static void print_ratio(const char* label, const std::map<std::string, double>& figures, const std::string& a,
                          const std::string& b) {
    auto top = figures.find(a), bottom = figures.find(b);
    if (top != figures.end() && bottom != figures.end() && bottom->second > 0)
      std::printf("%s: %.2f\n", label, top->second / bottom->second);
  }

  std::map<std::string, double> rates;
  std::map<std::string, double> times;
};

}  // namespace korvane::bench
