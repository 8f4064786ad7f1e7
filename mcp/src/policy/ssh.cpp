// ssh, scp and sftp, and rsync's remote shell: what reaches another host
// through ssh without running, loading or forwarding what the host did not
// ask for.
#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

// ssh, scp and sftp pass ssh's options on: -o sets any of them (ProxyCommand,
// LocalCommand, KnownHostsCommand, Match exec and PKCS11Provider run or load
// programs) and -F reads them from a file. scp and sftp run ssh, and the
// server at the other end, as programs they can be told.
constexpr Refusal kSetsSshOptions{"o", "sets ssh options, which can name programs to run"};
constexpr Refusal kReadsSshOptions{"F", "reads ssh options from a file, which can name programs to run"};
constexpr Refusal kNamesItsSsh{"S", "runs the program it names in place of ssh"};
constexpr Refusal kNamesItsServer{"D", "runs the program it names as the server"};
constexpr Refusal kForwardsTheAgent{"A", "forwards the agent, whose keys then sign for the other host"};
constexpr Refusal kSshRefused[] = {
    kSetsSshOptions,
    kReadsSshOptions,
    {"I", "loads a PKCS#11 library, which runs its code"},
    {"E", "appends its log to a file"},
    {"L R D w W", "opens a forward (a listening port, a tunnel device or a connection from the host)"},
    kForwardsTheAgent,
    {"X Y", "forwards the X display"},
    {"M S O", "makes or commands a shared connection's control socket"},
};
constexpr Refusal kScpRefused[] = {kSetsSshOptions, kReadsSshOptions, kNamesItsSsh, kNamesItsServer,
                                   kForwardsTheAgent};
constexpr Refusal kSftpRefused[] = {
    kSetsSshOptions,
    kReadsSshOptions,
    kNamesItsSsh,
    kNamesItsServer,
    kForwardsTheAgent,
    {"b", "runs the commands of a file, whose ! runs programs"},
};

// rsync runs its remote shell, and rsync at the other end, as programs it
// can be told.
bool rsync_denied(std::string_view arg) {
  return (is_short_option(arg) && has_any_of(arg, "e")) || arg.starts_with("--rsync-path");
}

}  // namespace

// Their options as their usage lists them, read by BSD getopt: the first
// operand ends them, but ssh reads them again after the destination ("ssh h
// -o X"), and its command follows.
constexpr ProgramRules kSshRules{
    .name = "ssh",
    .short_options = "46AaCfGgKkMNnPqsTtVvXxYyB:b:c:D:E:e:F:I:i:J:L:l:m:O:o:p:Q:R:S:W:w:",
    .refused = kSshRefused,
    .parsing = Parsing::GetoptAfterFirstOperand,
};

constexpr ProgramRules kScpRules{
    .name = "scp",
    .short_options = "346ABCOpqRrsTvc:D:F:i:J:l:o:P:S:X:",
    .refused = kScpRefused,
    .parsing = Parsing::GetoptInOrder,
};

constexpr ProgramRules kSftpRules{
    .name = "sftp",
    .short_options = "46AaCfhNpqrvB:b:c:D:F:i:J:l:o:P:R:S:s:X:",
    .refused = kSftpRefused,
    .parsing = Parsing::GetoptInOrder,
};

constexpr DeniedWords kRsyncDenials{.programs = "rsync", .argument = rsync_denied};

}  // namespace korvane::mcp::rules
