// Shell output throughput: `cat` of a 256 MiB file in a shell opened
// through the exports, timed until its last byte reached the fake GUI's
// stream, beside OpenSSH's own client (`ssh host cat file > /dev/null`,
// and with `-tt` so that the server side has a pseudo-terminal as a shell
// does) against the same server in the same run. Prints both ratios.
//
// --rtt-ms LIST (such as 0,20,80) also measures keystroke echo over links of
// those round trips, both clients through the same delaying proxy
// (link_delay.h) in front of sshd: a shell that runs `stty -icanon -echo;
// cat`, so that each byte typed comes back once, gets 30 keystrokes one at
// a time, 100 ms apart, and the 90th percentile and the longest of
// keystroke to echo are printed: ours (write_to_terminal to the terminal
// output stream) alone, while exec_command `true` starts every 0.5 s on the
// same connection, and while get_session_stats runs every second; beside
// `ssh -tt` through a master connection (ControlMaster), alone and while
// `ssh true` through the master starts every 0.5 s. Ratios there are of
// times, ours / OpenSSH's (above 1 is slower). The throughput above runs on
// loopback only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "bench_support.h"
#include "link_delay.h"
#include "openssh_client.h"
#include "reference_client.h"
#include "typing_shell.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using test::FakeGui;

constexpr size_t kFileBytes = size_t{256} << 20;

struct Peer {
  test::KeyedSshd sshd;
  std::filesystem::path file = bench::printable_log(sshd.server.dir() / "big.txt", kFileBytes);
};

Peer& peer() {
  static Peer p;
  return p;
}

test::Reply call(auto start) { return test::call(start, 60s); }

