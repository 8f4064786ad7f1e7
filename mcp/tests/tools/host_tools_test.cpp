// The host command tools through the real korvane-mcp program against a real
// sshd on 127.0.0.1: one-shot commands, kept sessions, port forwards through
// them, and the policy checks on their way.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/mcp_process.h"
#include "support/not_ssh_peer.h"
#include "support/socket_reads.h"
#include "support/sshd_server.h"
#include "support/web_server.h"

namespace {

using korvane::mcp::test::Server;
using korvane::mcp::test::TempHome;
using Json = nlohmann::ordered_json;

// One sshd for the whole program, with a plain and a passphrase key allowed.
struct Peer {
  korvane::test::SshdServer sshd;
  korvane::test::TempDir keys;
  std::filesystem::path plain_key;
  std::filesystem::path locked_key;

  Peer() {
    plain_key = korvane::test::make_key(keys.path(), "plain", "ed25519");
    locked_key = korvane::test::make_key(keys.path(), "locked", "ecdsa", "key-passphrase");
    sshd.authorize(plain_key);
    sshd.authorize(locked_key);
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

// The refusal of a blocked host names its policy value and the accepted ones.
std::string blocked_text(const std::string& policy) {
  return "agent commands are blocked on this host in Korvane (its cmd_policy is \"" + policy +
         "\"; only \"full\" and \"allowlist\" let the agent in)";
}
const std::string kRefused = "command not allowed on this host \u2014 ";
const std::string kNotListedText = kRefused + "only its listed commands may run";

// An inventory host on the test sshd, with the given auth and extra members.
Json host(const std::string& id, Json auth, Json extra = Json::object()) {
  Json h = {{"id", id}, {"hostname", "127.0.0.1"}, {"port", peer().sshd.port()},
            {"username", peer().sshd.user()}, {"auth", std::move(auth)}};
  for (auto& [key, value] : extra.items()) h[key] = value;
  return h;
}

Json key_auth(const std::filesystem::path& path) { return {{"type", "key"}, {"key_path", path.string()}}; }

// The first host that signs in: by password where the sshd takes passwords
// (as root), else by key.
Json sign_in_auth() {
  if (!peer().sshd.password().empty()) return {{"type", "password"}, {"password", peer().sshd.password()}};
  return key_auth(peer().plain_key);
}

void write_hosts(const TempHome& home, const Json& hosts) { home.write_inventory(Json{{"hosts", hosts}}.dump()); }

// One tools/call and its reply.
Json call(Server& server, const std::string& tool, const Json& arguments = Json::object()) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  std::string line = server.read_line(std::chrono::seconds(120));
  Json reply = Json::parse(line, nullptr, false);
  EXPECT_FALSE(reply.is_discarded()) << line.substr(0, 300);
  return reply;
}

// The text of a successful tool result.
std::string ok_text(const Json& reply) {
  EXPECT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
  if (!reply.contains("result")) return "";
  EXPECT_EQ(reply["result"]["isError"], false) << reply["result"]["content"][0]["text"];
  return reply["result"]["content"][0]["text"];
}

// The text of a tool result marked as an error.
std::string error_text(const Json& reply) {
  if (!reply.contains("result") || reply["result"]["isError"] != true) {
    ADD_FAILURE() << "not a tool failure: " << reply.dump().substr(0, 300);
    return "";
  }
  return reply["result"]["content"][0]["text"];
}

// The message of a JSON-RPC error reply with the given code.
std::string rpc_error(const Json& reply, int code) {
  if (!reply.contains("error")) {
    ADD_FAILURE() << "not a JSON-RPC error: " << reply.dump().substr(0, 300);
    return "";
  }
  EXPECT_EQ(reply["error"]["code"], code);
  return reply["error"]["message"];
}

TEST(SshExec, RunsOneCommandWithEverySignInAndReturnsBothOutputs) {
  TempHome home;
  home.write_file("keys/id", korvane::test::read_text(peer().plain_key));
  write_hosts(home, Json::array({
                        host("first", sign_in_auth()),
                        host("tilde", key_auth("~/keys/id")),
                        host("locked", {{"type", "key"}, {"key_path", peer().locked_key.string()},
                                        {"passphrase", "key-passphrase"}}),
                    }));
  Server server(home);
  for (const std::string id : {"first", "tilde", "locked"}) {
    // A command that succeeds answers with its standard output, then its
    // standard error.
    EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", id}, {"command", "echo err >&2; echo out-$((6*7))"}})),
              "out-42\nerr\n")
        << id;
  }
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "first"}, {"command", "printf '\\377ok'"}})),
            "\xEF\xBF\xBDok");  // invalid UTF-8 replaced
  EXPECT_EQ(ok_text(call(server, "session_list")), "{\n  \"sessions\": []\n}");  // nothing kept
}

// An sshd on ::1 alone, for hosts written as IPv6 addresses; started on
// first use and stopped at exit.
struct Ipv6Peer {
  korvane::test::SshdServer sshd;
  Ipv6Peer() : sshd({}, "::1") { sshd.authorize(peer().plain_key); }
};

korvane::test::SshdServer& ipv6_sshd() {
  static Ipv6Peer p;
  return p.sshd;
}

// A host written as people write IPv6 beside a port, "[::1]", is the host
// written bare: both run commands, and the second finds the key the first
// trusted under the one known_hosts label, "::1:port".
TEST(SshExec, ReachesAnIPv6HostWrittenBareOrInBrackets) {
  auto& sshd = ipv6_sshd();
  TempHome home;
  Json hosts = Json::array();
  for (const auto& [id, hostname] : {std::pair{"bare", "::1"}, std::pair{"bracketed", "[::1]"}}) {
    hosts.push_back({{"id", id}, {"hostname", hostname}, {"port", sshd.port()}, {"username", sshd.user()},
                     {"auth", key_auth(peer().plain_key)}});
  }
  write_hosts(home, hosts);
  Server server(home);
  for (const std::string id : {"bare", "bracketed"}) {
    EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", id}, {"command", "echo reached"}})), "reached\n") << id;
  }
  std::string known = korvane::test::read_text(home.path() / ".korvane" / "known_hosts");
  EXPECT_EQ(known.rfind("::1:" + std::to_string(sshd.port()) + " ", 0), 0u) << known;
  EXPECT_EQ(std::count(known.begin(), known.end(), '\n'), 1) << known;
}

constexpr const char* kNulCommandText =
    "the command holds a NUL byte at byte 6, which a command cannot carry; nothing was run";

// A command that fails is a failure that shows both outputs and its exit
// code, through ssh_exec and through a kept session alike.
TEST(SshExec, FailingCommandsAreErrorsWithTheirOutputAndExitCode) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  const std::pair<std::string, std::string> cases[] = {
      {"false", "[exit code: 1]"},
      {"LC_ALL=C ls /nonexistent", "ls: cannot access '/nonexistent': No such file or directory\n[exit code: 2]"},
      {"echo out; echo err >&2; exit 3", "out\nerr\n[exit code: 3]"},
      {"printf partial; printf oops >&2; exit 255", "partial\noops\n[exit code: 255]"},
      // A command killed by a signal has no exit status: no success either.
      {"echo before; kill -9 $$; echo after", "before\n[killed by signal KILL]"},
      {"echo before; kill -TERM $$; echo after", "before\n[killed by signal TERM]"},
  };
  for (const auto& [command, expected] : cases) {
    EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "box"}, {"command", command}})), expected) << command;
    EXPECT_EQ(error_text(call(server, "session_exec", {{"session", session}, {"command", command}})), expected)
        << command;
  }
  // A command holding NUL would run cut short at it (or with it dropped).
  EXPECT_EQ(rpc_error(call(server, "session_exec", {{"session", session}, {"command", std::string("echo a\0b", 8)}}),
                      -32602),
            kNulCommandText);
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", session}, {"command", "true"}})), "");
}

