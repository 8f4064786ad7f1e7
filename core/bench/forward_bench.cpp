// Port forwards and commands through the exports, beside OpenSSH's own client
// against the same loopback sshd in the same run, with the ratios at the end
// (above 1 means faster than OpenSSH):
//   - short connections (connect, 1 KiB echoed, close), one after another,
//     through a local forward against `ssh -L` and through the SOCKS5
//     forward against `ssh -D`;
//   - `exec_command` of `true` on a connected session, against `ssh true`
//     over an open master connection (ControlMaster), which also opens one
//     channel on a signed-in connection;
//   - bulk throughput through a local forward, towards the client and away
//     from it, against `ssh -L`;
//   - a burst of connections at once, each echoing its own bytes, through
//     the local forward against `ssh -L` and through the SOCKS5 forward
//     against `ssh -D`, with the listen queue overflows of each round.
// Options: --connections N (500 a round), --execs N (200), --bulk-mib N (256),
// --rounds N (5), --burst N (1000), --burst-kib N (64), --burst-rounds N (3).
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "bulk_server.h"
#include "support/echo_burst.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using bench::read_exactly;
using bench::send_all;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void echo(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !send_all(fd, buf, static_cast<size_t>(n))) return;
  }
}

// A connection to the target: straight to a local listener, or through a
// SOCKS5 proxy that is asked to CONNECT to 127.0.0.1:target.
int open_connection(uint16_t port, std::optional<uint16_t> socks_target) {
  int fd = test::connect_loopback(port);
  if (fd < 0 || !socks_target) return fd;
  const char greeting[] = {5, 1, 0};
  const char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(*socks_target >> 8),
                          static_cast<char>(*socks_target & 0xff)};
  char choice[2], reply[10];
  if (!send_all(fd, greeting, sizeof greeting) || !read_exactly(fd, choice, sizeof choice) ||
      !send_all(fd, request, sizeof request) || !read_exactly(fd, reply, sizeof reply) || reply[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections per second: connect, 1 KiB echoed, close, one after another.
double short_connection_rate(uint16_t port, std::optional<uint16_t> socks_target, int count) {
  std::string data(1024, 'k');
  std::string back(data.size(), '\0');
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = open_connection(port, socks_target);
    if (fd < 0 || !send_all(fd, data.data(), data.size()) || !read_exactly(fd, back.data(), back.size())) {
      std::fprintf(stderr, "short connection %d failed\n", i);
      std::exit(1);
    }
    ::close(fd);
  }
  return count / seconds_since(start);
}

// MiB per second through port to the bulk server: towards the client
// (download) or away from it (upload).
double bulk_rate(uint16_t port, int64_t bytes, bool download) {
  auto start = Clock::now();
  if (!bench::carry_bulk(port, bytes, download)) {
    std::fprintf(stderr, "bulk %s failed\n", download ? "download" : "upload");
    std::exit(1);
  }
  return static_cast<double>(bytes) / (1 << 20) / seconds_since(start);
}

// The best of a few rounds for each side, the sides taking turns: a loaded
// machine only ever makes a round slower, and taking turns spreads a busy
// spell over both.
struct Pair {
  double ours = 0;
  double theirs = 0;
};
Pair best_of(int rounds, const std::function<double()>& ours, const std::function<double()>& theirs) {
  Pair best;
  for (int i = 0; i < rounds; ++i) {
    best.ours = std::max(best.ours, ours());
    best.theirs = std::max(best.theirs, theirs());
  }
  return best;
}

// The whole system's count of connections dropped because a listen queue
// was full (TcpExt ListenOverflows), or -1 when /proc does not say. A client
// whose connect is dropped retries after 1, 3, 7, 15 s..., which a burst
// shows as idle spells: a round with overflows measured the queues too.
long long listen_overflows() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;) {
      if (name == "ListenOverflows") return std::stoll(value);
    }
  }
  return -1;
}

// A /proc/sys value as text, or "?".
std::string sysctl(const char* path) {
  std::string value = "?";
  std::ifstream(path) >> value;
  return value;
}

// A burst through port, in seconds from the first connect to the last echo
// back; it must arrive whole.
struct BurstTime {
  double seconds = 0;
  double longest_idle = 0;
  long long overflows = 0;  // listen queue overflows during the burst
};
// A burst that broke off (either side's) is shown and counts as never
// finishing, so that the other rounds still run.
BurstTime burst_time(const char* what, uint16_t port, uint16_t socks_target, int connections, size_t bytes) {
  const long long overflows_before = listen_overflows();
  auto r = test::run_echo_burst(port, {.connections = connections, .bytes = bytes, .socks_target = socks_target});
  const long long overflows = listen_overflows() - overflows_before;
  if (!r.error.empty() || r.intact != connections) {
    std::printf("  burst through %s failed after %.2f s: %s\n", what, r.took.count(), r.error.c_str());
    return {std::numeric_limits<double>::infinity(), r.longest_idle.count(), overflows};
  }
  return {r.took.count(), r.longest_idle.count(), overflows};
}

