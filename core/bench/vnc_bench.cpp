// Picture decoding of a VNC session, ours against libvncclient on the same
// bytes. A 1920x1080 Xvfb desktop whose whole content changes all the time is
// served by x11vnc; a recorder takes its ZRLE updates, in our pixel format,
// as they come. A replay server then sends that recording at once to each
// client in turn, which therefore count the same thing: the updates decoded,
// with the time from the end of the handshake to the last update. Ours runs
// twice: its message reader alone on the socket, as libvncclient decodes;
// and through the exports to the fake GUI, as the application runs it,
// where the run's last update is a mark whose pixels show when it has
// arrived; that one runs once more with a GUI that also copies each frame
// into a new block of its own, as one that makes an image of each frame
// does, which must cost no more than the copy: the library must leave the
// host's malloc as fast as it was. Each runs three times, the best kept. At the end the pictures
// are compared. A plain program that prints the figures.
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/desktop_client.h"
#include "remote_desktop/session.h"
#include "remote_desktop/vnc/input.h"
#include "remote_desktop/vnc/server_messages.h"
#include "remote_desktop/vnc_servers.h"
#include "support/loopback.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvane::test::X11vncServer;

constexpr uint16_t kWidth = 1920, kHeight = 1080;
constexpr size_t kUpdates = 40;
constexpr auto kMaxRecording = 60s;
constexpr int kRounds = 3;
// The mark: the last update, four pixels in the top left corner.
constexpr std::array<uint8_t, 16> kMark = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Redraws the whole screen with one of a few different pictures, without pause.
void keep_changing(X11vncServer& server, std::atomic<bool>& stop) {
  unsigned seed = 0;
  while (!stop) korvane::test::draw_test_picture(server.display(), seed++ % 4);
}

