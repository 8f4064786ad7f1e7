// Statistics of an SSH session's host against OpenSSH's sshd on 127.0.0.1:
// this machine itself through the Linux script, and hosts of other systems
// played by a forced command that records what it was sent and prints a
// recorded output.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "system_stats/session_stats.h"
#include "crypto/base64.h"
#include "system_stats/remote_stats.h"
#include "system_stats/scripts.h"
#include "support/fake_gui.h"
#include "support/run_task.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::Value;
using test::wire_text;

// Records each command as cmd.N in the state directory, prints the state's
// "probe" file for the probe and its "reply" file for anything else, then
// sleeps for the seconds in "delay" when that file exists.
constexpr const char* kFakeHost = R"SH(state=$1
n=0; while [ -e "$state/cmd.$n" ]; do n=$((n+1)); done
printf '%s' "$SSH_ORIGINAL_COMMAND" > "$state/cmd.$n"
if [ "$SSH_ORIGINAL_COMMAND" = 'echo os=%OS%; uname -s; echo ps=$PSVersionTable' ]; then cat "$state/probe"; else cat "$state/reply"; fi
if [ -f "$state/delay" ]; then sleep "$(cat "$state/delay")"; fi
)SH";

// Keys may give their session a language (environment="LANG=..."); `key`
// signs in without a forced command.
struct Fixture : test::KeyedSshd {
  // The only sshd option lets an authorized_keys line set LANG through environment=, which the
  // German test relies on. The fake host script is written once into the server directory so that
  // every FakeHost's forced command can name the same file.
  Fixture() : KeyedSshd({"PermitUserEnvironment LANG"}) {
    std::ofstream(server.dir() / "fake_host.sh") << kFakeHost;
  }
};

// This function-local static is built on first use and lives for the whole program, so one sshd
// serves every test. Keys appended to its authorized_keys accumulate from test to test.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The default argument is evaluated at each call, so the shared fixture is started before its port
// is read. The reply's kind is not checked; its text is taken as the session id.
std::string create_session(uint16_t port = fixture().server.port()) {
  return test::create_session({.name = "stats", .port = port, .username = fixture().server.user()}).payload.s;
}

// Sessions the running test opened: disconnected when it ends, so that no
// connection outlives the test program's sshd.
std::vector<std::string>& opened_sessions() {
  // The list is shared by all tests and is emptied by disconnect_opened_sessions after each test.
  static std::vector<std::string> ids;
  return ids;
}

// The list is cleared after disconnecting so that the next test's TearDown does not disconnect the
// same ids again.
void disconnect_opened_sessions() {
  for (const auto& id : opened_sessions()) {
    call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  }
  opened_sessions().clear();
}

class SessionStats : public ::testing::Test {
 protected:
  // TearDown also runs after a failed ASSERT, so sessions are disconnected even when a test stops
  // early.
  void TearDown() override { disconnect_opened_sessions(); }
};

// The id is recorded before connecting, so a session whose connect fails is still disconnected at
// TearDown. The check is an EXPECT, so the id is returned either way.
std::string connected_session(const std::string& key, uint16_t port = fixture().server.port()) {
  std::string id = create_session(port);
  opened_sessions().push_back(id);
  Reply r = test::connect_with_key(id, key);
  EXPECT_EQ(r.kind, 0) << r.payload.s;
  return id;
}

// A host whose every command is the fake host's.
class FakeHost {
 public:
  // The state directory is opened to everyone because the signed-in account runs fake_host.sh and
  // writes its cmd.N files there. The forced command makes sshd run the script whatever the client
  // asks for; the requested text reaches the script only through SSH_ORIGINAL_COMMAND. Empty probe
  // and reply files are written so that cat finds them from the first command.
  FakeHost() {
    fs::permissions(state_.path(), fs::perms::all);  // the signed-in account writes here
    auto path = test::make_key(state_.path(), "key", "ed25519");
    key_ = test::read_text(path);
    std::ofstream(fixture().server.dir() / "authorized_keys", std::ios::app)
        << "command=\"/bin/sh " << (fixture().server.dir() / "fake_host.sh").string() << " "
        << state_.path().string() << "\" " << test::read_text(path.string() + ".pub");
    set("probe", "");
    set("reply", "");
  }
  // Each call truncates and rewrites the file, so the next command the host runs sees only the new
  // text.
  void set(const std::string& file, const std::string& text) { std::ofstream(state_.path() / file) << text; }
  // Reads cmd.0, cmd.1 and onward until the first number with no file. This is the numbering the
  // script uses, so the list is in the order the commands arrived.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (int n = 0; fs::exists(state_.path() / ("cmd." + std::to_string(n))); ++n) {
      out.push_back(test::read_text(state_.path() / ("cmd." + std::to_string(n))));
    }
    return out;
  }
  // The session signs in with this host's key, so every command it sends goes through the forced
  // command.
  std::string session() { return connected_session(key_); }

 private:
  // state_ holds the state files for this host, and key_ holds the text of its private key.
  test::TempDir state_;
  std::string key_;
};

