/*
 * Connects many sessions to one sshd and streams shell output from each for load tests.
 * connect_sessions creates sessions and starts their connects in batches of kConnectBatch, waiting
 * for every reply of a batch before starting the next. start_streaming opens a shell on a session,
 * subscribes a port to its output and types a command line; take_output adds up the bytes that
 * arrived on that port.
 */
#include "support/streaming_sessions.h"

#include <algorithm>
#include <chrono>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"

namespace korvane::test {

using namespace std::chrono_literals;

namespace {

// sshd's MaxStartups in the fixture.
constexpr int kConnectBatch = 50;

}  // namespace

std::vector<StreamingSession> connect_sessions(const SshdServer& server, const std::string& key, int count) {
  auto& gui = FakeGui::instance();
  std::vector<StreamingSession> sessions;
  for (int first = 0; first < count; first += kConnectBatch) {
    std::vector<std::pair<std::string, DartPort>> started;
    // Example: a count of 120 gives batches of 50, 50 and 20 connects in flight.
    for (int k = first; k < std::min(count, first + kConnectBatch); ++k) {
      Reply created = create_session({.name = "bulk", .port = server.port(), .username = server.user()});
      // Any failure, here or in a reply, returns an empty vector rather than a partial list.
      if (created.kind != 0) return {};
      DartPort p = gui.open_port();
      started.emplace_back(created.payload.s, p);
      start_connect_with_key(p, created.payload.s, key);
    }
    for (auto& [id, p] : started) {
      // Each reply is awaited for up to 120 s; the port is closed whether or not one came.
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
  // The newline makes the shell run the line.
  std::string line = loop + "\n";
  return call([&](DartPort p) {
           wire_korvane_api_write_to_terminal(p, wire_text(s.id), wire_bytes({line.begin(), line.end()}));
         }).kind == 0;
}

void take_output(StreamingSession& s) {
  for (const auto& message : FakeGui::instance().drain(s.stream)) {
    // Messages whose first field is 2 are skipped; every other one adds the length of its second
    // field's bytes.
    if (message[0].i != 2) s.received += message[1].bytes.size();
  }
}

}  // namespace korvane::test
