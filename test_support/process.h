// Child processes for the runner's tests: started with an exact argument
// vector and environment, stopped by their own process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test_support {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

class Process {
 public:
  // Starts `program` with `argv` as its whole argument vector (the program
  // name included, so an empty `argv` starts it with none) and `env` as its
  // whole environment. Standard output and error go to `output_base`.out/.err.
  // `inherit_fd`, when given, is handed to the child as that same descriptor.
  Process(const std::string& program, const std::vector<std::string>& argv, const Env& env,
          const std::string& output_base, std::optional<int> inherit_fd = std::nullopt);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status, 128 + the signal's number for a killed process, or
  // nothing when it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Asks the process to end (SIGTERM), kills it when it has not after a
  // while, and reaps it.
  void stop();
  std::string error_output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_base_;
};

// Polls `done` until it holds or `timeout` passes; returns its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

std::string read_file(const std::string& path);

}  // namespace korvane::test_support
