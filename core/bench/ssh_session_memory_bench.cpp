// What one SSH session costs the process in resident memory, through the
// exports against a loopback sshd: signed in and idle, and then with a shell
// streaming output to the GUI at a steady pace.
// Options: --sessions N (100), --seconds N of streaming before measuring (10).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "support/sshd_server.h"
#include "support/streaming_sessions.h"

namespace {

using namespace korvane;

// Resident set size in KiB.
long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Drains every stream for `seconds`, as the GUI reads what it is sent.
void stream_for(std::vector<test::StreamingSession>& sessions, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (auto& s : sessions) test::take_output(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 100, seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--sessions")) count = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  test::KeyedSshd server;
  // One session first, so the runtime's threads and the libraries' one-time
  // state are not counted against the sessions measured.
  auto warm = test::connect_sessions(server.server, server.key, 1);
  if (warm.empty() || !test::start_streaming(warm.front(), "echo warm")) {
    std::fprintf(stderr, "could not connect\n");
    return 1;
  }
  stream_for(warm, 1);

  long before = resident_kib();
  auto sessions = test::connect_sessions(server.server, server.key, count);
  if (int(sessions.size()) != count) {
    std::fprintf(stderr, "could not connect %d sessions\n", count);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long idle = resident_kib();

  // About 40 KB/s per session: a busy log tail.
  for (auto& s : sessions) {
    if (!test::start_streaming(s, "while :; do seq 1 1000; sleep 0.1; done")) {
      std::fprintf(stderr, "could not start a shell\n");
      return 1;
    }
  }
  stream_for(sessions, seconds);
  long streaming = resident_kib();
  size_t received = 0;
  for (auto& s : sessions) received += s.received;

  std::printf("sessions: %d\n", count);
  std::printf("idle session:      %.0f KiB resident each\n", double(idle - before) / count);
  std::printf("streaming session: %.0f KiB resident each (%.1f MiB of output taken in %d s)\n",
              double(streaming - before) / count, received / 1048576.0, seconds);
  return 0;
}
