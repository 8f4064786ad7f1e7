// ssh, scp and sftp, and rsync's remote shell: what reaches another host
// through ssh without running, loading or forwarding what the host did not
// ask for.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "policy/programs.h"
#include "policy/words.h"
#include "text_helpers.h"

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
// ssh runs "ssh -W HOST:PORT" to the jump host, which opens that connection.
constexpr Refusal kJumps{"J", "connects through a jump host, which opens the connection as -W does: a forward"};
constexpr Refusal kSshRefused[] = {
    kSetsSshOptions,
    kReadsSshOptions,
    {"I", "loads a PKCS#11 library, which runs its code"},
    {"E", "appends its log to a file"},
    {"L R D w W", "opens a forward (a listening port, a tunnel device or a connection from the host)"},
    kJumps,
    kForwardsTheAgent,
    {"K", "delegates the account's GSSAPI credentials to the server, as -A forwards the agent"},
    {"X Y", "forwards the X display"},
    {"M S O", "makes or commands a shared connection's control socket"},
};
constexpr Refusal kScpRefused[] = {kSetsSshOptions, kReadsSshOptions, kNamesItsSsh, kNamesItsServer,
                                   kJumps,          kForwardsTheAgent};
constexpr Refusal kSftpRefused[] = {
    kSetsSshOptions,
    kReadsSshOptions,
    kNamesItsSsh,
    kNamesItsServer,
    kJumps,
    kForwardsTheAgent,
    {"b", "runs the commands of a file, whose ! runs programs"},
};

// Whether scp and rsync read `operand` as a file on another host, as
// OpenSSH's colon() and rsync find one: a ":" before any "/", not first
// ("HOST:f", "u@HOST:f", "HOST::module", and the URLs "scp://h/f" and
// "rsync://h/m"). Only a plain host name before it counts: other text is
// taken for a file here, which for a destination refuses the copy rather
// than guess how each program reads it. ("[::1]:f" never gets here: the
// line's "[" is refused first.)
bool names_another_host(std::string_view operand) {
  const size_t separator = operand.find_first_of(":/");
  if (separator == std::string_view::npos || separator == 0 || operand[separator] != ':') return false;
  std::string_view host = operand.substr(0, separator);
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  auto host_byte = [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; };
  return !host.empty() && std::all_of(host.begin(), host.end(), host_byte);
}

std::optional<std::string> copies_here(std::string_view program, std::span<const std::string_view> operands) {
  if (operands.size() < 2 || names_another_host(operands.back())) return std::nullopt;
  return fmt::format("its destination {} is on this host, where {} would write it (copies to another host pass)",
                     operands.back(), program);
}

// scp's last operand is where it copies to.
std::optional<std::string> scp_destination(const Given& given) { return copies_here("scp", given.operands); }

// sftp with HOST:PATH (or sftp://HOST/PATH) downloads PATH into the working
// folder, or to the local name after it; a folder there would only be
// opened, but the policy cannot tell the two apart.
std::optional<std::string> sftp_download(const Given& given) {
  if (given.operands.empty()) return std::nullopt;
  if (given.operands.size() > 1) {
    return fmt::format("{} names a file on this host, which sftp would write", given.operands[1]);
  }
  std::string_view target = given.operands.front();
  bool path = false;
  if (ascii_lower(target.substr(0, 7)) == "sftp://") {
    path = target.find('/', 7) != std::string_view::npos;
  } else {
    path = target.find(':') != std::string_view::npos;
  }
  if (!path) return std::nullopt;
  return fmt::format("{} names a remote path, which sftp downloads to this host", given.operands.front());
}

// rsync runs its remote shell, and rsync at the other end, as programs it
// can be told; --daemon listens and --server writes what its input sends.
bool rsync_denied(std::string_view arg) {
  return (is_short_option(arg) && has_any_of(arg, "e")) ||
         starts_with_any(arg, std::to_array<std::string_view>({"--rsync-path", "--daemon", "--server"}));
}

// rsync's long options that take a value, which is the next word when no
// "=" gives it, and those of its letters that do (the rest of their word or
// the next one).
constexpr std::string_view kRsyncValued =
    "info debug stderr backup-dir suffix confine-root chmod checksum-choice cc block-size rsh rsync-path "
    "max-delete max-size min-size max-alloc partial-dir usermap groupmap chown timeout contimeout modify-window "
    "temp-dir compare-dest copy-dest link-dest compress-choice zc compress-level zl compress-threads zt "
    "skip-compress filter exclude exclude-from include include-from files-from copy-as address port sockopts "
    "outbuf remote-option out-format log-file log-file-format password-file early-input bwlimit stop-after "
    "stop-at write-batch only-write-batch read-batch protocol iconv checksum-seed";
constexpr std::string_view kRsyncValuedLetters = "Be@TfM";
// Its options that change files on this host whatever the destination.
constexpr Refusal kRsyncRefused[] = {
    {"log-file write-batch only-write-batch", "writes a file on this host"},
    {"remove-source-files remove-sent-files", "removes the files it sent from this host"},
    {"read-batch", "applies the changes of a batch file, also to this host"},
};

// rsync writes no file here: its last operand, the destination, names
// another host, and none of its options changes a local file.
std::optional<std::string> rsync_destination(std::span<const std::string_view> arguments) {
  std::vector<std::string_view> operands;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view w = arguments[i];
    if (w == "--") {
      operands.insert(operands.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, arguments.end());
      break;
    }
    if (w.size() < 2 || w[0] != '-') {
      operands.push_back(w);
    } else if (w.starts_with("--")) {
      const std::string_view name = long_option_name(w);
      for (const Refusal& r : kRsyncRefused) {
        if (in_list(r.options, name)) return fmt::format("`rsync`: --{} {}", name, r.why);
      }
      if (in_list(kRsyncValued, name) && w.find('=') == std::string_view::npos) ++i;
    } else {
      const size_t valued = w.find_first_of(kRsyncValuedLetters, 1);
      if (valued == w.size() - 1) ++i;  // else its value is the rest of the word, or there is none
    }
  }
  if (auto why = copies_here("rsync", operands)) return "`rsync`: " + *why;
  return std::nullopt;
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
    .check = scp_destination,
    .parsing = Parsing::GetoptInOrder,
};

constexpr ProgramRules kSftpRules{
    .name = "sftp",
    .short_options = "46AaCfhNpqrvB:b:c:D:F:i:J:l:o:P:R:S:s:X:",
    .refused = kSftpRefused,
    .check = sftp_download,
    .parsing = Parsing::GetoptInOrder,
};

constexpr DeniedWords kRsyncDenials{.programs = "rsync", .arguments = rsync_destination, .argument = rsync_denied};

}  // namespace korvane::mcp::rules
