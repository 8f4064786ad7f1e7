/*
 * Provides the process and bus plumbing for the secret-store tests. posix_spawn helpers start a
 * program with a pipe on standard input, either leaving it running as a Child that is stopped on
 * destruction or running it to the end with its output captured. PrivateSessionBus moves HOME and
 * the XDG directories into a fresh temporary directory, writes a permissive bus configuration,
 * starts dbus-daemon on a socket there and points DBUS_SESSION_BUS_ADDRESS at it, so later bus
 * clients in the process reach only that bus. KeyringSessionBus adds a keyring daemon on top, and
 * wait_for_name polls until a name gains or loses its owner.
 */
#include "keystore/session_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "run_dir.h"

extern char** environ;

namespace korvane::test {

namespace {

// Shared by SetUp, TearDown and the static home(); it holds a path only after SetUp has run.
std::string temp_root;

struct Argv {
  std::vector<char*> ptrs;
  // Builds the null-terminated char* array that posix_spawn expects; the pointers borrow from the
  // caller's strings, which must outlive this object.
  explicit Argv(const std::vector<std::string>& argv) {
    for (const auto& a : argv) ptrs.push_back(const_cast<char*>(a.c_str()));
    ptrs.push_back(nullptr);
  }
};

// Takes an error number as posix_spawn returns it, rather than reading errno.
void check(int r, const char* what) {
  if (r != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(r));
}

// Spawns argv with a pipe on standard input and the given output fds; returns
// the pid and the pipe's write end.
pid_t spawn(const std::vector<std::string>& argv, int* input_fd, int out_fd, int err_fd) {
  int in[2];
  // With O_CLOEXEC the child keeps only the dup2 copy on fd 0, so it sees end-of-file once the
  // parent closes the write end.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  Argv args(argv);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns an error number on failure instead of
  // setting errno.
  int r = posix_spawnp(&pid, args.ptrs[0], &actions, nullptr, args.ptrs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its read end at once, so only the child holds it.
  close(in[0]);
  if (r != 0) {
    close(in[1]);
    check(r, argv[0].c_str());
  }
  *input_fd = in[1];
  return pid;
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a zero-byte write, stops the loop and drops the rest of the input
    // without throwing.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// The third argument 1 overwrites an existing value process-wide, and children spawned later
// inherit it through environ.
void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& input, const std::string& log_path) {
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot open " + log_path);
  // Should the test program die without cleaning up, the child goes with it.
  std::vector<std::string> guarded{"setpriv", "--pdeathsig", "TERM", "--"};
  guarded.insert(guarded.end(), argv.begin(), argv.end());
  int in = -1;
  try {
    // The log fd serves as both stdout and stderr; the parent closes it after spawning because the
    // child has its own dup'd copies.
    pid_ = spawn(guarded, &in, log, log);
  } catch (...) {
    close(log);
    throw;
  }
  close(log);
  // Closing the pipe after the write gives the child end-of-file, which ends the password that
  // --unlock reads as well as an empty input.
  write_all(in, input);
  close(in);
}

Child::~Child() {
  // pid_ stays -1 unless the spawn succeeded.
  if (pid_ <= 0) return;
  // Sends SIGTERM, then polls every 10 ms up to 200 times, about two seconds, before SIGKILL and a
  // blocking waitpid, so the child is reaped either way.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

Finished run_program(const std::vector<std::string>& argv, const std::string& input) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  int in = -1;
  pid_t pid;
  try {
    // Only stdout is captured; the child's stderr is the test's own fd 2.
    pid = spawn(argv, &in, out[1], 2);
  } catch (...) {
    close(out[0]);
    close(out[1]);
    throw;
  }
  // Without closing this write end in the parent, the read loop below would never see end-of-file.
  close(out[1]);
  write_all(in, input);
  close(in);
  Finished finished;
  char buf[4096];
  for (;;) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    finished.output.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // exit_code keeps its -1 default when the child was ended by a signal.
  if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
  return finished;
}

void PrivateSessionBus::SetUp() {
  temp_root = test_support::make_temp_dir("keystore");
  namespace fs = std::filesystem;
  fs::create_directories(temp_root + "/home/.local/share");
  fs::create_directories(temp_root + "/home/.config");
  fs::create_directories(temp_root + "/home/.cache");
  fs::create_directories(temp_root + "/run");
  // The runtime directory is restricted to its owner with mode 0700.
  chmod((temp_root + "/run").c_str(), 0700);
  set_env("HOME", temp_root + "/home");
  set_env("XDG_DATA_HOME", temp_root + "/home/.local/share");
  set_env("XDG_CONFIG_HOME", temp_root + "/home/.config");
  set_env("XDG_CACHE_HOME", temp_root + "/home/.cache");
  set_env("XDG_RUNTIME_DIR", temp_root + "/run");

  // The policy lets any client own any name and send anywhere, which lets the fake service or the
  // keyring daemon claim org.freedesktop.secrets.
  const std::string socket = temp_root + "/bus";
  std::ofstream(temp_root + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path="
      << socket
      << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
  // This is set before the daemon starts and before wait_for_name runs, since sd_bus_open_user
  // finds the session bus through this variable.
  set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket);
  // With --nofork the spawned process is dbus-daemon itself, so Child's SIGTERM reaches it
  // directly.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + temp_root + "/bus.conf"},
      "", temp_root + "/dbus-daemon.log");
  // The bus is up once its own name answers.
  if (!wait_for_name("org.freedesktop.DBus", true, std::chrono::seconds(10))) {
    throw std::runtime_error("the private session bus did not start");
  }
}

void PrivateSessionBus::TearDown() {
  // The daemon is stopped before the directory that holds its socket and log is removed.
  daemon_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(temp_root, ignored);
}

std::string PrivateSessionBus::home() { return temp_root + "/home"; }

// Opens a fresh connection on every try, so a bus that is not listening yet only fails the open
// and is retried 20 ms later; the do-while makes at least one attempt even with a zero timeout,
// and it returns true once NameHasOwner's answer equals `owned`.
bool wait_for_name(const std::string& name, bool owned, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) >= 0) {
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      int has = 0;
      if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0 &&
          sd_bus_message_read(reply, "b", &has) >= 0 && (has != 0) == owned) {
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return true;
      }
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
      sd_bus_flush_close_unref(bus);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void KeyringSessionBus::SetUp() {
  // The base must run first, because the keyring daemon needs the bus, and its log goes under
  // home().
  PrivateSessionBus::SetUp();
  // --unlock reads the login keyring's password from standard input and
  // creates that keyring, so the store starts unlocked with a "login" default.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"gnome-keyring-daemon", "--unlock", "--foreground", "--components=secrets"},
      "test password", home() + "/gnome-keyring.log");
  ASSERT_TRUE(wait_for_name("org.freedesktop.secrets", true, std::chrono::seconds(20)));
}

void KeyringSessionBus::TearDown() {
  // The keyring daemon stops before the base stops the bus and deletes the home directory.
  daemon_.reset();
  PrivateSessionBus::TearDown();
}

}  // namespace korvane::test
