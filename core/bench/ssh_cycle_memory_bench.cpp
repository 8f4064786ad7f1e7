// What opening and closing SSH sessions again and again leaves behind in
// resident memory and descriptors, through the exports against a loopback
// sshd, as a GUI does over a working day: each cycle creates a session,
// signs in, opens a shell with its output stream, runs one command, reads
// its output and disconnects.
// Then what two moments of a day keep once they are over:
//  - a large reply: the resident memory before, at the peak of and 8 s after
//    an SFTP listing of a directory of --entries N (500,000) files;
//  - a burst: the threads before, at the peak of and 20 s after --burst N
//    (400) SSH sessions and N / 2 local terminals opened at once and all
//    closed at once, with the threads still there by name.
// Options: --cycles N (1000), --warm-up N (50), --entries N, --burst N,
// --only PART[,PART] (cycles, listing, burst; all by default).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/fake_gui.h"
#include "support/own_process.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "support/streaming_sessions.h"

namespace {

using namespace korvane;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;
using namespace std::chrono_literals;

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long descriptors() {
  return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

bool cycle(const test::KeyedSshd& sshd) {
  Reply created = test::create_session({.name = "cycle", .port = sshd.server.port(), .username = sshd.server.user()});
  const std::string id = created.payload.s;
  if (test::connect_with_key(id, sshd.key).kind != 0) return false;
  if (call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); }).kind != 0) return false;
  DartPort stream = FakeGui::instance().open_port();
  call([&](DartPort p) {
    wire_korvane_api_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(stream)));
  });
  call([&](DartPort p) { wire_korvane_api_write_to_terminal(p, wire_text(id), wire_text("echo cycle-$((20+22))\n")); });
  std::string seen;
  bool ok = false;
  while (!ok) {
    auto item = FakeGui::instance().next(stream, std::chrono::seconds(20));
    if (!item || (*item)[0].i == 2) break;
    seen.append((*item)[1].bytes.begin(), (*item)[1].bytes.end());
    ok = seen.find("cycle-42") != std::string::npos;
  }
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  // The stream ends with the session.
  while (auto item = FakeGui::instance().next(stream, std::chrono::seconds(20))) {
    if ((*item)[0].i == 2) break;
  }
  FakeGui::instance().close_port(stream);
  return ok;
}

// The threads of this process by name, "name xN" each.
std::string threads_by_name() {
  std::string all;
  for (const auto& [name, count] : test::threads_by_name())
    all += (all.empty() ? "" : ", ") + name + " x" + std::to_string(count);
  return all;
}

// Lists a directory of `entries` files through SFTP on a session of its own.
bool large_listing(const test::KeyedSshd& sshd, int entries) {
  test::TempDir dir;
  std::filesystem::path listed = dir.path() / "many";
  std::filesystem::create_directory(listed);
  // Created by one program, in batches, rather than a process per file.
  test::run_command("cd " + test::shell_quote(listed.string()) + " && seq -f 'file-%09g.txt' 1 " +
                    std::to_string(entries) + " | xargs touch && chmod 755 . ..");
  Reply created = test::create_session({.name = "listing", .port = sshd.server.port(), .username = sshd.server.user()});
  const std::string id = created.payload.s;
  if (test::connect_with_key(id, sshd.key).kind != 0) return false;
  if (call([&](DartPort p) { wire_korvane_api_sftp_open(p, wire_text(id)); }).kind != 0) return false;
  // A small listing first: what SFTP sets up once is not counted.
  call([&](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text(dir.path().string())); });

  const double before = bench::resident_mib();
  bench::reset_peak();
  auto started = std::chrono::steady_clock::now();
  Reply listing = call([&](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text(listed.string())); },
                       300s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool listed_all = listing.kind == 0 && listing.payload.items.size() == size_t(entries);
  listing = {};  // the GUI keeps what it shows in a form of its own
  const double peak = bench::peak_mib();
  std::this_thread::sleep_for(8s);
  const double after = bench::resident_mib();
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  if (!listed_all) return false;

  std::printf("large reply: listing %d entries took %.1f s; resident %.0f MiB before, peak %.0f MiB (+%.0f), "
              "%.0f MiB 8 s after (+%.0f)\n",
              entries, seconds, before, peak, peak - before, after, after - before);
  return true;
}