TEST(SshExec, RefusalsAndConnectFailures) {
  TempHome home;
  const uint16_t closed_port = korvane::test::free_loopback_port();
  Json unreachable = host("unreachable", sign_in_auth());
  unreachable["port"] = closed_port;
  Json allowlisted_unreachable = unreachable;
  allowlisted_unreachable["id"] = "listed";
  allowlisted_unreachable["cmd_policy"] = "allowlist";
  allowlisted_unreachable["cmd_allow"] = Json::array({"uptime"});
  write_hosts(home, Json::array({
                        unreachable,
                        allowlisted_unreachable,
                        host("blocked", sign_in_auth(), {{"cmd_policy", "none"}}),
                        host("bad-password", {{"type", "password"}, {"password", "wrong"}}),
                        host("missing-key", key_auth("~/no/such/key")),
                        host("wrong-passphrase", {{"type", "key"}, {"key_path", peer().locked_key.string()},
                                                  {"passphrase", "nope"}}),
                        host("dup", sign_in_auth()),
                        host("dup", key_auth("~/no/such/key")),
                    }));
  Server server(home);
  // Refused by the policy before any connection: the host's port is closed,
  // so a connect would have failed differently.
  EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "listed"}, {"command", "id"}})), kNotListedText);
  EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "blocked"}, {"command", "true"}})), blocked_text("none"));
  EXPECT_EQ(error_text(call(server, "session_open", {{"host", "blocked"}})), blocked_text("none"));
  EXPECT_EQ(rpc_error(call(server, "ssh_exec", {{"host", "unreachable"}, {"command", std::string("echo a\0b", 8)}}),
                      -32602),
            kNulCommandText);
  EXPECT_TRUE(error_text(call(server, "ssh_exec", {{"host", "listed"}, {"command", "uptime"}}))
                  .starts_with("connect failed: SSH connection error: "));
  EXPECT_TRUE(error_text(call(server, "ssh_exec", {{"host", "unreachable"}, {"command", "true"}}))
                  .starts_with("connect failed: SSH connection error: "));
  if (!peer().sshd.password().empty()) {
    EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "bad-password"}, {"command", "true"}})),
              "connect failed: SSH authentication failed: Authentication failed for user '" + peer().sshd.user() +
                  "' (tried: password; the server accepts: publickey, password)");
  }
  // Why the key could not be read, without its path.
  EXPECT_EQ(error_text(call(server, "session_open", {{"host", "missing-key"}})),
            "cannot read key for host 'missing-key': No such file or directory (os error 2)");
  EXPECT_TRUE(error_text(call(server, "ssh_exec", {{"host", "wrong-passphrase"}, {"command", "true"}}))
                  .starts_with("connect failed: Invalid key format: "));
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "dup"}, {"command", "echo first"}})), "first\n");

  for (const std::string tool : {"ssh_exec", "session_open"}) {
    EXPECT_EQ(rpc_error(call(server, tool, {{"host", "Dup"}, {"command", "true"}}), -32602), "unknown host id: Dup");
  }
  EXPECT_EQ(rpc_error(call(server, "ssh_exec", {{"host", 42}}), -32602), "missing 'host'");
  EXPECT_EQ(rpc_error(call(server, "ssh_exec", {{"host", "dup"}}), -32602), "missing 'command'");
  EXPECT_EQ(rpc_error(call(server, "session_exec", {{"session", "x"}, {"command", "true"}}), -32602),
            "'session' is not a valid session id");

  auto finished = server.finish();
  const std::string expanded = (home.path() / "no/such/key").string();
  EXPECT_NE(finished.err.find("cannot read key file " + expanded +
                              " for host 'missing-key': No such file or directory (os error 2)\n"),
            std::string::npos)
      << finished.err;
  EXPECT_EQ(finished.err.find("key-passphrase"), std::string::npos);
}

// A directory the server's account may write to (the tests may run as root
// while sshd signs in another account).
struct SharedDir {
  korvane::test::TempDir dir;
  SharedDir() { peer().sshd.give_to_user(dir.path()); }
  std::string path(const std::string& name = "") const { return (dir.path() / name).string(); }
};

// Requests an allowlist lets through by name but that would run another
// program or write a file of the assistant's choosing are refused before
// anything reaches the host: no file appears where each would have written.
TEST(SshExec, AllowlistedProgramsRunNothingElse) {
  SharedDir dir;
  const std::string d = dir.path();
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth(),
                                      {{"cmd_policy", "allowlist"},
                                       {"cmd_allow", Json::array({"ls", "tar", "sort", "git", "find"})}})}));
  Server server(home);
  const std::string glob_text =
      "command not allowed on this host \u2014 *, ? and [ are refused: the remote shell would turn them into other "
      "words";
  const std::pair<std::string, std::string> refused[] = {
      {"git clone -u touch file://" + d + "/ran " + d + "/clone", kRefused + "`git`: clone is not one of the "
                                                                             "subcommands that only read"},
      {"git clone --u=touch file://" + d + "/ran " + d + "/clone", kRefused + "`git`: clone is not one of the "
                                                                              "subcommands that only read"},
      {"tar -cvf /dev/null --index-file=" + d + "/index --transform=s,^,id, /etc/hostname",
       kRefused + "`tar`: -c writes an archive"},
      {"sort -o " + d + "/sorted /etc/hostname", kRefused + "`sort`: -o writes its output to a file"},
      {"find /etc/hostname -fprin? " + d + "/found", glob_text},
      {"tar -cf " + d + "/a?c /etc/hostname", glob_text},
  };
  for (const auto& [command, text] : refused) {
    EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "box"}, {"command", command}})), text) << command;
  }
  // The host runs what the list allows, and nothing was written.
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "box"}, {"command", "ls -A " + d}})), "");
  EXPECT_TRUE(std::filesystem::is_empty(d));
}

