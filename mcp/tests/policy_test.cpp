// Host command policy: the modes, the refusal texts and the allowlist test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "policy.h"

namespace korvane::mcp {
namespace {

// Sets only the two policy fields and leaves the rest at their defaults. std::nullopt means the
// config has no policy at all, while "" is a policy that is present but empty; the cases below
// expect the first to run anything and the second to be blocked.
HostConfig host(std::optional<std::string> policy, std::vector<std::string> allow = {}) {
  HostConfig h;
  h.cmd_policy = std::move(policy);
  h.cmd_allow = std::move(allow);
  return h;
}

// Compared byte for byte against policy_denial(), so any change to the wording in the policy code
// fails these tests.
const std::string kBlocked = "agent commands are blocked on this host in Korvane";
const std::string kNotListed = "command not allowed on this host \u2014 only its listed commands may run";

// The policy text is matched exactly and by case: "Full" and "ALLOWLIST" fall into the blocked
// mode together with "none" and "".
TEST(CommandPolicy, ModesComeFromTheExactPolicyText) {
  struct Case {
    std::optional<std::string> policy;
    bool runs_anything;
    bool writes;
    std::string denial;
  };
  const Case cases[] = {
      {std::nullopt, true, true, kNotListed}, {"full", true, true, kNotListed},
      {"allowlist", false, false, kNotListed}, {"Full", false, false, kBlocked},
      {"ALLOWLIST", false, false, kBlocked},   {"none", false, false, kBlocked},
      {"", false, false, kBlocked},
  };
  // The same list {"ls", "echo"} is given to every mode, so any difference in the results comes
  // from the mode alone.
  for (const auto& c : cases) {
    // The list would allow "ls" in allowlist mode: full mode ignores it, blocked mode too.
    HostConfig h = host(c.policy, {"ls", "echo"});
    // The "(absent)" label keeps a failure of the nullopt row apart from one of the "" row, which
    // would otherwise print the same.
    SCOPED_TRACE(c.policy.value_or("(absent)"));
    // The line holds a ';' and a newline, so the allowlist refuses it even though "ls" is listed;
    // it passes only when there is no policy or the policy is "full".
    EXPECT_EQ(h.may_run("ls; rm -rf /\nid"), c.runs_anything);
    EXPECT_EQ(h.may_write(), c.writes);
    // Called without a line, it gives the mode's general text: kNotListed for full and allowlist,
    // kBlocked for every other policy text.
    EXPECT_EQ(h.policy_denial(), c.denial);
  }
  // Listing a program also lets it run with arguments; an empty list lets nothing run, and a
  // listed program still grants no writing.
  EXPECT_TRUE(host("allowlist", {"ls"}).may_run("ls -la"));
  EXPECT_FALSE(host("allowlist").may_run("ls"));
  EXPECT_FALSE(host("allowlist", {"ls"}).may_write());
  // Both denials are static and do not depend on a config, so they are checked once, outside the
  // loop.
  EXPECT_EQ(HostConfig::read_denial(),
            "reading files isn't allowed on this host \u2014 its Korvane policy limits the agent to specific commands");
  EXPECT_EQ(HostConfig::write_denial(),
            "file uploads and port forwards aren't allowed on this host \u2014 its Korvane policy limits the agent "
            "to specific commands");
}

// One row: the entries, the command line, and the result command_allowed is expected to give.
struct AllowCase {
  std::vector<std::string> allow;
  std::string command;
  bool allowed;
};

// The message wraps each entry in brackets so that empty entries and entries with spaces can be
// seen; for example {"", "ls"} prints "[][ls]".
void expect_cases(const std::vector<AllowCase>& cases) {
  for (const auto& c : cases) {
    std::string list;
    for (const auto& e : c.allow) list += "[" + e + "]";
    EXPECT_EQ(command_allowed(c.command, c.allow), c.allowed) << "command [" << c.command << "] list " << list;
  }
}

// An entry matches when the line is trimmed and its first words are the entry's words, separated
// by single spaces. An entry ending in "$" must match the whole line. Tabs and doubled spaces
// refuse the line. The match is case-sensitive. An entry that starts with an assignment such as
// "FOO=1" never matches. Entries left empty after trimming, or holding only "$", are skipped.
TEST(CommandPolicy, AllowlistEntriesMatchWholeWordsOrExactLines) {
  expect_cases({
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
  });
}

TEST(CommandPolicy, ShellSyntaxAndControlCharactersAreRefused) {
  // The length constructor keeps the NUL byte. Built from the literal alone, the string would stop
  // at "echo a" and test nothing.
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
      {{"echo"}, "echo ! # % = ] ^ ~ \xE2\x80\x94", true},
  };
  // Adds one row for each of the 14 shell characters in the string, placed after a letter, so that
  // the refusal does not depend on where the character sits in a word.
  for (char c : std::string("\"$&'()<>\\`{|};")) cases.push_back({{"echo"}, std::string("echo a") + c, false});
  expect_cases(cases);
}

// The denied base name is found after removing a directory and a version suffix ("3.11", "5",
// "-5.2"), and after each sudo or doas in front. sudo's -u and --user pass whether their value is
// joined or separate. -s, -i, -E, --login, "-u=root" and an assignment before the program are
// refused.
TEST(CommandPolicy, DeniedProgramsAreFoundBehindPathsVersionsAndSudo) {
  expect_cases({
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
  });
}

// Ways around the program test that ran a forbidden program as root when
// "sudo" was allowed: shell expansion of a program word, and launchers.
TEST(CommandPolicy, ProgramWordsTheShellExpandsAndLaunchersAreRefused) {
  // Glob characters, a leading "=" and a leading "~" in any word that ends up in the program's
  // place are refused, also when that word comes after "--" or a second sudo.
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
      // Tildes stay allowed in arguments: they become a path, never an option.
      {{"ls"}, "ls ~/x ~root", true},
      {{"sudo"}, "sudo -u root -- ls ~/x", true},
  };
  // Adds two rows for each of the 31 names, 62 in all: one run through sudo and one with the name
  // itself on the list. A listed launcher is still refused, so the list cannot override the denied
  // set.
  for (std::string launcher :
       {"rbash", "ssh-agent", "setpriv", "runuser", "run-parts", "sg", "pkexec", "sudoedit", "capsh", "prlimit",
        "machinectl", "chpst", "dbus-launch", "ld.so", "ld-linux.so.2", "/lib64/ld-linux-x86-64.so.2",
        "ld-linux-aarch64.so.1", "mksh", "newgrp", "dbus-run-session", "systemd-nspawn", "bwrap", "firejail",
        "fakeroot", "proot", "setarch", "unbuffer", "rlwrap", "valgrind", "nvim", "pwsh"}) {
    cases.push_back({{"sudo"}, "sudo " + launcher + " P", false});
    cases.push_back({{launcher}, launcher + " P", false});
  }
  expect_cases(cases);
}