void BM_KorvaneShellCat(benchmark::State& state) {
  auto& p = peer();
  auto& gui = FakeGui::instance();
  test::Reply created =
      test::create_session({.name = "bench", .port = p.sshd.server.port(), .username = p.sshd.server.user()});
  std::string id = created.payload.s;
  test::Reply connected = test::connect_with_key(id, p.sshd.key);
  if (connected.kind != 0) return state.SkipWithError(connected.payload.s.c_str());
  call([&](DartPort port) { wire_korvane_api_open_shell(port, test::wire_text(id), 200, 50); });
  DartPort stream = gui.open_port();
  call([&](DartPort port) {
    wire_korvane_api_terminal_output_stream(port, test::wire_text(id), test::wire_text(std::to_string(stream)));
  });

  // '_' is not in base64's alphabet, so the mark cannot come from the file.
  const std::string mark = "__END_2__";
  std::string command = "cat " + test::shell_quote(p.file.string()) + "; echo __END_$((1+1))__\n";
  size_t received = 0;
  for (auto _ : state) {
    call([&](DartPort port) {
      wire_korvane_api_write_to_terminal(port, test::wire_text(id), test::wire_bytes({command.begin(), command.end()}));
    });
    std::string tail;
    for (;;) {
      auto item = gui.next(stream, 60s);
      if (!item || (*item)[0].i != 0) return state.SkipWithError("stream ended");
      const auto& bytes = (*item)[1].bytes;
      received += bytes.size();
      tail.append(bytes.begin(), bytes.end());
      if (tail.find(mark) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(received));
  call([&](DartPort port) { wire_korvane_api_disconnect_session(port, test::wire_text(id)); });
}

void openssh_cat(benchmark::State& state, bool with_pty) {
  auto& p = peer();
  std::string command = "cat " + test::shell_quote(p.file.string());
  for (auto _ : state) {
    auto argv = bench::openssh_command("/usr/bin/ssh", {with_pty ? "-tt" : "-T"}, p.sshd.server, p.sshd.home.path(),
                                       p.sshd.key_path(), {command});
    if (!bench::run_quietly(std::move(argv), state)) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(p.file)));
}

// The same with a pseudo-terminal on the server, as the shell has one.
void BM_OpenSshCat(benchmark::State& state) { openssh_cat(state, false); }
void BM_OpenSshPtyCat(benchmark::State& state) { openssh_cat(state, true); }

// ---- keystroke echo over a link ----

using Clock = std::chrono::steady_clock;
using bench::OurShell;
using bench::print_times;
using bench::Times;

Times measure_echoes(const std::function<bool()>& type) { return bench::time_rounds("typing in the shell", type); }

// Runs `task` every `period` (or at once after one that took longer) on a
// thread of its own until destruction.
class Every {
 public:
  Every(std::chrono::milliseconds period, std::function<bool()> task)
      : thread_([this, period, task = std::move(task)] {
          while (!stop_) {
            const auto start = Clock::now();
            if (!task()) {
              std::fprintf(stderr, "the command beside the typing failed\n");
              std::exit(1);
            }
            while (!stop_ && Clock::now() < start + period) std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Every() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void keystroke_figures(int rtt_ms) {
  auto& p = peer();
  bench::Link link(p.sshd.server.port(), rtt_ms);
  std::printf("keystroke echo over a %d ms round trip, %d keystrokes one at a time:\n", rtt_ms, bench::kRounds);
  std::fflush(stdout);
  Times ours_alone, ours_loaded, ours_stats, theirs_alone, theirs_loaded;
  {
    OurShell shell(link.port(), p.sshd.server.user(), p.sshd.key_path());
    ours_alone = measure_echoes([&] { return shell.keystroke(); });
    print_times("ours, alone", ours_alone);
    {
      Every commands(500ms, [&] { return shell.exec_true(); });
      ours_loaded = measure_echoes([&] { return shell.keystroke(); });
    }
    print_times("ours, exec_command `true` every 0.5 s", ours_loaded);
    {
      Every stats(1000ms, [&] { return shell.stats(); });
      ours_stats = measure_echoes([&] { return shell.keystroke(); });
    }
    print_times("ours, get_session_stats every 1 s", ours_stats);
  }
  {
    const bench::SshTarget target{p.sshd.server.user(), link.port(), p.sshd.key_path()};
    bench::SshMaster master(target, p.sshd.home.path() / ("control" + std::to_string(rtt_ms)));
    bench::TheirShell shell(target, master.through());
    theirs_alone = measure_echoes([&] { return shell.keystroke(); });
    print_times("ssh -tt over a master, alone", theirs_alone);
    {
      Every commands(500ms, [&] {
        return bench::run_quietly(bench::ssh_argv(target, master.through(), {"true"}));
      });
      theirs_loaded = measure_echoes([&] { return shell.keystroke(); });
    }
    print_times("ssh -tt over a master, `ssh true` every 0.5 s", theirs_loaded);
  }
  std::printf("  p90 ratio, ours / OpenSSH (above 1 is slower): alone %.2f, with commands every 0.5 s %.2f\n",
              ours_alone.p90 / theirs_alone.p90, ours_loaded.p90 / theirs_loaded.p90);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::RoundTrips trips = bench::take_round_trips(argc, argv);
  if (trips.loopback()) {
    benchmark::RegisterBenchmark("BM_KorvaneShellCat", BM_KorvaneShellCat)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("BM_OpenSshCat", BM_OpenSshCat)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
    benchmark::RegisterBenchmark("BM_OpenSshPtyCat", BM_OpenSshPtyCat)
        ->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("shell output throughput / OpenSSH `ssh host cat file`", reporter.rates, "BM_KorvaneShellCat",
                       "BM_OpenSshCat");
  // A shell always has a pseudo-terminal on the server, which bounds the rate.
  reporter.print_ratio("shell output throughput / OpenSSH `ssh -tt host cat file`", reporter.rates,
                       "BM_KorvaneShellCat", "BM_OpenSshPtyCat");
  if (trips.asked) {
    for (int rtt : trips.ms) keystroke_figures(rtt);
  }
  benchmark::Shutdown();
  return 0;
}