// A TCP port on 127.0.0.1 that tells whether anyone connected to it.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  bool accepted_any() const {
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, 0) > 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Programs an admin lists to look around, asked to write a file, run a
// program, reach another host or change the system: each is refused before
// anything reaches the host, and nothing was written, run or reached.
TEST(SshExec, ProgramsListedToLookAroundWriteRunAndReachNothing) {
  SharedDir dir;
  const std::string d = dir.path();
  // What a run program would leave behind.
  {
    std::ofstream script(dir.path("run.sh"));
    script << "#!/bin/sh\ntouch " << d << "/ran\ncat\n";
  }
  std::filesystem::permissions(dir.path("run.sh"), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_read |
                                                       std::filesystem::perms::others_exec);
  // A listener no request may reach.
  Listener listener;
  char name_before[256] = {};
  gethostname(name_before, sizeof name_before - 1);

  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth(),
                                      {{"cmd_policy", "allowlist"},
                                       {"cmd_allow", Json::array({"tree", "shuf", "uniq", "xxd", "ss", "journalctl",
                                                                  "curl", "sort", "hostname", "date", "ip", "ssh",
                                                                  "scp", "sftp", "docker", "podman", "kubectl"})}})}));
  Server server(home);
  const std::string port = std::to_string(listener.port());
  const std::string url = "127.0.0.1:" + port;
  const std::pair<std::string, std::string> refused[] = {
      // Writes a file.
      {"tree -o " + d + "/tree /etc/hostname", "`tree`: -o writes its output to a file"},
      {"shuf -e x -o " + d + "/shuf", "`shuf`: -o writes its output to a file"},
      {"uniq /etc/hostname " + d + "/uniq", "`uniq`: its second operand is an output file"},
      {"xxd -r -p /etc/hostname " + d + "/xxd", "`xxd`: its second operand is an output file"},
      {"ss -t --dia=" + d + "/ss", "`ss`: --diag writes a dump to a file"},
      {"journalctl -n 1 --cursor-file=" + d + "/cursor", "`journalctl`: --cursor-file writes the cursor to a file"},
      {"curl -s --etag-s " + d + "/etag http://" + url + "/", "`curl`: --etag-save writes a file"},
      // Runs a program.
      {"sort -S 1 -T " + d + " --compress-p=" + d + "/run.sh /etc/services", "`sort`: --compress-program runs a program"},
      {"ip netns exec n " + d + "/run.sh", "`ip`: netns exec is not one of its reading forms (list list-id identify pids)"},
      {"ip - 1 netns exec n " + d + "/run.sh",
       "`ip`: netns exec is not one of its reading forms (list list-id identify pids)"},
      {"ssh -vo ProxyCommand=" + d + "/run.sh h", "`ssh`: -o sets ssh options, which can name programs to run"},
      {"scp -S " + d + "/run.sh /etc/hostname h:x", "`scp`: -S runs the program it names in place of ssh"},
      {"sftp -D " + d + "/run.sh", "`sftp`: -D runs the program it names as the server"},
      {"podman --runtime " + d + "/run.sh info", "`podman`: --runtime chooses a program podman runs"},
      {"kubectl --kubeconfig=" + d + "/run.sh get pods",
       "`kubectl`: --kubeconfig chooses another configuration, whose credential programs run"},
      {"docker save -o " + d + "/image.tar busybox", "`docker`: save is not one of its reading verbs"},
      // Reaches another host or service.
      {"curl -s gopher://" + url + "/_x", "`curl`: the URL gopher://" + url + "/_x is not http or https"},
      {"curl -s Gopher:/" + url + "/_x", "`curl`: the URL Gopher:/" + url + "/_x is not http or https"},
      {"curl -s dict%2elocalhost:" + port + "/x", "`curl`: the URL dict%2elocalhost:" + port + "/x is not http or https"},
      // Changes the system.
      {"hostname korvane-policy-test", "`hostname`: an operand sets the host name"},
      {"date -s 2001-01-01", "`date`: -s sets the clock"},
  };
  for (const auto& [command, why] : refused) {
    EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "box"}, {"command", command}})), kRefused + why) << command;
  }
  // The host runs the reading forms, and nothing was written, run or reached.
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "box"}, {"command", "uniq " + d + "/run.sh"}})),
            "#!/bin/sh\ntouch " + d + "/ran\ncat\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(d)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"run.sh"});
  EXPECT_FALSE(listener.accepted_any());
  char name_after[256] = {};
  gethostname(name_after, sizeof name_after - 1);
  EXPECT_STREQ(name_after, name_before);
}

// What the shell never passes on, copies onto this host, jump hosts,
// redirects and bare repositories: each is refused before anything reaches
// the host, so no file appears and no port is reached.
TEST(SshExec, DroppedWordsCopiesHereJumpsAndRedirectsAreRefused) {
  SharedDir dir;
  const std::string d = dir.path();
  Listener listener;
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth(),
                                      {{"cmd_policy", "allowlist"},
                                       {"cmd_allow", Json::array({"ls", "git", "tar", "scp", "sftp", "ssh", "curl",
                                                                  "rsync"})}})}));
  Server server(home);
  const std::string port = std::to_string(listener.port());
  const std::string sshd = peer().sshd.user() + "@127.0.0.1";
  const std::string sshd_port = std::to_string(peer().sshd.port());
  const std::string here = "is on this host, where scp would write it (copies to another host pass)";
  const std::string jump = "-J connects through a jump host, which opens the connection as -W does: a forward";
  const std::pair<std::string, std::string> refused[] = {
      {"git -C " + d + " branch kvnew #x -l",
       "the word #x: tcsh starts a comment at # even inside a word (bash, dash, zsh, ksh and fish at a word's "
       "start), so the program would not receive it or the words after it"},
      {"tar -xf " + d + "/kv.tar #x -O",
       "the word #x: tcsh starts a comment at # even inside a word (bash, dash, zsh, ksh and fish at a word's "
       "start), so the program would not receive it or the words after it"},
      {"ls ~", "the word ~: the shells expand ~ at a word's start (to a home folder; ~+ and ~- to working folders), "
               "so the program would receive another word"},
      {"git -C " + d + " branch --sort \xE3\x80\x80 -l kvnew",
       "the word \xE3\x80\x80: fish drops the white space U+3000 that begins it, so the program would receive "
       "another word or none"},
      {"scp /etc/hostname " + d + "/.bashrc", "`scp`: its destination " + d + "/.bashrc " + here},
      {"scp -P " + sshd_port + " " + sshd + ":/etc/hostname " + d + "/copied",
       "`scp`: its destination " + d + "/copied " + here},
      {"sftp -P " + sshd_port + " " + sshd + ":/etc/hostname",
       "`sftp`: " + sshd + ":/etc/hostname names a remote path, which sftp downloads to this host"},
      {"rsync -a /etc/hostname " + d + "/synced",
       "`rsync`: its destination " + d + "/synced is on this host, where rsync would write it (copies to another "
       "host pass)"},
      {"ssh -J " + sshd + ":" + sshd_port + " -p " + port + " 127.0.0.1", "`ssh`: " + jump},
      {"scp -J " + sshd + ":" + sshd_port + " /etc/hostname 127.0.0.1:x", "`scp`: " + jump},
      {"ssh -K 127.0.0.1", "`ssh`: -K delegates the account's GSSAPI credentials to the server, as -A forwards the "
                           "agent"},
      {"curl -sL http://127.0.0.1:" + port + "/", "`curl`: -L follows redirects to other protocols than http and "
                                                  "https (ftp by default): add --proto-redir -all,http,https"},
      {"curl -s --location-trusted -u a:b http://127.0.0.1:" + port + "/",
       "`curl`: --location-trusted sends the credentials to whatever host a redirect names"},
      {"git --git-dir=" + d + "/inner.git log", "`git`: --git-dir uses the repository it names even when bare, whose "
                                                "configuration can run programs"},
      {"git -C " + d + " --bare status", "`git`: --bare uses the repository it names even when bare, whose "
                                         "configuration can run programs"},
  };
  for (const auto& [command, why] : refused) {
    EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "box"}, {"command", command}})), kRefused + why) << command;
  }
  // The host runs what passes, and nothing was written or reached.
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "box"}, {"command", "ls -A " + d}})), "");
  EXPECT_TRUE(std::filesystem::is_empty(d));
  EXPECT_FALSE(listener.accepted_any());
}

// The process id a remote command wrote to `file`, once it is there.
pid_t written_pid(const std::string& file) {
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    ::usleep(100 * 1000);
  }
  ADD_FAILURE() << "no process id in " << file;
  return 0;
}

// Whether the process has ended (the remote command runs on this machine).
bool ended(pid_t pid) {
  for (int i = 0; i < 200 && pid > 0; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

// A command that reads its standard input finds it at its end at once:
// nobody can type into it.
TEST(SshExec, ACommandReadingItsInputFindsItsEndAtOnce) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home, false, {"KORVANE_MCP_COMMAND_TIMEOUT=600"});
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  const std::pair<std::string, std::string> cases[] = {
      {"read answer; echo got:[$answer] rc=$?", "got:[] rc=1\n"},
      {"cat; echo after-cat", "after-cat\n"},
      {"wc -c", "0\n"},
  };
  for (const auto& [command, expected] : cases) {
    // read_line gives up after 60 s: an answer at the time limit fails.
    server.send(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                     {"params", {{"name", "ssh_exec"}, {"arguments", {{"host", "box"}, {"command", command}}}}}}
                    .dump() +
                "\n");
    EXPECT_EQ(ok_text(Json::parse(server.read_line(std::chrono::seconds(60)))), expected) << command;
    EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", session}, {"command", command}})), expected)
        << command;
  }
}

// A command, with the programs it started (in the background too, one that
// ignores the hang-up included), that wrote its process id to `pid_file`
// and would touch `marker` after some seconds.
std::string command_leaving_a_marker(const std::string& pid_file, const std::string& marker) {
  return "echo started; echo warned >&2; echo $$ > " + pid_file + "; (trap '' HUP; sleep 4; touch " + marker +
         ".ignored) & sleep 4; touch " + marker;
}