// The shell expands glob words after the check: a file made by one allowed
// command turns a harmless word of the next into a refused option.
TEST(CommandPolicy, WordsTheShellWouldExpandAreRefused) {
  // The tar and sort/find pairs show why: a file that an allowed command creates could match a
  // later ?-word. *, ? and [ are refused anywhere in the line, but a lone ] passes because it
  // cannot open a bracket class.
  expect_cases({
      {{"tar"}, "tar -cf cIf /etc/hostname", true},  // makes the file cIf ...
      {{"tar"}, "tar c?f id - /etc/hostname", false},  // ... that c?f would become
      {{"tar"}, "tar -cf ./-I /etc/hostname", true},
      {{"tar"}, "tar -cf - -? id /etc/hostname", false},
      {{"find", "sort"}, "sort -o ./-fprint /dev/null", false},
      {{"find", "sort"}, "find /usr/bin/id -fprin? .bashrc", false},
      {{"ls"}, "ls /var/log/*.log", false},
      {{"ls"}, "ls [ab]", false},
      {{"sudo"}, "sudo ls /root/*", false},
      {{"ls"}, "ls a]b", true},
  });
  // When a glob is the only reason for a refusal, the denial names that reason; a line refused for
  // anything else gets the general text, and blocked mode gives kBlocked whatever the line is.
  HostConfig listed = host("allowlist", {"ls"});
  EXPECT_EQ(listed.policy_denial("ls *.log"),
            "command not allowed on this host \u2014 *, ? and [ are refused: the remote shell would turn them into "
            "other words");
  EXPECT_EQ(listed.policy_denial("ls; id"), kNotListed);
  EXPECT_EQ(host("none").policy_denial("ls *"), kBlocked);
}

