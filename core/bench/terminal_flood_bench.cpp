// A terminal that prints without pause while the GUI falls behind. A shell
// opened through the exports runs `cat` of a 64 MiB log over and over into
// its attached output stream, while the host (the fake GUI, standing in for
// a GUI's engine that queues every message on its port and frees each only
// once it has handled it) holds everything posted for --hold-seconds (20),
// then handles and frees all of it as the shell is stopped. Printed: the
// output posted while the host held it, the posts and the mean post, and
// the process's resident memory before the flood, at its peak, once the
// host has freed everything, and 5 s after the flood stopped with the
// session still open; the aim is at most 16 MiB above the first.
//
// For the SSH shell, beside it and during the flood: the keystroke echo of
// a shell of another session (a shell running `cat`, 30 keystrokes 100 ms
// apart) and the round trip of a local forward of the flooding session
// (connect through it to sshd and read its greeting), before the flood and
// while it runs. Then the same two figures for OpenSSH's client: an
// `ssh -tt -L` whose login shell runs the same loop, its output read as
// fast as it comes (OpenSSH has no host that holds its output as ours
// has), and another `ssh -tt` running `cat`; and the ratio ours / OpenSSH
// of the 90th percentiles during the flood. Then the same flood in a local
// terminal (/bin/sh).
//
// Options: --hold-seconds N (20), --only ssh|local. The host lets go early,
// and says so, once the process has grown by 4 GiB.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "interactive_client.h"
#include "openssh_client.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "typing_shell.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using bench::peak_mib;
using bench::resident_mib;
using test::call;
using test::FakeGui;
using test::wire_text;
using Clock = std::chrono::steady_clock;

constexpr size_t kLogBytes = size_t{64} << 20;
constexpr double kGiveUpHoldingMib = 4096;
constexpr auto kQuietFor = 5s;
// '_' is not in base64's alphabet, so the mark cannot come from the log.
constexpr const char* kDoneCommand = "echo __DONE$((1+1))__\n";
constexpr const char* kDone = "__DONE2__";

struct Peer {
  test::KeyedSshd sshd;
  std::filesystem::path log = bench::printable_log(sshd.server.dir() / "flood.log", kLogBytes);
};

std::string flood_command(const std::filesystem::path& log) {
  return "while :; do cat " + test::shell_quote(log.string()) + "; done\n";
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "terminal_flood_bench: %s\n", why.c_str());
  std::exit(1);
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// A terminal of one kind as the benchmark drives it.
struct Terminal {
  std::function<void(const std::string&)> write;
  DartPort stream = 0;
};

struct Flood {
  size_t posted = 0;  // output bytes on the stream from the flood's start to its end
  size_t posts = 0;
  double before = 0, peak = 0, freed = 0, quiet = 0;  // resident MiB
};

