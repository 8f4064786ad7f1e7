// The telnet exports as the GUI calls them, for the tests of one session.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gui.h"

namespace korvane::test {

class TelnetClient {
 public:
  explicit TelnetClient(std::string id) : id_(std::move(id)) {}

  Reply connect(const std::string& host, uint16_t port, const std::string& terminal_type = "xterm-256color",
                uint16_t cols = 80, uint16_t rows = 24) {
    return call([&](DartPort p) {
      auto* config = wire_korvane_cst_new_box_autoadd_ffi_telnet_config();
      config->host = wire_text(host);
      config->port = port;
      config->terminal_type = wire_text(terminal_type);
      config->cols = cols;
      config->rows = rows;
      wire_korvane_api_telnet_connect(p, wire_text(id_), config);
    });
  }
  Reply write(const std::vector<uint8_t>& data) {
    return call([&](DartPort p) { wire_korvane_api_telnet_write(p, wire_text(id_), wire_bytes(data)); });
  }
  Reply write(const std::string& text) { return write(std::vector<uint8_t>(text.begin(), text.end())); }
  Reply resize(uint16_t cols, uint16_t rows) {
    return call([&](DartPort p) { wire_korvane_api_telnet_resize(p, wire_text(id_), cols, rows); });
  }
  Reply read_output() {
    return call([&](DartPort p) { wire_korvane_api_telnet_read_output(p, wire_text(id_)); });
  }
  Reply disconnect() {
    return call([&](DartPort p) { wire_korvane_api_telnet_disconnect(p, wire_text(id_)); });
  }
  bool is_connected() {
    Reply r = call([&](DartPort p) { wire_korvane_api_telnet_is_connected(p, wire_text(id_)); });
    EXPECT_EQ(r.kind, 0);
    return r.payload.b;
  }

  // Polls for output until `done` holds for everything read so far.
  std::string read_until(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!done(received_) && std::chrono::steady_clock::now() < until) {
      Reply r = read_output();
      if (r.kind != 0) break;
      if (r.payload.bytes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      received_.append(r.payload.bytes.begin(), r.payload.bytes.end());
    }
    return received_;
  }
  std::string read_until_contains(const std::string& piece) {
    return read_until([&](const std::string& s) { return s.find(piece) != std::string::npos; });
  }
  void forget_received() { received_.clear(); }

  // Polls until the session no longer counts as connected.
  bool wait_disconnected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (is_connected()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::string received_;
};

}  // namespace korvane::test
