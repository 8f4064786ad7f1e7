// OpenSSH's sshd as a test peer: its own configuration, host key and
// authorized keys in a temporary directory, listening on a free port of
// 127.0.0.1 (or of ::1 alone), started with -D -e as a ServerProcess (it
// ends with the test program however that ends).
//
// Sign-in: the account of support/test_account.h, which holds its password
// for this program while the program runs (as root, the local account
// "korvane-test"; otherwise the current user, with keys only: password() is
// empty).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace korvane::test {

// Runs a command line through /bin/sh; its exit status and its output.
struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error
};
CommandResult run_command(const std::string& command_line);
std::string read_text(const std::filesystem::path& path);
// Quotes a text for /bin/sh.
std::string shell_quote(const std::string& text);

// Makes a key pair with ssh-keygen: `type` "ed25519", "rsa" or "ecdsa";
// `format` "" (OpenSSH), "PEM" or "PKCS8". Returns the private key's path;
// the public key is beside it with ".pub".
std::filesystem::path make_key(const std::filesystem::path& dir, const std::string& name, const std::string& type,
                               const std::string& passphrase = "", const std::string& format = "");

class SshdServer {
 public:
  // `extra_config`: further sshd_config lines, e.g. "AllowTcpForwarding no";
  // a "Subsystem sftp ..." line replaces the default internal-sftp.
  // `address`: the one address it listens on, "127.0.0.1" or "::1".
  explicit SshdServer(std::vector<std::string> extra_config = {}, std::string address = kLoopback);
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // What sshd wrote so far (LogLevel DEBUG2).
  std::string log() const;
  // Lets the public key beside `private_key` (".pub") sign in.
  void authorize(const std::filesystem::path& private_key);
  // Gives `path` and everything below it to the signed-in account, for
  // files its commands write or change (the tests may run as root while
  // sshd signs in another account).
  void give_to_user(const std::filesystem::path& path) const;
  // A folder the signed-in account owns, made at the first call, for files
  // that both the tests and that account's commands write.
  const std::filesystem::path& user_dir();
  // Restarts on the same port with a freshly made host key.
  void rotate_host_key();
  // Sends `signal` to the processes serving the open connections (not to the
  // listener), e.g. SIGSTOP to make a server fall silent.
  void signal_sessions(int signal);

 private:
  void write_config();
  void start();
  void stop();

  TempDir dir_;
  std::optional<TempDir> user_dir_;
  std::vector<std::string> extra_config_;
  std::string address_;
  std::string user_;
  std::string password_;
  uint16_t port_ = 0;
  std::optional<ServerProcess> process_;
};

// Why the tests' sshd cannot give a session a terminal on this machine, or
// nothing when it can. sshd hands a new terminal to the signed-in user and
// the group tty; only root may change a terminal's group, so an sshd run by
// another user can do so only where the kernel already makes new terminals
// the group tty (devpts mounted with gid=5), and otherwise ends the
// connection at the terminal's request.
std::optional<std::string> why_sshd_gives_no_terminal();

// Skips the test where the tests' sshd cannot give it a terminal.
#define KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS()                                \
  if (auto korvane_no_terminal = ::korvane::test::why_sshd_gives_no_terminal()) \
  GTEST_SKIP() << *korvane_no_terminal

// An sshd whose user signs in with a fresh Ed25519 key, with HOME pointed at
// a temporary directory for the library's own files.
struct KeyedSshd {
  explicit KeyedSshd(std::vector<std::string> extra_config = {}, std::string address = kLoopback);
  // The private key's file (OpenSSH's clients take the key so).
  std::filesystem::path key_path() const { return keys.path() / kKeyFile; }
  TempDir home;
  TempDir keys;
  SshdServer server;
  std::string key;  // the private key's text

 private:
  static constexpr const char* kKeyFile = "id";
};

}  // namespace korvane::test
