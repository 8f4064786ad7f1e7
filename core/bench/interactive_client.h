// Another program's interactive session, as a person types into it: one
// process kept for the whole run, a request written to its standard input,
// and its output (standard error too) read until the answer is whole before
// the next request goes. A client that ends or stays silent fails the
// benchmark, since its figures would mean nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace korvane::bench {

class InteractiveClient {
 public:
  // Starts `argv` (its first word found on PATH), with `environment`
  // ("NAME=value") added to this process's own. `name` names it in errors.
  InteractiveClient(std::string name, std::vector<std::string> argv, std::vector<std::string> environment = {});
  ~InteractiveClient();
  InteractiveClient(const InteractiveClient&) = delete;
  InteractiveClient& operator=(const InteractiveClient&) = delete;

  // Writes `input` and returns what the client printed from then until
  // `whole` says the output so far is a whole answer, within 60 seconds.
  std::string ask(const std::string& input, const std::function<bool(const std::string&)>& whole);
  // Writes `input` whole.
  void send(const std::string& input);
  // Reads what the client prints until `whole` says it is whole: its
  // greeting, for instance.
  std::string read_until(const std::function<bool(const std::string&)>& whole);
  // The read end of its output, for a reader that takes all of it, which
  // sees the end once stop() ended the client.
  int output() const { return from_; }
  // Ends the client (the destructor does, if not yet).
  void stop();

  [[noreturn]] void fail(const std::string& why) const;

 private:
  std::string name_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// A `whole` that waits for `marker` to be printed.
std::function<bool(const std::string&)> printed(std::string marker);

}  // namespace korvane::bench