// The reply's record, checked to carry each field in its wire type.
FfiSystemStats stats_of(const Reply& r) {
  // On failure the default-constructed record is returned, so the caller's later checks still run
  // on defined values.
  FfiSystemStats s;
  EXPECT_EQ(r.kind, 0) << r.payload.s;
  // 32 is the number of fields in FfiSystemStats as sent on the wire.
  if (r.kind != 0 || r.payload.items.size() != 32) {
    ADD_FAILURE() << "not a 32-field record";
    return s;
  }
  size_t k = 0;
  // Each call consumes the next item through the counter k. It checks the item's Dart type against
  // the C++ field type: string to kString, float to kDouble, and anything else to kInt64 with a
  // cast.
  auto take = [&](auto& field) {
    const Value& v = r.payload[k++];
    using F = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<F, std::string>) {
      EXPECT_EQ(v.type, DartCObject_kString);
      field = v.s;
    } else if constexpr (std::is_same_v<F, float>) {
      EXPECT_EQ(v.type, DartCObject_kDouble);
      field = static_cast<float>(v.d);
    } else {
      EXPECT_EQ(v.type, DartCObject_kInt64);
      field = static_cast<F>(v.i);
    }
  };
  // The comma fold runs left to right, so the fields are filled in the order s.fields() lists
  // them. That order must match the order of the wire items.
  std::apply([&](auto&... fields) { (take(fields), ...); }, s.fields());
  return s;
}

// Sends the request through the export and waits for its reply.
Reply get_stats(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_get_session_stats(p, wire_text(id)); });
}

// Joins every field with '|'. Comparing records as text lets NaN fields match each other, which ==
// on floats would not.
std::string text_of(const FfiSystemStats& s) {
  std::string out;
  std::apply([&](const auto&... f) { ((out += fmt::format("{}|", f)), ...); }, s.fields());
  return out;
}

// Each loop reads a key and a number, then skips the rest of the line (the unit). For example,
// "MemTotal: 16384 kB" gives 16384 × 1024 = 16777216 bytes. The result is 0 if no such line is
// found or a number fails to parse.
uint64_t meminfo_total_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  while (in >> key >> kb) {
    if (key == "MemTotal:") return kb * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Strips the 13-character prefix and the closing quote. For example, PRETTY_NAME="X Y" has 17
// characters, and substr(13, 3) gives X Y. The result is empty when no quoted PRETTY_NAME line
// exists.
std::string pretty_os_name() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PRETTY_NAME=\"")) return line.substr(13, line.size() - 14);
  }
  return "";
}

