// A private D-Bus session bus for one test program, and the child processes
// the secret-store tests run on it (keyring daemons, fakes, secret-tool).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

// A program started in the background; stopped by its own pid when destroyed.
class Child {
 public:
  // `input` is written to its standard input, which is then closed; its
  // output goes to `log_path`.
  Child(const std::vector<std::string>& argv, const std::string& input, const std::string& log_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

struct Finished {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string output;  // standard output
};

// Runs a program to its end with `input` on standard input.
Finished run_program(const std::vector<std::string>& argv, const std::string& input = "");

// The bus daemon with a configuration of our own (no service directories, so
// nothing is activated behind the tests' back), and HOME and the XDG
// directories in a fresh temporary directory. DBUS_SESSION_BUS_ADDRESS points
// at it for the whole process.
class PrivateSessionBus : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The temporary directory that serves as HOME.
  static std::string home();

 private:
  std::unique_ptr<Child> daemon_;
};

// gnome-keyring-daemon's secret service on the private bus, started with an
// unlocked "login" keyring as the default collection.
class KeyringSessionBus : public PrivateSessionBus {
 public:
  void SetUp() override;
  void TearDown() override;

 private:
  std::unique_ptr<Child> daemon_;
};

// Whether `name` gets (or loses) an owner on the session bus within `timeout`.
bool wait_for_name(const std::string& name, bool owned, std::chrono::milliseconds timeout);

}  // namespace korvane::test
