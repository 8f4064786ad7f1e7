// What servers that never stop cost the process in memory, through the
// exports: the peak resident memory of an SFTP listing whose server never
// reports the directory's end (beside a real listing of 100,000 entries),
// and of a VNC session whose server changes the whole 1920x1080 screen
// without pause while the GUI, busy elsewhere, holds every frame it is
// given. A plain program that prints the figures.
// Options: --seconds N of VNC updates (10).
#include <sys/socket.h>
#include <unistd.h>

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
#include "remote_desktop/desktop_client.h"
#include "support/loopback.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using bench::peak_mib;
using bench::reset_peak;
using bench::resident_mib;
using test::call;
using test::Reply;
using test::wire_text;
namespace fs = std::filesystem;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A session signed in to `server` with SFTP open; empty on failure.
std::string sftp_session(test::KeyedSshd& server) {
  Reply created = test::create_session(
      {.name = "bench", .port = server.server.port(), .username = server.server.user()});
  std::string id = created.payload.s;
  if (test::connect_with_key(id, server.key).kind != 0) return {};
  if (call([&](DartPort p) { wire_korvane_api_sftp_open(p, wire_text(id)); }).kind != 0) return {};
  return id;
}

// Lists `path` and prints the peak it took above what was resident before.
void measure_listing(const char* what, const std::string& id, const std::string& path) {
  // The resident size is read before the peak is reset, so the printed figure is the rise above
  // it: a peak of 300 MiB with 120 MiB resident before prints 180.
  double before = resident_mib();
  reset_peak();
  auto start = std::chrono::steady_clock::now();
  // The call may wait up to 600 s. On a failed reply, its text is printed in place of an entry
  // count.
  Reply listed = call([&](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text(path)); }, 600s);
  double took = seconds_since(start);
  std::string outcome = listed.kind == 0 ? std::to_string(listed.payload.items.size()) + " entries" : listed.payload.s;
  std::printf("%s: peak %.0f MiB above the %.0f MiB resident before, %.1f s (%s)\n", what, peak_mib() - before,
              before, took, outcome.c_str());
}

void listings() {
  test::TempDir dir;
  fs::copy_file(KORVANE_HOSTILE_SFTP_SERVER, dir.path() / "server.py");
  fs::create_directory(dir.path() / "many");
  // Each temporary ofstream creates an empty file and closes it at the end of the statement, so no
  // descriptors pile up over the 100,000 files.
  for (int i = 0; i < 100000; ++i) std::ofstream(dir.path() / "many" / ("file-" + std::to_string(i)));
  test::KeyedSshd real;
  // Ownership passes to the real server's user only after every file exists, so the listing that
  // server serves can read the whole tree.
  test::run_command("chown -R " + real.server.user() + ": " + test::shell_quote(dir.path().string()));
  test::KeyedSshd endless({"Subsystem sftp /usr/bin/python3 " + (dir.path() / "server.py").string() +
                           " endless-listing"});
  std::string real_id = sftp_session(real), endless_id = sftp_session(endless);
  if (real_id.empty() || endless_id.empty()) {
    std::fprintf(stderr, "could not open the SFTP sessions\n");
    std::exit(1);
  }
  // The listings run one after the other, and each resets the peak itself, so neither figure
  // includes the other.
  measure_listing("SFTP listing of 100,000 entries", real_id, (dir.path() / "many").string());
  measure_listing("SFTP listing without end", endless_id, "/");
  for (const auto& id : {real_id, endless_id}) {
    call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  }
}