// The fastest of a few bursts for each side, the sides taking turns; every
// round is shown, since the spread is what a stall shows in.
struct BurstPair {
  BurstTime ours{std::numeric_limits<double>::infinity(), 0};
  BurstTime theirs{std::numeric_limits<double>::infinity(), 0};
};
BurstPair burst_rounds(const char* what, const char* their_name, int rounds, const std::function<BurstTime()>& ours,
                       const std::function<BurstTime()>& theirs) {
  BurstPair best;
  for (int i = 0; i < rounds; ++i) {
    BurstTime o = ours();
    BurstTime t = theirs();
    std::printf("  %-14s %6.2f s (idle %5.2f s, %lld overflows)   %s %6.2f s (idle %5.2f s, %lld overflows)\n", what,
                o.seconds, o.longest_idle, o.overflows, their_name, t.seconds, t.longest_idle, t.overflows);
    std::fflush(stdout);
    if (o.seconds < best.ours.seconds) best.ours = o;
    if (t.seconds < best.theirs.seconds) best.theirs = t;
  }
  return best;
}

// The median time of one call, in milliseconds, the sides taking turns.
Pair median_ms(int count, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
  std::vector<double> times[2];
  for (int i = 0; i < count; ++i) {
    for (int side = 0; side < 2; ++side) {
      auto start = Clock::now();
      if (!(side == 0 ? ours() : theirs())) {
        std::fprintf(stderr, "command failed\n");
        std::exit(1);
      }
      times[side].push_back(seconds_since(start) * 1000);
    }
  }
  for (auto& t : times) std::sort(t.begin(), t.end());
  return {times[0][times[0].size() / 2], times[1][times[1].size() / 2]};
}

// OpenSSH's client, started with `args` and stopped with the bench.
class OpenSsh {
 public:
  OpenSsh(const test::KeyedSshd& peer, const std::filesystem::path& key, std::vector<std::string> args) {
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-o",
                                     "ExitOnForwardFailure=yes",
                                     "-i",
                                     key.string(),
                                     "-p",
                                     std::to_string(peer.server.port())};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(peer.server.user() + "@127.0.0.1");
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execvp("ssh", raw.data());
      _exit(127);
    }
  }
  ~OpenSsh() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Runs ssh with `args` to the end; false when it failed.
