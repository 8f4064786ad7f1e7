// SSH sessions, shells and one-shot commands through the exports, against
// OpenSSH's sshd on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "ssh/ssh_sessions.h"
#include "async/runtime.h"
#include "ssh/exec.h"
#include "support/fake_gui.h"
#include "support/run_task.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "util/handed_output.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;

test::KeyedSshd& fixture() {
  static test::KeyedSshd f({"AcceptEnv LANG LC_ALL"});
  return f;
}

std::string create_session(uint16_t port) {
  Reply r = test::create_session(
      {.name = "test", .port = port, .username = fixture().server.user(), .id = "not a uuid"});
  EXPECT_EQ(r.kind, 0);
  return r.payload.s;
}

void start_connect(DartPort p, const std::string& id) {
  test::start_connect_with_key(p, id, fixture().key);
}

Reply connect(const std::string& id) {
  return call([&](DartPort p) { start_connect(p, id); }, 40s);
}

std::string connected_session() {
  std::string id = create_session(fixture().server.port());
  Reply r = connect(id);
  EXPECT_EQ(r.kind, 0) << r.payload.s;
  return id;
}

Reply open_shell(const std::string& id, int32_t cols = 80, int32_t rows = 24) {
  return call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), cols, rows); });
}

Reply write(const std::string& id, const std::string& text) {
  return call([&](DartPort p) {
    wire_korvane_api_write_to_terminal(p, wire_text(id), test::wire_bytes({text.begin(), text.end()}));
  });
}

Reply simple(void (*fn)(DartPort, wire_cst_list_prim_u_8_strict*), const std::string& id) {
  return call([&](DartPort p) { fn(p, wire_text(id)); });
}

// The wait only catches a hang: 32 MiB through sshd under the sanitizers on a
// loaded two-core machine can take a minute.
Reply exec(const std::string& id, const std::string& command) {
  return call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text(command)); }, 180s);
}

// The GUI's end of a terminal output stream.
struct Stream {
  DartPort port = FakeGui::instance().open_port();
  std::string text;
  size_t items = 0;
  size_t largest = 0;
  bool closed = false;

  Reply attach(const std::string& id) {
    return call([&](DartPort p) {
      wire_korvane_api_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(port)));
    });
  }
  // Takes one message; false when none came in time.
  bool take(std::chrono::milliseconds timeout = 20s) {
    auto v = FakeGui::instance().next(port, timeout);
    if (!v) return false;
    if ((*v)[0].i == 2) {
      closed = true;
    } else {
      ++items;
      largest = std::max(largest, (*v)[1].bytes.size());
      text.append((*v)[1].bytes.begin(), (*v)[1].bytes.end());
    }
    return true;
  }
  bool wait_for(const std::string& needle) {
    while (text.find(needle) == std::string::npos) {
      if (closed || !take()) return false;
    }
    return true;
  }
  bool wait_closed() {
    while (!closed) {
      if (!take()) return false;
    }
    return true;
  }
};

using test::run;

TEST(SshTerminal, ShellEnvironmentResizeAndExit) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  std::string id = connected_session();
  EXPECT_TRUE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  // Before any shell: writes and resizes send nothing and succeed.
  EXPECT_EQ(write(id, "ignored\n").kind, 0);
  EXPECT_EQ(call([&](DartPort p) { wire_korvane_api_resize_terminal(p, wire_text(id), 10, 10); }).kind, 0);

  ASSERT_EQ(open_shell(id).kind, 0);
  Stream stream;
  ASSERT_EQ(stream.attach(id).kind, 0);
  EXPECT_TRUE(simple(wire_korvane_api_terminal_shell_exit, id).payload.is_null());

  EXPECT_EQ(write(id, "echo \"ENV:$LANG|$LC_ALL|$TERM:END\"\n").kind, 0);
  EXPECT_TRUE(stream.wait_for("ENV:en_US.UTF-8|en_US.UTF-8|xterm-256color:END")) << stream.text;
  EXPECT_EQ(write(id, "echo \"SIZE:$(stty size):END\"\n").kind, 0);
  EXPECT_TRUE(stream.wait_for("SIZE:24 80:END")) << stream.text;
  EXPECT_EQ(call([&](DartPort p) { wire_korvane_api_resize_terminal(p, wire_text(id), 132, 40); }).kind, 0);
  EXPECT_EQ(write(id, "echo \"SIZE:$(stty size):END\"\n").kind, 0);
  EXPECT_TRUE(stream.wait_for("SIZE:40 132:END")) << stream.text;
  // With a stream attached, polling finds nothing.
  Reply polled = simple(wire_korvane_api_read_terminal_output, id);
  EXPECT_EQ(polled.kind, 0);
  EXPECT_TRUE(polled.payload.bytes.empty());

  // What the shell says as it exits comes before the end of the stream.
  EXPECT_EQ(write(id, "echo \"BYE:$((6 * 7))\"; exit 3\n").kind, 0);
  EXPECT_TRUE(stream.wait_closed());
  EXPECT_NE(stream.text.find("BYE:42"), std::string::npos) << stream.text;
  Reply status = simple(wire_korvane_api_terminal_shell_exit, id);
  EXPECT_EQ(status.kind, 0);
  EXPECT_EQ(status.payload.i, 3);

  EXPECT_EQ(simple(wire_korvane_api_disconnect_session, id).kind, 0);
  EXPECT_EQ(simple(wire_korvane_api_disconnect_session, id).kind, 0);
  EXPECT_FALSE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  EXPECT_EQ(write(id, "x").payload.s, "Session not found");
  EXPECT_TRUE(simple(wire_korvane_api_terminal_shell_exit, id).payload.is_null());
}

