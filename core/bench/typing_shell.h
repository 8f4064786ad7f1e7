// Keystroke echo as a person types: a shell that runs
// `stty -icanon -echo; cat`, so that each byte typed comes back once, of
// ours (through the exports) or of OpenSSH's `ssh -tt`, and the timing of
// a series of such rounds one at a time.
#pragma once

#include <korvane_core.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "interactive_client.h"
#include "openssh_client.h"

namespace korvane::bench {

// The shell's setup; the shell echoes the typed line with "$((1+1))" in it,
// and only `echo`'s output holds kReady itself.
inline constexpr const char* kCatSetup = "stty -icanon -echo; echo __READ$((1+1))Y__; exec cat";
inline constexpr const char* kReady = "__READ2Y__";

// How many rounds time_rounds times.
inline constexpr int kRounds = 30;

struct Times {
  double p90 = 0;
  double longest = 0;
};

// kRounds rounds one at a time, 100 ms apart: `round` does one (sends a
// keystroke and returns once its echo is back, say) and is timed; false
// ends the program with `what` named, since the figures would mean nothing.
Times time_rounds(const char* what, const std::function<bool()>& round);

// "  what   p90 ... ms   longest ... ms"
void print_times(const char* what, Times t);

// Our session with a shell running cat, signed in with `key` to sshd on
// 127.0.0.1:port (or a link in front of it).
class OurShell {
 public:
  OurShell(uint16_t port, const std::string& user, const std::filesystem::path& key);
  ~OurShell();
  OurShell(const OurShell&) = delete;
  OurShell& operator=(const OurShell&) = delete;

  // One byte typed, timed to its echo on the output stream.
  bool keystroke();
  bool exec_true();
  bool stats();

 private:
  [[noreturn]] static void fail(const std::string& why);
  void write(const std::string& text);

  std::string id_;
  DartPort stream_ = 0;
};

// OpenSSH's `ssh -tt` to `target` with further `args` (such as a master's,
// SshMaster::through()) running the shell above, typed into and read
// through pipes.
class TheirShell {
 public:
  explicit TheirShell(const SshTarget& target, std::vector<std::string> args = {});

  // One byte typed, timed to its echo.
  bool keystroke();

 private:
  InteractiveClient ssh_;
};

}  // namespace korvane::bench
