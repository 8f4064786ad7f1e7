// Local terminals through the real exports, running real programs (env,
// stty, bash, small scripts) in pseudo-terminals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "local/local_terminal.h"
#include "support/temp_dir.h"
#include "terminal_support.h"
#include "util/handed_output.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_bytes;
using test::wire_text;

// HOME points at a scratch directory and no prompt settings leak in from the
// environment the tests were started from; set before any library thread.
class ScratchHome : public ::testing::Environment {
 public:
  // Valid only between SetUp and TearDown; outside them home() holds no directory.
  static fs::path dir() { return home()->path(); }
  // Runs once before the first test. Clearing PROMPT and PROMPT_COMMAND lets
  // ShellKindsGetTheirPromptHooks expect "PROMPT=[] PROMPT_COMMAND=[]" for shells that get no
  // hook.
  void SetUp() override {
    // Assigned before setenv, because dir() reads this pointer.
    home() = std::make_unique<test::TempDir>();
    ::setenv("HOME", dir().c_str(), 1);
    ::unsetenv("PROMPT_COMMAND");
    ::unsetenv("PROMPT");
  }
  // Deletes the scratch directory after the last test.
  void TearDown() override { home().reset(); }

 private:
  // A function-local static exists by the time of its first use, whatever order the statics are
  // initialized in.
  static std::unique_ptr<test::TempDir>& home() {
    static std::unique_ptr<test::TempDir> scratch;
    return scratch;
  }
};
// Registering at static initialization puts the environment in place before any test runs; the
// variable only exists so that the call is made.
const auto* const scratch_home = ::testing::AddGlobalTestEnvironment(new ScratchHome);

// An empty optional becomes a null pointer, the export's "no value". An empty string still goes as
// text, so the directory cases can tell "" from no directory at all.
wire_cst_list_prim_u_8_strict* optional_text(const std::optional<std::string>& text) {
  return text ? wire_text(*text) : nullptr;
}

// Replies seen in these tests have kind 0 on success and kind 1 on failure, with the message in
// payload.s. The 80 by 24 default is why stty reports "24 80" before any resize.
Reply open_terminal(const std::string& id, const std::optional<std::string>& command,
                    const std::optional<std::string>& directory = std::nullopt, int32_t cols = 80, int32_t rows = 24) {
  return call([&](DartPort p) {
    wire_korvane_api_local_terminal_open(p, wire_text(id), optional_text(command), optional_text(directory), cols,
                                         rows);
  });
}
// The bytes go to the program as typed input, so a line needs its own "\r" or "\n".
Reply write(const std::string& id, const std::string& text) {
  return call([&](DartPort p) {
    wire_korvane_api_local_terminal_write(p, wire_text(id), wire_bytes({text.begin(), text.end()}));
  });
}
// Arguments are columns then rows, the reverse of the order stty prints them in.
Reply resize(const std::string& id, int32_t cols, int32_t rows) {
  return call([&](DartPort p) { wire_korvane_api_local_terminal_resize(p, wire_text(id), cols, rows); });
}
// Succeeds even for an id that is unknown or already closed.
Reply close(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_local_terminal_close(p, wire_text(id)); });
}

// A GUI stream attached to a terminal, gathering what arrives.
class Stream {
 public:
  // The port number travels to the export as decimal text. reply_ records whether the export
  // accepted the id; messages then arrive on that port.
  explicit Stream(const std::string& id) : port_(FakeGui::instance().open_port()) {
    reply_ = call([&](DartPort p) {
      wire_korvane_api_local_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(port_)));
    });
  }
  // Closing the port stops deliveries to a Stream that no longer exists.
  ~Stream() { FakeGui::instance().close_port(port_); }

  const Reply& reply() const { return reply_; }

  // Output until `text` has arrived (everything so far when it never does).
  std::string until(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // One deadline for the whole wait, not for each poll.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Stops once the text is in everything gathered so far, so text split across two messages is
    // still found.
    while (output_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      // The 100 ms poll lets the deadline be checked even when nothing arrives.
      auto item = FakeGui::instance().next(port_, std::chrono::milliseconds(100));
      if (!item) continue;
      // A message whose first item is 2 ends the stream. Any other message carries output bytes in
      // item 1.
      if ((*item)[0].i == 2) {
        closed_ = true;
        break;
      }
      // Each message is also kept on its own, so tests can check the first message and the size of
      // every message.
      items_.emplace_back(item->items.at(1).bytes.begin(), item->items.at(1).bytes.end());
      output_ += items_.back();
    }
    return output_;
  }
  const std::vector<std::string>& items() const { return items_; }
  // Waits for an end message or the timeout and reports which came first; output arriving
  // meanwhile is still gathered.
  bool closed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // The marker is wrapped in control bytes so no program output matches it, and until only
    // returns on an end message or the timeout.
    until("\x01never\x01", timeout);
    return closed_;
  }

 private:
  DartPort port_;
  Reply reply_;
  std::string output_;
  std::vector<std::string> items_;
  bool closed_ = false;
};