// Both writers put the most significant byte first, as RFB expects: u16(out, 1920) appends 0x07
// 0x80.
void u16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// A VNC server (RFB 3.8, no sign-in) that sends full-screen Raw updates of
// a changing colour for `seconds`, reading and dropping what the client sends.
class FloodingVncServer {
 public:
  FloodingVncServer(uint16_t width, uint16_t height, int seconds) {
    // The listener is bound before the thread starts, so port() is ready once the constructor
    // returns.
    listener_ = test::listen_loopback(port_, 1);
    thread_ = std::thread([this, width, height, seconds] {
      // Only one client is accepted. If none comes, the destructor's shutdown of the listener
      // makes accept fail and the thread return.
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      // Reading and dropping everything the client sends keeps its writes from blocking. The loop
      // ends when the shutdown after the flood makes read return 0.
      std::thread drain([fd] {
        char chunk[4096];
        while (::read(fd, chunk, sizeof chunk) > 0) {
        }
      });
      // The whole handshake is sent at once without waiting for the client: the version line, one
      // security type (1, None), a zero result, then width, height, 16 zero bytes for the pixel
      // format and the five-byte name.
      std::vector<uint8_t> hello{'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1};
      u32(hello, 0);
      u16(hello, width);
      u16(hello, height);
      hello.insert(hello.end(), 16, 0);
      u32(hello, 5);
      hello.insert(hello.end(), {'f', 'l', 'o', 'o', 'd'});
      bool open = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) > 0;
      // The header is 16 bytes: type 0, padding, one rectangle at 0,0 covering the whole screen,
      // and encoding 0 (Raw). At 1920x1080 with 4 bytes per pixel, 8,294,400 pixel bytes follow.
      std::vector<uint8_t> update{0, 0};
      u16(update, 1);
      for (uint16_t v : {uint16_t(0), uint16_t(0), width, height}) u16(update, v);
      u32(update, 0);
      const size_t head = update.size();
      update.resize(head + size_t{width} * height * 4);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      // k is a uint8_t, so it wraps after 255 and the colour changes on every update.
      for (uint8_t k = 0; open && std::chrono::steady_clock::now() < until; ++k) {
        std::memset(update.data() + head, k, update.size() - head);
        // Partial sends resume at `at`. A failed send clears `open`, which ends both loops.
        for (size_t at = 0; open && at < update.size();) {
          ssize_t n = ::send(fd, update.data() + at, update.size() - at, MSG_NOSIGNAL);
          open = n > 0;
          at += open ? size_t(n) : 0;
        }
        ++updates_;
      }
      ::shutdown(fd, SHUT_RDWR);
      drain.join();
      ::close(fd);
    });
  }
  // The thread is joined before the listener is closed, so accept never runs on a closed
  // descriptor.
  ~FloodingVncServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  int updates() const { return updates_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  // This is atomic because the server thread increments it while main reads it.
  std::atomic<int> updates_{0};
  std::thread thread_;
};

void held_frames(int seconds) {
  double before = resident_mib();
  reset_peak();
  // The server is created after the baseline, so its 8 MiB update buffer counts in the peak.
  FloodingVncServer server(1920, 1080, seconds);
  Reply connected = test::connect_desktop({.port = server.port()});
  if (connected.kind != 0) {
    std::fprintf(stderr, "could not connect: %s\n", connected.payload.s.c_str());
    std::exit(1);
  }
  {
    test::DesktopView view(connected.payload.s);
    view.hold = true;
    // The server stops sending after `seconds` and closes, so five more seconds leave room for the
    // close to arrive.
    view.until([](const test::DesktopView& v) { return v.closed.has_value(); }, std::chrono::seconds(seconds + 5));
    size_t held = 0;
    // The sum is printed in MiB by dividing by 1 << 20, which is 1,048,576.
    for (const auto& frame : view.held) held += frame[5].bytes.size();
    std::printf(
        "VNC, 1920x1080, %d full-screen updates in %d s, the GUI holding every frame: peak %.0f MiB above the %.0f "
        "MiB resident before; %zu frames held, %.0f MiB\n",
        server.updates(), seconds, peak_mib() - before, before, view.held.size(), double(held) / (1 << 20));
  }
  // The view and its held frames are destroyed at the end of the block above, before the desktop
  // is disconnected.
  test::disconnect_desktop(connected.payload.s);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  // Arguments are read in pairs, so a trailing unpaired one is ignored. atoi gives 0 for text that
  // is not a number.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }
  listings();
  held_frames(seconds);
}