// Waits long enough for a command that was not ended to have touched its
// markers; true when neither appeared.
bool no_marker_appears(const std::string& marker) {
  ::sleep(6);
  return !std::filesystem::exists(marker) && !std::filesystem::exists(marker + ".ignored");
}

// A command still running at the time limit answers with what it printed so
// far and is ended on the server with everything it started. The server
// answers again afterwards.
TEST(SshExec, ACommandStillRunningAtTheLimitIsEndedWithWhatItStarted) {
  SharedDir dir;
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home, false, {"KORVANE_MCP_COMMAND_TIMEOUT=1"});
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  for (const std::string tool : {"ssh_exec", "session_exec"}) {
    const std::string pid_file = dir.path(tool + ".pid");
    const std::string marker = dir.path(tool + ".marker");
    Json arguments = {{"command", command_leaving_a_marker(pid_file, marker)}};
    arguments[tool == "ssh_exec" ? "host" : "session"] = tool == "ssh_exec" ? "box" : session;
    EXPECT_EQ(error_text(call(server, tool, arguments)),
              "started\nwarned\n[timed out after 1 s: the command was hung up]")
        << tool;
    EXPECT_TRUE(ended(written_pid(pid_file))) << tool;
    EXPECT_TRUE(no_marker_appears(marker)) << tool;
  }
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", session}, {"command", "echo again"}})), "again\n");
}

// The assistant closing the server's input ends a command that is running
// (as one that ran out of time) and with it the server.
TEST(SshExec, TheServerEndsWhenItsInputClosesWhileACommandRuns) {
  SharedDir dir;
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string pid_file = dir.path("pid");
  const std::string marker = dir.path("marker");
  Json request = {{"jsonrpc", "2.0"}, {"id", 5}, {"method", "tools/call"},
                  {"params", {{"name", "ssh_exec"},
                              {"arguments", {{"host", "box"}, {"command", command_leaving_a_marker(pid_file, marker)}}}}}};
  server.send(request.dump() + "\n");
  const pid_t remote = written_pid(pid_file);
  auto finished = server.finish();  // fails the test should the server still run after 60 s
  EXPECT_EQ(finished.status, 0);
  Json reply = Json::parse(finished.out, nullptr, false);
  ASSERT_FALSE(reply.is_discarded()) << finished.out;
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(error_text(reply), "started\nwarned\n[stopped: the server's input closed]");
  EXPECT_TRUE(ended(remote));
  EXPECT_TRUE(no_marker_appears(marker));
}

// On a server where the wrapper cannot run (here every command goes to a
// restricted shell, which refuses /bin/sh), the command runs as it is, once.
TEST(SshExec, AServerThatCannotRunTheWrapperRunsTheCommandAsItIs) {
  korvane::test::SshdServer restricted({"ForceCommand exec /bin/rbash -c \"$SSH_ORIGINAL_COMMAND\""});
  restricted.authorize(peer().plain_key);
  SharedDir dir;
  TempHome home;
  Json h = host("restricted", key_auth(peer().plain_key));
  h["port"] = restricted.port();
  h["username"] = restricted.user();
  write_hosts(home, Json::array({h}));
  Server server(home);
  // A second run would find the directory there and fail.
  const std::string once = "mkdir " + dir.path("once") + " && echo made";
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "restricted"}, {"command", once}})), "made\n");
  EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "restricted"}, {"command", "echo out; exit 3"}})),
            "out\n[exit code: 3]");
}

// The client cancelling the call that runs a command ends the command on the
// server; the call gets no answer, and the next request is served at once.
TEST(SshExec, ACancelledCallEndsItsCommandAndIsNotAnswered) {
  SharedDir dir;
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  for (const std::string tool : {"ssh_exec", "session_exec"}) {
    const std::string pid_file = dir.path(tool + ".pid");
    const std::string marker = dir.path(tool + ".marker");
    Json arguments = {{"command", command_leaving_a_marker(pid_file, marker) + "; sleep 600"}};
    arguments[tool == "ssh_exec" ? "host" : "session"] = tool == "ssh_exec" ? "box" : session;
    server.send(Json{{"jsonrpc", "2.0"}, {"id", "call-7"}, {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}}
                    .dump() +
                "\n");
    const pid_t remote = written_pid(pid_file);
    // A cancellation of another request changes nothing; a request that
    // comes meanwhile waits for its turn.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"call-8"}})"
                "\n"
                R"({"jsonrpc":"2.0","id":9,"method":"ping"})"
                "\n"
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"call-7","reason":"t"}})"
                "\n");
    // read_line gives up after 60 s; the command would run for ten minutes.
    EXPECT_EQ(server.read_line(std::chrono::seconds(60)), "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n") << tool;
    EXPECT_TRUE(ended(remote)) << tool;
    EXPECT_TRUE(no_marker_appears(marker)) << tool;
  }
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", session}, {"command", "echo again"}})), "again\n");
}

// A call the client cancels while it waits for its turn is never started and
// never answered, whether the call before it ends by itself or is cancelled
// too; a cancellation sent before its call does not touch it. Each touch
// would have run before the next reply, so a marker absent then stays so.
TEST(SshExec, ACallCancelledWhileItWaitsForItsTurnNeverRuns) {
  SharedDir dir;
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  auto exec = [](const std::string& id, const std::string& command) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", "ssh_exec"}, {"arguments", {{"host", "box"}, {"command", command}}}}}}
               .dump() +
           "\n";
  };
  auto cancel = [](const std::string& id) {
    return Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}.dump() +
           "\n";
  };
  auto touch = [&](const std::string& name) { return "touch " + dir.path(name); };
  auto answered = [&](const std::string& id) {
    Json reply = Json::parse(server.read_line(std::chrono::seconds(60)), nullptr, false);
    EXPECT_EQ(reply["id"], id) << reply.dump().substr(0, 300);
    return reply;
  };
  // The first call runs until every line below has been sent.
  const std::string go = dir.path("go");
  server.send(exec("first", "while [ ! -e " + go + " ]; do sleep 0.1; done; echo first") + cancel("early") +
              exec("early", touch("early")) + exec("queued", touch("queued")) + cancel("queued") +
              exec("next", "echo next") + exec("slow", "sleep 600") + exec("behind", touch("behind")) +
              cancel("behind") + R"({"jsonrpc":"2.0","id":"last","method":"ping"})" "\n");
  std::ofstream(go).put('\n');
  EXPECT_EQ(ok_text(answered("first")), "first\n");
  answered("early");
  EXPECT_EQ(ok_text(answered("next")), "next\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path("queued")));
  // "slow" runs, or is about to: cancelled, it ends unanswered, the call
  // behind it never starts and the ping is answered at once.
  server.send(cancel("slow"));
  EXPECT_EQ(answered("last")["result"], Json::object());
  EXPECT_TRUE(std::filesystem::exists(dir.path("early")));
  EXPECT_FALSE(std::filesystem::exists(dir.path("behind")));
  auto finished = server.finish();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, "");
}

