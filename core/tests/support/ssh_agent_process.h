// OpenSSH's ssh-agent as a test peer: listening on a socket in a temporary
// directory of its own, holding the keys it was given. It runs in the
// foreground as a ServerProcess, so that it ends with this object or with
// the test program (an agent that puts itself in the background outlives a
// program that crashes). Debian installs ssh-agent set-group-ID, which would
// keep the kernel from ending it with the program, so a plain copy of it
// runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/sshd_server.h"

namespace korvane::test {

class SshAgentProcess {
 public:
  // Confirmation: whether every use of `keys` must be confirmed (ssh-add -c);
  // the agent's prompt program then declines, so that it refuses to sign.
  enum class Confirmation { None, Declined };

  // Throws when the agent does not start or a key cannot be added.
  explicit SshAgentProcess(const std::vector<std::filesystem::path>& keys,
                           Confirmation confirmation = Confirmation::None);
  SshAgentProcess(const SshAgentProcess&) = delete;
  SshAgentProcess& operator=(const SshAgentProcess&) = delete;

  std::string path() const { return path_.string(); }

 private:
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "agent.sock";
  std::optional<ServerProcess> process_;
};

}  // namespace korvane::test