// create_directories does nothing when the directory already exists, so a name can be reused.
fs::path scratch_dir(const std::string& name) {
  fs::path dir = ScratchHome::dir() / name;
  fs::create_directories(dir);
  return dir;
}

// Opening truncates the file, which lets a test rewrite a script between rounds. The stream is a
// temporary, so its contents are flushed and the file closed before permissions runs.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // owner_all includes execute, so the script can be started directly.
  fs::permissions(path, fs::perms::owner_all);
}

// The child that an open started, found as the one new child process.
pid_t child_started_by(const std::function<void()>& open) {
  // Children that already exist are excluded, so a program from an earlier test cannot be taken
  // for this one.
  auto before = test::children();
  open();
  pid_t started = -1;
  // If more than one new child appears, the last one listed is kept. If none appears, -1 is
  // returned, which callers reject with ASSERT_GT.
  test::eventually([&] {
    for (pid_t pid : test::children()) {
      if (!before.count(pid)) started = pid;
    }
    return started > 0;
  });
  return started;
}

TEST(LocalTerminal, RunsProgramsWithTerminalTypeSizeAndDirectory) {
  // env prints the environment it was given, so TERM shows the terminal type the program received.
  ASSERT_EQ(open_terminal("env", "env").kind, 0);
  Stream env("env");
  EXPECT_NE(env.until("TERM=xterm-256color").find("TERM=xterm-256color"), std::string::npos);
  // Only a short wait, because this checks that something is absent; until then returns all output
  // gathered.
  EXPECT_EQ(env.until("PROMPT_COMMAND", std::chrono::milliseconds(300)).find("PROMPT_COMMAND"), std::string::npos)
      << "only bash gets the prompt hook";
  close("env");

  // Sizes keep their low 16 bits and are at least 1.
  struct Size {
    int32_t cols, rows;
    std::string expected;
  };
  // stty size prints rows then columns. Cols 0 is raised to 1, giving "1 1". 65616 is 65536 + 80,
  // whose low 16 bits are 80, giving "24 80". 132 by 43 passes unchanged as "43 132".
  for (const Size& size : {Size{0, 1, "1 1"}, Size{65616, 24, "24 80"}, Size{132, 43, "43 132"}}) {
    ASSERT_EQ(open_terminal("size", "stty size", std::nullopt, size.cols, size.rows).kind, 0);
    Stream stream("size");
    EXPECT_NE(stream.until(size.expected + "\r\n").find(size.expected + "\r\n"), std::string::npos) << size.expected;
    close("size");
  }

  // The directory when it exists, else home.
  const fs::path work = scratch_dir("work");
  struct Directory {
    std::optional<std::string> given;
    std::string expected;
  };
  // An existing directory is used as given. A missing path, an empty string and no directory at
  // all each fall back to HOME.
  for (const Directory& d : {Directory{work.string(), work.string()}, Directory{"/no/such/dir", ScratchHome::dir()},
                             Directory{"", ScratchHome::dir()}, Directory{std::nullopt, ScratchHome::dir()}}) {
    ASSERT_EQ(open_terminal("pwd", "pwd", d.given).kind, 0);
    Stream stream("pwd");
    // The terminal turns the program's newline into CR LF, hence "\r\n".
    EXPECT_NE(stream.until(d.expected + "\r\n").find(d.expected + "\r\n"), std::string::npos) << d.expected;
    close("pwd");
  }
}