TEST(KeptSessions, OpenUseListAndClose) {
  TempHome home;
  Json named = host("named", sign_in_auth(), {{"name", "Build box"}});
  write_hosts(home, Json::array({named, host("plain", sign_in_auth())}));
  Server server(home);

  Json first = Json::parse(ok_text(call(server, "session_open", {{"host", "named"}})));
  Json second = Json::parse(ok_text(call(server, "session_open", {{"host", "named"}})));
  Json third = Json::parse(ok_text(call(server, "session_open", {{"host", "plain"}})));
  EXPECT_EQ(first["hostId"], "named");
  EXPECT_EQ(first["host"], "Build box");
  EXPECT_EQ(third["host"], "127.0.0.1");
  std::vector<std::string> keys;
  for (auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessionId", "hostId", "host"}));
  const std::string id = first["sessionId"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, second["sessionId"]);

  std::set<std::string> listed;
  const Json list = Json::parse(ok_text(call(server, "session_list")));
  for (Json s : list["sessions"]) {
    EXPECT_EQ(s["connected"], true);
    s.erase("connected");
    listed.insert(s.dump());
  }
  EXPECT_EQ(listed, (std::set<std::string>{first.dump(), second.dump(), third.dump()}));

  // Each command runs on a new channel: no shell state carries over.
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", id}, {"command", "cd /tmp && pwd"}})), "/tmp\n");
  EXPECT_NE(ok_text(call(server, "session_exec", {{"session", id}, {"command", "pwd"}})), "/tmp\n");
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", "{" + upper + "}"}, {"command", "echo braced"}})),
            "braced\n");

  const std::string unknown = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", unknown}, {"command", "true"}})),
            "unknown session id: 6f9619ff-8b86-d011-b42d-00c04fc964ff");

  EXPECT_EQ(ok_text(call(server, "session_close", {{"session", "urn:uuid:" + upper}})),
            "{\n  \"closed\": true,\n  \"sessionId\": \"" + id + "\"\n}");
  EXPECT_EQ(ok_text(call(server, "session_close", {{"session", id}})),
            "{\n  \"closed\": false,\n  \"sessionId\": \"" + id + "\"\n}");
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", id}, {"command", "true"}})),
            "unknown session id: " + id);
  EXPECT_EQ(Json::parse(ok_text(call(server, "session_list")))["sessions"].size(), 2u);
}

TEST(KeptSessions, EveryCommandMeetsTheInventoryAsItIsNow) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string id = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];

  write_hosts(home, Json::array({host("box", sign_in_auth(),
                                      {{"cmd_policy", "allowlist"}, {"cmd_allow", Json::array({"echo"})}})}));
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", id}, {"command", "echo listed"}})), "listed\n");
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", id}, {"command", "id"}})), kNotListedText);

  write_hosts(home, Json::array({host("box", sign_in_auth(), {{"cmd_policy", "off"}})}));
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", id}, {"command", "echo x"}})), blocked_text("off"));

  write_hosts(home, Json::array());
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", id}, {"command", "echo x"}})),
            "This host is no longer in the MCP inventory.");
  EXPECT_EQ(Json::parse(ok_text(call(server, "session_list")))["sessions"].size(), 1u);
  EXPECT_EQ(Json::parse(ok_text(call(server, "session_close", {{"session", id}})))["closed"], true);
}

TEST(KeptSessions, OutputUpTo32MiBIsWholeAndOneByteMoreFails) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string id = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  const std::string exact = "head -c 33554432 /dev/zero | tr '\\0' a";
  const std::string over = "head -c 33554433 /dev/zero | tr '\\0' a";
  std::string text = ok_text(call(server, "session_exec", {{"session", id}, {"command", exact}}));
  EXPECT_EQ(text.size(), 33554432u);
  EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
  const std::string cut = "SSH connection error: Command output exceeded 32 MB and was cut off.";
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", id}, {"command", over}})), cut);
  EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "box"}, {"command", over}})), "exec failed: " + cut);
  // The session is still kept and usable.
  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", id}, {"command", "echo still"}})), "still\n");
}

// Exactly n bytes, or fewer when the peer closes or 20 s pass.
std::string read_exactly(int fd, size_t n) { return korvane::test::read_within(fd, n, std::chrono::seconds(20)); }

uint16_t port_of(const std::string& listen_addr) {
  EXPECT_TRUE(listen_addr.starts_with("127.0.0.1:")) << listen_addr;
  return korvane::test::port_of(listen_addr);
}

// What a connection through a local forward to the sshd hears first.
std::string banner_through(uint16_t port) {
  int fd = korvane::test::connect_loopback(port);
  if (fd < 0) return "(refused)";
  std::string banner = read_exactly(fd, 8);
  ::close(fd);
  return banner;
}

