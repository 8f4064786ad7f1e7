#include "support/silent_network.h"

#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "net/tcp_keepalive.h"

namespace korvane::test {

namespace {

// By its path: a user's PATH on Debian leaves out /usr/sbin.
const std::string kNft = "/usr/sbin/nft";

void run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("failed to run: " + command + " (" + std::strerror(errno) + ")");
  std::string output;
  char buffer[512];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  if (::pclose(pipe) != 0)
    throw std::runtime_error("failed: " + command + ": " + output +
                             " (nftables is in tools/apt-packages.txt: run tools/setup.sh)");
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "enter_private_network: %s\n", what.c_str());
  std::abort();
}

// Writes `text` to a file of /proc/self, failing the program when it cannot.
void write_proc(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.flush();
  if (!out) fail(std::string("writing ") + path + " failed (" + std::strerror(errno) + ")");
}

// A user who is not root may make a network namespace only inside a user
// namespace of their own, where they keep their ids (so files and servers
// see the same account). There the program holds every capability, but
// keeps only the one to change the network, and makes it ambient: the
// programs it runs (nft) lose all others at their exec, and the tests must
// meet their own files' permissions as the user does.
void enter_own_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
    fail(std::string("a user and network namespace of its own cannot be made (") + std::strerror(errno) +
         "); run the tests as root, or allow unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1)");
  write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_proc("/proc/self/setgroups", "deny");
  write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");

  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  auto& net_admin = data[CAP_TO_INDEX(CAP_NET_ADMIN)];
  net_admin.effective = net_admin.permitted = net_admin.inheritable = CAP_TO_MASK(CAP_NET_ADMIN);
  if (::syscall(SYS_capset, &header, data) != 0) fail(std::string("capset failed: ") + std::strerror(errno));
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
    fail(std::string("the capability to change the network cannot be passed on (") + std::strerror(errno) + ")");
}

// In-process, since a program run for it would not hold the capability.
void bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::string("a socket to set the loopback up cannot be opened (") + std::strerror(errno) + ")");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  const int error = errno;
  ::close(fd);
  if (!up) fail(std::string("the loopback of the new namespace cannot be brought up (") + std::strerror(error) + ")");
}

}  // namespace

void enter_private_network() {
  size_t threads = 0;
  for ([[maybe_unused]] auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  if (threads != 1) fail("the program already runs other threads, which would stay on the host's network");
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0)
      fail(std::string("a network namespace of its own cannot be made (") + std::strerror(errno) + ")");
  } else {
    enter_own_user_namespace();
  }
  bring_loopback_up();
}

Silence::Silence(uint16_t port) : table_("korvane_silence_" + std::to_string(port)) {
  // Dropped where packets arrive, not where they leave: a packet that the
  // sending side's own firewall drops makes its send fail at once, which a
  // network that went silent never does.
  run(kNft + " add table inet " + table_);
  run(kNft + " add chain inet " + table_ + " input '{ type filter hook input priority 0; }'");
  run(kNft + " add set inet " + table_ + " silent '{ type inet_service; }'");
  run(kNft + " add rule inet " + table_ + " input tcp dport @silent drop");
  run(kNft + " add rule inet " + table_ + " input tcp sport @silent drop");
  port_text_ = std::to_string(port);
}

Silence::~Silence() { std::system((kNft + " delete table inet " + table_ + " >/dev/null 2>&1").c_str()); }

void Silence::on() {
  if (on_) return;
  run(kNft + " add element inet " + table_ + " silent '{ " + port_text_ + " }'");
  on_ = true;
}

void Silence::off() {
  if (!on_) return;
  run(kNft + " delete element inet " + table_ + " silent '{ " + port_text_ + " }'");
  on_ = false;
}

ShortKeepalive::ShortKeepalive() {
  using namespace std::chrono_literals;
  net::set_keepalive({.idle = 1s, .interval = 1s, .bound = 3s});
}

ShortKeepalive::~ShortKeepalive() { net::set_keepalive({}); }

}  // namespace korvane::test
