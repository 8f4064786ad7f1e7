#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

struct ProbeRun {
  std::string out, err;
};

// Runs the probe with KORVANE_LOG set to `filter` (or unset when absent).
ProbeRun run_probe(const char* scenario, std::optional<std::string> filter) {
  std::string dir = ::testing::TempDir();
  std::string base = dir + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::string out = base + ".out", err = base + ".err";
  std::string cmd = filter ? "env KORVANE_LOG='" + *filter + "' " : "env -u KORVANE_LOG ";
  cmd += std::string(KORVANE_LOG_PROBE) + " " + scenario + " >" + out + " 2>" + err;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  return {slurp(out), slurp(err)};
}

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(Logging, DefaultFilterWritesInfoAndAbove) {
  ProbeRun r = run_probe("init", std::nullopt);
  EXPECT_TRUE(has(r.out, " INFO korvane_core::api: Korvane Core initialized\n")) << r.out;
  EXPECT_TRUE(has(r.out, "telnet info event"));
  EXPECT_FALSE(has(r.out, "ssh debug event"));
  EXPECT_TRUE(has(r.err, "probe: init 0"));
  EXPECT_TRUE(has(r.err, "probe: version-before 0 0.1.0"));
  EXPECT_TRUE(has(r.err, "probe: version-after 0 0.1.0"));
}

TEST(Logging, DirectivesLowerOneTarget) {
  ProbeRun r = run_probe("init", "warn,korvane_core::ssh=debug");
  EXPECT_TRUE(has(r.out, "DEBUG korvane_core::ssh: ssh debug event"));
  EXPECT_FALSE(has(r.out, "Korvane Core initialized"));
  EXPECT_FALSE(has(r.out, "telnet"));
}

TEST(Logging, UnparsableFilterIsNotedAndSilencesEverything) {
  ProbeRun r = run_probe("init", "korvane_core::ssh=loud");
  EXPECT_TRUE(has(r.err, "KORVANE_LOG")) << r.err;
  EXPECT_TRUE(has(r.err, "loud"));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(has(r.err, "probe: init 0"));
}

TEST(Logging, NonUnicodeFilterFallsBackToDefault) {
  ProbeRun r = run_probe("init", "\xff");
  EXPECT_TRUE(has(r.err, "not valid Unicode"));
  EXPECT_TRUE(has(r.out, "Korvane Core initialized"));
}

TEST(Logging, SecondInitPanicsAndLogsNothingMore) {
  ProbeRun r = run_probe("init", std::nullopt);
  EXPECT_TRUE(has(r.err, "probe: second-init 3 Unable to install global subscriber")) << r.err;
  EXPECT_EQ(r.out.find("Korvane Core initialized"), r.out.rfind("Korvane Core initialized"));
}

TEST(Logging, LostReplyIsWarnedOnStandardOutput) {
  ProbeRun r = run_probe("nopost", std::nullopt);
  EXPECT_TRUE(has(r.out, "Fail to post message to Dart. (If happen during Flutter hot restart, this may not be a problem.)"));
}

// libssh's own messages go through the filter like the library's, from
// every thread that speaks SSH, and nothing it refuses at a disconnect is
// reported.
TEST(Logging, SshLibraryMessagesGoThroughTheLog) {
  test::KeyedSshd sshd;
  const std::string key_file = ::testing::TempDir() + "/probe_key";
  std::ofstream(key_file) << sshd.key;
  const std::string scenario =
      "ssh " + std::to_string(sshd.server.port()) + " " + sshd.server.user() + " " + key_file;
  auto only_probe_lines = [](const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("probe: ")) return false;
    }
    return true;
  };

  ProbeRun quiet = run_probe(scenario.c_str(), "warn");
  EXPECT_TRUE(has(quiet.err, "probe: connect 0")) << quiet.err;
  EXPECT_TRUE(has(quiet.err, "probe: disconnect 0")) << quiet.err;
  EXPECT_TRUE(only_probe_lines(quiet.err)) << quiet.err;
  EXPECT_FALSE(has(quiet.out, "Invalid argument")) << quiet.out;

  ProbeRun chatty = run_probe(scenario.c_str(), "warn,korvane_core::ssh::libssh=debug");
  EXPECT_TRUE(has(chatty.err, "probe: disconnect 0")) << chatty.err;
  EXPECT_TRUE(only_probe_lines(chatty.err)) << chatty.err;
  EXPECT_TRUE(has(chatty.out, "korvane_core::ssh::libssh")) << chatty.out;
  EXPECT_FALSE(has(chatty.out, "Invalid argument")) << chatty.out;
}

TEST(LogFilter, ParsesDirectiveLists) {
  struct Case {
    const char* text;
    log::Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"info", log::Level::Info, "korvane_core::ssh", true},
      {"info", log::Level::Debug, "korvane_core::ssh", false},
      {"info,korvane_core::ssh=debug", log::Level::Debug, "korvane_core::ssh", true},
      {"info,korvane_core::ssh=debug", log::Level::Debug, "korvane_core::telnet", false},
      {"korvane_core=trace", log::Level::Trace, "korvane_core::remote_desktop::rdp", true},
      {"korvane_core::ssh", log::Level::Trace, "korvane_core::ssh", true},
      {"korvane_core::ssh=debug", log::Level::Debug, "korvane_core::sshd", false},
      {"debug,korvane_core::api=off", log::Level::Error, "korvane_core::api", false},
      {"WARN", log::Level::Warn, "x", true},
      {"", log::Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " / " << c.target;
  }
  for (const char* bad : {"korvane_core::ssh=loud", "=debug", "a b=info"}) {
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  }
  EXPECT_EQ(log::Filter::parse("warn,korvane_core::ssh=debug")->max_level(), log::Level::Debug);
}

}  // namespace
}  // namespace korvane
