// OpenSSH's ssh-agent as a test peer: listening on a socket in a temporary
// directory of its own, holding the keys it was given, stopped by its
// process id.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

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
  ~SshAgentProcess();
  SshAgentProcess(const SshAgentProcess&) = delete;
  SshAgentProcess& operator=(const SshAgentProcess&) = delete;

  std::string path() const { return path_.string(); }

 private:
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "agent.sock";
  pid_t pid_ = -1;
};

}  // namespace korvane::test