// Opens `ssh` sessions and `terminals` local terminals, each kind at once,
// closes them all at once, and prints the threads at each step.
bool burst(const test::KeyedSshd& sshd, int ssh, int terminals) {
  const size_t before = test::threads_running();
  size_t peak = before;
  auto sessions = test::connect_sessions(sshd.server, sshd.key, ssh);
  if (int(sessions.size()) != ssh) return false;
  peak = std::max(peak, test::threads_running());
  auto opened = test::burst(size_t(terminals), [](DartPort p, size_t k) {
    wire_korvane_api_local_terminal_open(p, wire_text("burst-" + std::to_string(k)), nullptr, nullptr, 80, 24);
  });
  for (const auto& reply : opened) {
    if (reply.kind != 0) return false;
  }
  peak = std::max(peak, test::threads_running());
  std::atomic<bool> closing{true};
  std::thread sampler([&] {
    while (closing) {
      peak = std::max(peak, test::threads_running());
      std::this_thread::sleep_for(5ms);
    }
  });
  test::burst(sessions.size(), [&](DartPort p, size_t k) {
    wire_korvane_api_disconnect_session(p, wire_text(sessions[k].id));
  });
  test::burst(size_t(terminals), [](DartPort p, size_t k) {
    wire_korvane_api_local_terminal_close(p, wire_text("burst-" + std::to_string(k)));
  });
  closing = false;
  sampler.join();
  const size_t closed = test::threads_running();
  std::this_thread::sleep_for(20s);
  const size_t after = test::threads_running();
  std::printf("burst of %d SSH sessions and %d local terminals: threads %zu before, peak %zu, %zu once closed, "
              "%zu 20 s after (%+ld)\n",
              ssh, terminals, before, peak, closed, after, long(after) - long(before));
  std::printf("  threads 20 s after: %s\n", threads_by_name().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 1000, warm_up = 50, entries = 500000, burst_sessions = 400;
  std::string only = "cycles,listing,burst";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cycles")) cycles = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--warm-up")) warm_up = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--entries")) entries = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--burst")) burst_sessions = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  auto runs = [&](const std::string& part) { return ("," + only + ",").find("," + part + ",") != std::string::npos; };
  test::KeyedSshd sshd;
  // The runtimes, pools and the libraries' one-time state come with the
  // first cycles and are not counted.
  for (int k = 0; k < warm_up; ++k) {
    if (!cycle(sshd)) {
      std::fprintf(stderr, "a warm-up cycle failed\n");
      return 1;
    }
  }
  if (runs("cycles")) {
    const long rss_before = resident_kib();
    const long fds_before = descriptors();
    long rss_half = 0;
    auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < cycles; ++k) {
      if (!cycle(sshd)) {
        std::fprintf(stderr, "cycle %d failed\n", k);
        return 1;
      }
      if (k + 1 == cycles / 2) rss_half = resident_kib();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Connection threads end just after their goodbye.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_after = resident_kib();
    const long fds_after = descriptors();

    std::printf("cycles: %d after %d to warm up, %.1f ms each\n", cycles, warm_up, seconds * 1000 / cycles);
    std::printf(
        "resident memory: %ld KiB before, %ld KiB after: %.2f KiB per cycle (%.2f KiB per cycle over the second "
        "half)\n",
        rss_before, rss_after, double(rss_after - rss_before) / cycles,
        double(rss_after - rss_half) / (cycles - cycles / 2));
    std::printf("descriptors: %ld before, %ld after\n", fds_before, fds_after);
  }
  if (runs("listing") && !large_listing(sshd, entries)) {
    std::fprintf(stderr, "the large listing failed\n");
    return 1;
  }
  if (runs("burst") && !burst(sshd, burst_sessions, burst_sessions / 2)) {
    std::fprintf(stderr, "the burst failed\n");
    return 1;
  }
  return 0;
}
