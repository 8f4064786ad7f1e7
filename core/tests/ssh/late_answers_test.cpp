// A connection whose server answers an opening late goes on carrying
// everything else meanwhile, against OpenSSH's sshd behind a relay that
// holds what the server sends while the client's bytes still go through.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "process.h"
#include "ssh/auth.h"
#include "ssh/exec.h"
#include "ssh/host_keys.h"
#include "ssh/session.h"
#include "support/loopback.h"
#include "support/pausable_relay.h"
#include "support/run_task.h"
#include "support/socket_reads.h"
#include "support/sshd_server.h"
#include "util/fd.h"

namespace korvane::ssh {
namespace {

using namespace std::chrono_literals;
using test::run;
using test_support::wait_until;

test::KeyedSshd& fixture() {
  static test::KeyedSshd f;
  return f;
}

// A session signed in to `port` (a relay in front of `server`).
std::unique_ptr<SshSession> signed_in(uint16_t port, const test::SshdServer& server, const std::string& key) {
  SshHost host = SshHost::make("test", "127.0.0.1", port, server.user());
  host.auth_method.kind = AuthMethod::Kind::PrivateKey;
  auto session = std::make_unique<SshSession>(std::move(host));
  auto connected = run(session->connect(std::nullopt, key, std::nullopt, std::nullopt));
  if (!connected.ok()) ADD_FAILURE() << connected.error().to_string();
  return connected.ok() ? std::move(session) : nullptr;
}

size_t session_openings_seen(const test::SshdServer& server) {
  const std::string log = server.log();
  size_t count = 0;
  for (size_t at = log.find("ctype session"); at != std::string::npos; at = log.find("ctype session", at + 1)) {
    ++count;
  }
  return count;
}

// While the server's answer to a command's channel opening is held back,
// a keystroke and a window change reach the shell and a forward's bytes
// reach its target; the command then runs once the answer comes.
TEST(SshLateAnswers, ShellAndForwardGoOnWhileAnOpeningWaits) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  auto& f = fixture();
  test::PausableRelay relay(f.server.port());
  auto session = signed_in(relay.port(), f.server, f.key);
  ASSERT_TRUE(session);
  auto shell = run(session->open_shell(80, 24));
  ASSERT_TRUE(shell.ok()) << shell.error().to_string();
  std::shared_ptr<Connection> conn = session->handle();

  // A forward to a listener of the test's own, open before the server is held.
  uint16_t target_port = 0;
  UniqueFd listener(test::listen_loopback(target_port));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd near(pair[1]);
  std::promise<Result<void>> forwarded;
  conn->open_forward(DirectTarget{"127.0.0.1", target_port, "127.0.0.1", 0}, pair[0], {},
                     [&](Result<void> r) { forwarded.set_value(std::move(r)); });
  auto opened = forwarded.get_future();
  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(opened.get().ok());
  UniqueFd target(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(target);

  relay.hold_server();
  const size_t before = session_openings_seen(f.server);
  auto command = std::async(std::launch::async, [conn] { return run(exec_output(conn, "echo ran")); });
  ASSERT_TRUE(wait_until([&] { return session_openings_seen(f.server) > before; }, 30s))
      << "the command's channel opening never reached the server";

  // The shell's user may not write the test's own directories.
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const auto size_file = dir.path() / "size";
  session->resize_shell(100, 40);
  std::string typed = "stty size > " + size_file.string() + ".part && mv " + size_file.string() + ".part " +
                      size_file.string() + "\n";
  ASSERT_TRUE(session->write_shell(Bytes(std::string_view(typed))).ok());
  ASSERT_EQ(::write(near.get(), "ping", 4), 4);

  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(size_file); }, 30s))
      << "the keystrokes never reached the shell";
  EXPECT_EQ(test::read_text(size_file), "40 100\n") << "the window change did not come first";
  EXPECT_EQ(test::read_within(target.get(), 4, 30s), "ping");
  EXPECT_EQ(command.wait_for(0s), std::future_status::timeout) << "the relay did not hold the server's answer";

  relay.resume();
  ASSERT_EQ(command.wait_for(60s), std::future_status::ready);
  auto ran = command.get();
  ASSERT_TRUE(ran.ok()) << ran.error().to_string();
  EXPECT_EQ(ran->view(), "ran\n");
  session->disconnect();
}

// A server that leaves an opening unanswered past the request's limit: the
// command fails naming what went unanswered, the connection stays, and the
// channel that the server opens late is closed again, so that a server that
// allows one session at a time runs the next command.
TEST(SshLateAnswers, OpeningPastItsLimitFailsAndItsLateChannelIsClosed) {
  test::KeyedSshd one_session({"MaxSessions 1"});
  const std::string& user = one_session.server.user();
  test::PausableRelay relay(one_session.server.port());
  ClientConfig config;
  config.request_timeout = 2s;
  auto opened = run(Connection::open(Peer{"127.0.0.1", relay.port(), known_hosts_path()}, config, user));
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<Connection> conn = *opened;
  Credentials credentials{std::nullopt, one_session.key, std::nullopt};
  auto in = run(conn->call_waiting(
      [&](ssh_session s) { return sign_in(s, user, AuthMethod{AuthMethod::Kind::PrivateKey}, credentials).ok(); }));
  ASSERT_TRUE(in && *in);

  relay.hold_server();
  auto late = run(exec_output(conn, "echo late"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().to_string(),
            "SSH connection error: the server did not answer the opening of a channel within 2 seconds");
  relay.resume();

  // Refused until the server has heard of the late channel's close.
  EXPECT_TRUE(wait_until(
      [&] {
        auto next = run(exec_output(conn, "echo next"));
        return next.ok() && next->view() == "next\n";
      },
      30s));
  EXPECT_FALSE(conn->is_closed());
  conn->disconnect();
}

}  // namespace
}  // namespace korvane::ssh
