/*
 * Starts a private copy of ssh-agent in the foreground under a ServerProcess, waits until its
 * socket accepts connections, then loads the given keys into it with ssh-add. The constructor
 * copies the agent into the object's temporary directory, launches it through env so that
 * SSH_ASKPASS is /bin/false, and polls the socket every 10 ms for up to 60 s. It throws with the
 * agent's log when the agent exits or never listens.
 */
#include "support/ssh_agent_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace korvane::test {

namespace {

bool accepts(const std::filesystem::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero of sun_path, which the zeroed address
  // supplies.
  if (socket.native().size() >= sizeof address.sun_path)
    throw std::runtime_error("socket path too long: " + socket.string());
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Only a successful connect counts, so a socket file that exists with nobody listening yet still
  // reads as false.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

SshAgentProcess::SshAgentProcess(const std::vector<std::filesystem::path>& keys, Confirmation confirmation) {
  const auto program = dir_.path() / "ssh-agent";
  std::filesystem::copy_file("/usr/bin/ssh-agent", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);  // without the set-group-ID bit
  const auto log = dir_.path() / "ssh-agent.log";
  // The agent asks through SSH_ASKPASS; /bin/false answers no, on a desktop
  // as on a machine without a display.
  process_.emplace(
      std::vector<std::string>{"/usr/bin/env", "SSH_ASKPASS=/bin/false", program.string(), "-D", "-a", path()}, log);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!accepts(path_)) {
    if (process_->exited() || std::chrono::steady_clock::now() >= give_up)
      throw std::runtime_error("ssh-agent did not start: " + read_text(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With -c every later use of the key needs confirmation, which /bin/false refuses.
  const std::string add = confirmation == Confirmation::Declined ? " ssh-add -c " : " ssh-add ";
  for (const auto& key : keys) {
    auto added = run_command("SSH_AUTH_SOCK=" + shell_quote(path()) + add + shell_quote(key.string()));
    if (added.status != 0) throw std::runtime_error("ssh-add failed: " + added.output);
  }
}

}  // namespace korvane::test