// Keystrokes typed faster than their replies come back reach the program in
// the order of the calls. Only the command's own output holds MARKER42 (the
// echo of the line shows "$((6 * 7))").
TEST(LocalTerminal, BurstOfOneByteWritesReachesTheProgramInOrder) {
  ASSERT_EQ(open_terminal("burst", "/bin/sh").kind, 0);
  Stream stream("burst");
  for (int round = 0; round < 3; ++round) {
    // A different marker each round keeps an earlier round's output from satisfying a later wait.
    const std::string marker = "K" + std::to_string(round) + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    const std::string line = "echo " + marker + "$((6 * 7))\n";
    // One call per byte of the line, with byte k written by the k-th call; the replies are
    // gathered in a vector.
    auto replies = test::burst(line.size(), [&](DartPort p, size_t k) {
      wire_korvane_api_local_terminal_write(p, wire_text("burst"), wire_bytes({static_cast<uint8_t>(line[k])}));
    });
    for (const Reply& r : replies) EXPECT_EQ(r.kind, 0) << r.payload.s;
    // The shell only prints marker42 if every byte of the line arrived in order; a swapped or lost
    // byte breaks the marker or the arithmetic.
    const std::string output = stream.until(marker + "42");
    EXPECT_NE(output.find(marker + "42"), std::string::npos) << output;
  }
  close("burst");
}

TEST(LocalTerminal, BashReportsItsDirectoryAndFollowsResize) {
  const fs::path work = scratch_dir("bash");
  // --norc and --noprofile keep startup files from setting their own prompt, so any hook seen
  // comes from the library.
  ASSERT_EQ(open_terminal("bash", "bash --norc --noprofile", work.string()).kind, 0);
  Stream stream("bash");
  // An OSC 9;9 sequence ending in BEL, carrying the working directory. It is expected before any
  // input, from the first prompt alone.
  const std::string report = "\x1b]9;9;" + work.string() + "\x07";
  EXPECT_NE(stream.until(report).find(report), std::string::npos);

  // The brackets show PROMPT_COMMAND's exact value, including when it is empty.
  ASSERT_EQ(write("bash", "echo \"[$PROMPT_COMMAND]\"\r").kind, 0);
  const std::string hook = R"([printf '\033]9;9;%s\007' "$PWD"])";
  EXPECT_NE(stream.until(hook).find(hook), std::string::npos);

  // After cd the next prompt reports the new directory, so the hook runs at every prompt, not only
  // the first.
  ASSERT_EQ(write("bash", "cd /\r").kind, 0);
  EXPECT_NE(stream.until("\x1b]9;9;/\x07").find("\x1b]9;9;/\x07"), std::string::npos);

  ASSERT_EQ(write("bash", "stty size\r").kind, 0);
  EXPECT_NE(stream.until("24 80\r\n").find("24 80\r\n"), std::string::npos);
  // Resizing the running terminal is what bash's next stty sees, 30 rows by 100 columns.
  ASSERT_EQ(resize("bash", 100, 30).kind, 0);
  ASSERT_EQ(write("bash", "stty size\r").kind, 0);
  EXPECT_NE(stream.until("30 100\r\n").find("30 100\r\n"), std::string::npos);
  close("bash");
}

TEST(LocalTerminal, WithoutCommandOrShellBashRuns) {
  // SHELL is saved and unset so the default program cannot come from it, then restored straight
  // after the open so later tests see it again.
  const char* shell = std::getenv("SHELL");
  const std::optional<std::string> saved = shell ? std::optional<std::string>(shell) : std::nullopt;
  ::unsetenv("SHELL");
  Reply opened = open_terminal("default", std::nullopt);
  if (saved) ::setenv("SHELL", saved->c_str(), 1);
  ASSERT_EQ(opened.kind, 0) << opened.payload.s;
  Stream stream("default");
  // A report of HOME shows that bash started in the home directory with its prompt hook.
  const std::string report = "\x1b]9;9;" + ScratchHome::dir().string() + "\x07";
  EXPECT_NE(stream.until(report).find(report), std::string::npos);
  close("default");
}

