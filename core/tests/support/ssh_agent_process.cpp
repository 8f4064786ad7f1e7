#include "support/ssh_agent_process.h"

#include <signal.h>

#include <regex>
#include <stdexcept>

namespace korvane::test {

SshAgentProcess::SshAgentProcess(const std::vector<std::filesystem::path>& keys, Confirmation confirmation) {
  // The agent asks through SSH_ASKPASS; /bin/false answers no, on a desktop
  // as on a machine without a display.
  auto started = run_command("SSH_ASKPASS=/bin/false ssh-agent -a " + shell_quote(path_.string()));
  std::smatch m;
  if (started.status != 0 || !std::regex_search(started.output, m, std::regex("SSH_AGENT_PID=(\\d+)"))) {
    throw std::runtime_error("ssh-agent did not start: " + started.output);
  }
  pid_ = std::stoi(m[1]);
  const std::string add = confirmation == Confirmation::Declined ? " ssh-add -c " : " ssh-add ";
  for (const auto& key : keys) {
    auto added = run_command("SSH_AUTH_SOCK=" + shell_quote(path_.string()) + add + shell_quote(key.string()));
    if (added.status != 0) {
      ::kill(pid_, SIGTERM);  // no destructor runs for a constructor that throws
      throw std::runtime_error("ssh-add failed: " + added.output);
    }
  }
}

SshAgentProcess::~SshAgentProcess() { ::kill(pid_, SIGTERM); }

}  // namespace korvane::test
