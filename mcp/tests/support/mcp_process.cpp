#include "support/mcp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "run_dir.h"

namespace korvane::mcp::test {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Appends what `fd` offers; false at its end or at the deadline.
bool read_some(int fd, std::string& to, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  to.append(buffer, static_cast<size_t>(n));
  return true;
}

// Where a child gave up before it ran the program.
enum class StartStep : int { Streams, Account, Exec };

struct StartFailure {
  StartStep step;
  int error;
};

const char* step_text(StartStep step) {
  switch (step) {
    case StartStep::Streams:
      return "setting up its descriptors";
    case StartStep::Account:
      return "becoming nobody with the process limit";
    case StartStep::Exec:
      return "executing the program";
  }
  return "?";
}

}  // namespace

TempHome::TempHome() {
  dir_ = korvane::test_support::make_temp_dir("home");
}

TempHome::~TempHome() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void TempHome::write_inventory(const std::string& text) const { write_file(".korvane/mcp_hosts.json", text); }

void TempHome::write_file(const fs::path& relative, const std::string& text) const {
  fs::create_directories((dir_ / relative).parent_path());
  std::ofstream(dir_ / relative, std::ios::binary | std::ios::trunc) << text;
}

pid_t start_server(const TempHome& home, int in, int out, int err, std::optional<rlim_t> process_limit,
                   const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_text = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  if (process_limit) {
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker needs a thread
    // The thread sanitizer's report folder and suppressions are in the build
    // and source trees, which nobody may be kept out of: its reports go to
    // standard error, which the test reads, and a program that gets at most
    // one thread more than its first has no race to suppress.
    env_text.push_back("TSAN_OPTIONS=log_path=stderr:suppressions=");
  } else if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char program_path[] = KORVANE_MCP;
  char* argv[] = {program_path, nullptr};
  const rlimit limit{process_limit.value_or(0), process_limit.value_or(0)};
  const char* account = process_limit ? " as nobody" : "";
  // Opened while the test's own account reaches it and run from this
  // descriptor: the account nobody may be kept out of the folders above the
  // build (a checkout in root's home, which is 0700).
  const int program = open(program_path, O_PATH | O_CLOEXEC);
  if (program < 0) {
    ADD_FAILURE() << "cannot open " << program_path << ": " << std::strerror(errno);
    return -1;
  }
  // The child reports here the step that failed and its errno; the end of
  // the pipe with nothing read means the program was started.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    close(program);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    auto give_up = [&](StartStep step) {
      const StartFailure failure{step, errno};
      (void)!write(report[1], &failure, sizeof failure);
      _exit(step == StartStep::Exec ? 127 : 126);
    };
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) give_up(StartStep::Streams);
    // The rest go at the exec: the program and the report pipe are needed
    // until then.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) give_up(StartStep::Streams);
    if (process_limit && (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0)) {
      give_up(StartStep::Account);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    fexecve(program, argv, env.data());
    give_up(StartStep::Exec);
  }
  const int fork_error = errno;
  close(report[1]);
  close(program);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(fork_error);
    close(report[0]);
    return -1;
  }
  StartFailure failure{};
  ssize_t n;
  while ((n = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n == sizeof failure) {
    ADD_FAILURE() << program_path << " was not started" << account << ": " << step_text(failure.step) << " failed: "
                  << std::strerror(failure.error);
  }
  return pid;
}

Server::Server(const TempHome& home, bool stdout_closed, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  pid_ = start_server(home, in[0], out[1], err[1], std::nullopt, env);
  EXPECT_GT(pid_, 0);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (stdout_closed) {
    close(out_);
    out_ = -1;
  }
  EXPECT_EQ(pipe2(stop_errors_, O_CLOEXEC), 0);
  err_reader_ = std::thread([this] { read_errors(); });
}

Server::~Server() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  stop_reading_errors();
  for (int fd : {in_, out_, err_, stop_errors_[0]}) {
    if (fd >= 0) close(fd);
  }
}

void Server::read_errors() {
  char buffer[65536];
  for (;;) {
    pollfd p[2] = {{err_, POLLIN, 0}, {stop_errors_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    ssize_t n = read(err_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(err_mutex_);
    err_text_.append(buffer, static_cast<size_t>(n));
  }
  std::lock_guard lock(err_mutex_);
  err_ended_ = true;
  err_ended_cv_.notify_all();
}

bool Server::errors_ended(Clock::time_point deadline) {
  std::unique_lock lock(err_mutex_);
  return err_ended_cv_.wait_until(lock, deadline, [this] { return err_ended_; });
}

void Server::stop_reading_errors() {
  if (!err_reader_.joinable()) return;
  close(stop_errors_[1]);
  stop_errors_[1] = -1;
  err_reader_.join();
}

void Server::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(in_, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string Server::read_line(std::chrono::seconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (auto lf = pending_.find('\n'); lf != std::string::npos) {
      std::string line = pending_.substr(0, lf + 1);
      pending_.erase(0, lf + 1);
      return line;
    }
    if (!read_some(out_, pending_, deadline)) return "(no reply) " + pending_;
  }
}

Finished Server::finish() {
  close(in_);
  in_ = -1;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  Finished f;
  f.out = pending_;
  while (out_ >= 0 && read_some(out_, f.out, deadline)) {
  }
  if (!errors_ended(deadline)) {
    ADD_FAILURE() << "the server did not end";
    kill(pid_, SIGKILL);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  stop_reading_errors();
  f.err = std::move(err_text_);
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return f;
}

Finished run(const TempHome& home, std::string_view input) {
  Server server(home);
  server.send(input);
  return server.finish();
}

}  // namespace korvane::mcp::test