// The same through a SOCKS5 proxy asked to CONNECT to the sshd.
std::string banner_through_socks(uint16_t port) {
  int fd = korvane::test::connect_loopback(port);
  if (fd < 0) return "(refused)";
  const uint16_t target = peer().sshd.port();
  std::string greeting("\x05\x01\x00", 3);
  std::string request("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  request.push_back(static_cast<char>(target >> 8));
  request.push_back(static_cast<char>(target & 0xFF));
  std::string banner;
  if (::write(fd, greeting.data(), greeting.size()) == 3 && read_exactly(fd, 2) == std::string("\x05\x00", 2) &&
      ::write(fd, request.data(), request.size()) == 10) {
    std::string reply = read_exactly(fd, 10);
    banner = reply.size() == 10 && reply[1] == 0 ? read_exactly(fd, 8) : "(socks reply " + std::to_string(reply[1]) + ")";
  }
  ::close(fd);
  return banner;
}

TEST(Tunnels, ForwardThroughAKeptSessionUntilClosed) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  const uint16_t sshd_port = peer().sshd.port();

  Json local = Json::parse(ok_text(call(server, "tunnel_open", {{"session", session}, {"remoteHost", "127.0.0.1"},
                                                                {"remotePort", sshd_port}})));
  std::vector<std::string> keys;
  for (auto& [key, value] : local.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tunnelId", "listenAddr"}));
  const uint16_t local_port = port_of(local["listenAddr"]);
  EXPECT_EQ(banner_through(local_port), "SSH-2.0-");

  // remoteHost and remotePort mean nothing to a dynamic forward.
  Json dynamic = Json::parse(ok_text(call(server, "tunnel_open", {{"session", session}, {"type", "dynamic"},
                                                                  {"localPort", -1}, {"remoteHost", 5}})));
  const uint16_t socks_port = port_of(dynamic["listenAddr"]);
  EXPECT_EQ(banner_through_socks(socks_port), "SSH-2.0-");

  std::set<std::string> listed;
  const Json list = Json::parse(ok_text(call(server, "tunnel_list")));
  for (const auto& t : list["tunnels"]) listed.insert(t.dump());
  EXPECT_EQ(listed, (std::set<std::string>{
                        Json{{"tunnelId", local["tunnelId"]}, {"sessionId", session}, {"kind", "local"},
                             {"listenAddr", local["listenAddr"]}, {"target", "127.0.0.1:" + std::to_string(sshd_port)}}
                            .dump(),
                        Json{{"tunnelId", dynamic["tunnelId"]}, {"sessionId", session}, {"kind", "dynamic"},
                             {"listenAddr", dynamic["listenAddr"]}, {"target", ""}}
                            .dump()}));

  // A connection forwarded before the close keeps working after it. The
  // banner's start shows it was taken and forwarded (one still waiting in the
  // listener's queue is reset when the listener closes, as by any server);
  // after the close it still carries both ways: our greeting reaches the
  // sshd, whose key exchange comes back.
  int carried = korvane::test::connect_loopback(local_port);
  ASSERT_GE(carried, 0);
  EXPECT_EQ(read_exactly(carried, 4), "SSH-");
  std::string upper = local["tunnelId"];
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(ok_text(call(server, "tunnel_close", {{"tunnel", "{" + upper + "}"}})),
            "{\n  \"closed\": true,\n  \"tunnelId\": \"" + local["tunnelId"].get<std::string>() + "\"\n}");
  EXPECT_EQ(Json::parse(ok_text(call(server, "tunnel_close", {{"tunnel", local["tunnelId"]}})))["closed"], false);
  EXPECT_EQ(banner_through(local_port), "(refused)");
  std::string banner_rest;
  while (!banner_rest.ends_with("\n")) {
    const std::string byte = read_exactly(carried, 1);
    if (byte.empty()) break;
    banner_rest += byte;
  }
  EXPECT_TRUE(banner_rest.starts_with("2.0-")) << banner_rest;
  const std::string greeting = "SSH-2.0-probe\r\n";
  ASSERT_EQ(::write(carried, greeting.data(), greeting.size()), static_cast<ssize_t>(greeting.size()));
  const std::string packet_start = read_exactly(carried, 6);  // length, padding length, message number
  ASSERT_EQ(packet_start.size(), 6u);
  EXPECT_EQ(packet_start[5], 20) << "expected the sshd's KEXINIT";
  ::close(carried);

  // Closing the session stops its tunnels and frees their ports.
  EXPECT_EQ(Json::parse(ok_text(call(server, "session_close", {{"session", session}})))["closed"], true);
  EXPECT_EQ(banner_through_socks(socks_port), "(refused)");
  EXPECT_EQ(ok_text(call(server, "tunnel_list")), "{\n  \"tunnels\": []\n}");
}

// Four downloads at once through each kind of tunnel from a web server that
// closes as soon as it has sent, read more slowly than it sends: each
// arrives whole, its end included.
TEST(Tunnels, DownloadsFromAServerThatClosesAtOnceArriveWhole) {
  korvane::test::TempDir site;
  const std::filesystem::path file = site.path() / "big.bin";
  korvane::test::run_command("head -c 33554432 /dev/urandom > " + korvane::test::shell_quote(file.string()));
  korvane::test::WebServer web(site.path());
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  Json local = Json::parse(ok_text(call(server, "tunnel_open", {{"session", session}, {"remoteHost", "127.0.0.1"},
                                                                {"remotePort", web.port()}})));
  Json dynamic = Json::parse(ok_text(call(server, "tunnel_open", {{"session", session}, {"type", "dynamic"}})));
  const std::string web_url = "http://127.0.0.1:" + std::to_string(web.port()) + "/big.bin";
  const std::string local_url = "http://" + local["listenAddr"].get<std::string>() + "/big.bin";
  const std::string slow = "--limit-rate 10M ";
  EXPECT_EQ(korvane::test::download_at_once(local_url, slow, 4, file), std::vector<std::string>{});
  EXPECT_EQ(korvane::test::download_at_once(web_url, slow + "--socks5 " + dynamic["listenAddr"].get<std::string>(), 4,
                                            file),
            std::vector<std::string>{});
}

TEST(Tunnels, ArgumentsPolicyAndBindFailures) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth()), host("listed", sign_in_auth(), {{"cmd_policy", "allowlist"}})}));
  Server server(home);
  const std::string session = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];
  const std::string listed = Json::parse(ok_text(call(server, "session_open", {{"host", "listed"}})))["sessionId"];
  const std::string not_kept = "6f9619ff-8b86-d011-b42d-00c04fc964ff";

  const std::pair<Json, std::string> invalid[] = {
      {{{"session", session}}, "missing 'remoteHost'"},
      {{{"session", session}, {"type", "Dynamic"}}, "missing 'remoteHost'"},
      {{{"session", session}, {"remoteHost", "h"}}, "remotePort is required for a local tunnel"},
      {{{"session", session}, {"remoteHost", "h"}, {"remotePort", "22"}},
       "remotePort must be a number (such as 5432), not a string"},
      {{{"session", session}, {"remoteHost", "h"}, {"remotePort", -22}}, "remotePort is required for a local tunnel"},
      // Beyond 65535 a port's low 16 bits would name another port (65558 is 22).
      {{{"session", session}, {"remoteHost", "127.0.0.1"}, {"remotePort", 65558}},
       "remotePort 65558 is not a port: ports run from 0 to 65535"},
      {{{"session", session}, {"type", "dynamic"}, {"localPort", 65558}},
       "localPort 65558 is not a port: ports run from 0 to 65535"},
      {{{"session", session}, {"remoteHost", "h"}, {"remotePort", 22}, {"localPort", 65536}},
       "localPort 65536 is not a port: ports run from 0 to 65535"},
      {{{"session", not_kept}}, "missing 'remoteHost'"},
      {{{"session", "nope"}}, "'session' is not a valid session id"},
  };
  for (const auto& [args, message] : invalid) EXPECT_EQ(rpc_error(call(server, "tunnel_open", args), -32602), message);
  EXPECT_EQ(error_text(call(server, "tunnel_open", {{"session", not_kept}, {"type", "dynamic"}})),
            "unknown session id: " + not_kept);
  EXPECT_EQ(error_text(call(server, "tunnel_open", {{"session", listed}, {"type", "dynamic"}})),
            "file uploads and port forwards aren't allowed on this host \u2014 its Korvane policy limits the agent to "
            "specific commands");

  // Ports that do not count, or count as 0, let the system choose; an empty
  // host and port 0 are the server's to judge.
  for (const Json& port : {Json(-1), Json(8080.5), Json("8080"), Json(nullptr), Json(0)}) {
    Json opened = Json::parse(ok_text(call(server, "tunnel_open", {{"session", session}, {"localPort", port},
                                                                   {"remoteHost", ""}, {"remotePort", 0}})));
    EXPECT_NE(port_of(opened["listenAddr"]), 0) << port.dump();
  }
  const Json list = Json::parse(ok_text(call(server, "tunnel_list")));
  EXPECT_EQ(list["tunnels"].size(), 5u);
  EXPECT_EQ(list["tunnels"][0]["target"], ":0");

  const uint16_t taken = korvane::test::free_loopback_port();
  ok_text(call(server, "tunnel_open", {{"session", session}, {"type", "dynamic"}, {"localPort", taken}}));
  EXPECT_TRUE(error_text(call(server, "tunnel_open", {{"session", session}, {"type", "dynamic"}, {"localPort", taken}}))
                  .starts_with("SSH connection error: could not open local port 127.0.0.1:" + std::to_string(taken) + ": "));
  EXPECT_EQ(Json::parse(ok_text(call(server, "tunnel_list")))["tunnels"].size(), 6u);

  write_hosts(home, Json::array());
  EXPECT_EQ(error_text(call(server, "tunnel_open", {{"session", session}, {"type", "dynamic"}})),
            "This host is no longer in the MCP inventory.");
}

// KORVANE_LOG has the SSH code's events written to standard error, never to
// the protocol's standard output; a value that is not a filter is noted.
TEST(SshExec, KorvaneLogWritesTheSshEventsToStandardError) {
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home, false, {"KORVANE_LOG=warn,korvane_core::ssh=info"});
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "box"}, {"command", "echo logged"}})), "logged\n");
  auto finished = server.finish();
  EXPECT_NE(finished.err.find("Connected to 127.0.0.1"), std::string::npos) << finished.err;
  EXPECT_EQ(finished.out, "");

  Server quiet(home, false, {"KORVANE_LOG=korvane_core::ssh=loud"});
  EXPECT_EQ(ok_text(call(quiet, "ssh_exec", {{"host", "box"}, {"command", "echo quiet"}})), "quiet\n");
  finished = quiet.finish();
  EXPECT_NE(finished.err.find("korvane-mcp: ignoring KORVANE_LOG: "), std::string::npos) << finished.err;
  EXPECT_EQ(finished.err.find("Connected to"), std::string::npos) << finished.err;
}

// A kept session whose server dropped it shows as not connected, and
// neither a command nor a forward is taken on it.
TEST(KeptSessions, ASessionTheServerDroppedIsShownAndRefusesForwards) {
  korvane::test::SshdServer own;
  own.authorize(peer().plain_key);
  TempHome home;
  Json h = host("own", key_auth(peer().plain_key));
  h["port"] = own.port();
  h["username"] = own.user();
  write_hosts(home, Json::array({h}));
  Server server(home);
  const std::string id = Json::parse(ok_text(call(server, "session_open", {{"host", "own"}})))["sessionId"];
  own.signal_sessions(SIGKILL);
  Json listed;
  for (int i = 0; i < 200; ++i) {
    listed = Json::parse(ok_text(call(server, "session_list")))["sessions"][0];
    if (listed["connected"] == false) break;
    ::usleep(100 * 1000);
  }
  EXPECT_EQ(listed["connected"], false);
  const std::string ended =
      "SSH connection error: the session's connection has ended; close it with session_close and open a new one";
  EXPECT_EQ(error_text(call(server, "tunnel_open", {{"session", id}, {"type", "dynamic"}})), ended);
  EXPECT_EQ(error_text(call(server, "session_exec", {{"session", id}, {"command", "true"}})), ended);
  EXPECT_EQ(ok_text(call(server, "tunnel_list")), "{\n  \"tunnels\": []\n}");
  EXPECT_EQ(Json::parse(ok_text(call(server, "session_close", {{"session", id}})))["closed"], true);
}

