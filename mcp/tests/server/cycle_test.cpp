// The real korvane-mcp program running command tools again and again, as an
// assistant does over a day, against a real sshd: after a warm-up, the
// program's descriptors and threads must come back to their count, and sshd
// must have heard a goodbye for every connection.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/mcp_process.h"
#include "support/sshd_server.h"

namespace {

using korvane::mcp::test::Server;
using korvane::mcp::test::TempHome;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The members are set up in declaration order, so the key already exists in the keys directory
// when the constructor body authorizes it.
struct Peer {
  korvane::test::SshdServer sshd;
  korvane::test::TempDir keys;
  std::filesystem::path key = korvane::test::make_key(keys.path(), "id", "ed25519");
  Peer() { sshd.authorize(key); }
};

// A function-local static: one sshd, started on first use, serves all three parameter cases.
// Because of this, goodbyes are counted against a snapshot rather than from zero.
Peer& peer() {
  static Peer p;
  return p;
}

// Every request uses id 1 and reads exactly one reply line, so only one call can be in flight at a
// time. With exceptions off, bad text parses to a discarded value instead of throwing, and the
// checks that follow then fail.
Json call(Server& server, const std::string& tool, const Json& arguments) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  return Json::parse(server.read_line(std::chrono::seconds(60)), nullptr, false);
}

// The text of a successful tool result; a failure fails the test.
std::string ok_text(const Json& reply) {
  bool ok = reply.contains("result") && reply["result"]["isError"] == false;
  EXPECT_TRUE(ok) << reply.dump().substr(0, 300);
  // On failure it returns "", so the caller's comparison fails as well instead of reading a
  // missing field.
  return ok ? reply["result"]["content"][0]["text"].get<std::string>() : "";
}

// Counts the entries of the directory, such as /proc/PID/fd or /proc/PID/task. An error stops the
// count and returns what was counted so far, which is 0 if the directory cannot be opened.
size_t entries_of(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

// Searching again from at + 1 counts each occurrence of the line once across the whole sshd log.
size_t goodbyes() {
  const std::string log = peer().sshd.log();
  size_t count = 0;
  for (size_t at = log.find("Received disconnect from"); at != std::string::npos;
       at = log.find("Received disconnect from", at + 1)) {
    ++count;
  }
  return count;
}

// Checks up to 200 times, 50 ms apart, which is about 10 s, and then once more, so a condition
// that turned true during the last sleep still counts.
bool eventually(const std::function<bool()>& condition) {
  for (int k = 0; k < 200; ++k) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

void ssh_exec(Server& server) {
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "box"}, {"command", "echo cycle"}})), "cycle\n");
}

void kept_session(Server& server) {
  Json opened = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})), nullptr, false);
  ASSERT_TRUE(opened.contains("sessionId"));
  const std::string id = opened["sessionId"];
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", id}, {"command", "echo cycle"}})), "cycle\n");
  // The search expects the exact text "\"closed\": true", with one space, in the reply.
  EXPECT_NE(ok_text(call(server, "session_close", {{"session", id}})).find("\"closed\": true"), std::string::npos);
}

// A kept session with a local tunnel to sshd that carried one connection.
void kept_session_with_tunnel(Server& server) {
  Json opened = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})), nullptr, false);
  ASSERT_TRUE(opened.contains("sessionId"));
  const std::string id = opened["sessionId"];
  Json tunnel = Json::parse(ok_text(call(server, "tunnel_open", {{"session", id},
                                                                 {"remoteHost", "127.0.0.1"},
                                                                 {"remotePort", peer().sshd.port()}})),
                            nullptr, false);
  ASSERT_TRUE(tunnel.contains("listenAddr"));
  const std::string listen = tunnel["listenAddr"];
  int fd = korvane::test::connect_loopback(korvane::test::port_of(listen));
  ASSERT_GE(fd, 0);
  char greeting[7] = {};
  // MSG_WAITALL waits for all 7 bytes of sshd's banner, which shows that the connection went
  // through the tunnel to sshd.
  EXPECT_EQ(::recv(fd, greeting, sizeof greeting, MSG_WAITALL), 7);
  EXPECT_EQ(std::string(greeting, 7), "SSH-2.0");
  ::close(fd);
  // Closed in the reverse order of opening: the tunnel before the session that carries it.
  ok_text(call(server, "tunnel_close", {{"tunnel", tunnel["tunnelId"]}}));
  ok_text(call(server, "session_close", {{"session", id}}));
}

struct Kind {
  std::string name;
  std::function<void(Server&)> cycle;
  int cycles = 30;
};

// gtest uses this to print the parameter by its name instead of dumping the bytes of the
// std::function.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

// The blocking pool grows by a thread whenever a job finds none idle, and
// keeps it; a moment's concurrency in the cycles may add a few. A thread left
// behind by each cycle shows as many more.
constexpr size_t kPoolGrowth = 4;

class Cycles : public ::testing::TestWithParam<Kind> {};

TEST_P(Cycles, LeaveNothingBehindInTheServer) {
  const Kind& kind = GetParam();
  TempHome home;
  Json host = {{"id", "box"},
               {"hostname", "127.0.0.1"},
               {"port", peer().sshd.port()},
               {"username", peer().sshd.user()},
               {"auth", {{"type", "key"}, {"key_path", peer().key.string()}}}};
  home.write_inventory(Json{{"hosts", Json::array({host})}}.dump());
  Server server(home);
  const std::filesystem::path proc = "/proc/" + std::to_string(server.pid());

  // The warm-up cycles and the 300 ms pause let any lazily created threads and descriptors enter
  // the baseline before it is measured.
  for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(kind.cycle(server));
  std::this_thread::sleep_for(300ms);
  const size_t warm_descriptors = entries_of(proc / "fd");
  const size_t warm_threads = entries_of(proc / "task");
  const size_t heard = goodbyes();

  for (int k = 0; k < kind.cycles; ++k) ASSERT_NO_FATAL_FAILURE(kind.cycle(server)) << "cycle " << k;

  EXPECT_TRUE(eventually([&] { return entries_of(proc / "fd") <= warm_descriptors; }))
      << entries_of(proc / "fd") << " descriptors after " << kind.cycles << " cycles, " << warm_descriptors
      << " before";
  // Threads may exceed the baseline by kPoolGrowth; descriptors must fall back to the baseline or
  // below.
  EXPECT_TRUE(eventually([&] { return entries_of(proc / "task") <= warm_threads + kPoolGrowth; }))
      << entries_of(proc / "task") << " threads after " << kind.cycles << " cycles, " << warm_threads << " before";
  // Each cycle opens one SSH connection, so for example 30 cycles must add at least 30 goodbyes to
  // the count taken after the warm-up.
  const size_t expected = heard + static_cast<size_t>(kind.cycles);
  EXPECT_TRUE(eventually([&] { return goodbyes() >= expected; }))
      << "sshd heard " << goodbyes() - heard << " goodbyes in " << kind.cycles << " cycles";
  EXPECT_EQ(server.finish().status, 0);
}

// The name generator gives tests names such as
// Kinds/Cycles.LeaveNothingBehindInTheServer/ssh_exec.
INSTANTIATE_TEST_SUITE_P(Kinds, Cycles,
                         ::testing::Values(Kind{"ssh_exec", ssh_exec}, Kind{"kept_session", kept_session},
                                           Kind{"kept_session_with_tunnel", kept_session_with_tunnel}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
