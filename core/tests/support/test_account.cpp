#include "support/test_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "run_dir.h"
#include "support/sshd_server.h"

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTestUser = "korvane-test";
// tools/test.sh reads the same files after a run.
constexpr const char* kStateDir = "/run/korvane-test-account";
// How long a lease waits for another program to take or end its own: a
// useradd, chpasswd or usermod, well under a second on any machine that
// still runs its tests.
constexpr auto kStepWait = std::chrono::seconds(60);

int open_lock_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
  return fd;
}

// Taking and ending a lease are each one step for all programs: no program
// may see the account without users while another gives it its password.
class Step {
 public:
  explicit Step(const fs::path& state_dir) : path_(state_dir / "mutex"), fd_(open_lock_file(path_)) {
    const auto give_up = std::chrono::steady_clock::now() + kStepWait;
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) fail(std::strerror(errno));
      if (std::chrono::steady_clock::now() >= give_up)
        fail("another test program has held it for a minute; end that program, or remove the file when no test "
             "runs");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Step() { ::close(fd_); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  [[noreturn]] void fail(const std::string& why) {
    ::close(fd_);
    throw std::runtime_error("cannot lock " + path_.string() + ": " + why);
  }
  fs::path path_;
  int fd_;
};

// 128 bits from the kernel's random source, in hexadecimal.
std::string random_password() {
  std::random_device random;
  std::string password;
  for (int i = 0; i < 32; ++i) password += "0123456789abcdef"[random() % 16];
  return password;
}

// Replaced whole, readable by root only.
void write_private(const fs::path& path, const std::string& text) {
  const fs::path next = path.string() + ".new";
  {
    std::ofstream out(next, std::ios::trunc);
    fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + next.string());
  }
  fs::rename(next, path);
}

void make_account(const std::string& user) {
  if (getpwnam(user.c_str())) return;
  auto made = run_command("useradd -m -s /bin/sh " + shell_quote(user));
  if (made.status != 0) throw std::runtime_error("cannot make the test account " + user + ": " + made.output);
}

void set_password(const std::string& user, const std::string& password) {
  // On chpasswd's standard input: a command line would show it to ps.
  FILE* in = popen("chpasswd", "w");
  if (!in) throw std::runtime_error(std::string("cannot run chpasswd: ") + std::strerror(errno));
  std::fprintf(in, "%s:%s\n", user.c_str(), password.c_str());
  if (pclose(in) != 0)
    throw std::runtime_error("chpasswd could not set the password of the test account " + user +
                             " (its message is above)");
}

void lock_password(const std::string& user) {
  auto locked = run_command("usermod -p '!' " + shell_quote(user));
  if (locked.status != 0) throw std::runtime_error("usermod failed: " + locked.output);
}

// What the account still runs once no program uses it was started for tests
// that have ended, such as a command that sshd leaves running after its
// session closed.
void end_processes_of(const std::string& user) {
  auto ended = run_command("pkill -KILL -U " + shell_quote(user));
  if (ended.status > 1) throw std::runtime_error("pkill failed: " + ended.output);  // 1: there were none
}

}  // namespace

AccountLease::AccountLease(std::string user, fs::path state_dir)
    : user_(std::move(user)), state_dir_(std::move(state_dir)), owner_(getpid()) {
  fs::create_directories(state_dir_);
  fs::permissions(state_dir_, fs::perms::owner_all);
  Step step(state_dir_);
  make_account(user_);
  UniqueFd users(open_lock_file(state_dir_ / "users"));
  if (flock(users.get(), LOCK_EX | LOCK_NB) == 0) {
    // No other program uses the account: it gets a password of its own.
    password_ = random_password();
    write_private(state_dir_ / "password", password_);
    set_password(user_, password_);
  } else {
    if (errno != EWOULDBLOCK) throw std::runtime_error("cannot lock " + (state_dir_ / "users").string() + ": " +
                                                       std::strerror(errno));
    password_ = read_text(state_dir_ / "password");
    if (password_.empty())
      throw std::runtime_error("the test account " + user_ + " is in use but " + (state_dir_ / "password").string() +
                               " is gone; end the test programs that run and start again");
  }
  flock(users.get(), LOCK_SH);
  users_ = std::move(users);
}

AccountLease::~AccountLease() {
  // A child forked from this program (a death test) shares the lock
  // without being a user of its own.
  if (getpid() != owner_) return;
  try {
    Step step(state_dir_);
    // Exclusive only when no other program holds its shared lock.
    if (flock(users_.get(), LOCK_EX | LOCK_NB) == 0) {
      lock_password(user_);
      fs::remove(state_dir_ / "password");
      end_processes_of(user_);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the test account %s was left unlocked: %s\n", user_.c_str(), e.what());
  }
}

const TestAccount& test_account() {
  static const TestAccount account = [] {
    if (geteuid() != 0) {
      const passwd* pw = getpwuid(geteuid());
      return TestAccount{pw ? pw->pw_name : "", ""};
    }
    static const AccountLease lease(kTestUser, kStateDir);
    // It reads the folders the tests make for it (authorized keys, files).
    test_support::let_other_accounts_pass();
    return TestAccount{kTestUser, lease.password()};
  }();
  return account;
}

}  // namespace korvane::test