void read_exact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, out, n);
    if (got <= 0) throw std::runtime_error("the VNC server closed the connection");
    out += got;
    n -= static_cast<size_t>(got);
  }
}
void write_all(int fd, const uint8_t* data, size_t n) {
  if (::send(fd, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
}
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

struct Recording {
  std::vector<uint8_t> messages;  // server messages after ServerInit, each whole
  size_t updates = 0;
  double seconds = 0;
};

// A 3.8 session without sign-in up to the end of ServerInit, on a blocking
// socket.
int open_session(uint16_t port) {
  int fd = korvane::test::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot reach the VNC server");
  uint8_t buffer[24];
  read_exact(fd, buffer, 12);
  write_all(fd, reinterpret_cast<const uint8_t*>("RFB 003.008\n"), 12);
  read_exact(fd, buffer, 1);
  std::vector<uint8_t> types(buffer[0]);
  read_exact(fd, types.data(), types.size());
  write_all(fd, std::array<uint8_t, 1>{1}.data(), 1);  // None
  read_exact(fd, buffer, 4);
  if (be32(buffer) != 0) throw std::runtime_error("the VNC server refused the sign-in");
  write_all(fd, std::array<uint8_t, 1>{1}.data(), 1);  // shared
  read_exact(fd, buffer, 24);
  std::vector<uint8_t> name(be32(buffer + 20));
  read_exact(fd, name.data(), name.size());
  return fd;
}

// Takes the server's messages until kUpdates updates came, asking for the
// next update after each, as a client does.
Recording record(uint16_t port) {
  const int fd = open_session(port);
  korvane::Bytes first;
  korvane::remote_desktop::vnc::set_pixel_format(first);
  const std::array<uint8_t, 8> zrle_only = {2, 0, 0, 1, 0, 0, 0, 16};
  first.append(zrle_only.data(), zrle_only.size());
  korvane::remote_desktop::vnc::update_request(first, false, kWidth, kHeight);
  write_all(fd, first.data(), first.size());

  Recording recording;
  auto& out = recording.messages;
  // Appends the next n bytes and returns where they start; `out` may move.
  auto take = [&](size_t n) {
    const size_t at = out.size();
    out.resize(at + n);
    read_exact(fd, out.data() + at, n);
    return at;
  };
  const auto start = Clock::now();
  while (recording.updates < kUpdates && Clock::now() - start < kMaxRecording) {
    const uint8_t type = out[take(1)];
    if (type == 2) continue;  // Bell
    if (type == 3) {          // ServerCutText
      const size_t header = take(7);
      take(be32(out.data() + header + 3));
      continue;
    }
    if (type != 0) throw std::runtime_error("unexpected message " + std::to_string(type));
    const size_t header = take(3);
    const uint16_t count = be16(out.data() + header + 1);
    for (uint16_t i = 0; i < count; ++i) {
      const size_t rect = take(12);
      const auto encoding = static_cast<int32_t>(be32(out.data() + rect + 8));
      if (encoding != 16) throw std::runtime_error("unexpected encoding " + std::to_string(encoding));
      const size_t length = take(4);
      take(be32(out.data() + length));
    }
    ++recording.updates;
    korvane::Bytes next;
    korvane::remote_desktop::vnc::update_request(next, true, kWidth, kHeight);
    write_all(fd, next.data(), next.size());
  }
  recording.seconds = seconds_since(start);
  ::close(fd);
  return recording;
}

// Sends, to each client that connects, a 3.8 handshake without sign-in, the
// recording and the mark, then reads until the client closes.
class ReplayServer {
 public:
  explicit ReplayServer(const Recording& recording) {
    script_ = {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n', 1, 1, 0, 0, 0, 0};
    script_.insert(script_.end(), {kWidth >> 8, kWidth & 255, kHeight >> 8, kHeight & 255});
    korvane::Bytes format;  // ServerInit's pixel format: the one recorded
    korvane::remote_desktop::vnc::set_pixel_format(format);
    script_.insert(script_.end(), format.data() + 4, format.data() + 20);
    script_.insert(script_.end(), {0, 0, 0, 6, 'r', 'e', 'p', 'l', 'a', 'y'});
    script_.insert(script_.end(), recording.messages.begin(), recording.messages.end());
    script_.insert(script_.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0, 0});  // Raw 4x1 at (0, 0)
    script_.insert(script_.end(), kMark.begin(), kMark.end());

    listener_ = korvane::test::listen_loopback(port_);
    thread_ = std::thread([this] {
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        // The client's messages are read beside, so its writes never wait.
        std::thread drain([fd] {
          char sink[4096];
          while (::read(fd, sink, sizeof sink) > 0) {
          }
        });
        ::send(fd, script_.data(), script_.size(), MSG_NOSIGNAL);
        drain.join();
        ::close(fd);
      }
    });
  }
  ~ReplayServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<uint8_t> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Run {
  double seconds = 0;
  std::vector<uint8_t> rgb;  // the final picture, 3 bytes a pixel
};

std::vector<uint8_t> rgb_of(const uint8_t* rgbx, size_t pixels) {
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) std::memcpy(&rgb[i * 3], rgbx + i * 4, 3);
  return rgb;
}

Run ours(uint16_t port, bool own_images) {
  auto reply = korvane::test::connect_desktop({.port = port});
  if (reply.kind != 0) throw std::runtime_error("connect failed: " + reply.payload.s);
  const auto start = Clock::now();
  korvane::test::DesktopView view(reply.payload.s);
  view.own_images = own_images;
  const bool marked = view.until(
      [](const korvane::test::DesktopView& v) {
        if (v.width != kWidth || v.height != kHeight) return false;
        for (int i = 0; i < 4; ++i)
          if (std::memcmp(&v.pixels[i * 4], &kMark[i * 4], 3) != 0) return false;
        return true;
      },
      120s);
  Run run{seconds_since(start), rgb_of(view.pixels.data(), size_t{kWidth} * kHeight)};
  korvane::test::call([&](DartPort p) {
    wire_korvane_api_remote_desktop_disconnect(p, korvane::test::wire_text(reply.payload.s));
  });
  if (!marked) throw std::runtime_error("our client never showed the last update");
  return run;
}

// Our decoding alone, as libvncclient runs: the session's message reader on
// the socket, without the GUI's frames.
Run our_reader(uint16_t port, size_t updates) {
  namespace asio = boost::asio;
  using namespace korvane::remote_desktop;
  const int fd = open_session(port);
  asio::io_context io;
  transport::Stream stream(io, asio::generic::stream_protocol(AF_INET, SOCK_STREAM), fd);
  Shared shared(Protocol::Vnc, false);
  vnc::SharedFramebuffer framebuffer{{}, vnc::Framebuffer(kWidth, kHeight)};
  vnc::ServerMessageReader reader(vnc::StreamReader{}, framebuffer, shared);
  const auto start = Clock::now();
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (size_t done = 0; done < updates;) {
          auto message = co_await reader.next(stream);
          if (!message) {
            error = message.error();
            co_return;
          }
          if (*message == vnc::ServerMessage::Update) ++done;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  if (!error.empty()) throw std::runtime_error(error);
  return Run{seconds_since(start), rgb_of(framebuffer.picture.pixels.data(), size_t{kWidth} * kHeight)};
}

size_t reference_updates = 0;
void count_update(rfbClient*) { ++reference_updates; }
void quiet(const char*, ...) {}

Run libvncclient(uint16_t port, size_t updates) {
  rfbClientLog = quiet;
  rfbClient* client = rfbGetClient(8, 3, 4);
  // The layout the recording asked for: red in the lowest byte.
  client->format.redShift = 0;
  client->format.greenShift = 8;
  client->format.blueShift = 16;
  client->appData.encodingsString = "zrle";
  std::free(client->serverHost);  // rfbGetClient's own empty name
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  client->FinishedFrameBufferUpdate = count_update;
  if (!rfbInitClient(client, nullptr, nullptr)) throw std::runtime_error("libvncclient could not connect");
  const auto start = Clock::now();
  reference_updates = 0;
  while (reference_updates < updates) {
    int n = WaitForMessage(client, 1000000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) throw std::runtime_error("libvncclient failed");
  }
  Run run{seconds_since(start), rgb_of(client->frameBuffer, size_t{kWidth} * kHeight)};
  std::free(client->frameBuffer);  // the client's picture is the application's to free
  rfbClientCleanup(client);
  return run;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Recording recording;
  {
    X11vncServer server(kWidth, kHeight);
    std::atomic<bool> stop{false};
    std::thread changer([&] { keep_changing(server, stop); });
    recording = record(server.port());
    stop = true;
    changer.join();
  }
  std::printf("recorded %zu ZRLE updates of a 1920x1080 screen from x11vnc, %.1f MiB, in %.1f s (%.1f updates/s)\n",
              recording.updates, static_cast<double>(recording.messages.size()) / (1 << 20), recording.seconds,
              static_cast<double>(recording.updates) / recording.seconds);
  ReplayServer replay(recording);
  const size_t updates = recording.updates + 1;  // and the mark
  // Rounds in turn, each client's best kept: on a shared machine the best
  // run is the one least disturbed.
  Run decoded, shown, own_images, reference;
  for (int round = 0; round < kRounds; ++round) {
    auto keep_best = [](Run& best, Run run) {
      if (best.rgb.empty() || run.seconds < best.seconds) best = std::move(run);
    };
    keep_best(reference, libvncclient(replay.port(), updates));
    keep_best(decoded, our_reader(replay.port(), updates));
    keep_best(shown, ours(replay.port(), false));
    keep_best(own_images, ours(replay.port(), true));
  }
  auto report = [&](const char* name, const Run& run) {
    std::printf("%-29s %6.1f updates/s %6.2f ms an update (%zu in %.2f s, best of %d), %.2f of libvncclient's rate\n",
                name, updates / run.seconds, 1000 * run.seconds / updates, updates, run.seconds, kRounds,
                reference.seconds / run.seconds);
  };
  report("libvncclient", reference);
  report("korvane, decoding alone", decoded);
  report("korvane, through the exports", shown);
  report("  and each frame a new image", own_images);
  const bool same = decoded.rgb == reference.rgb && shown.rgb == reference.rgb && own_images.rgb == reference.rgb;
  std::printf("final pictures %s\n", same ? "identical" : "DIFFER");
  return same ? 0 : 1;
}