// What a connect meets that is not the SSH server it trusts is named: a key
// that changed (with the new key and what to remove from which file), a
// connection reset before the greeting, a server of another protocol.
TEST(SshExec, ConnectFailuresSayWhatHappened) {
  korvane::test::SshdServer own;
  own.authorize(peer().plain_key);
  korvane::test::NotSshPeer resets(korvane::test::NotSshPeer::Kind::Resets);
  korvane::test::NotSshPeer http(korvane::test::NotSshPeer::Kind::Http);
  TempHome home;
  Json changing = host("changing", key_auth(peer().plain_key));
  changing["port"] = own.port();
  changing["username"] = own.user();
  Json reset_host = host("resets", sign_in_auth());
  reset_host["port"] = resets.port();
  Json web = host("web", sign_in_auth());
  web["port"] = http.port();
  write_hosts(home, Json::array({changing, reset_host, web}));
  Server server(home);
  EXPECT_EQ(ok_text(call(server, "ssh_exec", {{"host", "changing"}, {"command", "echo trusted"}})), "trusted\n");
  own.rotate_host_key();
  const std::string fingerprint =
      korvane::test::run_command("ssh-keygen -lf " + korvane::test::shell_quote((own.dir() / "host_key.pub").string()) +
                                 " | cut -d' ' -f2")
          .output;
  const std::string known_hosts = (home.path() / ".korvane" / "known_hosts").string();
  const std::string at = "127.0.0.1:" + std::to_string(own.port());
  EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "changing"}, {"command", "true"}})),
            "connect failed: SSH connection error: Unknown server key: the host key of " + at +
                " CHANGED since it was first trusted; the server now offers ssh-ed25519 " +
                fingerprint.substr(0, fingerprint.find('\n')) + ". If the change is expected, remove the lines that "
                "start with \"" + at + " \" from " + known_hosts + " and connect again (the key it offered is noted "
                "in " + known_hosts + ".offered)");
  EXPECT_EQ(error_text(call(server, "ssh_exec", {{"host", "resets"}, {"command", "true"}})),
            "connect failed: SSH connection error: the connection was reset before the server's SSH greeting");
  EXPECT_EQ(error_text(call(server, "session_open", {{"host", "web"}})),
            "connect failed: SSH connection error: not an SSH server: it answered 'HTTP/1.1 400 Bad Request'");
}

// ---- SFTP tools ----

namespace fs = std::filesystem;

// A directory the server's account may read and write (the tests may run as
// root while sshd signs in another account).
struct SftpTree {
  korvane::test::TempDir dir;
  fs::path path() const { return dir.path(); }
  void write(const std::string& name, const std::string& content, fs::perms mode = fs::perms(0644)) const {
    std::ofstream(path() / name, std::ios::binary) << content;
    fs::permissions(path() / name, mode);
  }
  // Hands everything to the server's account.
  void give() const { peer().sshd.give_to_user(path()); }
};