bool run_ssh(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> raw{const_cast<char*>("ssh")};
    for (const auto& a : args) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp("ssh", raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void wait_until_accepting(uint16_t port) {
  for (int i = 0; i < 1000 && !test::loopback_accepts(port); ++i) std::this_thread::sleep_for(10ms);
}

uint16_t port_of(const std::string& listen_addr) {
  return static_cast<uint16_t>(std::stoi(listen_addr.substr(listen_addr.rfind(':') + 1)));
}

int option(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = option(argc, argv, "--connections", 500);
  const int execs = option(argc, argv, "--execs", 200);
  const int64_t bulk_bytes = int64_t{option(argc, argv, "--bulk-mib", 256)} << 20;
  const int rounds = option(argc, argv, "--rounds", 5);
  const int burst = option(argc, argv, "--burst", 1000);
  const size_t burst_bytes = size_t(option(argc, argv, "--burst-kib", 64)) << 10;
  const int burst_rounds_count = option(argc, argv, "--burst-rounds", 3);

  test::KeyedSshd peer;
  const std::filesystem::path key = peer.keys.path() / "id";
  bench::LoopbackServer echo_server(echo);
  bench::LoopbackServer bulk_server(bench::serve_bulk);

  // Our session, with a local forward to each server and a SOCKS5 forward.
  using test::wire_text;
  test::Reply created =
      test::create_session({.name = "bench", .port = peer.server.port(), .username = peer.server.user()});
  const std::string id = created.payload.s;
  test::Reply connected = test::connect_with_key(id, peer.key);
  if (connected.kind != 0) {
    std::fprintf(stderr, "connect failed: %s\n", connected.payload.s.c_str());
    return 1;
  }
  auto local_forward = [&](uint16_t target) {
    test::Reply r = test::call([&](DartPort p) {
      wire_korvane_api_start_local_forward(p, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"), target);
    });
    if (r.kind != 0) std::exit(1);
    return port_of(r.payload[2].s);
  };
  const uint16_t our_echo = local_forward(echo_server.port());
  const uint16_t our_bulk = local_forward(bulk_server.port());
  test::Reply dynamic = test::call(
      [&](DartPort p) { wire_korvane_api_start_dynamic_forward(p, wire_text(id), wire_text("127.0.0.1"), 0); });
  if (dynamic.kind != 0) return 1;
  const uint16_t our_socks = port_of(dynamic.payload[2].s);

  // OpenSSH with the same three forwards, and a master connection for the
  // commands.
  const uint16_t ssh_echo = test::free_loopback_port();
  const uint16_t ssh_bulk = test::free_loopback_port();
  const uint16_t ssh_socks = test::free_loopback_port();
  OpenSsh forwards(peer, key,
                   {"-N", "-L", "127.0.0.1:" + std::to_string(ssh_echo) + ":127.0.0.1:" +
                                    std::to_string(echo_server.port()),
                    "-L", "127.0.0.1:" + std::to_string(ssh_bulk) + ":127.0.0.1:" + std::to_string(bulk_server.port()),
                    "-D", "127.0.0.1:" + std::to_string(ssh_socks)});
  const std::string control = (peer.home.path() / "control").string();
  OpenSsh master(peer, key, {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control});
  for (uint16_t port : {ssh_echo, ssh_bulk, ssh_socks}) wait_until_accepting(port);
  for (int i = 0; i < 1000 && !std::filesystem::exists(control); ++i) std::this_thread::sleep_for(10ms);

  std::printf("%d short connections (connect, 1 KiB echoed, close), best of %d rounds:\n", connections, rounds);
  Pair local = best_of(
      rounds, [&] { return short_connection_rate(our_echo, std::nullopt, connections); },
      [&] { return short_connection_rate(ssh_echo, std::nullopt, connections); });
  std::printf("  local forward  %8.0f/s   ssh -L %8.0f/s\n", local.ours, local.theirs);
  Pair socks = best_of(
      rounds, [&] { return short_connection_rate(our_socks, echo_server.port(), connections); },
      [&] { return short_connection_rate(ssh_socks, echo_server.port(), connections); });
  std::printf("  SOCKS5 forward %8.0f/s   ssh -D %8.0f/s\n", socks.ours, socks.theirs);

  Pair exec = median_ms(
      execs,
      [&] {
        return test::call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text("true")); })
                   .kind == 0;
      },
      [&] {
        return run_ssh({"-F", "/dev/null", "-o", "ControlPath=" + control, "-p", std::to_string(peer.server.port()),
                        peer.server.user() + "@127.0.0.1", "true"});
      });
  std::printf("exec_command `true`, median of %d: %.2f ms   ssh over a master connection %.2f ms\n", execs,
              exec.ours, exec.theirs);

  std::printf("bulk, %lld MiB, best of %d rounds:\n", static_cast<long long>(bulk_bytes >> 20), rounds);
  Pair down = best_of(
      rounds, [&] { return bulk_rate(our_bulk, bulk_bytes, true); }, [&] { return bulk_rate(ssh_bulk, bulk_bytes, true); });
  Pair up = best_of(
      rounds, [&] { return bulk_rate(our_bulk, bulk_bytes, false); },
      [&] { return bulk_rate(ssh_bulk, bulk_bytes, false); });
  std::printf("  download %7.1f MiB/s   ssh -L %7.1f MiB/s\n", down.ours, down.theirs);
  std::printf("  upload   %7.1f MiB/s   ssh -L %7.1f MiB/s\n", up.ours, up.theirs);

  std::printf("burst of %d connections at once, %zu KiB echoed on each, %d rounds (longest idle spell, and the\n"
              "system's listen queue overflows meanwhile; somaxconn %s, tcp_max_syn_backlog %s):\n",
              burst, burst_bytes >> 10, burst_rounds_count, sysctl("/proc/sys/net/core/somaxconn").c_str(),
              sysctl("/proc/sys/net/ipv4/tcp_max_syn_backlog").c_str());
  BurstPair local_burst = burst_rounds(
      "local forward", "ssh -L", burst_rounds_count,
      [&] { return burst_time("the local forward", our_echo, 0, burst, burst_bytes); },
      [&] { return burst_time("ssh -L", ssh_echo, 0, burst, burst_bytes); });
  BurstPair socks_burst = burst_rounds(
      "SOCKS5 forward", "ssh -D", burst_rounds_count,
      [&] { return burst_time("the SOCKS5 forward", our_socks, echo_server.port(), burst, burst_bytes); },
      [&] { return burst_time("ssh -D", ssh_socks, echo_server.port(), burst, burst_bytes); });

  std::printf("ratios (ours against OpenSSH; above 1 is faster):\n");
  std::printf("  short connections, local forward / ssh -L:  %.2f\n", local.ours / local.theirs);
  std::printf("  short connections, SOCKS5 / ssh -D:         %.2f\n", socks.ours / socks.theirs);
  std::printf("  exec_command / ssh over a master:           %.2f\n", exec.theirs / exec.ours);
  std::printf("  bulk download / ssh -L:                     %.2f\n", down.ours / down.theirs);
  std::printf("  bulk upload / ssh -L:                       %.2f\n", up.ours / up.theirs);
  std::printf("  burst, local forward / ssh -L (best round): %.2f\n",
              local_burst.theirs.seconds / local_burst.ours.seconds);
  std::printf("  burst, SOCKS5 / ssh -D (best round):        %.2f\n",
              socks_burst.theirs.seconds / socks_burst.ours.seconds);

  test::call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  return 0;
}