// Keystrokes typed faster than their replies come back (type-ahead, an input
// method committing a word): one-byte writes fired back to back reach the
// shell in the order of the calls. Only the command's own output holds
// MARKER42 (the echo of the line shows "$((6 * 7))"), so a line the shell
// received reordered never matches.
TEST(SshTerminal, BurstOfOneByteWritesReachesTheShellInOrder) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  std::string id = connected_session();
  ASSERT_EQ(open_shell(id).kind, 0);
  Stream stream;
  ASSERT_EQ(stream.attach(id).kind, 0);
  for (int round = 0; round < 3; ++round) {
    const std::string marker = "K" + std::to_string(round) + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    const std::string line = "echo " + marker + "$((6 * 7))\n";
    auto replies = test::burst(line.size(), [&](DartPort p, size_t k) {
      wire_korvane_api_write_to_terminal(p, wire_text(id), test::wire_bytes({static_cast<uint8_t>(line[k])}));
    });
    for (const Reply& r : replies) EXPECT_EQ(r.kind, 0) << r.payload.s;
    EXPECT_TRUE(stream.wait_for(marker + "42")) << stream.text;
  }
  EXPECT_EQ(simple(wire_korvane_api_disconnect_session, id).kind, 0);
}

// A shell that prints faster than its lines are typed: the connection
// hands the stream what each turn of its loop read, so the GUI pays a
// message for many packets, and none of it may be lost, reordered or held
// back behind the shell's end.
TEST(SshTerminal, AFloodOfOutputArrivesWholeInOrderAndBeforeTheEnd) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  std::string id = connected_session();
  ASSERT_EQ(open_shell(id).kind, 0);
  Stream stream;
  ASSERT_EQ(stream.attach(id).kind, 0);
  constexpr int kLines = 200000;
  EXPECT_EQ(write(id, "echo __BEGIN$((1+1))__; seq " + std::to_string(kLines) + "; exit 7\n").kind, 0);
  ASSERT_TRUE(stream.wait_closed()) << stream.text.size();
  std::string expected = "__BEGIN2__\r\n";
  for (int k = 1; k <= kLines; ++k) expected += std::to_string(k) + "\r\n";
  const size_t begin = stream.text.find("__BEGIN2__");
  ASSERT_NE(begin, std::string::npos);
  // The shell may say goodbye ("logout") after the numbers.
  EXPECT_EQ(stream.text.substr(begin, expected.size()), expected);
  EXPECT_LE(stream.largest, HandedOutput::kLargestPiece);
  EXPECT_EQ(simple(wire_korvane_api_terminal_shell_exit, id).payload.i, 7);
  simple(wire_korvane_api_disconnect_session, id);
}