// Takes what arrived on the stream and frees it; true once `kDone` came.
bool handle(DartPort stream, Flood& flood, std::string& tail) {
  bool done = false;
  for (auto& item : FakeGui::instance().drain(stream)) {
    if (item[0].i != 0) fail("the terminal's stream ended");
    const auto& bytes = item[1].bytes;
    flood.posted += bytes.size();
    ++flood.posts;
    tail.append(bytes.begin(), bytes.end());
    if (tail.find(kDone) != std::string::npos) done = true;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  return done;
}

// The flood itself; `beside` runs on a thread of its own while the host
// holds the posts.
Flood flood(const Terminal& t, const std::filesystem::path& log, int hold_seconds,
            const std::function<void()>& beside) {
  Flood f;
  FakeGui::instance().drain(t.stream);
  std::this_thread::sleep_for(1s);
  f.before = resident_mib();
  bench::reset_peak();
  t.write(flood_command(log));
  std::thread side(beside);
  const auto until = Clock::now() + std::chrono::seconds(hold_seconds);
  while (Clock::now() < until) {
    if (resident_mib() > f.before + kGiveUpHoldingMib) {
      std::printf("  (the host let go early: the process grew by %.0f MiB)\n", kGiveUpHoldingMib);
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  side.join();
  // Ctrl-C ends the loop; the mark follows what it printed last.
  t.write("\x03");
  t.write(kDoneCommand);
  std::string tail;
  const auto give_up = Clock::now() + 120s;
  while (!handle(t.stream, f, tail)) {
    if (Clock::now() > give_up) fail("the flood did not stop");
    std::this_thread::sleep_for(10ms);
  }
  f.peak = peak_mib();
  f.freed = resident_mib();
  std::this_thread::sleep_for(kQuietFor);
  f.quiet = resident_mib();
  return f;
}

void print_flood(const Flood& f, int hold_seconds) {
  std::printf("  output posted %.0f MiB in %zu posts, mean post %.0f bytes\n", mib(f.posted), f.posts,
              f.posts ? static_cast<double>(f.posted) / static_cast<double>(f.posts) : 0.0);
  std::printf("  resident: before %.1f MiB, peak %.1f MiB (+%.1f), after the host freed everything %.1f MiB "
              "(+%.1f), %lld s after the flood stopped %.1f MiB (+%.1f, aim at most +16)\n",
              f.before, f.peak, f.peak - f.before, f.freed, f.freed - f.before,
              static_cast<long long>(kQuietFor.count()), f.quiet, f.quiet - f.before);
  std::printf("  (the host held the posts for %d s)\n", hold_seconds);
  std::fflush(stdout);
}

// Waits for the stream's end (after its session closed), so that the
// library's last post finds the port still open.
void wait_for_end(DartPort stream) {
  for (;;) {
    auto item = FakeGui::instance().next(stream, 30s);
    if (!item) fail("the terminal's stream did not end");
    if ((*item)[0].i == 2) break;
  }
  FakeGui::instance().close_port(stream);
}

std::string signed_in(const Peer& p) {
  std::string error;
  std::string id = test::signed_in_session(
      {.name = "bench", .port = p.sshd.server.port(), .username = p.sshd.server.user()}, p.sshd.key, error);
  if (id.empty()) fail(error);
  return id;
}

// Keystroke echo of another shell and sshd's greeting through the flooding
// session's forward, idle and during the flood.
struct Beside {
  bench::Times echo_idle, echo_flood, forward_idle, forward_flood;
};

void print_beside(const Beside& b) {
  bench::print_times("keystroke echo of another session's shell, idle", b.echo_idle);
  bench::print_times("the same during the flood", b.echo_flood);
  bench::print_times("sshd's greeting through the flooding session's forward, idle", b.forward_idle);
  bench::print_times("the same during the flood", b.forward_flood);
}

// Connects through the forward and reads sshd's greeting line.
bool greeting_through(uint16_t port) {
  int fd = test::connect_loopback(port);
  if (fd < 0) return false;
  std::string seen;
  char buffer[256];
  while (seen.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return seen.rfind("SSH-", 0) == 0;
}

Beside ssh_flood(const Peer& p, int hold_seconds) {
  std::printf("SSH shell, `cat` of a 64 MiB log over and over:\n");
  std::fflush(stdout);
  auto& gui = FakeGui::instance();
  const std::string id = signed_in(p);
  const DartPort stream = gui.open_port();
  if (!test::type_in_new_shell(id, stream, "stty -echo\n")) fail("the flooding shell did not open");
  test::Reply forward = call([&](DartPort q) {
    wire_korvane_api_start_local_forward(q, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"),
                                         p.sshd.server.port());
  });
  if (forward.kind != 0) fail("start_local_forward: " + forward.payload.s);
  const uint16_t forward_port = test::port_of(forward.payload[2].s);

  Beside b;
  {
    bench::OurShell typing(p.sshd.server.port(), p.sshd.server.user(), p.sshd.key_path());
    auto keystroke = [&] { return typing.keystroke(); };
    auto round_trip = [&] { return greeting_through(forward_port); };
    b.echo_idle = bench::time_rounds("typing in the other shell", keystroke);
    b.forward_idle = bench::time_rounds("the forward", round_trip);
    const Terminal t{[&](const std::string& text) {
                       call([&](DartPort q) {
                         wire_korvane_api_write_to_terminal(q, wire_text(id),
                                                            test::wire_bytes({text.begin(), text.end()}));
                       });
                     },
                     stream};
    const Flood f = flood(t, p.log, hold_seconds, [&] {
      b.echo_flood = bench::time_rounds("typing in the other shell", keystroke);
      b.forward_flood = bench::time_rounds("the forward", round_trip);
    });
    print_flood(f, hold_seconds);
  }
  print_beside(b);
  test::disconnect_session(id);
  wait_for_end(stream);
  return b;
}

// OpenSSH's `ssh -tt` with a local forward to sshd at `forward_port`: a
// login shell typed into through a pipe, its output read as fast as it
// comes by a thread of its own and counted. Nothing holds its output as our
// host holds our posts: a terminal showing it reads it or, falling behind,
// slows the client down.
class TheirFlood {
 public:
  TheirFlood(const bench::SshTarget& target, uint16_t forward_port)
      : ssh_("ssh -tt -L", bench::ssh_argv(target, {"-tt", "-L",
                                                   "127.0.0.1:" + std::to_string(forward_port) + ":127.0.0.1:" +
                                                       std::to_string(target.port)})),
        reader_([this] {
          std::vector<char> buffer(size_t{1} << 16);
          for (;;) {
            const ssize_t n = ::read(ssh_.output(), buffer.data(), buffer.size());
            if (n <= 0) break;
            read_ += static_cast<size_t>(n);
          }
        }) {
    bench::wait_until_accepting(forward_port);
  }
  ~TheirFlood() {
    ssh_.stop();
    reader_.join();
  }

  void write(const std::string& text) { ssh_.send(text); }
  // Output bytes read so far.
  size_t read() const { return read_; }

 private:
  bench::InteractiveClient ssh_;
  std::atomic<size_t> read_{0};
  std::thread reader_;
};

void openssh_flood(const Peer& p, const Beside& ours) {
  std::printf("OpenSSH's client, `ssh -tt -L` running the same loop, its output read as fast as it comes:\n");
  std::fflush(stdout);
  const bench::SshTarget target{p.sshd.server.user(), p.sshd.server.port(), p.sshd.key_path()};
  const uint16_t forward_port = test::free_loopback_port();
  Beside b;
  {
    bench::TheirShell typing(target);
    TheirFlood flooding(target, forward_port);
    auto keystroke = [&] { return typing.keystroke(); };
    auto round_trip = [&] { return greeting_through(forward_port); };
    b.echo_idle = bench::time_rounds("typing in the other ssh -tt", keystroke);
    b.forward_idle = bench::time_rounds("the forward of ssh -tt -L", round_trip);
    flooding.write(flood_command(p.log));
    // Measured once the loop's output flows.
    const auto give_up = Clock::now() + 60s;
    while (flooding.read() < kLogBytes / 4) {
      if (Clock::now() > give_up) fail("OpenSSH's flood did not start");
      std::this_thread::sleep_for(10ms);
    }
    const size_t read_before = flooding.read();
    const auto start = Clock::now();
    b.echo_flood = bench::time_rounds("typing in the other ssh -tt", keystroke);
    b.forward_flood = bench::time_rounds("the forward of ssh -tt -L", round_trip);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  output read %.0f MiB in %.1f s while measuring (no host holds it)\n",
                mib(flooding.read() - read_before), seconds);
  }
  print_beside(b);
  std::printf("  p90 during the flood, ours / OpenSSH (above 1 is slower): keystroke echo %.2f, "
              "sshd's greeting through the forward %.2f\n",
              ours.echo_flood.p90 / b.echo_flood.p90, ours.forward_flood.p90 / b.forward_flood.p90);
  std::fflush(stdout);
}

void local_flood(const Peer& p, int hold_seconds) {
  std::printf("local terminal (/bin/sh), `cat` of a 64 MiB log over and over:\n");
  std::fflush(stdout);
  auto& gui = FakeGui::instance();
  const std::string id = "flood";
  if (call([&](DartPort q) {
        wire_korvane_api_local_terminal_open(q, wire_text(id), wire_text("/bin/sh"), nullptr, 200, 50);
      }).kind != 0) {
    fail("local_terminal_open failed");
  }
  const DartPort stream = gui.open_port();
  call([&](DartPort q) {
    wire_korvane_api_local_terminal_output_stream(q, wire_text(id), wire_text(std::to_string(stream)));
  });
  const Terminal t{[&](const std::string& text) {
                     call([&](DartPort q) {
                       wire_korvane_api_local_terminal_write(q, wire_text(id),
                                                             test::wire_bytes({text.begin(), text.end()}));
                     });
                   },
                   stream};
  t.write("stty -echo\n");
  print_flood(flood(t, p.log, hold_seconds, [] {}), hold_seconds);
  call([&](DartPort q) { wire_korvane_api_local_terminal_close(q, wire_text(id)); });
  wait_for_end(stream);
}

}  // namespace

int main(int argc, char** argv) {
  int hold_seconds = 20;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--hold-seconds")) {
      hold_seconds = std::atoi(argv[i + 1]);
    } else if (!std::strcmp(argv[i], "--only")) {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--hold-seconds N] [--only ssh|local]\n", argv[0]);
      return 2;
    }
  }
  Peer p;
  if (only.empty() || only == "ssh") openssh_flood(p, ssh_flood(p, hold_seconds));
  if (only.empty() || only == "local") local_flood(p, hold_seconds);
  return 0;
}