// The sshd runs on this machine, so the Linux script's figures can be checked against local calls
// and /proc.
TEST_F(SessionStats, ThisMachineThroughTheLinuxScript) {
  std::string id = connected_session(fixture().key);
  FfiSystemStats first = stats_of(get_stats(id));
  utsname un{};
  uname(&un);
  struct statvfs root{};
  statvfs("/", &root);
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;

  EXPECT_EQ(first.hostname, un.nodename);
  EXPECT_EQ(first.kernel, un.release);
  EXPECT_EQ(first.arch, un.machine);
  EXPECT_EQ(first.os_name, pretty_os_name());
  // nproc's output ends in a newline.
  EXPECT_EQ(std::to_string(first.cpu_cores) + "\n", test::run_command("nproc").output);
  EXPECT_EQ(first.mem_total, static_cast<int64_t>(meminfo_total_bytes()));
  EXPECT_GT(first.mem_used, 0);
  EXPECT_NEAR(first.mem_percent, 100.0 * first.mem_used / first.mem_total, 0.01);
  // Disk total is the block count of / times its fragment size.
  EXPECT_EQ(first.disk_total, static_cast<int64_t>(root.f_blocks * root.f_frsize));
  // Uptime is read here at a slightly different moment from the script, hence the 5-second
  // tolerance.
  EXPECT_NEAR(static_cast<double>(first.uptime_secs), uptime, 5);
  EXPECT_FALSE(std::isnan(first.load_avg_1));
  EXPECT_GE(first.load_avg_15, 0);
  EXPECT_GT(first.process_count, 0u);
  EXPECT_GT(first.net_rx_bytes + first.net_tx_bytes, 0);
  EXPECT_EQ(first.cpu_percent, 0.0f) << "no earlier sample to compare with";
  EXPECT_EQ(first.net_rx_rate, 0);
  // sshd's own port is among the listening ones.
  EXPECT_NE(("," + first.listening_ports + ",").find("," + std::to_string(fixture().server.port()) + ","),
            std::string::npos)
      << first.listening_ports;

  // A second sample has an earlier one to compare with, so its CPU figure must fall in 0..100.
  FfiSystemStats second = stats_of(get_stats(id));
  EXPECT_GE(second.cpu_percent, 0.0f);
  EXPECT_LE(second.cpu_percent, 100.0f);
  EXPECT_GE(second.uptime_secs, first.uptime_secs);
}

// A server whose sessions speak German, as the account's locale makes them:
// its free prints "Speicher:" for "Mem:", and the figures are still read.
TEST_F(SessionStats, SessionInGermanStillGivesItsMemory) {
  // The key's authorized_keys line sets LANG=de_DE.UTF-8, which the fixture's
  // PermitUserEnvironment allows.
  test::TempDir keys;
  auto path = test::make_key(keys.path(), "german", "ed25519");
  std::ofstream(fixture().server.dir() / "authorized_keys", std::ios::app)
      << "environment=\"LANG=de_DE.UTF-8\" " << test::read_text(path.string() + ".pub");
  std::string id = connected_session(test::read_text(path));
  // free is run first to confirm the locale really applies. Without it the test would prove
  // nothing, hence the ASSERT.
  Reply free = call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text("free -b")); });
  ASSERT_NE(free.payload.s.find("Speicher:"), std::string::npos)
      << "the session does not speak German; tools/setup.sh generates de_DE.UTF-8: " << free.payload.s;

  FfiSystemStats s = stats_of(get_stats(id));
  EXPECT_EQ(s.mem_total, static_cast<int64_t>(meminfo_total_bytes()));
  EXPECT_GT(s.mem_used, 0);
  EXPECT_GT(s.mem_free, 0);
  EXPECT_NEAR(s.mem_percent, 100.0 * s.mem_used / s.mem_total, 0.01);
  EXPECT_GT(s.uptime_secs, 0);
  EXPECT_FALSE(std::isnan(s.load_avg_1));
}

// This is what sh prints for the probe: %OS% is left as it is, uname gives Linux, and the unset
// $PSVersionTable expands to nothing.
constexpr std::string_view kLinuxProbe = "os=%OS%\nLinux\nps=\n";

// The load line and hostname are fixed, so only the CPU and network lines vary between samples.
std::string linux_reply(const char* cpustat, const char* network) {
  return fmt::format("===CPUSTAT===\n{}\n===NETWORK===\n{}\n===LOAD===\n0.5 0.25 0.125 1/2 3\n===HOSTNAME===\nfake\n",
                     cpustat, network);
}

