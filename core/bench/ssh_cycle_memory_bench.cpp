// What opening and closing SSH sessions again and again leaves behind in
// resident memory and descriptors, through the exports against a loopback
// sshd, as a GUI does over a working day: each cycle creates a session,
// signs in, opens a shell with its output stream, runs one command, reads
// its output and disconnects.
// Options: --cycles N (1000), --warm-up N (50).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace {

using namespace korvane;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;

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

}  // namespace

int main(int argc, char** argv) {
  int cycles = 1000, warm_up = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cycles")) cycles = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--warm-up")) warm_up = std::atoi(argv[i + 1]);
  }
  test::KeyedSshd sshd;
  // The runtimes, pools and the libraries' one-time state come with the
  // first cycles and are not counted.
  for (int k = 0; k < warm_up; ++k) {
    if (!cycle(sshd)) {
      std::fprintf(stderr, "a warm-up cycle failed\n");
      return 1;
    }
  }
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
  std::printf("resident memory: %ld KiB before, %ld KiB after: %.2f KiB per cycle (%.2f KiB per cycle over the second half)\n",
              rss_before, rss_after, double(rss_after - rss_before) / cycles,
              double(rss_after - rss_half) / (cycles - cycles / 2));
  std::printf("descriptors: %ld before, %ld after\n", fds_before, fds_after);
  return 0;
}
