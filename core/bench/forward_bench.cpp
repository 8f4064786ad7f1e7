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
//
// --rtt-ms LIST (such as 0,20,80) also races both clients over links of
// those round trips, each through the same delaying proxy (link_delay.h) in
// front of sshd; the forwards' servers sit behind sshd, as a remote
// network's do. For each round trip, with times (best of 3 rounds unless
// said otherwise) and the same ratio convention:
//   - 64 MiB through a local forward, downloaded and uploaded, against
//     `ssh -L`, and downloaded through the SOCKS5 forward against `ssh -D`;
//   - exec_command printing 16 MiB against `ssh host cmd` over a master;
//   - sign-in and one command (median of 5) against `ssh host true`;
//   - one command on an open connection (median of 10) against `ssh true`
//     over a master;
//   - ten exec_command started at once on one session against ten `ssh`
//     clients of one master started at once;
//   - the 64 MiB upload while a command starts every 0.5 s on the same
//     connection, against `ssh -L` of a master with `ssh` commands through
//     that master every 0.5 s.
// The short connections and bursts above run on loopback only: over 80 ms
// their thousands of round trips would take many minutes. Without
// --rtt-ms the program runs as before, on loopback alone.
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
#include "link_delay.h"
#include "openssh_client.h"
#include "support/echo_burst.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using test::port_of;
using bench::read_exactly;
using bench::send_all;
using bench::wait_until_accepting;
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
  if (!bench::carry_bulk_over(test::connect_loopback(port), bytes, download)) {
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

int option(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}


// Seconds that `carry` takes, failing the program when it fails.
double timed(const char* what, const std::function<bool()>& carry) {
  auto start = Clock::now();
  if (!carry()) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
  return seconds_since(start);
}

// The fastest of a few rounds for each side, in seconds, the sides taking turns.
Pair fastest(int rounds, const char* what, const std::function<bool()>& ours, const std::function<bool()>& theirs) {
  Pair best{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  for (int i = 0; i < rounds; ++i) {
    best.ours = std::min(best.ours, timed(what, ours));
    best.theirs = std::min(best.theirs, timed(what, theirs));
  }
  return best;
}

struct Options {
  int connections, execs;
  int64_t bulk_bytes;
  int rounds, burst;
  size_t burst_bytes;
  int burst_rounds;
};

// What both clients reach through sshd: an echo server and a bulk server.
struct Peer {
  test::KeyedSshd sshd;
  bench::LoopbackServer echo_server{echo};
  bench::LoopbackServer bulk_server{bench::serve_bulk};
};

using test::wire_text;

// A session of ours signed in to sshd through `port`; its id.
std::string sign_in(const Peer& peer, uint16_t port) {
  test::Reply created = test::create_session({.name = "bench", .port = port, .username = peer.sshd.server.user()});
  const std::string id = created.payload.s;
  test::Reply connected = test::connect_with_key(id, peer.sshd.key, 120s);
  if (connected.kind != 0) {
    std::fprintf(stderr, "connect failed: %s\n", connected.payload.s.c_str());
    std::exit(1);
  }
  return id;
}

void sign_out(const std::string& id) {
  test::call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
}

bool exec_ok(const std::string& id, const std::string& command, size_t output_bytes = 0) {
  test::Reply r = test::call(
      [&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text(command)); }, 300s);
  return r.kind == 0 && r.payload.s.size() == output_bytes;
}

// Both clients over one link (sshd reached through `port`): our session with
// a local forward to each server and a SOCKS5 forward, OpenSSH's client with
// the same three, and an OpenSSH master connection for commands with a local
// forward of its own to the bulk server.
struct Clients {
  Clients(const Peer& peer, uint16_t port)
      : id(sign_in(peer, port)), target{peer.sshd.server.user(), port, peer.sshd.key_path()},
        forwards(bench::ssh_argv(target, {"-N", "-L", "127.0.0.1:" + std::to_string(ssh_echo) + ":127.0.0.1:" +
                                                           std::to_string(peer.echo_server.port()),
                                          "-L", "127.0.0.1:" + std::to_string(ssh_bulk) + ":127.0.0.1:" +
                                                    std::to_string(peer.bulk_server.port()),
                                          "-D", "127.0.0.1:" + std::to_string(ssh_socks)})),
        master(target, peer.sshd.home.path() / ("control" + std::to_string(port)),
               {"-L", "127.0.0.1:" + std::to_string(master_bulk) + ":127.0.0.1:" +
                          std::to_string(peer.bulk_server.port())}) {
    auto local_forward = [&](uint16_t to) {
      test::Reply r = test::call([&](DartPort p) {
        wire_korvane_api_start_local_forward(p, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"), to);
      });
      if (r.kind != 0) std::exit(1);
      return port_of(r.payload[2].s);
    };
    our_echo = local_forward(peer.echo_server.port());
    our_bulk = local_forward(peer.bulk_server.port());
    test::Reply dynamic = test::call(
        [&](DartPort p) { wire_korvane_api_start_dynamic_forward(p, wire_text(id), wire_text("127.0.0.1"), 0); });
    if (dynamic.kind != 0) std::exit(1);
    our_socks = port_of(dynamic.payload[2].s);
    for (uint16_t p : {ssh_echo, ssh_bulk, ssh_socks, master_bulk}) wait_until_accepting(p);
  }
  ~Clients() { sign_out(id); }

  // OpenSSH's `ssh ... cmd` over the master.
  bool ssh_command(const std::string& command) const {
    return bench::run_quietly(bench::ssh_argv(target, master.through(), {command}));
  }

  const std::string id;
  const bench::SshTarget target;
  uint16_t our_echo = 0, our_bulk = 0, our_socks = 0;
  const uint16_t ssh_echo = test::free_loopback_port(), ssh_bulk = test::free_loopback_port(),
                 ssh_socks = test::free_loopback_port(), master_bulk = test::free_loopback_port();
  bench::BackgroundSsh forwards;
  bench::SshMaster master;
};

void loopback_figures(const Peer& peer, const Clients& c, const Options& o) {
  std::printf("%d short connections (connect, 1 KiB echoed, close), best of %d rounds:\n", o.connections, o.rounds);
  Pair local = best_of(
      o.rounds, [&] { return short_connection_rate(c.our_echo, std::nullopt, o.connections); },
      [&] { return short_connection_rate(c.ssh_echo, std::nullopt, o.connections); });
  std::printf("  local forward  %8.0f/s   ssh -L %8.0f/s\n", local.ours, local.theirs);
  const uint16_t echo_port = peer.echo_server.port();
  Pair socks = best_of(
      o.rounds, [&] { return short_connection_rate(c.our_socks, echo_port, o.connections); },
      [&] { return short_connection_rate(c.ssh_socks, echo_port, o.connections); });
  std::printf("  SOCKS5 forward %8.0f/s   ssh -D %8.0f/s\n", socks.ours, socks.theirs);

  Pair exec = median_ms(
      o.execs, [&] { return exec_ok(c.id, "true"); }, [&] { return c.ssh_command("true"); });
  std::printf("exec_command `true`, median of %d: %.2f ms   ssh over a master connection %.2f ms\n", o.execs,
              exec.ours, exec.theirs);

  std::printf("bulk, %lld MiB, best of %d rounds:\n", static_cast<long long>(o.bulk_bytes >> 20), o.rounds);
  Pair down = best_of(
      o.rounds, [&] { return bulk_rate(c.our_bulk, o.bulk_bytes, true); },
      [&] { return bulk_rate(c.ssh_bulk, o.bulk_bytes, true); });
  Pair up = best_of(
      o.rounds, [&] { return bulk_rate(c.our_bulk, o.bulk_bytes, false); },
      [&] { return bulk_rate(c.ssh_bulk, o.bulk_bytes, false); });
  std::printf("  download %7.1f MiB/s   ssh -L %7.1f MiB/s\n", down.ours, down.theirs);
  std::printf("  upload   %7.1f MiB/s   ssh -L %7.1f MiB/s\n", up.ours, up.theirs);

  std::printf("burst of %d connections at once, %zu KiB echoed on each, %d rounds (longest idle spell, and the\n"
              "system's listen queue overflows meanwhile; somaxconn %s, tcp_max_syn_backlog %s):\n",
              o.burst, o.burst_bytes >> 10, o.burst_rounds, sysctl("/proc/sys/net/core/somaxconn").c_str(),
              sysctl("/proc/sys/net/ipv4/tcp_max_syn_backlog").c_str());
  BurstPair local_burst = burst_rounds(
      "local forward", "ssh -L", o.burst_rounds,
      [&] { return burst_time("the local forward", c.our_echo, 0, o.burst, o.burst_bytes); },
      [&] { return burst_time("ssh -L", c.ssh_echo, 0, o.burst, o.burst_bytes); });
  BurstPair socks_burst = burst_rounds(
      "SOCKS5 forward", "ssh -D", o.burst_rounds,
      [&] { return burst_time("the SOCKS5 forward", c.our_socks, echo_port, o.burst, o.burst_bytes); },
      [&] { return burst_time("ssh -D", c.ssh_socks, echo_port, o.burst, o.burst_bytes); });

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
}

// Seconds of a 64 MiB upload through `port` while `command` starts every
// 0.5 s on the same connection (or at once after one that took longer);
// how many ran and the slowest, in ms, go to `commands` and `slowest_ms`.
double upload_among_commands(uint16_t port, int64_t bytes, const std::function<bool()>& command, int& commands,
                             double& slowest_ms) {
  std::atomic<bool> done{false};
  commands = 0;
  slowest_ms = 0;
  std::thread commander([&] {
    while (!done) {
      const auto start = Clock::now();
      if (!command()) {
        std::fprintf(stderr, "command during the upload failed\n");
        std::exit(1);
      }
      ++commands;
      slowest_ms = std::max(slowest_ms, seconds_since(start) * 1000);
      while (!done && Clock::now() < start + 500ms) std::this_thread::sleep_for(5ms);
    }
  });
  const double seconds = timed("upload among commands", [&] { return bench::carry_bulk(port, bytes, false); });
  done = true;
  commander.join();
  return seconds;
}

void print_row(const char* what, const char* theirs, Pair p) {
  std::printf("  %-44s %8.3f s   %-22s %8.3f s   %5.2f\n", what, p.ours, theirs, p.theirs, p.theirs / p.ours);
}

void link_figures(const Peer& peer, const Clients& c, int rtt_ms) {
  constexpr int kRounds = 3;
  constexpr int64_t kBulk = int64_t{64} << 20;
  constexpr size_t kExecOutput = size_t{16} << 20;
  std::printf("over a %d ms round trip (seconds; ratio = OpenSSH's time / ours, above 1 is faster):\n", rtt_ms);
  std::fflush(stdout);
  print_row("local forward, 64 MiB download", "ssh -L", fastest(
      kRounds, "download", [&] { return bench::carry_bulk(c.our_bulk, kBulk, true); },
      [&] { return bench::carry_bulk(c.ssh_bulk, kBulk, true); }));
  print_row("local forward, 64 MiB upload", "ssh -L", fastest(
      kRounds, "upload", [&] { return bench::carry_bulk(c.our_bulk, kBulk, false); },
      [&] { return bench::carry_bulk(c.ssh_bulk, kBulk, false); }));
  const uint16_t bulk_port = peer.bulk_server.port();
  print_row("SOCKS5 forward, 64 MiB download", "ssh -D", fastest(
      kRounds, "SOCKS5 download",
      [&] { return bench::carry_bulk_over(open_connection(c.our_socks, bulk_port), kBulk, true); },
      [&] { return bench::carry_bulk_over(open_connection(c.ssh_socks, bulk_port), kBulk, true); }));
  const std::string print = "yes | head -c " + std::to_string(kExecOutput);
  print_row("exec_command printing 16 MiB", "ssh cmd over a master", fastest(
      kRounds, "exec printing 16 MiB", [&] { return exec_ok(c.id, print, kExecOutput); },
      [&] { return c.ssh_command(print); }));
  std::fflush(stdout);
  Pair fresh = median_ms(
      5,
      [&] {
        const std::string id = sign_in(peer, c.target.port);
        const bool ok = exec_ok(id, "true");
        sign_out(id);
        return ok;
      },
      [&] { return bench::run_quietly(bench::ssh_argv(c.target, {}, {"true"})); });
  print_row("sign-in + `true` (median of 5)", "ssh host true", {fresh.ours / 1000, fresh.theirs / 1000});
  Pair one = median_ms(
      10, [&] { return exec_ok(c.id, "true"); }, [&] { return c.ssh_command("true"); });
  print_row("exec_command `true` (median of 10)", "ssh true over a master", {one.ours / 1000, one.theirs / 1000});
  constexpr int kAtOnce = 10;
  print_row("ten exec_command `true` at once", "ten ssh over a master", fastest(
      kRounds, "ten commands at once",
      [&] {
        auto replies = test::burst(kAtOnce, [&](DartPort p, size_t) {
          wire_korvane_api_exec_command(p, wire_text(c.id), wire_text("true"));
        });
        return std::all_of(replies.begin(), replies.end(), [](const test::Reply& r) { return r.kind == 0; });
      },
      [&] {
        std::vector<pid_t> clients;
        for (int i = 0; i < kAtOnce; ++i)
          clients.push_back(bench::spawn_quietly(bench::ssh_argv(c.target, c.master.through(), {"true"})));
        bool ok = true;
        for (pid_t pid : clients) ok = bench::succeeded(pid) && ok;
        return ok;
      }));
  std::fflush(stdout);
  Pair loaded{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  int counts[2] = {0, 0};
  double slowest[2] = {0, 0};
  for (int i = 0; i < kRounds; ++i) {
    int n;
    double ms;
    const double ours = upload_among_commands(c.our_bulk, kBulk, [&] { return exec_ok(c.id, "true"); }, n, ms);
    if (ours < loaded.ours) loaded.ours = ours, counts[0] = n, slowest[0] = ms;
    const double theirs = upload_among_commands(c.master_bulk, kBulk, [&] { return c.ssh_command("true"); }, n, ms);
    if (theirs < loaded.theirs) loaded.theirs = theirs, counts[1] = n, slowest[1] = ms;
  }
  print_row("64 MiB upload, `true` every 0.5 s alongside", "ssh -L of a master", loaded);
  std::printf("    (that round's commands: ours %d, slowest %.0f ms; OpenSSH's %d, slowest %.0f ms)\n", counts[0],
              slowest[0], counts[1], slowest[1]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::RoundTrips trips = bench::take_round_trips(argc, argv);
  const Options o{.connections = option(argc, argv, "--connections", 500),
                  .execs = option(argc, argv, "--execs", 200),
                  .bulk_bytes = int64_t{option(argc, argv, "--bulk-mib", 256)} << 20,
                  .rounds = option(argc, argv, "--rounds", 5),
                  .burst = option(argc, argv, "--burst", 1000),
                  .burst_bytes = size_t(option(argc, argv, "--burst-kib", 64)) << 10,
                  .burst_rounds = option(argc, argv, "--burst-rounds", 3)};
  Peer peer;
  for (int rtt : trips.ms) {
    bench::Link link(peer.sshd.server.port(), rtt);
    Clients clients(peer, link.port());
    if (rtt == 0) loopback_figures(peer, clients, o);
    if (trips.asked) link_figures(peer, clients, rtt);
  }
  return 0;
}
