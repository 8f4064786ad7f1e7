/*
 * Runs a child program with pipes on its standard input and on its standard output and error,
 * writes requests to it, and reads its output until a caller's predicate accepts all the text seen
 * so far. The constructor forks and execs. send writes whole buffers, read_until gathers reads
 * under one 60-second limit per answer, and ask joins the two. stop closes the input, signals the
 * child and reaps it once, and the destructor then closes the output. Any failure prints the name
 * and reason and exits the process.
 */
#include "interactive_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace korvane::bench {

namespace {

// The limit covers a whole answer, not each read.
constexpr std::chrono::seconds kAnswerLimit{60};

}  // namespace

InteractiveClient::InteractiveClient(std::string name, std::vector<std::string> argv,
                                     std::vector<std::string> environment)
    : name_(std::move(name)) {
  // Close-on-exec, so that other programs started meanwhile hold no end.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("no pipes");
  // Built before the fork: the child only execs.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The added names first: the first of a name is the one looked up.
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) fail("fork failed");
  if (pid_ == 0) {
    // dup2 copies do not keep O_CLOEXEC, so the child's standard streams survive exec while the
    // original pipe ends close.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execvpe(args[0], args.data(), env.data());
    // If exec fails, the child exits with 127, and the parent's next read sees the output end.
    _exit(127);
  }
  // The parent closes the child's ends, so reads see end-of-file once the child exits.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

InteractiveClient::~InteractiveClient() {
  stop();
  close(from_);
}

void InteractiveClient::stop() {
  // A pid_ of -1 marks a client already stopped, so a second call neither closes to_ again nor
  // waits again.
  if (pid_ < 0) return;
  close(to_);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string InteractiveClient::ask(const std::string& input, const std::function<bool(const std::string&)>& whole) {
  send(input);
  return read_until(whole);
}

void InteractiveClient::send(const std::string& input) {
  for (size_t sent = 0; sent < input.size();) {
    const ssize_t n = ::write(to_, input.data() + sent, input.size() - sent);
    if (n <= 0) fail("it stopped reading");
    sent += size_t(n);
  }
}

std::string InteractiveClient::read_until(const std::function<bool(const std::string&)>& whole) {
  std::string seen;
  const auto give_up = std::chrono::steady_clock::now() + kAnswerLimit;
  // whole is checked before any read, so an answer that needs no output returns at once.
  while (!whole(seen)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{from_, POLLIN, 0};
    // The remaining time is recomputed on each pass: with 59.5 s already spent, poll waits 500 ms.
    if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) fail("no whole answer within 60 s: " + seen);
    char buffer[65536];
    const ssize_t n = ::read(from_, buffer, sizeof buffer);
    if (n <= 0) fail("its output ended: " + seen);
    // The text read is kept whole, including anything printed after the marker, and all of it is
    // returned.
    seen.append(buffer, size_t(n));
  }
  return seen;
}

void InteractiveClient::fail(const std::string& why) const {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
  std::exit(1);
}

std::function<bool(const std::string&)> printed(std::string marker) {
  return [marker = std::move(marker)](const std::string& seen) { return seen.find(marker) != std::string::npos; };
}

}  // namespace korvane::bench