TEST(LocalTerminal, ShellKindsGetTheirPromptHooks) {
  const fs::path dir = scratch_dir("kinds");
  // The script prints each argument in angle brackets, then both prompt variables, then END, so a
  // single output shows everything the library passed.
  write_script(dir / "show",
               "for a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
               "printf 'PROMPT=[%s] PROMPT_COMMAND=[%s]\\nEND\\n' \"$PROMPT\" \"$PROMPT_COMMAND\"\n");
  // Links give the one script the names of other shells. On this system the backslash name is a
  // single file, and the cases show the shell kind is taken from the text after the last
  // backslash, with case ignored.
  for (const char* name : {"cmd", "Windows\\System32\\CMD.EXE", "pwsh", "powershell.exe", "zsh"}) {
    fs::create_symlink(dir / "show", dir / name);
  }
  // cmd gets a PROMPT that emits the directory report before its usual path and ">", and gets no
  // extra arguments.
  const std::string cmd_prompt = "PROMPT=[$E]9;9;$P$E\\$P$G] PROMPT_COMMAND=[]";
  const std::string no_prompt = "PROMPT=[] PROMPT_COMMAND=[]";
  // Both PowerShell names get -NoExit and -Command with a prompt function that wraps any existing
  // prompt and adds the directory report.
  const std::string powershell_args =
      "<-NoExit>\r\n<-Command>\r\n<$global:__KorvanePrompt = $function:prompt; function global:prompt { "
      "$p = $executionContext.SessionState.Path.CurrentFileSystemLocation.ProviderPath; "
      "$s = if ($global:__KorvanePrompt) { & $global:__KorvanePrompt } else { 'PS ' + $p + '> ' }; "
      "([char]27) + ']9;9;' + $p + ([char]7) + $s }>\r\n";
  struct Case {
    std::string command;
    std::string expected;  // arguments, then the prompt variables
  };
  // A command that brings its own arguments keeps them and gets no injected ones (cmd /k keeps /k,
  // pwsh -NoLogo gets no -Command). zsh gets nothing. Extra spaces and tabs are dropped, and
  // U+3000 and U+00A0 separate arguments as well.
  const Case cases[] = {
      {dir / "cmd", cmd_prompt},
      {(dir / "Windows\\System32\\CMD.EXE").string() + " /k", "</k>\r\n" + cmd_prompt},
      {dir / "pwsh", powershell_args + no_prompt},
      {dir / "powershell.exe", powershell_args + no_prompt},
      {(dir / "pwsh").string() + " -NoLogo", "<-NoLogo>\r\n" + no_prompt},
      {(dir / "zsh").string() + "  -l\t", "<-l>\r\n" + no_prompt},
      {(dir / "show").string() + "\u3000a\u00a0b", "<a>\r\n<b>\r\n" + no_prompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(open_terminal("kind", c.command).kind, 0);
    Stream stream("kind");
    const std::string output = stream.until("END");
    // An exact match, so any extra argument, variable or output fails the case.
    EXPECT_EQ(output, c.expected + "\r\nEND\r\n");
    close("kind");
  }
}

TEST(LocalTerminal, StartFailureNamesTheProgram) {
  const fs::path dir = scratch_dir("failures");
  // Owner read and write only: the file exists but cannot be executed.
  std::ofstream(dir / "not-executable") << "data\n";
  fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  const auto message = [](const std::string& program, const std::string& reason) {
    return "Couldn't start '" + program + "': " + reason +
           ". If it's a CLI rather than a shell, launch it inside one \u2014 e.g. 'cmd /k " + program +
           "' or 'powershell -NoExit -Command " + program + "'.";
  };
  struct Case {
    std::string command, expected;
  };
  // The reported program is the first word of the command (the flag is dropped), except for a
  // blank command, which is reported exactly as given.
  const Case cases[] = {
      {"/no/such/tool --flag", message("/no/such/tool", "No such file or directory")},
      {"no-such-tool-on-path", message("no-such-tool-on-path", "No such file or directory")},
      {"   ", message("   ", "No such file or directory")},
      {(dir / "not-executable").string(), message((dir / "not-executable").string(), "Permission denied")},
  };
  for (const Case& c : cases) {
    Reply r = open_terminal("failed", c.command);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, c.expected);
  }
  // Failed opens store no session, so a write under the same id finds none.
  Reply nothing_stored = write("failed", "x");
  EXPECT_EQ(nothing_stored.kind, 1);
  EXPECT_EQ(nothing_stored.payload.s, "Local session not found");
}

