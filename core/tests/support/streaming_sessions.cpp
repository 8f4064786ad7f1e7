#include "support/streaming_sessions.h"

#include <algorithm>
#include <chrono>

#include "support/fake_gui.h"

namespace korvane::test {

using namespace std::chrono_literals;

namespace {

// sshd's MaxStartups in the fixture.
constexpr int kConnectBatch = 50;

std::string create_session(uint16_t port, const std::string& user) {
  Reply r = call([&](DartPort p) {
    auto* host = wire_korvane_cst_new_box_autoadd_ffi_ssh_host();
    host->id = wire_text("bulk");
    host->name = wire_text("bulk");
    host->host = wire_text("127.0.0.1");
    host->port = port;
    host->username = wire_text(user);
    host->auth_method = wire_text("key");
    wire_korvane_api_create_session(p, host);
  });
  return r.kind == 0 ? r.payload.s : std::string();
}

}  // namespace

std::vector<StreamingSession> connect_sessions(const SshdServer& server, const std::string& key, int count) {
  auto& gui = FakeGui::instance();
  std::vector<StreamingSession> sessions;
  for (int first = 0; first < count; first += kConnectBatch) {
    std::vector<std::pair<std::string, DartPort>> started;
    for (int k = first; k < std::min(count, first + kConnectBatch); ++k) {
      std::string id = create_session(server.port(), server.user());
      if (id.empty()) return {};
      DartPort p = gui.open_port();
      started.emplace_back(id, p);
      wire_korvane_api_connect_session(p, wire_text(id), nullptr, wire_text(key), nullptr, nullptr);
    }
    for (auto& [id, p] : started) {
      auto r = gui.next_reply(p, 120s);
      gui.close_port(p);
      if (!r || r->kind != 0) return {};
      sessions.push_back({id});
    }
  }
  return sessions;
}

bool start_streaming(StreamingSession& s, const std::string& loop) {
  if (call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(s.id), 80, 24); }).kind != 0) return false;
  s.stream = FakeGui::instance().open_port();
  if (call([&](DartPort p) {
        wire_korvane_api_terminal_output_stream(p, wire_text(s.id), wire_text(std::to_string(s.stream)));
      }).kind != 0) {
    return false;
  }
  std::string line = loop + "\n";
  return call([&](DartPort p) {
           wire_korvane_api_write_to_terminal(p, wire_text(s.id), wire_bytes({line.begin(), line.end()}));
         }).kind == 0;
}

void take_output(StreamingSession& s) {
  for (const auto& message : FakeGui::instance().drain(s.stream)) {
    if (message[0].i != 2) s.received += message[1].bytes.size();
  }
}

}  // namespace korvane::test