TEST(SshTerminal, OutputBeforeAttachComesFirstAsOneItem) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  std::string id = connected_session();
  ASSERT_EQ(open_shell(id).kind, 0);
  const std::string flag = test::shell_quote((fixture().server.user_dir() / "flag").string());
  EXPECT_EQ(write(id, "echo \"EARLY:$((6*7)):END\"; touch " + flag + "\n").kind, 0);
  // The shell marks the file after the echo; by then its output is buffered.
  for (int i = 0; i < 200 && exec(id, "test -e " + flag + " && echo yes").payload.s != "yes\n"; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  exec(id, "rm -f " + flag);
  Stream stream;
  ASSERT_EQ(stream.attach(id).kind, 0);
  ASSERT_TRUE(stream.take());
  EXPECT_EQ(stream.items, 1u);
  EXPECT_NE(stream.text.find("EARLY:42:END"), std::string::npos) << stream.text;

  // A second stream takes over; the first ends.
  Stream second;
  ASSERT_EQ(second.attach(id).kind, 0);
  EXPECT_TRUE(stream.wait_closed());
  EXPECT_EQ(write(id, "echo \"LIVE:$((7*6)):END\"\n").kind, 0);
  EXPECT_TRUE(second.wait_for("LIVE:42:END"));

  // A stream the GUI closed: output waits in the buffer for the next reader.
  FakeGui::instance().close_port(second.port);
  EXPECT_EQ(write(id, "echo \"KEPT:$((5*5)):END\"\n").kind, 0);
  std::string polled;
  for (int i = 0; i < 200 && polled.find("KEPT:25:END") == std::string::npos; ++i) {
    Reply r = simple(wire_korvane_api_read_terminal_output, id);
    ASSERT_EQ(r.kind, 0);
    polled.append(r.payload.bytes.begin(), r.payload.bytes.end());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(polled.find("KEPT:25:END"), std::string::npos) << polled;
  simple(wire_korvane_api_disconnect_session, id);
}

TEST(SshTerminal, DeadConnectionStaysConnectedUntilSwept) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  std::string id = connected_session();
  ASSERT_EQ(open_shell(id).kind, 0);
  // The session's own server process goes away.
  exec(id, "kill -9 $PPID");
  std::vector<std::string> swept;
  for (int i = 0; i < 200 && swept.empty(); ++i) {
    EXPECT_TRUE(simple(wire_korvane_api_is_session_connected, id).payload.b);
    Reply r = call([](DartPort p) { wire_korvane_api_cleanup_dead_sessions(p); });
    ASSERT_EQ(r.kind, 0);
    for (const auto& item : r.payload.items) swept.push_back(item.s);
    if (swept.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(swept, std::vector<std::string>{id});
  EXPECT_FALSE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  EXPECT_EQ(simple(wire_korvane_api_read_terminal_output, id).payload.s, "Session not found");
}

TEST(SshTerminal, WriteToDeadConnectionAnswersConnectionClosed) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  std::string id = connected_session();
  ASSERT_EQ(open_shell(id).kind, 0);
  exec(id, "kill -9 $PPID");
  Reply r;
  for (int i = 0; i < 200; ++i) {
    r = write(id, "echo\n");
    if (r.kind != 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s, "Connection closed");
  EXPECT_EQ(write(id, "echo\n").payload.s, "Session not found");
}

TEST(SshTerminal, TableErrors) {
  EXPECT_EQ(connect("no-such-session").payload.s, "Session not found");
  EXPECT_EQ(open_shell("no-such-session").payload.s, "Session not found");
  EXPECT_EQ(exec("no-such-session", "true").payload.s, "Session not found");
  Stream stream;
  EXPECT_EQ(stream.attach("no-such-session").payload.s, "Session not found");
  EXPECT_TRUE(stream.wait_closed());
  std::string id = create_session(fixture().server.port());
  EXPECT_EQ(open_shell(id).payload.s, "SSH connection error: Not connected");
  EXPECT_EQ(exec(id, "true").payload.s, "SSH connection error: Not connected");
  EXPECT_FALSE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  // Still usable after the failures.
  EXPECT_EQ(connect(id).kind, 0);
  EXPECT_TRUE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  simple(wire_korvane_api_disconnect_session, id);
}

TEST(SshTerminal, TwoConnectsAtOnceOnOneId) {
  std::string id = create_session(fixture().server.port());
  auto& gui = FakeGui::instance();
  DartPort a = gui.open_port(), b = gui.open_port();
  start_connect(a, id);
  start_connect(b, id);
  auto ra = gui.next_reply(a, 40s), rb = gui.next_reply(b, 40s);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->kind + rb->kind, 1);
  const Reply& failed = ra->kind == 1 ? *ra : *rb;
  EXPECT_EQ(failed.payload.s, "A connection operation is already in progress for this session");
  EXPECT_TRUE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  simple(wire_korvane_api_disconnect_session, id);
}

TEST(SshTerminal, DisconnectDuringConnectDropsTheSession) {
  // A listener that accepts and stays silent holds the connect in its
  // handshake while the disconnect arrives.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string id = create_session(ntohs(addr.sin_port));

  auto& gui = FakeGui::instance();
  DartPort connecting = gui.open_port();
  start_connect(connecting, id);
  int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(open_shell(id).payload.s, "A connection operation is already in progress for this session");
  EXPECT_EQ(simple(wire_korvane_api_disconnect_session, id).kind, 0);
  // Until the connect ends, the id stays busy.
  EXPECT_EQ(open_shell(id).payload.s, "A connection operation is already in progress for this session");
  ::close(accepted);
  auto r = gui.next_reply(connecting, 40s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, 1);  // the connect's own outcome
  EXPECT_FALSE(simple(wire_korvane_api_is_session_connected, id).payload.b);
  EXPECT_EQ(connect(id).payload.s, "Session not found");
  ::close(listener);
}

TEST(SshTerminal, ExecOutputLimitAndTimeout) {
  std::string id = connected_session();
  EXPECT_EQ(exec(id, "printf 'a\\377b'; echo oops >&2; exit 4").payload.s, "a\xEF\xBF\xBD" "b");
  // Standard input is at its end from the start: a command that reads it
  // answers at once instead of waiting for input nobody can give.
  EXPECT_EQ(exec(id, "read answer; echo got:[$answer] rc=$?").payload.s, "got:[] rc=1\n");
  // Binary output arrives too, each NUL byte shown as U+FFFD.
  Reply binary = exec(id, "printf 'abc\\000def\\000'");
  EXPECT_EQ(binary.kind, 0);
  EXPECT_EQ(binary.payload.s, "abc\xEF\xBF\xBD" "def\xEF\xBF\xBD");
  // A command holding NUL would run cut short at it: refused, nothing runs.
  const std::string marker = (fixture().server.user_dir() / "nul-command").string();
  const std::string touch = "touch " + test::shell_quote(marker);
  Reply cut = exec(id, touch + std::string("\0; echo two", 11));
  EXPECT_EQ(cut.kind, 1);
  EXPECT_EQ(cut.payload.s, "SSH connection error: the command holds a NUL byte at byte " +
                               std::to_string(touch.size()) + ", which a command cannot carry; nothing was run");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(exec(id, touch + "; echo made").payload.s, "made\n");  // the same without it runs
  EXPECT_EQ(::unlink(marker.c_str()), 0);
  Reply exact = exec(id, "head -c 33554432 /dev/zero | tr '\\0' a");
  EXPECT_EQ(exact.kind, 0) << exact.payload.s.substr(0, 100);
  EXPECT_EQ(exact.payload.s.size(), size_t{33554432});
  Reply over = exec(id, "head -c 33554433 /dev/zero | tr '\\0' a");
  EXPECT_EQ(over.kind, 1);
  EXPECT_EQ(over.payload.s, "SSH connection error: Command output exceeded 32 MB and was cut off.");

  auto handle = ssh::SshSessions::get().session_for_call(id);
  ASSERT_TRUE(handle.ok());
  auto capped = run(ssh::exec_capped(*handle, "head -c 3145728 /dev/zero", 30s));
  ASSERT_TRUE(capped.ok() && capped->has_value());
  EXPECT_GE((*capped)->size(), ssh::kCappedOutputLimit);
  EXPECT_LT((*capped)->size(), ssh::kCappedOutputLimit + 65536);
  auto slow = run(ssh::exec_capped(*handle, "echo partial; sleep 10", 300ms));
  ASSERT_TRUE(slow.ok());
  EXPECT_FALSE(slow->has_value());
  // The connection carries on.
  EXPECT_EQ(exec(id, "echo still").payload.s, "still\n");
  simple(wire_korvane_api_disconnect_session, id);
}

TEST(SshTerminal, FiftySessionsStreamAtOnce) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  constexpr int kSessions = 50;
  auto& gui = FakeGui::instance();
  std::vector<std::string> ids;
  std::vector<DartPort> ports;
  for (int i = 0; i < kSessions; ++i) {
    ids.push_back(create_session(fixture().server.port()));
    ports.push_back(gui.open_port());
    start_connect(ports.back(), ids.back());
  }
  for (auto port : ports) {
    auto r = gui.next_reply(port, 60s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, 0) << r->payload.s;
  }
  for (int i = 0; i < kSessions; ++i) {
    wire_korvane_api_open_shell(ports[i], wire_text(ids[i]), 80, 24);
  }
  for (auto port : ports) {
    auto r = gui.next_reply(port, 60s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->kind, 0) << r->payload.s;
  }
  std::vector<Stream> streams(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    ASSERT_EQ(streams[i].attach(ids[i]).kind, 0);
    EXPECT_EQ(write(ids[i], "seq 1 20000 | tail -1; echo \"DONE:$((" + std::to_string(i) + "+1000))\"\n").kind, 0);
  }
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(streams[i].wait_for("DONE:" + std::to_string(i + 1000))) << i;
    EXPECT_NE(streams[i].text.find("20000"), std::string::npos) << i;
  }
  for (const auto& id : ids) simple(wire_korvane_api_disconnect_session, id);
}

}  // namespace
}  // namespace korvane
