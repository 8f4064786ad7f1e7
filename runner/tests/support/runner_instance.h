// One start of the korvane program, with the stand-in engine's journal in a
// directory of its own.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace runner_test {

using namespace korvane::test_support;

// What every start gets: a private home and runtime directory, no
// accessibility bus, in-memory settings, and the leak checker's list of the
// system libraries' own allocations that live until exit.
Env base_env(const std::string& home);

class RunnerInstance {
 public:
  // `argv` is the whole argument vector, program name included.
  RunnerInstance(const std::vector<std::string>& argv, const Env& env, const std::string& program = KORVANE_RUNNER);

  Process& process() { return process_; }
  std::vector<nlohmann::json> journal() const;
  // The first journal event of that kind, waiting up to `timeout` for it.
  std::optional<nlohmann::json> wait_for(const std::string& event, std::chrono::milliseconds timeout = 60s) const;

 private:
  std::string dir_;
  std::string journal_path_;
  Process process_;
};

// The entry-point arguments of an "entrypoint" journal event, as bytes.
std::vector<std::string> entrypoint_arguments(const nlohmann::json& event);

// The arguments the runner is started with: its program name, then `args`.
std::vector<std::string> with_program_name(const std::vector<std::string>& args);

}  // namespace runner_test
