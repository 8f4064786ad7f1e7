// Host command policy: the modes, the refusal texts and the allowlist test, and
// the steps of the line itself: its characters and words, sudo and doas, and
// the programs that are never allowed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hosts/config.h"
#include "policy/command_policy.h"
#include "policy/policy_cases.h"

namespace korvane::mcp {
namespace {

// The refusal of a blocked host names its policy value and the accepted ones.
std::string blocked(const std::string& policy) {
  return "agent commands are blocked on this host in Korvane (its cmd_policy is \"" + policy +
         "\"; only \"full\" and \"allowlist\" let the agent in)";
}
const std::string kNotListed = "command not allowed on this host \u2014 only its listed commands may run";

TEST(CommandPolicy, ModesComeFromTheExactPolicyText) {
  struct Case {
    std::optional<std::string> policy;
    bool runs_anything;
    bool writes;
    std::string denial;
  };
  const Case cases[] = {
      {std::nullopt, true, true, kNotListed}, {"full", true, true, kNotListed},
      {"allowlist", false, false, kNotListed}, {"Full", false, false, blocked("Full")},
      {"ALLOWLIST", false, false, blocked("ALLOWLIST")}, {"none", false, false, blocked("none")},
      {"", false, false, blocked("")},
  };
  for (const auto& c : cases) {
    // The list would allow "ls" in allowlist mode: full mode ignores it, blocked mode too.
    HostConfig h = host(c.policy, {"ls", "echo"});
    SCOPED_TRACE(c.policy.value_or("(absent)"));
    EXPECT_EQ(h.may_run("ls; rm -rf /\nid"), c.runs_anything);
    EXPECT_EQ(h.may_write(), c.writes);
    EXPECT_EQ(h.policy_denial(), c.denial);
  }
  EXPECT_TRUE(host("allowlist", {"ls"}).may_run("ls -la"));
  EXPECT_FALSE(host("allowlist").may_run("ls"));
  EXPECT_FALSE(host("allowlist", {"ls"}).may_write());
  EXPECT_EQ(HostConfig::read_denial(),
            "reading files isn't allowed on this host \u2014 its Korvane policy limits the agent to specific commands");
  EXPECT_EQ(HostConfig::write_denial(),
            "file uploads and port forwards aren't allowed on this host \u2014 its Korvane policy limits the agent "
            "to specific commands");
}

}  // namespace

namespace tables {

std::vector<AllowCase> allowlist_rows() {
  return {
      {{"ls"}, "ls", true},
      {{"ls"}, "ls -la /tmp", true},
      {{"ls"}, "  ls  ", true},
      {{"ls"}, "lsblk", false},
      {{"ls"}, "ls;id", false},
      {{"ls"}, "/bin/ls", false},
      {{"ls"}, "ls\t-l", false},
      {{"ls$"}, "ls", true},
      {{"ls$"}, " ls ", true},
      {{"ls$"}, "ls -la", false},
      {{"ls -la"}, "ls -la", true},
      {{"ls -la"}, "ls -la /tmp", true},
      {{"ls -la"}, "ls  -la", false},
      {{"  ls\u3000"}, "ls -l", true},  // entries are trimmed of Unicode white space
      {{"ls  $"}, "ls", true},
      {{"", "   ", "$", " $"}, "ls", false},
      {{"", "$", "ls"}, "ls", true},  // ignored entries do not stop the walk
      {{}, "ls", false},
      {{"ls"}, "", false},
      {{"ls"}, "    ", false},
      {{"FOO=1 ls", "FOO=1"}, "FOO=1 ls", false},
      {{"Ls"}, "ls", false},
  };
}

std::vector<AllowCase> character_rows() {
  std::vector<AllowCase> cases = {
      {{"echo"}, "echo $HOME", false},
      {{"cat"}, "cat a | grep b", false},
      {{"a"}, "a && b", false},
      {{"x"}, "x > f", false},
      {{"echo"}, "echo \"hi\"", false},
      {{"echo"}, "echo a\\b", false},
      {{"echo"}, std::string("echo a\0b", 8), false},
      {{"echo"}, "echo \x7f", false},
      {{"echo"}, "echo \xC2\x85", false},   // U+0085, a C1 control
      {{"echo"}, "echo \xC2\xA0x", true},   // U+00A0 is a word character
      {{"echo"}, "echo ! % ] ^ a~b a! a!=b x:~ \xE2\x80\x94", true},
  };
  for (char c : std::string("\"$&'()<>\\`{|};")) cases.push_back({{"echo"}, std::string("echo a") + c, false});
  return cases;
}

std::vector<AllowCase> denied_program_rows() {
  return {
      {{"python3.11"}, "python3.11 x.py", false},
      {{"/usr/bin/bash"}, "/usr/bin/bash", false},
      {{"bash5"}, "bash5", false},
      {{"bash-5.2"}, "bash-5.2 -c x", false},
      {{"vim"}, "vim f", false},
      {{"sudo"}, "sudo -u root bash", false},
      {{"sudo"}, "sudo sudo /usr/bin/doas vi", false},
      {{"sudo"}, "sudo -u root ls", true},
      {{"sudo"}, "sudo -s", false},
      {{"sudo"}, "sudo -i ls", false},
      {{"sudo"}, "sudo -E ls", false},
      {{"sudo"}, "sudo FOO=1 ls", false},
      {{"sudo"}, "sudo --login ls", false},
      {{"sudo"}, "sudo -u=root ls", false},
      {{"sudo"}, "sudo --user=root ls", true},
      {{"sudo"}, "sudo --user root --non-interactive ls", true},
      {{"sudo"}, "sudo --user=root sh", false},
      {{"sudo"}, "sudo -nu root ls", true},
      {{"sudo"}, "sudo -nuroot sh", false},
      {{"sudo"}, "sudo -u", true},
      {{"sudo"}, "sudo -u root", true},
      {{"sudo"}, "sudo -- ls", true},
      {{"sudo"}, "sudo -- /bin/sh", false},
      {{"sudo"}, "sudo --", true},
      // sudo reads NAME=value after "--" as an environment assignment too.
      {{"sudo"}, "sudo -- LD_PRELOAD=/tmp/x.so ls", false},
      {{"doas"}, "doas -u root ed", false},
      {{"12"}, "12 x", true},  // an all-digit name has an empty base name
  };
}

std::vector<AllowCase> program_word_rows() {
  std::vector<AllowCase> cases = {
      {{"sudo"}, "sudo /bin/ba?h P", false},
      {{"sudo"}, "sudo /bin/b[a]sh P", false},
      {{"sudo"}, "sudo /usr/bin/b*sh P", false},
      {{"sudo"}, "sudo -u root -- /usr/bin/ba[s]h P", false},
      {{"sudo"}, "sudo sudo /usr/bin/l? P", false},  // every unwrapped word, not only the last
      {{"l?"}, "l?", false},
      {{"/bin/l*"}, "/bin/l*", false},
      {{"sudo"}, "sudo =bash P", false},
      {{"~/bin/tool"}, "~/bin/tool", false},
      {{"sudo"}, "sudo ~root/x P", false},
      // A tilde in an argument becomes a path the policy never read.
      {{"ls"}, "ls ~/x ~root", false},
      {{"sudo"}, "sudo -u root -- ls ~/x", false},
      {{"git"}, "git log HEAD~3", true},
  };
  for (std::string launcher :
       {"rbash", "ssh-agent", "setpriv", "runuser", "run-parts", "sg", "pkexec", "sudoedit", "capsh", "prlimit",
        "machinectl", "chpst", "dbus-launch", "ld.so", "ld-linux.so.2", "/lib64/ld-linux-x86-64.so.2",
        "ld-linux-aarch64.so.1", "mksh", "newgrp", "dbus-run-session", "systemd-nspawn", "bwrap", "firejail",
        "fakeroot", "proot", "setarch", "unbuffer", "rlwrap", "valgrind", "nvim", "pwsh"}) {
    cases.push_back({{"sudo"}, "sudo " + launcher + " P", false});
    cases.push_back({{launcher}, launcher + " P", false});
  }
  return cases;
}

std::vector<AllowCase> glob_rows() {
  return {
      {{"tar"}, "tar -tf cIf /etc/hostname", true},  // reads the file cIf ...
      {{"tar"}, "tar c?f id - /etc/hostname", false},  // ... that c?f would become
      {{"tar"}, "tar -tf ./-I /etc/hostname", true},
      {{"tar"}, "tar -cf - -? id /etc/hostname", false},
      {{"find", "sort"}, "sort -o ./-fprint /dev/null", false},
      {{"find", "sort"}, "find /usr/bin/id -fprin? .bashrc", false},
      {{"ls"}, "ls /var/log/*.log", false},
      {{"ls"}, "ls [ab]", false},
      {{"sudo"}, "sudo ls /root/*", false},
      {{"ls"}, "ls a]b", true},
  };
}

// Words that one of the login shells reads otherwise than as themselves
// (sshd runs the line with the account's shell, which the policy does not
// know): each is refused with the word and the shell's rule.
std::vector<AllowCase> shell_word_rows() {
  return {
      {{"git"}, "git branch kvnew #x -l", false},
      {{"git"}, "git tag kvtag #x --list", false},
      {{"tar"}, "tar -xf kv.tar #x -O", false},
      {{"curl"}, "curl -s http://example.org/#top", false},  // tcsh: a comment inside a word
      {{"ls"}, "ls ~", false},
      {{"ls"}, "ls ~+/x", false},
      {{"ls"}, "ls ~-", false},
      {{"ls"}, "ls a=~/x", false},  // bash: a word shaped like an assignment
      {{"ls"}, "ls PATH+=x:~/y", false},
      {{"ls"}, "ls --a=~/x", true},  // not shaped like one: no shell expands it
      {{"ls"}, "ls x:~/y", true},
      {{"ls"}, "ls =ls", false},  // zsh: the path of the command ls
      {{"cut"}, "cut -d = -f1 f", true},  // a lone = stays itself
      {{"ls"}, "ls =1", false},  // tcsh: the directory stack
      {{"ls"}, "ls a!b", false},  // tcsh: history
      {{"ls"}, "ls !!", false},
      {{"ls"}, "ls ! a! a!=b", true},
      {{"ls"}, "ls %self", false},  // fish: its process id
      {{"ls"}, "ls %selfx a%self", true},
      {{"-c"}, "-c ls", false},  // the shell's own options
      {{"^ls^id"}, "^ls^id", false},  // tcsh: history substitution
      {{"ls"}, "ls a,b a^b HEAD^ a:b @x +x - -- . ..", true},
      // fish drops white space at a word's start: git would get --sort -l
      // and make the branch; sudo would run bash; ~ would become the home.
      {{"git"}, "git branch --sort \xE3\x80\x80 -l kvnew", false},  // U+3000
      {{"sudo"}, "sudo \xE2\x80\x83" "bash", false},                 // U+2003
      {{"ls"}, "ls \xE1\x9A\x80~", false},                           // U+1680
      {{"ls"}, "ls x \xE2\x80\xA8", false},                          // U+2028
      // No-break spaces and white space inside a word stay as they are.
      {{"ls"}, "ls \xC2\xA0x \xE2\x80\x87x \xE2\x80\xAFx a\xE3\x80\x80" "b", true},
  };
}

}  // namespace tables

namespace {

TEST(CommandPolicy, AllowlistEntriesMatchWholeWordsOrExactLines) { expect_cases(tables::allowlist_rows()); }

TEST(CommandPolicy, ShellSyntaxAndControlCharactersAreRefused) { expect_cases(tables::character_rows()); }

TEST(CommandPolicy, DeniedProgramsAreFoundBehindPathsVersionsAndSudo) { expect_cases(tables::denied_program_rows()); }

// Ways around the program test that ran a forbidden program as root when
// "sudo" was allowed: shell expansion of a program word, and launchers.
TEST(CommandPolicy, ProgramWordsTheShellExpandsAndLaunchersAreRefused) { expect_cases(tables::program_word_rows()); }

// The shell expands glob words after the check: a file made by one allowed
// command turns a harmless word of the next into a refused option.
TEST(CommandPolicy, WordsTheShellWouldExpandAreRefused) {
  expect_cases(tables::glob_rows());
  HostConfig listed = host("allowlist", {"ls"});
  EXPECT_EQ(listed.policy_denial("ls *.log"),
            "command not allowed on this host \u2014 *, ? and [ are refused: the remote shell would turn them into "
            "other words");
  EXPECT_EQ(listed.policy_denial("ls; id"), "command not allowed on this host \u2014 control characters and shell "
                                           "syntax (\" $ & ' ( ) ; < > \\ ` { | }) are refused");
  EXPECT_EQ(listed.policy_denial("id"), kNotListed);
  EXPECT_EQ(host("none").policy_denial("ls *"), blocked("none"));
}

// Words the login shells read otherwise: the rule that refuses each names
// the word and the shell.
TEST(CommandPolicy, WordsAShellReadsOtherwiseAreRefused) {
  expect_cases(tables::shell_word_rows());
  const std::pair<std::string, std::string> cases[] = {
      {"git branch kvnew #x -l", "the word #x: tcsh starts a comment at # even inside a word (bash, dash, zsh, ksh "
                                 "and fish at a word's start), so the program would not receive it or the words "
                                 "after it"},
      {"ls ~root", "the word ~root: the shells expand ~ at a word's start (to a home folder; ~+ and ~- to working "
                   "folders), so the program would receive another word"},
      {"ls a=~/x", "the word a=~/x: bash expands ~ after = and : in a word shaped like an assignment, so the "
                   "program would receive another word"},
      {"ls =ls", "the word =ls: zsh reads a word that begins with = as the path of the command it names (tcsh =N "
                 "as a folder of its stack), so the program would receive another word"},
      {"ls a!b", "the word a!b: tcsh reads ! followed by a character other than = as a history reference"},
      {"ls %self", "the word %self: fish reads %self as its own process number"},
      {"ls \xE3\x80\x80~", "the word \xE3\x80\x80~: fish drops the white space U+3000 that begins it, so the "
                          "program would receive another word or none"},
      {"-c ls", "the word -c: a line that begins with - is read by the shell as its own options"},
  };
  for (const auto& [command, why] : cases) {
    EXPECT_EQ(command_refusal(command, {"ls", "-c"}), why) << command;
  }
}

TEST(CommandPolicy, DebiansOtherNamesAndLaunchersAreDenied) {
  std::vector<AllowCase> cases;
  for (std::string command : {"vim.tiny f", "vim.basic f", "nodejs -e x", "tclsh", "tclsh8.6", "wish8.6",
                              "perf record id", "perf stat id", "make -f x", "numactl -- id", "parallel id ::: x",
                              "cmake -P x", "ninja -C x", "java -jar x", "emacs-nox f", "nc.openbsd -l 1",
                              "nc.traditional -e x", "lftp h", "original-awk x", "noglob id", "not id",
                              "repeat 1 id", "builtin eval id", "source f", ". f", "trap id EXIT", "emulate sh -c id",
                              "coproc id", "! id", "hup id", "help ls", "open id", "enable -f x.so y",
                              "compgen -C id x", "history -w .bashrc", "zcompile f"}) {
    std::string program = command.substr(0, command.find(' '));
    cases.push_back({{program}, command, false});
  }
  expect_cases(cases);
}

}  // namespace
}  // namespace korvane::mcp
