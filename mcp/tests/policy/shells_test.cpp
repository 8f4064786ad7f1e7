// Host command policy: the remote shell hands the program the words the
// policy read. sshd runs a command as `SHELL -c LINE` with the account's
// login shell; each of the login shells Debian ships that is installed here
// (bash, dash, zsh, ksh, fish, tcsh) runs every passing line of the policy's
// tables and of a sweep of the characters a word may hold, with each
// program replaced by one that prints its arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "policy/command_policy.h"
#include "policy/policy_cases.h"
#include "run_dir.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

// Every line of the tables that the policy passes under its own list.
std::vector<std::string> passing_lines() {
  std::vector<std::string> lines;
  for (auto rows : {tables::allowlist_rows, tables::character_rows, tables::denied_program_rows,
                    tables::program_word_rows, tables::glob_rows, tables::shell_word_rows, tables::argument_rows}) {
    for (const AllowCase& row : rows()) {
      if (command_allowed(row.command, row.allow)) lines.push_back(row.command);
    }
  }
  for (auto forms : {tables::reading_forms, tables::container_reading_forms}) {
    for (const std::string& line : forms()) {
      const std::string program = line.substr(0, line.find(' '));
      if (command_allowed(line, {program})) lines.push_back(line);
    }
  }
  return lines;
}

// A sweep of the characters a word may hold (those the policy does not
// refuse outright): each alone, before, inside and after a letter, after a
// name and "=", after "=" and ":", and every pair; the words the policy
// passes, forty to a line of a program it has no record of.
std::vector<std::string> swept_lines() {
  const std::vector<std::string> characters = {"!", "#", "%", "+", ",", "-", ".", "/", ":", "=", "@", "]", "^",
                                               "_", "~", "\xC2\xA0", "\xE2\x80\x94", "\xEF\x98\x80",
                                               "\xE3\x80\x80", "\xE2\x80\xAF"};
  std::vector<std::string> words;
  for (const std::string& c : characters) {
    for (const std::string& word : {c, "a" + c, c + "a", "a" + c + "b", "x=" + c, "x=a:" + c, "--o=" + c, "-" + c,
                                    "%self" + c, "HEAD" + c + "1"}) {
      words.push_back(word);
    }
    for (const std::string& d : characters) {
      words.push_back(c + d);
      words.push_back("a" + c + d);
    }
  }
  std::vector<std::string> lines;
  size_t in_line = 0;
  for (const std::string& word : words) {
    if (!command_allowed("swept " + word, {"swept"})) continue;
    if (in_line % 40 == 0) lines.push_back("swept");
    lines.back() += " " + word;
    ++in_line;
  }
  return lines;
}

// A place where the shells run: `bin` holds the stand-in programs and is
// all of PATH; the working folder and HOME are empty.
struct Place {
  fs::path root = test_support::make_temp_dir("shells");
  fs::path bin = root / "bin";
  fs::path home = root / "home";
  fs::path work = root / "work";
  fs::path printer = root / "print-arguments";

  Place() {
    fs::create_directories(bin);
    fs::create_directories(home);
    fs::create_directories(work);
    std::ofstream(printer) << "#!/bin/sh\nfor word; do printf '%s\\0' \"$word\"; done\n";
    fs::permissions(printer, fs::perms::owner_all);
  }

  // The program `name` prints its arguments.
  void stand_in(const std::string& name) {
    const fs::path link = bin / name;
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(printer, link);
  }
};

struct ShellRun {
  std::vector<std::string> words;  // what the program received, separated by NUL
  std::string errors;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `shell -c line` in the place, its standard input at its end.
ShellRun run_in(const Place& place, const std::string& shell, const std::string& line) {
  const std::string name = fs::path(shell).filename().string();
  const std::string output = (place.root / ("stdout-" + name)).string();
  const std::string errors = (place.root / ("stderr-" + name)).string();
  const std::string path = "PATH=" + place.bin.string();
  const std::string home = "HOME=" + place.home.string();
  const std::string config = "XDG_CONFIG_HOME=" + (place.home / ".config").string();
  const std::string data = "XDG_DATA_HOME=" + (place.home / ".local/share").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, place.work.c_str());
  const char* argv[] = {shell.c_str(), "-c", line.c_str(), nullptr};
  const char* envp[] = {path.c_str(), home.c_str(), config.c_str(), data.c_str(), "LANG=C.UTF-8", "USER=nobody",
                        nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, shell.c_str(), &actions, nullptr, const_cast<char* const*>(argv),
                                  const_cast<char* const*>(envp));
  posix_spawn_file_actions_destroy(&actions);
  ShellRun result;
  if (spawned != 0) {
    result.errors = "could not start " + shell;
    return result;
  }
  int status = 0;
  waitpid(child, &status, 0);
  const std::string text = file_text(output);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    result.words.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  result.errors = file_text(errors);
  return result;
}

// fish's own functions stand in for ls and grep: they run the program with
// --color=auto before the line's words, a display option.
std::vector<std::string> fish_added(const std::string& shell, const std::string& program) {
  if (fs::path(shell).filename() == "fish" && (program == "ls" || program == "grep")) return {"--color=auto"};
  return {};
}

// A line whose program is one of the shells' own commands (echo) runs
// under another name, so that the stand-in receives its words: the shells
// read the words before they choose what runs them.
std::string with_stand_in_name(const std::string& line) {
  static const std::set<std::string> kBuiltins = {"echo", "printf", "test", "kill", "pwd", "true", "false"};
  const std::string program = line.substr(0, line.find(' '));
  return kBuiltins.count(program) ? program + "-program" + line.substr(program.size()) : line;
}

TEST(CommandPolicy, EachLoginShellHandsTheProgramThePolicysWords) {
  Place place;
  std::vector<std::string> lines;
  for (const std::string& line : passing_lines()) lines.push_back(with_stand_in_name(line));
  const std::vector<std::string> swept = swept_lines();
  ASSERT_GT(swept.size(), 5u);
  lines.insert(lines.end(), swept.begin(), swept.end());
  ASSERT_GT(lines.size(), 200u);
  for (const std::string& line : lines) {
    const std::vector<std::string_view> words = command_words(line);
    if (!words.empty()) place.stand_in(std::string(words.front()));
  }
  // Each shell in a thread of its own; the lines of one shell in order.
  std::vector<std::pair<std::string, std::future<std::vector<ShellRun>>>> runs;
  for (const char* name : {"bash", "dash", "zsh", "ksh", "fish", "tcsh"}) {
    const std::string shell = std::string("/bin/") + name;
    if (access(shell.c_str(), X_OK) != 0) continue;
    runs.emplace_back(shell, std::async(std::launch::async, [&place, &lines, shell] {
                        std::vector<ShellRun> results;
                        for (const std::string& line : lines) results.push_back(run_in(place, shell, line));
                        return results;
                      }));
  }
  const size_t shells = runs.size();
  for (auto& [shell, future] : runs) {
    const std::vector<ShellRun> results = future.get();
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::vector<std::string_view> words = command_words(lines[i]);
      std::vector<std::string> expected = words.empty() ? std::vector<std::string>{}
                                                         : fish_added(shell, std::string(words.front()));
      if (!words.empty()) expected.insert(expected.end(), words.begin() + 1, words.end());
      EXPECT_EQ(results[i].words, expected) << shell << " -c [" << lines[i] << "]: " << results[i].errors;
    }
  }
  // bash and dash come with every Debian system; the others with
  // tools/apt-packages.txt.
  EXPECT_GE(shells, 2u);
}

}  // namespace
}  // namespace korvane::mcp
