// Quitting with sessions open: a GUI process (exit_probe, which loads the
// shipped library) opens each kind of session against a real peer started
// here, then calls exit(0) with it still open. The process must end with
// status 0: no crash in static destructors or in the libraries' own clean-up,
// no sanitizer report.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "db/cassandra/cql_fake.h"
#include "db/mongo/mongo_fake.h"
#include "db/servers.h"
#include "keystore/session_bus.h"
#include "remote_desktop/rdp_servers.h"
#include "remote_desktop/vnc_servers.h"
#include "support/loopback.h"
#include "support/sshd_server.h"
#include "telnet/telnetd.h"

namespace korvane::test {
namespace {

const auto* const keyring = ::testing::AddGlobalTestEnvironment(new KeyringSessionBus);
const auto* const telnetd = ::testing::AddGlobalTestEnvironment(new BusyboxTelnetd);

// Started on first use, stopped when the program ends.
KeyedSshd& sshd() {
  static KeyedSshd server;
  return server;
}
PostgresServer& postgres() {
  static PostgresServer server;
  return server;
}
MariadbServer& mariadb() {
  static MariadbServer server;
  return server;
}
FakeMongo& mongo() {
  static FakeMongo server;
  static const bool answers_finds = [] {
    server.answer("find", R"({"cursor": {"firstBatch": [{"a": 1}], "id": 0, "ns": "app.users"}, "ok": 1})");
    return true;
  }();
  (void)answers_finds;
  return server;
}
cql::FakeNode& cassandra() {
  static cql::FakeNode node([](const cql::SentQuery&, int16_t stream) {
    return cql::result(stream, cql::rows_result({{"n", cql::u16(0x0009)}}, {{cql::i32(1)}}));
  });
  return node;
}
ShadowServer& rdp_server() {
  static ShadowServer server(640, 480, "exit", "exit-pw");
  return server;
}
XvncServer& vnc_server() {
  static XvncServer server(640, 480);
  return server;
}

// The peers a kind needs, as the probe's name=value arguments.
std::vector<std::string> peers_for(const std::string& kind, const TempDir& scratch) {
  if (kind.starts_with("ssh") || kind == "agent") {
    return {"ssh_port=" + std::to_string(sshd().server.port()), "ssh_user=" + sshd().server.user(),
            "ssh_key=" + sshd().key_path().string(),
            "remote_port=" + std::to_string(free_loopback_port())};
  }
  if (kind == "telnet") return {"telnet_port=" + std::to_string(BusyboxTelnetd::port)};
  if (kind == "rdp")
    return {"rdp_port=" + std::to_string(rdp_server().port()), "rdp_user=exit", "rdp_password=exit-pw",
            "rdp_fingerprint=" + rdp_server().fingerprint()};
  if (kind == "vnc") return {"vnc_port=" + std::to_string(vnc_server().port())};
  if (kind == "postgres" || kind == "mysql") {
    uint16_t port = kind == "postgres" ? postgres().port() : mariadb().port();
    return {(kind == "postgres" ? "pg_port=" : "mysql_port=") + std::to_string(port), std::string("db_user=") + kDbUser,
            std::string("db_password=") + kDbPassword};
  }
  if (kind == "mongodb") return {"mongo_port=" + std::to_string(mongo().port())};
  if (kind == "cassandra") return {"cassandra_port=" + std::to_string(cassandra().port())};
  if (kind == "sqlite") {
    std::string path = (scratch.path() / "exit.db").string();
    std::ofstream{path};  // an empty file is an empty database; opening never creates one
    return {"sqlite_path=" + path};
  }
  return {};
}

// Runs the probe with these kinds open. A sanitizer report from another
// thread may not get to end the process before exit(0) does, so its output is
// read as well.
::testing::AssertionResult quits_cleanly(const std::vector<std::string>& kinds) {
  TempDir scratch;
  // The agent's socket and anything else per run goes to a fresh directory.
  ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KORVANE_EXIT_PROBE};
  argv.insert(argv.end(), kinds.begin(), kinds.end());
  for (const auto& kind : kinds)
    for (auto& peer : peers_for(kind, scratch)) argv.push_back(std::move(peer));
  Finished run = run_program(argv);
  bool reported = run.output.find("Sanitizer") != std::string::npos ||
                  run.output.find("runtime error:") != std::string::npos;
  if (run.exit_code == 0 && !reported) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit status " << run.exit_code << " (-1: a signal)\n" << run.output;
}

class QuitWithOpen : public ::testing::TestWithParam<std::string> {};

TEST_P(QuitWithOpen, EndsWithStatusZero) {
  if (GetParam() == "ssh") KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  EXPECT_TRUE(quits_cleanly({GetParam()}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, QuitWithOpen,
                         ::testing::Values("ssh", "ssh_command_closed", "agent", "telnet", "serial", "local", "postgres", "mysql", "sqlite",
                                           "mongodb", "cassandra", "keystore", "rdp", "vnc"),
                         [](const auto& info) { return info.param; });

TEST(QuitWithEverythingOpen, EndsWithStatusZero) {
  std::vector<std::string> kinds{"agent", "telnet", "serial", "local", "postgres", "mysql", "sqlite",
                                 "mongodb", "cassandra", "keystore", "rdp", "vnc"};
  // Where the shell cannot be had, the rest is still checked, and the
  // test is reported skipped for what it left out.
  const auto no_terminal = why_sshd_gives_no_terminal();
  if (!no_terminal) kinds.insert(kinds.begin(), "ssh");
  EXPECT_TRUE(quits_cleanly(kinds));
  if (no_terminal) GTEST_SKIP() << "checked without the ssh shell: " << *no_terminal;
}

}  // namespace
}  // namespace korvane::test