TEST(LocalTerminal, OutputBeforeTheStreamArrivesFirst) {
  const fs::path dir = scratch_dir("early");
  // The script prints before any stream exists, signals with a file and then blocks on read, so
  // nothing more is printed until the test writes.
  write_script(dir / "early", "echo early\ntouch \"$HOME/early.ready\"\nread line\necho \"late $line\"\nsleep 100\n");
  ASSERT_EQ(open_terminal("early", (dir / "early").string()).kind, 0);
  ASSERT_TRUE(test::eventually([] { return fs::exists(ScratchHome::dir() / "early.ready"); }));
  // Gives the library time to read the early output and hold it before the stream attaches.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  Stream stream("early");
  ASSERT_EQ(stream.reply().kind, 0);
  stream.until("early\r\n");
  ASSERT_FALSE(stream.items().empty());
  // Held output is handed over as the first message, ahead of anything printed later.
  EXPECT_EQ(stream.items().front(), "early\r\n");
  ASSERT_EQ(write("early", "now\r").kind, 0);
  EXPECT_NE(stream.until("late now").find("late now"), std::string::npos);
  close("early");
}

// Each line is 62 'a's plus CR LF, 64 bytes; 24576 lines come to 1572864 bytes, 1.5 MiB, more than
// the held limit.
TEST(LocalTerminal, HeldBackOutputKeepsTheNewestMegabyte) {
  const fs::path dir = scratch_dir("flood");
  // 1.5 MiB of 'a' lines (64 bytes with the terminal's CR LF), then a tail.
  write_script(dir / "flood",
               "i=0; while [ $i -lt 24576 ]; do echo "
               "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa; i=$((i+1)); done\n"
               "echo TAIL\ntouch \"$HOME/flood.ready\"\nsleep 100\n");
  ASSERT_EQ(open_terminal("flood", (dir / "flood").string()).kind, 0);
  ASSERT_TRUE(test::eventually([] { return fs::exists(ScratchHome::dir() / "flood.ready"); },
                               std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  Stream stream("flood");
  const std::string output = stream.until("TAIL\r\n");
  ASSERT_FALSE(stream.items().empty());
  // The held backlog arrives as one message cut to the limit. Since until stops at TAIL and the
  // total equals the limit, TAIL is inside that first message.
  EXPECT_EQ(stream.items().front().size(), local::kHeldOutputLimit);
  EXPECT_EQ(output.size(), local::kHeldOutputLimit);
  // The cut drops the oldest bytes: the last 'a' line and TAIL survive.
  EXPECT_TRUE(output.ends_with("a\r\nTAIL\r\n"));
  close("flood");
}

TEST(LocalTerminal, CloseKillsAndReapsTheProgramAndEndsTheStream) {
  pid_t pid = child_started_by([] { ASSERT_EQ(open_terminal("closing", "sleep 1000").kind, 0); });
  ASSERT_GT(pid, 0);
  Stream stream("closing");
  EXPECT_EQ(close("closing").kind, 0);
  // A zombie keeps its /proc entry, so the entry going away means the child was also reaped.
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(pid); })) << "/proc/" << pid << " stays";
  EXPECT_TRUE(stream.closed());

  // Closing twice is harmless.
  EXPECT_EQ(close("closing").kind, 0) << "closing an unknown id succeeds";
  for (Reply r : {write("closing", "x"), resize("closing", 80, 24)}) {
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, "Local session not found");
  }
  // A stream for an unknown id is refused with a message and its port is still sent an end
  // message.
  Stream unknown("closing");
  EXPECT_EQ(unknown.reply().kind, 1);
  EXPECT_EQ(unknown.reply().payload.s, "Local session not found");
  EXPECT_TRUE(unknown.closed()) << "the refused stream is ended";
}

