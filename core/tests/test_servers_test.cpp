// The servers the tests start and the program's run folder end with the test
// program however it ends, and the test account has a usable password only
// while a program uses it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "run_dir.h"
#include "support/loopback.h"
#include "support/server_process.h"
#include "support/sshd_server.h"
#include "support/ssh_agent_process.h"
#include "support/test_account.h"

namespace korvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool running(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Those of `pids` still running after a while (an ended program's servers
// get their signal at once, but may take a moment to shut down).
std::vector<pid_t> still_running(const std::vector<pid_t>& pids) {
  std::vector<pid_t> left = pids;
  for (auto give_up = std::chrono::steady_clock::now() + 30s;; std::this_thread::sleep_for(20ms)) {
    std::erase_if(left, [](pid_t pid) { return !running(pid); });
    if (left.empty() || std::chrono::steady_clock::now() >= give_up) return left;
  }
}

std::vector<pid_t> started_since(const std::vector<pid_t>& before) {
  std::vector<pid_t> now = processes_below(getpid());
  std::erase_if(now, [&](pid_t pid) { return std::find(before.begin(), before.end(), pid) != before.end(); });
  return now;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// Starts the kinds of server a test program leaves behind when they do not
// end with it (sshd, an agent, a server that runs as another account),
// writes the processes it started to `record`, and ends as `end` does.
void start_servers_then(const fs::path& record, const std::function<void()>& end) {
  TempDir dir;
  SshdServer sshd;
  SshAgentProcess agent({});
  ServerProcess other_account({"sleep", "600"}, dir.path() / "sleep.log", geteuid() == 0);
  std::ofstream(record) << [] {
    std::string pids;
    for (pid_t pid : processes_below(getpid())) pids += std::to_string(pid) + "\n";
    return pids;
  }();
  end();
}

// The ways a test program ends.
struct Ending {
  const char* ending;
  std::function<void()> end;
  std::function<bool(int)> ended_so;
};
const Ending kEndings[] = {
    {"exit() from a helper, the servers on its stack", [] { std::exit(0); }, ::testing::ExitedWithCode(0)},
    {"_exit(), as a program whose servers are never destroyed", [] { _exit(0); }, ::testing::ExitedWithCode(0)},
    {"a crash", [] { std::abort(); }, ::testing::KilledBySignal(SIGABRT)},
    {"killed, as by ctest's time limit", [] { raise(SIGKILL); }, ::testing::KilledBySignal(SIGKILL)},
};

TEST(ServersEndWithTheProgram, HoweverItEnds) {
  test_account();  // this program's lease, which the children below share
  for (const Ending& c : kEndings) {
    TempDir dir;
    const fs::path record = dir.path() / "pids";
    EXPECT_EXIT(start_servers_then(record, c.end), c.ended_so, "") << c.ending;
    const std::vector<pid_t> started = read_pids(record);
    EXPECT_GE(started.size(), 3u) << c.ending;
    EXPECT_EQ(still_running(started), std::vector<pid_t>{}) << c.ending;
  }
}

// A program's run folder is its own (mode 0700) and goes with everything
// in it, the files of its static fixtures among them, however the program
// ends. The program ending here is this one started afresh (the threadsafe
// death test), which makes a run folder of its own; it writes where that is
// to the file the environment names, which it inherits from this one.
class RunFolder : public ::testing::TestWithParam<size_t> {};

TEST_P(RunFolder, GoesWithTheProgramHoweverItEnds) {
  const Ending& c = kEndings[GetParam()];
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kRecord = "KORVANE_TEST_RUN_FOLDER_RECORD";
  if (!std::getenv(kRecord)) setenv(kRecord, (test_support::run_dir() / "child-run-folder").c_str(), 1);
  const fs::path record = std::getenv(kRecord);
  fs::remove(record);
  EXPECT_EXIT(
      {
        struct stat made {};
        ::stat(test_support::run_dir().c_str(), &made);
        static TempDir fixture;  // as a program's shared sshd keeps its files
        std::ofstream(fixture.file("key")) << "secret";
        std::ofstream(record) << (made.st_mode & 07777) << " " << test_support::run_dir().string();
        c.end();
      },
      c.ended_so, "")
      << c.ending;
  unsetenv(kRecord);
  std::istringstream recorded(read_text(record));
  unsigned mode = 0;
  std::string folder;
  recorded >> mode >> std::ws;
  std::getline(recorded, folder);
  EXPECT_EQ(mode, 0700u) << c.ending;
  ASSERT_FALSE(folder.empty()) << c.ending;
  EXPECT_NE(folder, test_support::run_dir().string()) << c.ending;
  for (auto give_up = std::chrono::steady_clock::now() + 30s;
       fs::exists(folder) && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(folder)) << c.ending << ": " << folder << " is still there";
}

INSTANTIATE_TEST_SUITE_P(Endings, RunFolder, ::testing::Range<size_t>(0, std::size(kEndings)));

TEST(ServersEndWithTheProgram, AServerEndsWhatItStartedInItsGroup) {
  TempDir dir;
  const auto before = processes_below(getpid());
  std::vector<pid_t> started;
  {
    // The shell dies of SIGTERM; the program it started does not.
    ServerProcess server({"sh", "-c", "sleep 600 & wait"}, dir.path() / "log");
    for (auto give_up = std::chrono::steady_clock::now() + 30s;
         processes_below(server.pid()).empty() && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(10ms);
    started = started_since(before);
    ASSERT_EQ(started.size(), 2u);
  }
  EXPECT_EQ(still_running(started), std::vector<pid_t>{});
}

TEST(ServersEndWithTheProgram, SshdEndsWithTheSessionsItFroze) {
  const auto before = processes_below(getpid());
  std::vector<pid_t> started;
  {
    SshdServer sshd;
    const int client = connect_loopback(sshd.port());
    ASSERT_GE(client, 0);
    for (auto give_up = std::chrono::steady_clock::now() + 30s;
         started_since(before).size() < 2 && std::chrono::steady_clock::now() < give_up;)
      std::this_thread::sleep_for(10ms);
    // As a test does that ends early between freezing and thawing them.
    sshd.signal_sessions(SIGSTOP);
    started = started_since(before);
    ASSERT_GE(started.size(), 2u);
    ::close(client);
  }
  EXPECT_EQ(still_running(started), std::vector<pid_t>{});
}

// Leases on an account of this test's own, with lock files of its own, so
// that its locking does not touch the account other test programs use.
class AccountLeaseTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "korvane-lease-test";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test account is leased only when the tests run as root";
  }
  static void TearDownTestSuite() {
    if (geteuid() == 0) run_command(std::string("userdel -r ") + kUser);
  }
  // "P" while the password is usable, "L" when it is locked.
  static std::string password_state() {
    const std::string line = run_command(std::string("passwd -S ") + kUser).output;
    return line.substr(line.find(' ') + 1, 1);
  }

  TempDir state;
};

TEST_F(AccountLeaseTest, FirstGivesARandomPasswordSharedUntilTheLastLocksItAndEndsItsProcesses) {
  std::string first;
  pid_t left_running = -1;
  {
    AccountLease lease(kUser, state.path());
    // As a command sshd leaves running after its session closed.
    const auto started = run_command(std::string("setpriv --reuid=") + kUser + " --regid=" + kUser +
                                     " --init-groups sh -c 'sleep 600 >/dev/null 2>&1 & echo $!'");
    left_running = std::stoi(started.output);
    first = lease.password();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_EQ(password_state(), "P");
    {
      AccountLease beside(kUser, state.path());
      EXPECT_EQ(beside.password(), first);
    }
    EXPECT_EQ(password_state(), "P") << "locked while a lease still held it";
    EXPECT_TRUE(running(left_running)) << "ended while a lease still held the account";
  }
  EXPECT_EQ(password_state(), "L");
  EXPECT_EQ(still_running({left_running}), std::vector<pid_t>{});
  {
    AccountLease next(kUser, state.path());
    EXPECT_NE(next.password(), first);
    EXPECT_EQ(password_state(), "P");
  }
  EXPECT_EQ(password_state(), "L");
}

TEST_F(AccountLeaseTest, AProgramThatCrashesHoldsNoLease) {
  const fs::path told = state.path() / "told";
  // Alone, it gave the account a password, which stays usable after it...
  EXPECT_EXIT(
      {
        AccountLease lease(kUser, state.path());
        std::ofstream(told) << lease.password();
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(password_state(), "P");
  {
    // ...until the next lease, which gives it another.
    AccountLease lease(kUser, state.path());
    EXPECT_NE(lease.password(), read_text(told));
    // Beside a lease, it does not keep the account from being locked.
    EXPECT_EXIT(
        {
          AccountLease beside(kUser, state.path());
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EQ(password_state(), "L");
}

TEST_F(AccountLeaseTest, AForkedChildsExitLeavesTheLeaseToTheParent) {
  // Held as test_account() holds its lease: destroyed at exit, also in a
  // child that shares the lock.
  static std::optional<AccountLease> held;
  held.emplace(kUser, state.path());
  EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(password_state(), "P");
  held.reset();
  EXPECT_EQ(password_state(), "L");
}

}  // namespace
}  // namespace korvane::test