TEST(SftpTools, ListGetAndPutThroughTheServer) {
  SftpTree tree;
  tree.write("b", "bee", fs::perms(0640));
  tree.write("A", "");
  tree.write("binary", std::string("\x01\xFF\x00", 3));
  fs::create_directory(tree.path() / "c");
  fs::create_directory_symlink(tree.path() / "c", tree.path() / "link");
  tree.write("cap", "");
  fs::resize_file(tree.path() / "cap", 4u << 20);
  tree.write("over-cap", "");
  fs::resize_file(tree.path() / "over-cap", (4u << 20) + 1);
  tree.give();
  TempHome home;
  write_hosts(home, Json::array({host("box", sign_in_auth())}));
  Server server(home);
  const std::string dir = tree.path().string();

  Json listed = Json::parse(ok_text(call(server, "sftp_list", {{"host", "box"}, {"path", dir + "/"}})));
  EXPECT_EQ(listed["path"], dir + "/");
  std::vector<std::string> names;
  for (const auto& e : listed["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "A", "b", "binary", "cap", "link", "over-cap"}));
  const Json& b = listed["entries"][2];
  std::vector<std::string> keys;
  for (const auto& [key, value] : b.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "isDir", "isSymlink", "size", "permissions", "modified"}));
  EXPECT_EQ(b["path"], dir + "/b");
  EXPECT_EQ(b["size"], 3);
  EXPECT_EQ(b["permissions"], 0100640);
  EXPECT_TRUE(b["modified"].is_number_integer());
  EXPECT_EQ(listed["entries"][0]["isDir"], true);
  EXPECT_EQ(listed["entries"][5]["isSymlink"], true);
  EXPECT_EQ(listed["entries"][5]["isDir"], false);
  // Failures name the path and what it is when that is why.
  EXPECT_EQ(error_text(call(server, "sftp_list", {{"host", "box"}, {"path", dir + "/missing"}})),
            "list failed: " + dir + "/missing: SFTP error: Failed to read directory: No such file");
  EXPECT_EQ(error_text(call(server, "sftp_list", {{"host", "box"}, {"path", dir + "/b"}})),
            "list failed: " + dir + "/b is not a directory");
  EXPECT_EQ(error_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/c"}})),
            "read failed: " + dir + "/c is a directory");
  EXPECT_EQ(error_text(call(server, "sftp_put", {{"host", "box"}, {"path", dir + "/c"}, {"content", "x"}})),
            "write failed: " + dir + "/c is a directory");

  Json text = Json::parse(ok_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/b"}})));
  EXPECT_EQ(text, (Json{{"path", dir + "/b"}, {"encoding", "utf-8"}, {"size", 3}, {"content", "bee"}}));
  Json empty = Json::parse(ok_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/A"}})));
  EXPECT_EQ(empty, (Json{{"path", dir + "/A"}, {"encoding", "utf-8"}, {"size", 0}, {"content", ""}}));
  Json binary = Json::parse(ok_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/binary"}})));
  EXPECT_EQ(binary, (Json{{"path", dir + "/binary"}, {"encoding", "base64"}, {"size", 3}, {"content", "Af8A"}}));
  Json at_cap = Json::parse(ok_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/cap"}})));
  EXPECT_EQ(at_cap["size"], 4u << 20);
  EXPECT_EQ(error_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/over-cap"}})),
            "read failed: " + dir + "/over-cap: SFTP error: File is too large to open in memory (over 4 MB).");
  EXPECT_EQ(error_text(call(server, "sftp_get", {{"host", "box"}, {"path", dir + "/missing"}})),
            "read failed: " + dir + "/missing: SFTP error: Failed to open file: No such file");

  // Text, base64 and the empty content; an existing file keeps its mode.
  EXPECT_EQ(Json::parse(ok_text(call(server, "sftp_put", {{"host", "box"}, {"path", dir + "/b"}, {"content", "h\u00e9"}}))),
            (Json{{"path", dir + "/b"}, {"bytesWritten", 3}}));
  EXPECT_EQ(korvane::test::read_text(tree.path() / "b"), "h\u00e9");
  EXPECT_EQ(fs::status(tree.path() / "b").permissions(), fs::perms(0640));
  EXPECT_EQ(Json::parse(ok_text(call(server, "sftp_put", {{"host", "box"}, {"path", dir + "/new"}, {"content", "AP8="},
                                                          {"base64", true}})))["bytesWritten"],
            2);
  EXPECT_EQ(korvane::test::read_text(tree.path() / "new"), std::string("\x00\xFF", 2));
  ok_text(call(server, "sftp_put", {{"host", "box"}, {"path", dir + "/new"}, {"content", "AP8="}, {"base64", "true"}}));
  EXPECT_EQ(korvane::test::read_text(tree.path() / "new"), "AP8=");
  EXPECT_EQ(Json::parse(ok_text(call(server, "sftp_put", {{"host", "box"}, {"path", dir + "/new"}, {"content", ""}})))
                ["bytesWritten"],
            0);
  EXPECT_EQ(fs::file_size(tree.path() / "new"), 0u);
  EXPECT_TRUE(error_text(call(server, "sftp_put", {{"host", "box"}, {"path", dir + "/no/such/dir"}, {"content", "x"}}))
                  .starts_with("write failed: " + dir + "/no/such/dir: SFTP error: Failed to create file: "));
}

TEST(SftpTools, RefusalsBeforeAnyConnection) {
  TempHome home;
  Json listed = host("listed", sign_in_auth(), {{"cmd_policy", "allowlist"}, {"cmd_allow", Json::array({"cat"})}});
  listed["port"] = korvane::test::free_loopback_port();  // a connect would fail otherwise
  Json closed = host("closed", sign_in_auth());
  closed["port"] = listed["port"];
  write_hosts(home, Json::array({listed, closed}));
  Server server(home);
  const std::string read_denial =
      "reading files isn't allowed on this host \u2014 its Korvane policy limits the agent to specific commands";
  const std::string write_denial =
      "file uploads and port forwards aren't allowed on this host \u2014 its Korvane policy limits the agent to "
      "specific commands";
  EXPECT_EQ(error_text(call(server, "sftp_list", {{"host", "listed"}, {"path", "/"}})), read_denial);
  EXPECT_EQ(error_text(call(server, "sftp_get", {{"host", "listed"}, {"path", "/etc/hostname"}})), read_denial);
  EXPECT_EQ(error_text(call(server, "sftp_put", {{"host", "listed"}, {"path", "/tmp/x"}, {"content", "x"}})),
            write_denial);
  for (const std::string tool : {"sftp_list", "sftp_get", "sftp_put"}) {
    EXPECT_EQ(rpc_error(call(server, tool, {{"host", "nowhere"}, {"path", "/"}, {"content", ""}}), -32602),
              "unknown host id: nowhere");
  }
  EXPECT_EQ(rpc_error(call(server, "sftp_put", {{"host", "closed"}, {"path", "/x"}}), -32602), "missing 'content'");
  EXPECT_EQ(rpc_error(call(server, "sftp_get", {{"path", "/x"}}), -32602), "missing 'host'");
  EXPECT_TRUE(rpc_error(call(server, "sftp_put", {{"host", "closed"}, {"path", "/x"}, {"content", "AP8"}, {"base64", true}}),
                        -32602)
                  .starts_with("invalid base64 content: "));
}

TEST(SftpTools, AServerWithoutSftpIsReportedAndLeftClosed) {
  korvane::test::SshdServer no_sftp({"Subsystem sftp /nonexistent/sftp-server"});
  no_sftp.authorize(peer().plain_key);
  TempHome home;
  Json h = host("nosftp", key_auth(peer().plain_key));
  h["port"] = no_sftp.port();
  h["username"] = no_sftp.user();
  write_hosts(home, Json::array({h}));
  Server server(home);
  EXPECT_TRUE(error_text(call(server, "sftp_get", {{"host", "nosftp"}, {"path", "/etc/hostname"}}))
                  .starts_with("sftp open failed: SFTP error: Failed to create SFTP session: "));
}

// Entries of a directory of /proc: a process's descriptors or threads.
size_t entries_of(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t count = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

bool eventually(const std::function<bool()>& condition) {
  for (int k = 0; k < 200; ++k) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Sends a call that the host will hold, cancels it once it waits there, and
// expects the next requests answered at once and nothing for the call.
void cancel_held_call(Server& server, const std::string& tool, const Json& arguments) {
  server.send(Json{{"jsonrpc", "2.0"}, {"id", "held"}, {"method", "tools/call"},
                   {"params", {{"name", tool}, {"arguments", arguments}}}}
                  .dump() +
              "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"held"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
              "\n");
  // Far less than the connect's own limit of 30 s; the SFTP server never answers.
  EXPECT_EQ(server.read_line(std::chrono::seconds(10)), "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n") << tool;
  server.send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
              "\n");
  EXPECT_EQ(server.read_line(std::chrono::seconds(10)), "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n") << tool;
}

// Calls held by a server that stops answering: one still connecting to a
// server stuck before key exchange, and SFTP operations on a server that
// answers nothing after its handshake. Cancelled, each ends at once and
// leaves no connection, thread or descriptor behind in the server, and a
// kept session on another host goes on.
TEST(CancelledCalls, ACallHeldByAServerEndsAtOnceAndLeavesNothingBehind) {
  korvane::test::NotSshPeer stalls(korvane::test::NotSshPeer::Kind::Stalls);
  SharedDir dir;
  std::filesystem::copy_file(KORVANE_HOSTILE_SFTP_SERVER, dir.path("sftp_server.py"));
  korvane::test::SshdServer silent({"Subsystem sftp /usr/bin/python3 " + dir.path("sftp_server.py") + " silent"});
  silent.authorize(peer().plain_key);
  TempHome home;
  Json stalled = host("stalled", key_auth(peer().plain_key), {{"port", stalls.port()}});
  Json quiet = host("quiet", key_auth(peer().plain_key), {{"port", silent.port()}, {"username", silent.user()}});
  write_hosts(home, Json::array({stalled, quiet, host("box", sign_in_auth())}));
  Server server(home);
  const std::string kept = Json::parse(ok_text(call(server, "session_open", {{"host", "box"}})))["sessionId"];

  const std::pair<std::string, Json> held[] = {
      {"ssh_exec", {{"host", "stalled"}, {"command", "true"}}},
      {"session_open", {{"host", "stalled"}}},
      {"sftp_list", {{"host", "stalled"}, {"path", "/"}}},
      {"sftp_list", {{"host", "quiet"}, {"path", "/"}}},
      {"sftp_get", {{"host", "quiet"}, {"path", "/etc/hostname"}}},
      {"sftp_put", {{"host", "quiet"}, {"path", dir.path("put")}, {"content", "text"}}},
  };
  auto cancel_all = [&] {
    for (const auto& [tool, arguments] : held) cancel_held_call(server, tool, arguments);
  };
  // The first round starts the threads the server keeps (the blocking pool).
  ASSERT_NO_FATAL_FAILURE(cancel_all());
  const std::filesystem::path proc = "/proc/" + std::to_string(server.pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t descriptors = entries_of(proc / "fd"), threads = entries_of(proc / "task");
  ASSERT_NO_FATAL_FAILURE(cancel_all());
  EXPECT_TRUE(eventually([&] { return entries_of(proc / "fd") <= descriptors; }))
      << entries_of(proc / "fd") << " descriptors, " << descriptors << " before";
  // The pool may have grown by a thread or two in the second round; a
  // connection's thread left behind by each call shows as six.
  EXPECT_TRUE(eventually([&] { return entries_of(proc / "task") <= threads + 2; }))
      << entries_of(proc / "task") << " threads, " << threads << " before";

  EXPECT_EQ(ok_text(call(server, "session_exec", {{"session", kept}, {"command", "echo still"}})), "still\n");
  const Json sessions = Json::parse(ok_text(call(server, "session_list")))["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions[0]["sessionId"], kept);

  // The end of input stops a held call too: the server ends.
  server.send(Json{{"jsonrpc", "2.0"}, {"id", "held"}, {"method", "tools/call"},
                   {"params", {{"name", "sftp_list"}, {"arguments", {{"host", "quiet"}, {"path", "/"}}}}}}
                  .dump() +
              "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  auto finished = server.finish();
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_NE(finished.out.find("[stopped: the server's input closed]"), std::string::npos) << finished.out;
}

}  // namespace