TEST(LocalTerminal, ShellThatExitsByItselfLeavesNoZombie) {
  pid_t pid = child_started_by([] { ASSERT_EQ(open_terminal("exits", "bash --norc --noprofile").kind, 0); });
  ASSERT_GT(pid, 0);
  Stream stream("exits");
  // The shell exits by itself, with no close from the test.
  ASSERT_EQ(write("exits", "exit\r").kind, 0);
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(pid); })) << "/proc/" << pid << " stays";
  // The session stays until the GUI closes it.
  EXPECT_EQ(resize("exits", 90, 30).kind, 0);
  EXPECT_FALSE(stream.closed(std::chrono::milliseconds(200)));
  close("exits");
  EXPECT_TRUE(stream.closed());
}

// A write to a terminal whose program has gone answers with the system's
// error at once: the one waiting for room when the program exited, part of
// it written, and any that comes later. Such a write used to wait for ever,
// its thread spinning on a terminal that reports the hang-up but never room.
TEST(LocalTerminal, WriteToATerminalWhoseProgramHasGoneFailsAtOnce) {
  using std::chrono::steady_clock;
  constexpr auto kAtOnce = std::chrono::seconds(1);
  const std::string megabyte(1 << 20, 'x');
  pid_t pid = child_started_by([] { ASSERT_EQ(open_terminal("gone", "/bin/sh").kind, 0); });
  ASSERT_GT(pid, 0);
  // Without echo nothing comes back through the terminal, and without line
  // editing the bytes pile up unread until the terminal takes no more.
  ASSERT_EQ(write("gone", "stty -echo -icanon; sleep 0.4; exit\n").kind, 0);
  auto& gui = FakeGui::instance();
  // A port of its own lets this write stay unanswered while the test goes on, since the megabyte
  // cannot all be taken in.
  const DartPort waiting = gui.open_port();
  wire_korvane_api_local_terminal_write(waiting, wire_text("gone"), wire_bytes({megabyte.begin(), megabyte.end()}));
  // Time is measured from the moment the shell is gone, so only the delay of the answer counts.
  ASSERT_TRUE(test::eventually([&] { return !test::process_exists(pid); })) << "/proc/" << pid << " stays";
  const auto exited = steady_clock::now();
  // 20 s only bounds the wait; kAtOnce is the real expectation.
  const auto reply = gui.next_reply(waiting, std::chrono::seconds(20));
  gui.close_port(waiting);
  ASSERT_TRUE(reply) << "the write waiting when the shell exited never answered";
  EXPECT_LT(steady_clock::now() - exited, kAtOnce);
  EXPECT_EQ(reply->kind, 1);
  EXPECT_EQ(reply->payload.s, "Input/output error");

  // Both a byte that fits and a megabyte that cannot fit must fail just as fast.
  for (const std::string& text : {std::string("x"), megabyte}) {
    const auto started = steady_clock::now();
    const Reply later = write("gone", text);
    EXPECT_LT(steady_clock::now() - started, kAtOnce) << text.size() << " bytes";
    EXPECT_EQ(later.kind, 1) << text.size() << " bytes";
    EXPECT_EQ(later.payload.s, "Input/output error") << text.size() << " bytes";
  }
  close("gone");
}

// A program that prints and exits at once: its output reaches the stream,
// whether it arrives before the stream is attached or after.
TEST(LocalTerminal, LastWordsOfAProgramThatExitsAtOnceArrive) {
  const fs::path dir = scratch_dir("last-words");
  // Fifty rounds let the program's exit fall both before and after the stream attaches.
  for (int round = 0; round < 50; ++round) {
    const std::string words = "round " + std::to_string(round) + " over";
    // Different words each round keep one round's output from answering another.
    write_script(dir / "say", "echo '" + words + "'\n");
    ASSERT_EQ(open_terminal("last-words", (dir / "say").string()).kind, 0);
    Stream stream("last-words");
    EXPECT_NE(stream.until(words).find(words), std::string::npos) << "round " << round;
    close("last-words");
  }
}

