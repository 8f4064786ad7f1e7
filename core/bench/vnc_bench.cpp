// Full-screen update rate of a VNC session: a 1920x1080 Xvfb desktop whose
// whole content changes all the time, served by x11vnc, decoded with ZRLE.
// Ours counts the picture frames that reach the fake GUI through the
// exports; the reference is libvncclient decoding the same server in the
// same run. A plain program that prints both rates and their ratio.
#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "remote_desktop/desktop_client.h"
#include "remote_desktop/vnc_servers.h"

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using korvane::test::X11vncServer;

constexpr uint16_t kWidth = 1920, kHeight = 1080;
constexpr auto kRun = 10s;

// Redraws the whole screen with one of a few different pictures, without pause.
void keep_changing(X11vncServer& server, std::atomic<bool>& stop) {
  unsigned seed = 0;
  while (!stop) korvane::test::draw_test_picture(server.display(), seed++ % 4);
}

std::atomic<uint64_t> reference_frames{0};

void count_update(rfbClient*) { ++reference_frames; }

double libvncclient_rate(uint16_t port) {
  rfbClient* client = rfbGetClient(8, 3, 4);
  client->appData.encodingsString = "zrle";
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = port;
  client->FinishedFrameBufferUpdate = count_update;
  if (!rfbInitClient(client, nullptr, nullptr)) return 0;
  const auto start = std::chrono::steady_clock::now();
  reference_frames = 0;
  while (std::chrono::steady_clock::now() - start < kRun) {
    int n = WaitForMessage(client, 100000);
    if (n < 0 || (n > 0 && !HandleRFBServerMessage(client))) break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::free(client->frameBuffer);  // the client's picture is the application's to free
  rfbClientCleanup(client);
  return static_cast<double>(reference_frames) / seconds;
}

double our_rate(uint16_t port) {
  auto reply = korvane::test::connect_desktop({.port = port});
  if (reply.kind != 0) {
    std::fprintf(stderr, "connect failed: %s\n", reply.payload.s.c_str());
    return 0;
  }
  korvane::test::DesktopView view(reply.payload.s);
  view.until([](const korvane::test::DesktopView& v) { return v.frames > 0; });
  const size_t first = view.frames;
  const auto start = std::chrono::steady_clock::now();
  view.until([](const korvane::test::DesktopView&) { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(kRun));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  korvane::test::call([&](DartPort p) {
    wire_korvane_api_remote_desktop_disconnect(p, korvane::test::wire_text(reply.payload.s));
  });
  return static_cast<double>(view.frames - first) / seconds;
}

}  // namespace

int main() {
  X11vncServer server(kWidth, kHeight);
  std::atomic<bool> stop{false};
  std::thread changer([&] { keep_changing(server, stop); });
  const double ours = our_rate(server.port());
  const double reference = libvncclient_rate(server.port());
  stop = true;
  changer.join();
  std::printf("1920x1080 ZRLE full-screen updates: korvane %.1f frames/s, libvncclient %.1f frames/s, ratio %.2f\n",
              ours, reference, reference > 0 ? ours / reference : 0.0);
  return 0;
}
