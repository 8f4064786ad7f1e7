/*
 * Holds the shell helpers the tests use (running a command line, reading a file, quoting for sh,
 * making key pairs) and an sshd run as a test peer. The SshdServer constructor takes the test
 * account, picks a free loopback port, makes an Ed25519 host key and an empty authorized_keys in
 * its temporary directory, and writes sshd_config; start() then launches sshd and polls until the
 * port accepts. stop() resumes any session processes that signal_sessions froze before the
 * ServerProcess is dropped. rotate_host_key calls stop and start around a new key, keeping the
 * written configuration and port. KeyedSshd adds a HOME of its own and a fresh authorized key.
 */
#include "support/sshd_server.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"
#include "support/test_account.h"

namespace korvane::test {

namespace fs = std::filesystem;

namespace {

// sshd's privilege separation directory, which a fresh machine may lack.
void make_privsep_dir() {
  // create_directories does nothing when the directory exists; call_once keeps servers built on
  // several threads from racing on it.
  static std::once_flag once;
  std::call_once(once, [] { fs::create_directories("/run/sshd"); });
}

// The reason an sshd run by this user cannot make a new terminal the group
// tty, as it does for every session with one; nothing when it can.
std::optional<std::string> find_why_sshd_gives_no_terminal() {
  // Root may change a terminal's group, so sshd run as root always can.
  if (::geteuid() == 0) return std::nullopt;
  const group* tty = ::getgrnam("tty");
  if (!tty) return std::nullopt;  // sshd then leaves the terminal's group as it is
  // Opens a real pseudo-terminal to see which group the kernel gives new ones here.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return std::string("no terminal can be opened here: ") + std::strerror(errno);
  char name[128] = {};
  struct stat terminal{};
  // The chain stops at the first call that fails, so errno names that call; it is saved before
  // close can change it.
  const bool known = ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
                     ::ptsname_r(master, name, sizeof name) == 0 && ::stat(name, &terminal) == 0;
  const int error = errno;
  ::close(master);
  if (!known) return std::string("a new terminal's owner cannot be read: ") + std::strerror(error);
  // When new terminals already belong to tty, sshd has nothing to change.
  if (terminal.st_gid == tty->gr_gid) return std::nullopt;
  return "the tests' sshd, run as this user, cannot give a session a terminal here: new terminals (" +
         std::string(name) + ") come with the group " + std::to_string(terminal.st_gid) + ", not tty (" +
         std::to_string(tty->gr_gid) + "), and only root may change that (devpts is mounted without gid=" +
         std::to_string(tty->gr_gid) + "). Run the tests as root, or mount devpts with gid=" +
         std::to_string(tty->gr_gid) + ",mode=620";
}

}  // namespace

std::optional<std::string> why_sshd_gives_no_terminal() {
  // The static local makes the probe run once per program; later calls return the same answer.
  static const std::optional<std::string> why = find_why_sshd_gives_no_terminal();
  return why;
}

CommandResult run_command(const std::string& command_line) {
  CommandResult result;
  FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
  // When popen fails, the result keeps status -1 and empty output.
  if (!pipe) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = pclose(pipe);
  // A command ended by a signal gives -1; one that exits with 1 gives 1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

fs::path make_key(const fs::path& dir, const std::string& name, const std::string& type,
                  const std::string& passphrase, const std::string& format) {
  fs::path path = dir / name;
  // An empty passphrase gives an unencrypted key.
  std::string cmd = "ssh-keygen -q -t " + type + " -N " + shell_quote(passphrase) + " -C korvane-test -f " +
                    shell_quote(path.string());
  // RSA keys get 2048 bits; the other types keep ssh-keygen's default size.
  if (type == "rsa") cmd += " -b 2048";
  if (!format.empty()) cmd += " -m " + format;
  auto r = run_command(cmd);
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
  // The public key is made readable by group and others (mode 0644).
  fs::permissions(path.string() + ".pub", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
  return path;
}

SshdServer::SshdServer(std::vector<std::string> extra_config, std::string address)
    : extra_config_(std::move(extra_config)), address_(std::move(address)) {
  const TestAccount& account = test_account();
  user_ = account.user;
  password_ = account.password;
  make_privsep_dir();
  // The port is chosen before write_config, which names it in sshd_config.
  port_ = free_loopback_port(address_);
  auto r = run_command("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote((dir() / "host_key").string()));
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
  // Creates the file empty, so sshd finds it before any key is authorized.
  std::ofstream(dir() / "authorized_keys").flush();
  fs::permissions(dir() / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read);
  write_config();
  start();
}

SshdServer::~SshdServer() { stop(); }

void SshdServer::write_config() {
  std::ofstream config(dir() / "sshd_config");
  config << "Port " << port_ << "\n"
         << "ListenAddress " << address_ << "\n"
         << "HostKey " << (dir() / "host_key").string() << "\n"
         << "PidFile none\n"
         << "AuthorizedKeysFile " << (dir() / "authorized_keys").string() << "\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PasswordAuthentication " << (password_.empty() ? "no" : "yes") << "\n"
         << "KbdInteractiveAuthentication no\n"
         << "PermitRootLogin yes\n"
         << "LogLevel DEBUG2\n"
         << "MaxStartups 100\n"
         << "MaxAuthTries 20\n";
  // The in-process SFTP server, unless the test brings its own.
  bool own_sftp = std::any_of(extra_config_.begin(), extra_config_.end(),
                              [](const std::string& line) { return line.starts_with("Subsystem sftp "); });
  // sshd refuses a configuration that names the sftp subsystem twice, so the default is left out
  // when the test gives its own.
  if (!own_sftp) config << "Subsystem sftp internal-sftp\n";
  // Extra lines come after the defaults; for most keywords sshd keeps the first value it reads, so
  // an extra line repeating a keyword written above does not override it.
  for (const auto& line : extra_config_) config << line << "\n";
}

void SshdServer::start() {
  // -D keeps sshd in the foreground and -e sends its log to standard error; log() reads the file
  // given here.
  process_.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir() / "sshd_config").string()},
                   dir() / "sshd.log");
  // Generous: on a loaded two-core machine sshd can take seconds to listen.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    // Readiness is judged by the port accepting a connection, not by the process being alive.
    if (loopback_accepts(port_, address_)) return;
    if (process_->exited()) {
      // The process is dropped before the throw, so a failed start leaves no process_ for stop().
      process_.reset();
      throw std::runtime_error("sshd did not start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process_.reset();
  throw std::runtime_error("sshd did not listen: " + log());
}

void SshdServer::stop() {
  if (!process_) return;
  // A session frozen by signal_sessions would not see its connection end
  // and would outlive the test program.
  for (pid_t pid : processes_below(process_->pid())) kill(pid, SIGCONT);
  process_.reset();
}

std::string SshdServer::log() const { return read_text(dir() / "sshd.log"); }

void SshdServer::authorize(const fs::path& private_key) {
  std::ofstream(dir() / "authorized_keys", std::ios::app) << read_text(private_key.string() + ".pub");
}

void SshdServer::give_to_user(const fs::path& path) const {
  auto r = run_command("chown -hR " + shell_quote(user_) + ": " + shell_quote(path.string()));
  if (r.status != 0) throw std::runtime_error("chown failed: " + r.output);
}

const fs::path& SshdServer::user_dir() {
  // The folder is made and handed to the account at the first call only; later calls return the
  // same path.
  if (!user_dir_) give_to_user(user_dir_.emplace().path());
  return user_dir_->path();
}

void SshdServer::signal_sessions(int signal) {
  // A connection's process may be starting the next one (sshd forks the
  // signed-in session's process after the sign-in) while the tree is read;
  // a process not signalled would keep the connection. So the tree is first
  // stopped, read again until no new process shows (a stopped process starts
  // none), and only then signalled.
  std::vector<pid_t> held;
  // Example: the first pass stops A and B and sets more; after 20 ms a second pass finds C, which
  // B forked before it stopped, and stops it; a third pass finds nothing new and ends the loop.
  for (bool more = true; more;) {
    more = false;
    for (pid_t pid : processes_below(process_->pid())) {
      if (std::find(held.begin(), held.end(), pid) != held.end()) continue;
      kill(pid, SIGSTOP);
      held.push_back(pid);
      more = true;
    }
    if (more) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : held) kill(pid, signal);
  // For any signal but SIGSTOP the held processes are resumed, so the signal can act and none
  // stays stopped; after SIGSTOP they stay frozen until stop() continues them.
  if (signal != SIGSTOP) {
    for (pid_t pid : held) kill(pid, SIGCONT);
  }
}

void SshdServer::rotate_host_key() {
  stop();
  // ssh-keygen asks before overwriting an existing key file, so both halves are removed first.
  fs::remove(dir() / "host_key");
  fs::remove(dir() / "host_key.pub");
  auto r = run_command("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote((dir() / "host_key").string()));
  if (r.status != 0) throw std::runtime_error("ssh-keygen failed: " + r.output);
  // The same port and configuration, so a client reconnecting finds a different host key at the
  // same address.
  start();
}

KeyedSshd::KeyedSshd(std::vector<std::string> extra_config, std::string address)
    : server(std::move(extra_config), std::move(address)) {
  // setenv changes HOME for the whole process, before the key is made and for every later call.
  setenv("HOME", home.path().c_str(), 1);
  make_key(keys.path(), kKeyFile, "ed25519");
  server.authorize(key_path());
  // The key's text is kept for the connect calls, which take the key itself rather than its path.
  key = read_text(key_path());
}

}  // namespace korvane::test