// A program that prints faster than the reader wakes: what each wake-up
// reads goes on as one message, none larger than the bound, and nothing is
// lost or reordered.
TEST(LocalTerminal, AFloodOfOutputArrivesWholeAndInOrder) {
  const fs::path dir = scratch_dir("seq");
  constexpr int kLines = 200000;
  // The script waits for a line, so seq only starts once the stream is attached and all of its
  // output goes through the live stream.
  write_script(dir / "seq", "touch \"$HOME/seq.ready\"\nread line\necho __BEGIN__\nseq " +
                                std::to_string(kLines) + "\necho __END__\nsleep 100\n");
  ASSERT_EQ(open_terminal("seq", (dir / "seq").string()).kind, 0);
  ASSERT_TRUE(test::eventually([] { return fs::exists(ScratchHome::dir() / "seq.ready"); }));
  Stream stream("seq");
  ASSERT_EQ(write("seq", "go\r").kind, 0);
  const std::string output = stream.until("__END__\r\n", std::chrono::seconds(120));
  std::string expected = "__BEGIN__\r\n";
  for (int k = 1; k <= kLines; ++k) expected += std::to_string(k) + "\r\n";
  expected += "__END__\r\n";
  // Output before __BEGIN__, such as the echoed "go", is skipped.
  const size_t begin = output.find("__BEGIN__");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(output.substr(begin), expected);
  size_t largest = 0;
  for (const std::string& item : stream.items()) largest = std::max(largest, item.size());
  // Bounds every message, including those holding many lines read together.
  EXPECT_LE(largest, HandedOutput::kLargestPiece);
  close("seq");
}

TEST(LocalTerminal, ReopeningAnIdKillsTheOldProgram) {
  pid_t first = child_started_by([] { ASSERT_EQ(open_terminal("twice", "sleep 1000").kind, 0); });
  pid_t second = child_started_by([] { ASSERT_EQ(open_terminal("twice", "sleep 1000").kind, 0); });
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // The first program is killed and reaped; the second, now under the same id, keeps running.
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(first); }));
  EXPECT_TRUE(test::process_exists(second));
  close("twice");
  EXPECT_TRUE(test::eventually([&] { return !test::process_exists(second); }));
}

TEST(LocalTerminal, ProgramsInheritNoDescriptors) {
  // An open serial port of the library, and a descriptor of the host program
  // opened without close-on-exec.
  auto pair = test::open_pty_pair();
  // Connecting a serial session makes the library open the pty device itself.
  ASSERT_EQ(call([&](DartPort p) {
              wire_korvane_api_serial_connect(p, wire_text("inherit"),
                                              test::wire_serial_config(test::serial_config(pair.device)));
            }).kind,
            0);
  // Plain open, without O_CLOEXEC; UniqueFd closes it at the end of the test.
  UniqueFd host_file(::open("/dev/null", O_RDONLY));

  pid_t pid = child_started_by([] { ASSERT_EQ(open_terminal("inherit", "sleep 1000").kind, 0); });
  ASSERT_GT(pid, 0);
  std::set<std::string> inherited;
  // Each entry names one descriptor number the child holds open.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    inherited.insert(entry.path().filename());
  }
  // Exactly 0, 1 and 2: neither the serial descriptor nor the host's file may reach the child.
  EXPECT_EQ(inherited, (std::set<std::string>{"0", "1", "2"}));

  // The library's own descriptors carry the flag, so no other program that
  // the host starts inherits them either.
  for (const std::string& path : {pair.device, std::string("/dev/ptmx")}) {
    // Every descriptor this process holds on the serial device or on /dev/ptmx must have
    // close-on-exec set.
    for (int fd : test::descriptors_of(path)) EXPECT_TRUE(test::close_on_exec(fd)) << path << " as " << fd;
  }
  close("inherit");
  // Ends the serial session opened for this test.
  call([](DartPort p) { wire_korvane_api_serial_disconnect(p, wire_text("inherit")); });
}

}  // namespace
}  // namespace korvane