// Each program has its own options that run a program or write a file, and every row of the table
// follows one of them.
TEST(CommandPolicy, ArgumentsThatRunOrWriteAreRefused) {
  // Long options are also refused in their abbreviated forms (--co=, --t=, --u=, --tra=, --ho=).
  // Short options are refused when joined into a cluster (-uox, -qutouch, -qH). An option can be
  // limited to one subcommand: -u is refused for git clone but passes for git push and git status.
  expect_cases({
      {{"tar"}, "tar xIf a.tar", false},
      {{"tar"}, "tar -xIf a.tar", false},
      {{"tar"}, "tar -F x", false},
      {{"tar"}, "tar --to-command=x", false},
      {{"tar"}, "tar xzf a.tar.gz", true},
      {{"tar"}, "tar x1If a", true},  // not letters only: no old-style cluster
      {{"find"}, "find . -name x -delete", false},
      {{"find"}, "find . -exec", false},
      {{"ls"}, "ls -fprint0", false},
      {{"git"}, "git log --output=x", false},
      {{"git"}, "git diff --output-indicator-new=+", false},
      {{"git"}, "git -c a.b=c log", false},
      {{"git"}, "git config -l", false},
      {{"git"}, "git log --grep config", false},
      {{"git"}, "git log -Ofile", false},
      {{"git"}, "git log -n 5", true},
      {{"cp"}, "cp --to-com=x a b", false},
      {{"cp"}, "cp --re a b", false},
      {{"cp"}, "cp --recursive a b", true},
      {{"cp"}, "cp --include a b", true},
      {{"cp"}, "cp --e a b", true},  // shorter than 4 bytes, "--" counted
      {{"ssh"}, "ssh -oProxyCommand=x h", false},
      {{"scp"}, "scp -F cfg a b", false},
      {{"ssh"}, "ssh -v h", true},
      {{"curl"}, "curl -o f u", false},
      {{"curl"}, "curl -sSLO u", false},
      {{"curl"}, "curl --trace-ascii f u", false},
      {{"curl"}, "curl --config=x u", false},
      {{"curl"}, "curl -sS u", true},
      {{"rsync"}, "rsync -avze x a b", false},
      {{"rsync"}, "rsync --rsync-path=x a b", false},
      {{"rsync"}, "rsync -avz a b", true},
      {{"docker"}, "docker run x", false},
      {{"podman"}, "podman exec x", false},
      {{"kubectl"}, "kubectl debug x", false},
      {{"docker"}, "docker ps", true},
      {{"kubectl"}, "kubectl get pods", true},
      // Options of allowed programs that run a program or write a file, in
      // every abbreviation GNU getopt and git take.
      {{"sort"}, "sort -S 1 -T /tmp --compress-program=id /etc/services", false},
      {{"sort"}, "sort -S 1 -T /tmp --compress-prog=id /etc/services", false},
      {{"sort"}, "sort --co=id x", false},
      {{"sort"}, "sort -o x y", false},
      {{"sort"}, "sort -uox y", false},
      {{"sort"}, "sort --o=x y", false},
      {{"sort"}, "sort --output x y", false},
      {{"sort"}, "sort -u -k2 -t, x", true},
      {{"git"}, "git clone -u touch file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone -qutouch file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone --upload-pack=touch file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone --u=touch file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone --template=/tmp/t file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone --t=/tmp/t file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone -ccore.fsmonitor=touch file:///tmp/x /tmp/c2", false},
      {{"git"}, "git clone --c core.fsmonitor=touch file:///tmp/x /tmp/c2", false},
      {{"git"}, "git fetch --upload-pack=touch origin", false},
      {{"git"}, "git ls-remote --u=touch /tmp/x", false},
      {{"git"}, "git archive --remote=/tmp/x --e=touch HEAD", false},
      {{"git"}, "git init --template=/tmp/t /tmp/r", false},
      {{"git"}, "git clone -q --depth 1 file:///tmp/x /tmp/c2", true},
      {{"git"}, "git push -u origin main", true},  // -u is clone's program only
      {{"git"}, "git status -uno", true},
      {{"tar"}, "tar -cvf /dev/null --index-file=.bashrc --show-transformed-names --transform=s,.*,id, /etc/hostname",
       false},
      {{"tar"}, "tar -cvf /dev/null --index-file=.bashrc --transform=s,^,id, /etc/hostname", false},
      {{"tar"}, "tar -cvf /dev/null --index-f=.bashrc /etc/hostname", false},
      {{"tar"}, "tar -xf a.tar --xform=s,a,b,", false},
      {{"tar"}, "tar -xf a.tar --tra=s,a,b,", false},
      {{"tar"}, "tar -tvf a.tar --totals", true},
      {{"journalctl", "systemctl status"}, "systemctl status -H user@host x", false},
      {{"systemctl status"}, "systemctl status -qH user@host x", false},
      {{"systemctl status"}, "systemctl status --host=user@host x", false},
      {{"systemctl status"}, "systemctl status --ho=user@host x", false},
      {{"systemctl status"}, "systemctl status -M box x", false},
      {{"systemctl status"}, "systemctl status --machine box x", false},
      {{"journalctl"}, "journalctl -H user@host", false},
      {{"journalctl"}, "journalctl --mach=box", false},
      {{"loginctl"}, "loginctl -H user@host", false},
      {{"busctl"}, "busctl --host user@host", false},
      {{"systemctl status"}, "systemctl status -l --no-pager nginx", true},
      {{"journalctl"}, "journalctl -u nginx -n 50 --merge", true},
      {{"sudo"}, "sudo -u root git config x", false},  // rules follow the unwrapped program
      {{"echo"}, "echo run", true},                     // rules belong to their program only
  });
}

}  // namespace
}  // namespace korvane::mcp
