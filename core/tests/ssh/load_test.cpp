// Many SSH sessions through the exports on one loopback sshd, each streaming
// shell output, while one more session's server stops answering: the stalled
// connection must cost the others nothing and end through the keepalive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_gui.h"
#include "support/sshd_server.h"
#include "support/streaming_sessions.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::wire_text;

constexpr int kStreaming = 200;
// Ticks twice a second without starting a process a tick: on a small
// machine two hundred shells forking sleep(1) starved everything else.
const std::string kTicking = "exec bash -c 'while :; do echo tick; read -t 0.5; done'";

std::vector<std::string> sweep_dead() {
  Reply r = call([](DartPort p) { wire_korvane_api_cleanup_dead_sessions(p); });
  EXPECT_EQ(r.kind, 0);
  std::vector<std::string> ids;
  for (const auto& item : r.payload.items) ids.push_back(item.s);
  return ids;
}

TEST(SshLoad, StalledServerCostsTheOtherSessionsNothingAndIsDroppedByKeepalive) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  // Two hundred connections and their streams need more descriptors than
  // the usual soft limit of 1024 leaves room for under the sanitizers.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  test::KeyedSshd busy;
  // The stalled session has a server of its own, so stopping it stops
  // nothing else.
  test::SshdServer quiet;
  quiet.authorize(busy.key_path());

  // All sign-ins come before any stream starts, so that none of them
  // competes with two hundred ticking shells.
  auto sessions = test::connect_sessions(busy.server, busy.key, kStreaming);
  ASSERT_EQ(sessions.size(), size_t(kStreaming));
  auto alone = test::connect_sessions(quiet, busy.key, 1);
  ASSERT_EQ(alone.size(), 1u);
  for (auto& s : sessions) ASSERT_TRUE(test::start_streaming(s, kTicking));
  ASSERT_TRUE(test::start_streaming(alone.front(), kTicking));
  const std::string stalled = alone.front().id;
  quiet.signal_sessions(SIGSTOP);

  // Until the keepalive gives up on the stalled one (30 s apart, three
  // unanswered), every other session keeps streaming and calls on them answer
  // at once; the look interval only paces the checks.
  bool dropped = false;
  auto give_up = std::chrono::steady_clock::now() + 240s;
  for (int round = 0; !dropped && std::chrono::steady_clock::now() < give_up; ++round) {
    std::this_thread::sleep_for(10s);
    for (auto& s : sessions) {
      test::take_output(s);
      EXPECT_GT(s.received, 0u) << "session " << s.id << " went quiet in round " << round;
      s.received = 0;
    }
    const std::string& probe = sessions[round % sessions.size()].id;
    auto asked = std::chrono::steady_clock::now();
    Reply resized = call([&](DartPort p) { wire_korvane_api_resize_terminal(p, wire_text(probe), 100, 30); }, 20s);
    EXPECT_EQ(resized.kind, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "a call waited behind the stalled session";
    for (const auto& id : sweep_dead()) {
      EXPECT_EQ(id, stalled);
      dropped = dropped || id == stalled;
    }
  }
  quiet.signal_sessions(SIGCONT);
  EXPECT_TRUE(dropped) << "the stalled session was not dropped";

  for (auto& s : sessions) {
    Reply r = call([&](DartPort p) { wire_korvane_api_is_session_connected(p, wire_text(s.id)); });
    EXPECT_TRUE(r.payload.b);
    call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(s.id)); }, 60s);
  }
}

}  // namespace
}  // namespace korvane
