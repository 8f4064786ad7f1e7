/*
 * Drives the library's remote-desktop exports as the GUI would and turns the frame stream into a
 * picture the tests can inspect. connect_desktop fills a boxed config and waits up to 90 s for the
 * reply, and connected_id reduces that reply to the session id. A DesktopView opens a port of the
 * fake GUI and has the library stream the session's frames to it. Its until pulls items from that
 * port and hands each frame to apply, which updates the picture, counters and events.
 */
#include "remote_desktop/desktop_client.h"

#include <gtest/gtest.h>
#include <korvane_core.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace korvane::test {

Reply connect_desktop(const DesktopConfig& c) {
  // An absent optional string goes over as a null pointer, not as an empty text.
  auto optional = [](const std::optional<std::string>& text) { return text ? wire_text(*text) : nullptr; };
  return call(
      [&](DartPort port) {
        auto* config = wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config();
        config->protocol = wire_text(c.protocol);
        config->host = wire_text(c.host);
        config->port = c.port;
        config->username = wire_text(c.username);
        config->password = wire_text(c.password);
        config->domain = wire_text(c.domain);
        config->width = c.width;
        config->height = c.height;
        config->gateway_url = optional(c.gateway_url);
        config->gateway_token = optional(c.gateway_token);
        config->connector_id = optional(c.connector_id);
        config->trusted_fingerprint = optional(c.trusted_fingerprint);
        wire_korvane_api_remote_desktop_connect(port, config);
      },
      std::chrono::seconds(90));
}

Reply disconnect_desktop(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(id)); });
}

Reply desktop_status(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(id)); });
}

std::string connected_id(const DesktopConfig& config) {
  Reply reply = connect_desktop(config);
  EXPECT_EQ(reply.kind, 0) << reply.payload.s;
  return reply.kind == 0 ? reply.payload.s : std::string();
}

DesktopView::DesktopView(const std::string& session_id) : port_(FakeGui::instance().open_port()) {
  reply_ = call([&](DartPort p) {
    // The frame port goes over as its number in text.
    wire_korvane_api_remote_desktop_frames(p, wire_text(session_id), wire_text(std::to_string(port_)));
  });
}

DesktopView::~DesktopView() { FakeGui::instance().close_port(port_); }

void DesktopView::apply(const Value& frame) {
  const int64_t kind = frame[0].i;
  const int x = static_cast<int>(frame[1].i), y = static_cast<int>(frame[2].i);
  const int w = static_cast<int>(frame[3].i), h = static_cast<int>(frame[4].i);
  if (kind == 0) {
    width = w;
    height = h;
    // A size message starts a new all-zero RGBA picture, so 400 by 300 gives 480000 bytes.
    pixels.assign(size_t(w) * h * 4, 0);
    ++resizes;
  } else if (kind == 1) {
    const auto& bytes = frame[5].bytes;
    // A rectangle past the right edge copies no row at all, and one past the bottom copies only
    // the rows that fit; both count as misfits.
    if (x + w > width || y + h > height) ++misfits;
    for (int row = 0; row < h; ++row) {
      if (y + row >= height || x + w > width) break;
      // Row r of a rectangle at x 10, y 5 in a picture 400 wide lands at byte ((5 + r) * 400 + 10)
      // * 4, and its source rows are w * 4 bytes apart.
      std::memcpy(pixels.data() + (size_t(y + row) * width + x) * 4, bytes.data() + size_t(row) * w * 4,
                  size_t(w) * 4);
    }
    ++frames;
    if (hold) held.push_back(frame);
    if (own_images) {
      void* image = std::malloc(bytes.size());
      if (image == nullptr) throw std::bad_alloc();
      std::memcpy(image, bytes.data(), bytes.size());
      // Kept from being optimised away with the copy before it.
      asm volatile("" : : "r"(image) : "memory");
      std::free(image);
    }
  } else if (kind == 2) {
    clipboard.push_back(frame[6].s);
  } else if (kind == 3) {
    closed = frame[6].s;
  }
}

bool DesktopView::until(const std::function<bool(const DesktopView&)>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(*this)) {
    // After a stream end or at the deadline, one last check of done decides the result, so a
    // condition met by the final frames still counts.
    if (stream_ended || std::chrono::steady_clock::now() >= deadline) return done(*this);
    auto item = FakeGui::instance().next(port_, std::chrono::milliseconds(100));
    if (!item) continue;
    // An item whose first element is 2 ends the stream; any other item carries its frame as its
    // second element.
    if ((*item)[0].i == 2) {
      stream_ended = true;
      continue;
    }
    apply((*item)[1]);
    // Take everything already there before asking again.
    for (const Value& more : FakeGui::instance().drain(port_)) {
      if (more[0].i == 2) {
        stream_ended = true;
        break;
      }
      apply(more[1]);
    }
  }
  return true;
}

}  // namespace korvane::test
