// The real korvane-mcp program as a child process on three pipes, with HOME
// pointed at a temporary directory of its own.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::mcp::test {

// A home directory of its own, with or without an inventory.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  void write_inventory(const std::string& text) const;
  // Writes `text` to a file under the home directory, creating directories.
  void write_file(const std::filesystem::path& relative, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

struct Finished {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -signal
};

// Starts korvane-mcp on the given standard streams with HOME, PATH and `env`
// ("NAME=value"). The child dies with the test and keeps none of the test's
// other descriptors, so a server that hangs can never outlive the test nor
// hold what the test runner holds. With a process limit it runs as nobody,
// whom that limit binds. A child that cannot start the program fails the
// test with the step and its errno; -1 when there is no child.
pid_t start_server(const TempHome& home, int in, int out, int err, std::optional<rlim_t> process_limit = {},
                   const std::vector<std::string>& env = {});

class Server {
 public:
  // `stdout_closed`: the reading end of standard output is gone from the start.
  explicit Server(const TempHome& home, bool stdout_closed = false, const std::vector<std::string>& env = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  pid_t pid() const { return pid_; }
  void send(std::string_view bytes);
  // One reply line (with its LF), waiting up to `wait`.
  std::string read_line(std::chrono::seconds wait = std::chrono::seconds(20));
  // Closes standard input and collects everything until the program ends;
  // a program still running after 60 s is killed and the test fails.
  Finished finish();

 private:
  // Standard error is read as it comes, by a thread of its own: a server
  // that writes much of it (its notes, KORVANE_LOG, a sanitizer) must not
  // block on a full pipe while the test waits for a reply.
  void read_errors();
  // Waits until standard error has ended, up to `deadline`.
  bool errors_ended(std::chrono::steady_clock::time_point deadline);
  void stop_reading_errors();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
  int stop_errors_[2] = {-1, -1};  // written to stop the reader
  std::mutex err_mutex_;
  std::condition_variable err_ended_cv_;
  std::string err_text_;
  bool err_ended_ = false;
  std::thread err_reader_;
};

// Runs the server on `input` to its end.
Finished run(const TempHome& home, std::string_view input);

}  // namespace korvane::mcp::test