// Between the two samples the CPU counters grow by 40, 0, 10, 40 and 10, which is 100 in all. The
// first three grow by 50, giving the expected 50%. Received bytes grow from 1000 to 4000 while
// sent bytes stay at 500, so only the receive rate is above 0.
TEST_F(SessionStats, RatesAndCacheFollowTheSamples) {
  FakeHost host;
  host.set("probe", std::string(kLinuxProbe));
  host.set("reply", linux_reply("cpu 100 0 100 750 50", "1000 500"));
  std::string id = host.session();

  FfiSystemStats first = stats_of(get_stats(id));
  auto sent = host.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], ssh::kOsProbeCommand);
  EXPECT_EQ(sent[1], ssh::linux_stats_script());
  EXPECT_EQ(first.hostname, "fake");
  EXPECT_EQ(first.cpu_percent, 0.0f);
  EXPECT_EQ(first.load_avg_15, 0.125f);

  // The first sample is never served from the cache: this runs the script.
  host.set("reply", linux_reply("cpu 140 0 110 790 60", "4000 500"));
  FfiSystemStats second = stats_of(get_stats(id));
  // Three commands in total means the probe ran once and the script twice.
  EXPECT_EQ(host.commands().size(), 3u) << "no second probe";
  EXPECT_EQ(second.cpu_percent, 50.0f);
  EXPECT_GT(second.net_rx_rate, 0);
  EXPECT_EQ(second.net_tx_rate, 0);

  // This reply would change every field. Because no command is sent, the third sample is
  // byte-for-byte the second.
  host.set("reply", linux_reply("cpu 1 1 1 1", "9 9"));
  FfiSystemStats third = stats_of(get_stats(id));
  EXPECT_EQ(host.commands().size(), 3u) << "served from the cache";
  EXPECT_EQ(text_of(third), text_of(second));
}

// The memory line gives 100 used of 400 total, which is 25%. The load line's surrounding spaces
// must not stop it from parsing.
TEST_F(SessionStats, MacHostGetsItsScript) {
  FakeHost host;
  host.set("probe", "os=%OS%\nDarwin\nps=\n");
  host.set("reply",
           "===UPTIME===\n600\n===CPU===\n12.5\n===MEMORY===\nMem: 400 100 300 0 50 300\n===LOAD===\n 1.5 1.25 1.0 \n"
           "===OS===\nmacOS 14.4.1\n===PROCCOUNT===\n57\n");
  std::string id = host.session();
  FfiSystemStats first = stats_of(get_stats(id));
  auto sent = host.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], ssh::macos_stats_script());
  EXPECT_EQ(first.uptime_secs, 600);
  EXPECT_EQ(first.cpu_percent, 12.5f);
  EXPECT_EQ(first.mem_percent, 25.0f);
  EXPECT_EQ(first.load_avg_5, 1.25f);
  EXPECT_EQ(first.os_name, "macOS 14.4.1");
  EXPECT_EQ(first.process_count, 57u);
  FfiSystemStats second = stats_of(get_stats(id));
  EXPECT_EQ(second.cpu_percent, 12.5f) << "no CPU counters: the script's own figure stays";
}

// The probe reply is what a Windows shell echoes: %OS% is expanded and the rest of the command is
// printed literally, ending in CRLF. The script arrives base64-encoded as UTF-16LE. Keeping every
// even byte, the low half of each code unit, recovers an ASCII script. With no load section the
// Windows load averages are NaN.
TEST_F(SessionStats, WindowsHostGetsEncodedPowershell) {
  FakeHost host;
  host.set("probe", "os=Windows_NT; uname -s; echo ps=$PSVersionTable\r\n");
  host.set("reply", "===UPTIME===\r\n86461\r\n===HOSTNAME===\r\nWIN-SRV01\r\n===CPUSTAT===\r\ncpu 10 0 10 80\r\n");
  std::string id = host.session();
  FfiSystemStats first = stats_of(get_stats(id));
  auto sent = host.commands();
  ASSERT_EQ(sent.size(), 2u);
  const std::string prefix = "powershell.exe -NoProfile -NonInteractive -EncodedCommand ";
  ASSERT_TRUE(sent[1].starts_with(prefix));
  auto utf16 = crypto::base64_decode(sent[1].substr(prefix.size()));
  ASSERT_TRUE(utf16.ok());
  std::string script;
  for (size_t i = 0; i < utf16->size(); i += 2) script += static_cast<char>((*utf16)[i]);
  EXPECT_EQ(script, ssh::windows_stats_script());
  EXPECT_EQ(first.hostname, "WIN-SRV01");
  EXPECT_EQ(first.uptime_secs, 86461);
  EXPECT_TRUE(std::isnan(first.load_avg_1) && std::isnan(first.load_avg_5) && std::isnan(first.load_avg_15));
}

