/*
 * Runs a private dbus-daemon on a Unix socket inside its own temporary directory and exposes its
 * address. The constructor blocks until that socket accepts a connection, probing it with a
 * throwaway client socket. If that takes over 30 seconds, it throws with the daemon's standard
 * error. The daemon then lives as long as the SessionBus.
 */
#include "session_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "run_dir.h"

namespace runner_test {

namespace {

bool accepts_connections(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SessionBus::SessionBus() : dir_(make_temp_dir("bus")) {
  std::string socket = dir_ + "/bus";
  address_ = "unix:path=" + socket;
  daemon_.emplace("/usr/bin/dbus-daemon",
                  std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=" + address_},
                  Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_}}, dir_ + "/dbus-daemon");
  if (!wait_until([&] { return accepts_connections(socket); }, 30s))
    throw std::runtime_error("dbus-daemon did not start: " + daemon_->error_output());
}

}  // namespace runner_test
