// Full-screen update rate of an RDP session: a 1920x1080 Xvfb desktop whose
// whole content changes all the time, served by FreeRDP's shadow server.
// Ours counts the picture frames that reach the fake GUI through the
// exports, the share of the server's picture updates that reach it (from the
// session's own debug line at its end), and the process's CPU seconds (the
// fake GUI included) per frame; beside it, xfreerdp on an Xvfb of its own is
// connected to the same server for the same interval, and its CPU seconds
// are measured over it. A plain program that prints the figures.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "run_dir.h"
#include "remote_desktop/desktop_client.h"
#include "remote_desktop/rdp_servers.h"
#include "screen_drawer.h"

namespace {

using namespace std::chrono_literals;
using namespace korvane::test;

constexpr uint16_t kWidth = 1920, kHeight = 1080;
constexpr auto kRun = 10s;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-pw";

// CPU seconds (user and system) of a process, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
  const std::string dir = korvane::test_support::make_temp_dir("rdp-bench");
  // Our log goes to a file: the session's debug line at its end counts the
  // server's updates and the flushes to the GUI.
  setenv("KORVANE_LOG", "warn,korvane_core::remote_desktop::rdp=debug", 1);
  std::fflush(stdout);
  const int console = dup(STDOUT_FILENO);
  const int log_file = open((dir + "/korvane.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(log_file, STDOUT_FILENO);
  call([](DartPort p) { wire_korvane_api_init_korvane(p); });

  ShadowServer server(kWidth, kHeight, kUser, kPassword);
  const pid_t drawer = korvane::bench::start_drawer(server.display().display(), kWidth, kHeight);

  korvane::test_support::Xvfb viewer_display(
      korvane::test_support::XServerOptions{"/usr/bin/Xvfb", {"-screen", "0", "1920x1080x24"}});
  korvane::test_support::Process xfreerdp(
      "/usr/bin/xfreerdp",
      {"xfreerdp", "/v:127.0.0.1:" + std::to_string(server.port()), std::string("/u:") + kUser,
       std::string("/p:") + kPassword, "/cert:ignore", "/size:1920x1080", "-grab-keyboard", "-decorations"},
      {{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"DISPLAY", viewer_display.display()}}, dir + "/xfreerdp");

  Reply reply = connect_desktop({.protocol = "rdp", .port = server.port(), .username = kUser, .password = kPassword,
                                 .width = kWidth, .height = kHeight, .trusted_fingerprint = server.fingerprint()});
  if (reply.kind != 0) {
    dprintf(console, "connect failed: %s\n", reply.payload.s.c_str());
    return 1;
  }
  const std::string id = reply.payload.s;
  size_t frames = 0;
  double ours = 0, theirs = 0, seconds = 0;
  {
    DesktopView view(id);
    // Warm up: both clients connected and drawing.
    view.until([](const DesktopView& v) { return v.frames >= 60; }, 60s);
    const size_t first = view.frames;
    const double ours_before = cpu_seconds(getpid()), theirs_before = cpu_seconds(xfreerdp.pid());
    const auto start = std::chrono::steady_clock::now();
    view.until([](const DesktopView&) { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(kRun));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours = cpu_seconds(getpid()) - ours_before;
    theirs = cpu_seconds(xfreerdp.pid()) - theirs_before;
    frames = view.frames - first;
    disconnect_desktop(id);
    view.until([](const DesktopView& v) { return v.closed.has_value(); }, 30s);
  }
  const bool xfreerdp_ran = xfreerdp.running();
  xfreerdp.stop();
  kill(drawer, SIGKILL);
  waitpid(drawer, nullptr, 0);

  std::fflush(stdout);
  dup2(console, STDOUT_FILENO);
  uint64_t updates = 0, flushes = 0;
  std::smatch match;
  const std::string log = korvane::test_support::read_file(dir + "/korvane.log");
  if (std::regex_search(log, match, std::regex(R"((\d+) picture updates from the server reached the GUI in (\d+) flushes)"))) {
    updates = std::stoull(match[1]);
    flushes = std::stoull(match[2]);
  }
  std::printf("1920x1080 RDP full-screen updates (FreeRDP shadow server, %.1f s):\n", seconds);
  std::printf("  korvane: %.1f frames/s to the GUI; %llu of the server's %llu updates reached it in flushes (%.0f%%)\n",
              frames / seconds, static_cast<unsigned long long>(flushes), static_cast<unsigned long long>(updates),
              updates ? 100.0 * static_cast<double>(flushes) / static_cast<double>(updates) : 0.0);
  std::printf("  korvane: %.2f CPU s (fake GUI included), %.4f CPU s a frame\n", ours, frames ? ours / frames : 0.0);
  std::printf("  xfreerdp: %.2f CPU s over the same interval%s\n", theirs, xfreerdp_ran ? "" : " (it had stopped)");
  std::printf("  CPU ratio korvane / xfreerdp: %.2f\n", theirs > 0 ? ours / theirs : 0.0);
  return 0;
}
