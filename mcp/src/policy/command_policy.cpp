#include "policy/command_policy.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "hosts/config.h"
#include "policy/container_rules.h"
#include "policy/program_rules.h"
#include "policy/programs.h"
#include "policy/shell_reading.h"
#include "policy/words.h"
#include "text_helpers.h"
#include "unicode_text.h"
#include "util/result.h"

namespace korvane::mcp {

std::vector<std::string_view> command_words(std::string_view command) {
  std::vector<std::string_view> words;
  rules::for_each_word(command, [&](std::string_view word) { words.push_back(word); });
  return words;
}

namespace {

using rules::contains;
using rules::has_any_of;

enum class Mode { Full, Allowlist, Blocked };

Mode mode_of(const std::optional<std::string>& cmd_policy) {
  if (!cmd_policy || *cmd_policy == "full") return Mode::Full;
  if (*cmd_policy == "allowlist") return Mode::Allowlist;
  return Mode::Blocked;
}

// Programs that run other commands, open a shell or an editor, or change how
// and where a command runs: an allowlist entry for them would allow anything.
constexpr std::array<std::string_view, 71> kDeniedPrograms = {
    "sh",      "bash",     "zsh",     "dash",    "fish",   "ksh",     "csh",         "tcsh",   "ash",
    "busybox", "env",      "nice",    "nohup",   "time",   "timeout", "watch",       "xargs",  "eval",
    "exec",    "command",  "script",  "strace",  "ltrace", "gdb",     "python",      "python2", "python3",
    "perl",    "ruby",     "node",    "php",     "lua",    "awk",     "gawk",        "mawk",   "nawk",
    "sed",     "su",       "chroot",  "nsenter", "unshare", "setsid", "stdbuf",      "ionice", "chrt",
    "taskset", "flock",    "expect",  "socat",   "nc",     "ncat",    "netcat",      "screen", "tmux",
    "at",      "batch",    "crontab", "systemd-run", "wget", "npx",   "npm",         "vi",     "vim",
    "view",    "nano",     "emacs",   "ed",      "ex",     "less",    "more",        "man",
};

// More of the same kind: other shells and Debian's other names for the
// interpreters and editors above, and programs that start a given program or
// a shell under another user, group, limit, session, loader or build.
constexpr auto kDeniedLaunchers = std::to_array<std::string_view>({
    "rbash",       "mksh",        "yash",          "posh",        "pwsh",       "xonsh",
    "elvish",      "ssh-agent",   "setpriv",       "runuser",     "run-parts",  "sg",
    "newgrp",      "pkexec",      "sudoedit",      "capsh",       "prlimit",    "machinectl",
    "chpst",       "dbus-launch", "dbus-run-session", "ld.so",    "systemd-nspawn", "bwrap",
    "firejail",    "fakeroot",    "fakechroot",    "proot",       "setarch",    "linux32",
    "linux64",     "unbuffer",    "rlwrap",        "valgrind",    "catchsegv",  "nvim",
    "vim.tiny",    "vim.basic",   "vim.nox",       "vim.gtk",     "vim.gtk3",   "gvim",
    "rvim",        "rview",       "vimdiff",       "editor",      "sensible-editor", "sensible-pager",
    "pager",       "most",        "nodejs",        "tclsh",       "wish",       "luajit",
    "irb",         "jshell",      "java",          "guile",       "Rscript",    "julia",
    "perf",        "make",        "gmake",         "bmake",       "cmake",      "ninja",
    "numactl",     "parallel",    "sem",           "start-stop-daemon", "daemonize", "cpulimit",
    "entr",        "emacs-nox",   "emacs-gtk",     "emacs-lucid", "rnano",      "nvi",
    "elvis",       "jed",         "joe",           "mcedit",      "mc",         "red",
    "pg",          "ftp",         "tnftp",         "lftp",        "telnet",     "lldb",
    "cgexec",      "xdg-open",    "sensible-browser", "x-terminal-emulator", "xterm", "toybox",
    "nc.openbsd",  "nc.traditional", "byobu",      "original-awk", "pdksh",
});
// The shells' own commands that run the command or file they are given,
// load code or write a file: the login shell runs them in place of any
// program of that name ("noglob id" in zsh, "not id" in fish, "repeat 1 id"
// in zsh and tcsh, "trap id EXIT", "compgen -C id x", "enable -f x.so",
// "history -w .bashrc" and tcsh's "history -S", which empty the file,
// "zcompile f", and fish's "help" and "open", which start a browser).
constexpr auto kShellCommands = std::to_array<std::string_view>({
    "builtin",  "source",   ".",        "trap",      "fc",      "hist",     "enable", "emulate", "noglob",
    "nocorrect", "zpty",    "coproc",   "repeat",    "!",       "not",      "and",    "or",      "hup",
    "compgen",  "complete", "mapfile",  "readarray", "history", "zcompile", "help",   "open",    "funced",
    "funcsave", "vared",    "psub",
});

// The dynamic loader runs any program it is given: ld-linux.so.2,
// ld-linux-x86-64.so.2, ld-linux-aarch64.so.1 and so on.
constexpr std::string_view kLoaderPrefix = "ld-linux";

// Arguments that make find and its kin run commands or write files.
constexpr std::array<std::string_view, 9> kDeniedOptions = {
    "-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls",
};

// Long options that run a command or write a file, whatever the program;
// matched with abbreviations and extensions (see long_option_denied).
constexpr std::array<std::string_view, 15> kDeniedLongOptions = {
    "--exec",        "--checkpoint-action", "--to-command",    "--use-compress-program", "--rsh-command",
    "--remote-shell", "--upload-pack",      "--receive-pack",  "--config-env",           "--rmt-command",
    "--info-script", "--new-volume-script", "--rsh",           "--output",               "--remote-name",
};

// sudo and doas options, so that the program behind them is found.
constexpr std::string_view kSudoShortFlags = "ABHKNPSVbklnv";
constexpr std::string_view kSudoShortWithValue = "CTUghprtu";
constexpr std::array<std::string_view, 4> kSudoLongFlags = {"set-home", "background", "non-interactive",
                                                            "preserve-groups"};
constexpr std::array<std::string_view, 5> kSudoLongWithValue = {"user", "host", "group", "prompt", "close-from"};

// Control characters and everything a shell treats specially, except the
// glob and history characters that cannot start a second command.
bool is_refused_character(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'$': case U'&': case U'\'': case U'(': case U')': case U';':
    case U'<': case U'>': case U'\\': case U'`': case U'{': case U'|': case U'}':
      return true;
    default:
      return false;
  }
}

// The remote shell's pathname expansion turns a word into other words after
// the check: "c?f" can become the file "cIf" and "-fprin?" the option
// "-fprint", so no word may hold these.
constexpr std::string_view kGlobCharacters = "*?[";

std::string_view after_last_slash(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// The program a command runs and its arguments.
struct Invocation {
  std::string_view program;
  std::vector<std::string_view> arguments;
};

constexpr std::string_view kNotListed = "only its listed commands may run";
constexpr std::string_view kAssignment = "an environment assignment before the command is refused";

// The program a command runs, also behind sudo and doas, or why the command
// line is refused on the way there. The words a shell would expand into
// another program ("~user/x", zsh's "=name") were refused before it
// (shell_reading.h).
Result<Invocation> find_program(const std::vector<std::string_view>& words) {
  if (words.empty()) return Err{std::string(kNotListed)};
  if (words[0].find('=') != std::string_view::npos) return Err{std::string(kAssignment)};
  size_t program_word = 0;
  std::string_view program = after_last_slash(words[0]);
  auto becomes_program = [&](size_t j) {
    program_word = j;
    program = after_last_slash(words[j]);
  };
  while (program == "sudo" || program == "doas") {
    const std::string_view wrapper = program;
    size_t j = program_word + 1;
    bool unwrapped = false;
    while (!unwrapped) {
      if (j >= words.size()) return Invocation{};  // options only: no program, no arguments
      std::string_view w = words[j];
      const bool assigns = w.find('=') != std::string_view::npos;
      auto unknown = [&] { return Err{fmt::format("`{}`: {} is not an option the policy knows", wrapper, w)}; };
      if (!w.starts_with('-') && !assigns) {
        becomes_program(j);
        unwrapped = true;
      } else if (assigns && !w.starts_with("--")) {
        // An environment assignment, or a short option glued to "=".
        return w.starts_with('-') ? unknown() : Err{std::string(kAssignment)};
      } else if (w == "--") {
        if (j + 1 >= words.size()) return Invocation{};
        // sudo still reads NAME=value here as an environment assignment.
        if (words[j + 1].find('=') != std::string_view::npos) return Err{std::string(kAssignment)};
        becomes_program(j + 1);
        unwrapped = true;
      } else if (w.starts_with("--")) {
        std::string_view name = rules::long_option_name(w);
        if (contains(kSudoLongWithValue, name)) {
          j += assigns ? 1 : 2;
        } else if (contains(kSudoLongFlags, name)) {
          j += 1;
        } else {
          return unknown();
        }
      } else {
        std::string_view cluster = w.substr(1);
        size_t step = 1;
        for (size_t k = 0; k < cluster.size(); ++k) {
          if (kSudoShortFlags.find(cluster[k]) != std::string_view::npos) continue;
          if (kSudoShortWithValue.find(cluster[k]) == std::string_view::npos) return unknown();
          step = k + 1 == cluster.size() ? 2 : 1;  // the value is the next word or the rest of this one
          break;
        }
        j += step;
      }
    }
  }
  return Invocation{program, {words.begin() + static_cast<std::ptrdiff_t>(program_word) + 1, words.end()}};
}

// python3.11 -> python, bash-5.2 -> bash.
std::string_view base_name(std::string_view program) {
  size_t end = program.size();
  while (end > 0 && (is_ascii_digit(program[end - 1]) || program[end - 1] == '-' ||
                     program[end - 1] == '.')) {
    --end;
  }
  return program.substr(0, end);
}

// "--to-com" (an abbreviation), "--output-dir" (an extension) and "--re" (a
// stem) all reach a denied option; names shorter than 4 bytes are left alone.
bool long_option_denied(std::string_view arg) {
  std::string_view name = arg.substr(0, arg.find('='));
  if (name.size() < 4) return false;
  return std::any_of(kDeniedLongOptions.begin(), kDeniedLongOptions.end(), [&](std::string_view entry) {
    return entry.starts_with(name) || name.starts_with(entry);
  });
}

bool program_denied(std::string_view name) {
  return contains(kDeniedPrograms, name) || contains(kDeniedLaunchers, name) || contains(kShellCommands, name) ||
         name.starts_with(kLoaderPrefix);
}

// Why the program and its arguments are refused, or none.
std::optional<std::string> invocation_refusal(const Invocation& run) {
  if (program_denied(run.program) || program_denied(base_name(run.program))) {
    return fmt::format("`{}` runs other programs or a shell and is never allowed", run.program);
  }
  if (const rules::ProgramRules* known = rules::program_rules(run.program)) {
    if (auto why = rules::refusal(*known, run.arguments)) return fmt::format("`{}`: {}", run.program, *why);
  }
  const rules::DeniedWords* denied = rules::denied_words(run.program);
  if (denied && denied->arguments) {
    if (auto why = denied->arguments(run.arguments)) return why;
  }
  if (const containers::Tool* tool = containers::container_tool(run.program)) {
    if (auto why = containers::refusal(*tool, run.arguments)) return fmt::format("`{}`: {}", run.program, *why);
  }
  for (std::string_view arg : run.arguments) {
    if (contains(kDeniedOptions, arg) || (arg.starts_with("--") && long_option_denied(arg)) ||
        (denied && denied->argument && denied->argument(arg))) {
      return fmt::format("`{}`: {} runs a program, writes a file or reaches another host", run.program, arg);
    }
  }
  return std::nullopt;
}

std::string_view trim_spaces(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

bool entry_matches(std::string_view command, std::string_view raw_entry) {
  std::string_view entry = trim_unicode_space(raw_entry);
  if (entry.empty()) return false;
  if (entry.back() == '$') {
    std::string_view exact = trim_unicode_space_end(entry.substr(0, entry.size() - 1));
    return !exact.empty() && command == exact;
  }
  return command == entry || (command.starts_with(entry) && command.size() > entry.size() && command[entry.size()] == ' ');
}

}  // namespace

std::optional<std::string> command_refusal(std::string_view command, const std::vector<std::string>& cmd_allow) {
  if (!each_code_point(command, [](char32_t c) { return !is_refused_character(c); })) {
    return std::string("control characters and shell syntax (\" $ & ' ( ) ; < > \\ ` { | }) are refused");
  }
  if (has_any_of(command, kGlobCharacters)) {
    return std::string("*, ? and [ are refused: the remote shell would turn them into other words");
  }
  const std::vector<std::string_view> words = command_words(command);
  for (size_t i = 0; i < words.size(); ++i) {
    auto why = i == 0 ? rules::shell_reading_of_first(words[i]) : rules::shell_reading(words[i]);
    if (why) return why;
  }
  auto run = find_program(words);
  if (!run) return std::move(run).error();
  if (auto why = invocation_refusal(*run)) return why;
  std::string_view line = trim_spaces(command);
  auto listed = [&](const std::string& entry) { return entry_matches(line, entry); };
  if (std::any_of(cmd_allow.begin(), cmd_allow.end(), listed)) return std::nullopt;
  return std::string(kNotListed);
}

bool command_allowed(std::string_view command, const std::vector<std::string>& cmd_allow) {
  return !command_refusal(command, cmd_allow);
}

bool HostConfig::may_run(std::string_view command) const {
  switch (mode_of(cmd_policy)) {
    case Mode::Full: return true;
    case Mode::Allowlist: return command_allowed(command, cmd_allow);
    case Mode::Blocked: return false;
  }
  return false;
}

bool HostConfig::blocked() const { return mode_of(cmd_policy) == Mode::Blocked; }

bool HostConfig::may_write() const { return mode_of(cmd_policy) == Mode::Full; }

std::string HostConfig::blocked_reason() const {
  // A typo ("Allowlist") blocks as surely as "none" does; naming the value
  // and the accepted ones tells which it was.
  return fmt::format(" (its cmd_policy is \"{}\"; only \"full\" and \"allowlist\" let the agent in)",
                     cmd_policy.value_or(""));
}

std::string HostConfig::policy_denial(std::string_view command) const {
  if (mode_of(cmd_policy) == Mode::Blocked) return "agent commands are blocked on this host in Korvane" + blocked_reason();
  const auto why = command_refusal(command, cmd_allow);
  return "command not allowed on this host \u2014 " + why.value_or(std::string(kNotListed));
}

std::string HostConfig::read_denial() {
  return "reading files isn't allowed on this host \u2014 its Korvane policy limits the agent to specific commands";
}

std::string HostConfig::write_denial() {
  return "file uploads and port forwards aren't allowed on this host \u2014 its Korvane policy limits the agent to "
         "specific commands";
}

}  // namespace korvane::mcp
