#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <span>
#include <sstream>
#include <string_view>
#include <thread>

#include "log.h"
#include "support/host_locale.h"
#include "support/ssh_agent_process.h"
#include "support/sshd_server.h"
#include "util/fd.h"

extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;

// One sshd for the program, its user signing in with the key keys/id.
test::KeyedSshd& sshd() {
  static test::KeyedSshd* server = new test::KeyedSshd;  // stopped as the program ends
  return *server;
}

struct ProbeRun {
  std::string out, err;
};

// Runs the probe with KORVANE_LOG set to `filter` (or unset when absent).
ProbeRun run_probe(const char* scenario, std::optional<std::string> filter) {
  const test::TempDir dir;
  const std::string out = dir.file("out"), err = dir.file("err");
  std::string cmd = filter ? "env KORVANE_LOG='" + *filter + "' " : "env -u KORVANE_LOG ";
  cmd += std::string(KORVANE_LOG_PROBE) + " " + scenario + " >" + test::shell_quote(out) + " 2>" +
         test::shell_quote(err);
  const int status = std::system(cmd.c_str());
  ProbeRun run{test::read_text(out), test::read_text(err)};
  EXPECT_EQ(status, 0) << cmd << "\n" << run.err;
  return run;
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
  const std::string scenario = "ssh " + std::to_string(sshd().server.port()) + " " + sshd().server.user() + " " +
                               test::shell_quote(sshd().key_path().string());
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

// Where the probe's standard output and error go, as a host may leave them.
enum class Streams { Files, ReadersGone, FullPipesNobodyReads };

// The probe's standard output and error for one run. The test keeps the read
// ends of pipes that are to stay full.
struct ProbeStreams {
  UniqueFd out, err;
  std::vector<UniqueFd> kept;
  std::string out_file, err_file;
};

UniqueFd pipe_to_probe(Streams streams, std::vector<UniqueFd>& kept) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  if (streams == Streams::FullPipesNobodyReads) {
    // Filled without waiting, then handed over blocking, as a host's are.
    ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK);
    const std::string chunk(65536, '.');
    while (::write(write_end.get(), chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(write_end.get(), F_SETFL, 0);
    kept.push_back(std::move(read_end));
  }
  return write_end;
}

ProbeStreams probe_streams(Streams streams, const std::string& base) {
  ProbeStreams made;
  if (streams == Streams::Files) {
    made.out_file = base + ".out";
    made.err_file = base + ".err";
    made.out.reset(::open(made.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    made.err.reset(::open(made.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  } else {
    made.out = pipe_to_probe(streams, made.kept);
    made.err = pipe_to_probe(streams, made.kept);
  }
  return made;
}

// Starts the probe as a desktop program may be started: SIGPIPE at its
// default and no signal blocked, `out` and `err` as its standard output and
// error, `env` over this process's environment. Gives its exit status (128 +
// the signal's number for one killed), or nothing when it was still running
// after `limit` (it is then killed).
std::optional<int> run_probe_on(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                                int out, int err, std::chrono::seconds limit) {
  std::vector<std::string> texts{KORVANE_LOG_PROBE};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (!env.count(text.substr(0, text.find('=')))) env_texts.push_back(text);
  }
  for (const auto& [name, value] : env) env_texts.push_back(name + "=" + value);
  auto pointers = [](std::vector<std::string>& from) {
    std::vector<char*> to;
    for (auto& text : from) to.push_back(text.data());
    to.push_back(nullptr);
    return to;
  };
  std::vector<char*> argv = pointers(texts), envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t pipe_signal, none;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// What the library writes to standard output and error (the log, the note
// about an unusable KORVANE_LOG, the agent sign-in reports) reaches readers
// that read, and costs a process whose readers have gone (SIGPIPE at its
// default) or stopped reading nothing but the lines.
TEST(Logging, StandardStreamsWithoutReadersCostOnlyTheLines) {
  // An agent that lists the key but refuses to sign with it.
  test::SshAgentProcess refusing({sshd().key_path()}, test::SshAgentProcess::Confirmation::Declined);
  for (Streams streams : {Streams::Files, Streams::ReadersGone, Streams::FullPipesNobodyReads}) {
    // Where the probe's output and reports go; where the library keeps its
    // files and the built-in agent listens.
    const test::TempDir files, home, runtime;
    const std::string base = files.file("streams" + std::to_string(static_cast<int>(streams)));
    SCOPED_TRACE(base);
    const std::map<std::string, std::string> env = {{"HOME", home.path().string()},
                                                    {"XDG_RUNTIME_DIR", runtime.path().string()},
                                                    {"SSH_AUTH_SOCK", refusing.path()},
                                                    {"KORVANE_LOG", "\xff"}};
    ProbeStreams given = probe_streams(streams, base);
    ASSERT_TRUE(given.out && given.err);
    const std::string reports = base + ".reports";
    const auto status = run_probe_on({"agent", std::to_string(sshd().server.port()), sshd().server.user(),
                                      sshd().key_path().string(), reports},
                                     env, given.out.get(), given.err.get(), 120s);
    ASSERT_TRUE(status) << "the probe was still running after 120 s";
    EXPECT_EQ(*status, 0) << "128 + 13 is death by SIGPIPE";
    const std::string replies = test::read_text(reports);
    EXPECT_TRUE(has(replies, "probe: init 0")) << replies;
    EXPECT_TRUE(has(replies, "probe: refused 1 SSH authentication failed: ssh-agent authentication failed: ")
                && has(replies, "the agent refused to sign with"))
        << replies;
    EXPECT_TRUE(has(replies, "probe: start-agent 0")) << replies;
    EXPECT_TRUE(has(replies, "probe: accepted 0")) << replies;
    if (streams != Streams::Files) continue;
    const std::string out = test::read_text(given.out_file), err = test::read_text(given.err_file);
    EXPECT_TRUE(has(out, " INFO korvane_core::api: Korvane Core initialized\n")) << out;
    EXPECT_TRUE(has(err, "ignoring KORVANE_LOG: the value is not valid Unicode")) << err;
    EXPECT_TRUE(has(err, "korvane: agent auth FAILED for 127.0.0.1: ")) << err;
    EXPECT_TRUE(has(err, "korvane: authenticated to 127.0.0.1 via Korvane key-agent (" + runtime.path().string()))
        << err;
  }
}

// A directive list, and whether it lets a line of a level and target through.
struct FilterCase {
  const char* text;
  log::Level level;
  const char* target;
  bool enabled;
};

void expect_filters(std::span<const FilterCase> cases, std::string_view context) {
  for (const auto& c : cases) {
    auto f = log::Filter::parse(c.text);
    ASSERT_TRUE(f) << context << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << context << c.text << " / " << c.target;
  }
}

TEST(LogFilter, ParsesDirectiveLists) {
  const FilterCase cases[] = {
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
  expect_filters(cases, "");
  for (const char* bad : {"korvane_core::ssh=loud", "=debug", "a b=info"}) {
    EXPECT_FALSE(log::Filter::parse(bad)) << bad;
  }
  EXPECT_EQ(log::Filter::parse("warn,korvane_core::ssh=debug")->max_level(), log::Level::Debug);
}

// Level names are read the same in the host's locale; in Turkish, 'I' does
// not lower to 'i'.
TEST(LogFilter, LevelNamesIgnoreTheHostLocale) {
  const FilterCase cases[] = {
      {"INFO", log::Level::Info, "korvane_core::api", true},
      {"Info", log::Level::Info, "korvane_core::api", true},
      {"INFO", log::Level::Debug, "korvane_core::api", false},
      {"WARNING", log::Level::Warn, "korvane_core::api", true},
      {"warn,korvane_core::api=INFO", log::Level::Info, "korvane_core::api", true},
      {"warn,korvane_core::api=INFO", log::Level::Info, "korvane_core::ssh", false},
      {" info , korvane_core::ssh = TRACE ", log::Level::Trace, "korvane_core::ssh", true},
  };
  for (const char* name : test::kHostLocales) {
    test::HostLocale locale(name);
    ASSERT_TRUE(locale.set());
    expect_filters(cases, std::string(name) + ": ");
  }
}

}  // namespace
}  // namespace korvane