// The probe reply is empty, and the 4-second delay also holds the probe beyond its 1-second limit.
// The system stays unknown and the Linux script is used with its 1-second limit.
TEST_F(SessionStats, SilentHostIsTakenForLinuxAndItsScriptTimesOut) {
  FakeHost host;
  host.set("delay", "4");
  std::string id = host.session();
  api::StatsTimeLimits limits{.probe = 1s, .linux_script = 1s, .other_script = 3s};
  auto first = test::run(api::sample_session_stats(id, limits));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Unknown error: the server did not send its stats within 1 seconds");
  auto sent = host.commands();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], ssh::linux_stats_script());

  // The delay is still set, so this sample fails too; the point is only which commands are sent.
  host.set("reply", "===HOSTNAME===\nlate\n");
  auto second = test::run(api::sample_session_stats(id, limits));
  EXPECT_FALSE(second.ok());
  ASSERT_EQ(host.commands().size(), 3u) << "the probe is not repeated";
  EXPECT_EQ(host.commands()[2], ssh::linux_stats_script());
}

// Once the system is known, its script gets that system's time limit.
TEST_F(SessionStats, ScriptTimeLimitFollowsTheSystem) {
  // The 5-second probe limit exceeds the 4-second delay, so only the script can time out. The
  // error then names the limit of the system found: 1 second for Linux, 2 for the others.
  api::StatsTimeLimits limits{.probe = 5s, .linux_script = 1s, .other_script = 2s};
  const std::pair<std::string, const char*> cases[] = {
      {std::string(kLinuxProbe), "Unknown error: the server did not send its stats within 1 seconds"},
      {"os=%OS%\nDarwin\nps=\n", "Unknown error: the server did not send its stats within 2 seconds"},
      {"os=Windows_NT; uname -s; echo ps=$PSVersionTable\r\n",
       "Unknown error: the server did not send its stats within 2 seconds"},
  };
  // The fake host prints its reply at once but holds the channel open for the delay, so the limit
  // is hit even though the output was already sent.
  for (const auto& [probe, error] : cases) {
    SCOPED_TRACE(probe);
    FakeHost host;
    host.set("probe", probe);
    std::string id = host.session();
    EXPECT_TRUE(test::run(api::sample_session_stats(id, limits)).ok());
    host.set("delay", "4");
    auto late = test::run(api::sample_session_stats(id, limits));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), error);
  }
}

// The request is sent on a port opened here so that the test can disconnect while the sample is
// still running.
TEST_F(SessionStats, SessionDisconnectedWhileSamplingStillGetsItsSample) {
  FakeHost host;
  host.set("probe", std::string(kLinuxProbe));
  host.set("reply", "===HOSTNAME===\nbefore\n");
  std::string id = host.session();
  EXPECT_EQ(stats_of(get_stats(id)).hostname, "before");

  host.set("reply", "===HOSTNAME===\nduring\n");
  host.set("delay", "5");
  auto& gui = test::FakeGui::instance();
  DartPort port = gui.open_port();
  wire_korvane_api_get_session_stats(port, wire_text(id));
  // The third command is the second script run; this waits up to 500 × 10 ms = 5 s for it to
  // arrive.
  for (int i = 0; i < 500 && host.commands().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(host.commands().size(), 3u);
  std::this_thread::sleep_for(200ms);  // the reply is on its way while the command sleeps
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  // The sample already under way still answers with the newer hostname. Afterwards the session is
  // gone.
  auto reply = gui.next_reply(port, 20s);
  gui.close_port(port);
  ASSERT_TRUE(reply);
  EXPECT_EQ(stats_of(*reply).hostname, "during");
  EXPECT_EQ(get_stats(id).payload.s, "Session not found");
}

// MaxSessions 0 lets the key sign in but refuses every session channel. The connect succeeds, and
// only the stats command's channel fails.
TEST_F(SessionStats, RefusedChannelIsAConnectionError) {
  test::SshdServer refusing({"MaxSessions 0"});
  refusing.authorize(fixture().key_path());
  std::string id = connected_session(fixture().key, refusing.port());
  Reply r = get_stats(id);
  EXPECT_EQ(r.kind, 1);
  EXPECT_TRUE(r.payload.s.starts_with("SSH connection error: ")) << r.payload.s;
  disconnect_opened_sessions();  // before this test's server goes
}

// An unknown id and a session that exists but never connected give different errors.
TEST_F(SessionStats, UnknownAndUnconnectedSessions) {
  EXPECT_EQ(get_stats("no-such-session").payload.s, "Session not found");
  Reply r = get_stats(create_session());
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s, "SSH connection error: Not connected");
}

}  // namespace
}  // namespace korvane
