#include "support/silent_network.h"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "net/tcp_keepalive.h"

namespace korvane::test {

namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command + " (nftables is in tools/apt-packages.txt: run tools/setup.sh)");
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "enter_private_network: %s\n", what.c_str());
  std::abort();
}

}  // namespace

void enter_private_network() {
  size_t threads = 0;
  for ([[maybe_unused]] auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
  if (threads != 1) fail("the program already runs other threads, which would stay on the host's network");
  if (::unshare(CLONE_NEWNET) != 0)
    fail(std::string("a network namespace of its own cannot be made (") + std::strerror(errno) +
         "); the tests run as root");
  if (std::system("ip link set lo up") != 0) fail("the loopback of the new namespace cannot be brought up");
}

Silence::Silence(uint16_t port) : table_("korvane_silence_" + std::to_string(port)) {
  // Dropped where packets arrive, not where they leave: a packet that the
  // sending side's own firewall drops makes its send fail at once, which a
  // network that went silent never does.
  run("nft add table inet " + table_);
  run("nft add chain inet " + table_ + " input '{ type filter hook input priority 0; }'");
  run("nft add set inet " + table_ + " silent '{ type inet_service; }'");
  run("nft add rule inet " + table_ + " input tcp dport @silent drop");
  run("nft add rule inet " + table_ + " input tcp sport @silent drop");
  port_text_ = std::to_string(port);
}

Silence::~Silence() { std::system(("nft delete table inet " + table_ + " >/dev/null 2>&1").c_str()); }

void Silence::on() {
  if (on_) return;
  run("nft add element inet " + table_ + " silent '{ " + port_text_ + " }'");
  on_ = true;
}

void Silence::off() {
  if (!on_) return;
  run("nft delete element inet " + table_ + " silent '{ " + port_text_ + " }'");
  on_ = false;
}

ShortKeepalive::ShortKeepalive() {
  using namespace std::chrono_literals;
  net::set_keepalive({.idle = 1s, .interval = 1s, .bound = 3s});
}

ShortKeepalive::~ShortKeepalive() { net::set_keepalive({}); }

}  // namespace korvane::test
