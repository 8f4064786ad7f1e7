// Agent sign-in through connect_session_via_agent against OpenSSH's sshd,
// with keys in the built-in agent, in a real ssh-agent started here, and in
// a small agent that only makes SHA-1 RSA signatures.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "key_agent/agent_server.h"
#include "ssh/agent_sign_in.h"
#include "ssh/agent_sockets.h"
#include "ssh/host_keys.h"
#include "ssh/session.h"
#include "ssh_keys/private_key.h"
#include "ssh_keys/wire.h"
#include "support/fake_gui.h"
#include "support/run_task.h"
#include "support/ssh_calls.h"
#include "support/ssh_agent_process.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::wire_text;


constexpr std::string_view kAdvice = ". Unlock the key in Korvane's Agent Keys, or load it with `ssh-add`";
constexpr std::string_view kFailed = "SSH authentication failed: ssh-agent authentication failed: ";
constexpr std::string_view kNoSystemAgent =
    "no system ssh-agent was found — SSH_AUTH_SOCK is not set for Korvane and no agent socket was found in the "
    "usual places (a terminal's shell may have its own agent that an app started from the menu doesn't see)";

// A private home and runtime directory (so that neither the user's agents
// nor the service manager's are found), sshd, and a directory of keys.
struct Fixture {
  test::TempDir home;
  test::TempDir runtime;
  test::TempDir keys;
  test::SshdServer server;
  Fixture() {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Key {
  fs::path path;
  std::string text;
  std::string public_line;  // "type base64"
};

Key make(const std::string& name, const std::string& type, bool authorized) {
  auto path = test::make_key(fixture().keys.path(), name, type);
  if (authorized) fixture().server.authorize(path);
  std::string pub = test::read_text(path.string() + ".pub");
  return {path, test::read_text(path), pub.substr(0, pub.find(' ', pub.find(' ') + 1))};
}

// Loads keys into the built-in agent through the key cache.
void builtin_agent_holds(const std::vector<const Key*>& keys) {
  fixture();  // the agent's socket goes into the private runtime directory
  std::vector<std::string> ids;
  for (const Key* key : keys) {
    ids.push_back(key->path.filename().string());
    Reply r = call([&](DartPort p) {
      wire_korvane_api_agent_unlock_key(p, wire_text(ids.back()), wire_text(key->text), nullptr);
    });
    ASSERT_EQ(r.kind, 0) << r.payload.s;
  }
  Reply r = call([&](DartPort p) { wire_korvane_api_start_key_agent(p, test::wire_texts(ids)); });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
}

// OpenSSH's ssh-agent holding `keys`, the system agent while it lasts.
class SystemAgent {
 public:
  explicit SystemAgent(const std::vector<const Key*>& keys) : agent_(paths_of(keys)) {
    setenv("SSH_AUTH_SOCK", agent_.path().c_str(), 1);
  }
  ~SystemAgent() { unsetenv("SSH_AUTH_SOCK"); }
  std::string path() const { return agent_.path(); }

 private:
  static std::vector<fs::path> paths_of(const std::vector<const Key*>& keys) {
    std::vector<fs::path> paths;
    for (const Key* key : keys) paths.push_back(key->path);
    return paths;
  }
  test::SshAgentProcess agent_;
};

// An agent that signs RSA requests with SHA-1 whatever hash is asked for.
class Sha1Agent {
 public:
  explicit Sha1Agent(const Key& key) : table_([](const ssh_keys::PrivateKey&) { return true; }) {
    auto decoded = ssh_keys::decode_private_key(key.text, std::nullopt);
    ssh_keys::WireWriter add;
    add.raw(Bytes{ssh::SSH_AGENTC_ADD_IDENTITY}.span());
    add.text(decoded->algorithm);
    (void)ssh_keys::write_private_fields(add, *decoded);
    add.text("");
    table_.handle(add.bytes().span());
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      throw std::runtime_error("fake agent cannot listen");
    }
    thread_ = std::thread([this] { serve(); });
    setenv("SSH_AUTH_SOCK", path_.c_str(), 1);
  }
  ~Sha1Agent() {
    unsetenv("SSH_AUTH_SOCK");
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    fs::remove(path_);
  }

 private:
  static bool read_exact(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  void serve() {
    for (;;) {
      UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
      if (!client) return;
      for (;;) {
        uint8_t header[4];
        if (!read_exact(client.get(), header, 4)) break;
        Bytes request(size_t{header[0]} << 24 | size_t{header[1]} << 16 | size_t{header[2]} << 8 | header[3]);
        if (!read_exact(client.get(), request.data(), request.size())) break;
        // The flags are the request's last four bytes.
        if (request.size() > 4 && request[0] == ssh::SSH_AGENTC_SIGN_REQUEST) {
          std::fill(request.data() + request.size() - 4, request.data() + request.size(), 0);
        }
        Bytes answer = table_.handle(request.span());
        ssh_keys::WireWriter framed;
        framed.string(answer.span());
        if (::send(client.get(), framed.bytes().data(), framed.bytes().size(), MSG_NOSIGNAL) < 0) break;
      }
    }
  }

  key_agent::IdentityTable table_;
  fs::path path_ = fixture().runtime.path() / "sha1-agent";
  UniqueFd listener_;
  std::thread thread_;
};

std::string create_session() {
  Reply r = test::create_session({.name = "agent host",
                                   .port = fixture().server.port(),
                                   .username = fixture().server.user(),
                                   .auth_method = "agent",
                                   .id = "not a uuid"});
  EXPECT_EQ(r.kind, 0);
  return r.payload.s;
}

Reply sign_in(const std::optional<std::string>& preferred = std::nullopt) {
  std::string id = create_session();
  Reply r = call(
      [&](DartPort p) {
        wire_korvane_api_connect_session_via_agent(p, wire_text(id), preferred ? wire_text(*preferred) : nullptr);
      },
      120s);
  Reply connected = call([&](DartPort p) { wire_korvane_api_is_session_connected(p, wire_text(id)); });
  EXPECT_EQ(connected.payload.b, r.kind == 0);
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
  return r;
}

// The client ports of the connections that `pattern`'s first group names.
std::set<std::string> ports_in(const std::string& log, const std::regex& pattern) {
  std::set<std::string> ports;
  for (std::sregex_iterator it(log.begin(), log.end(), pattern), end; it != end; ++it) ports.insert((*it)[1]);
  return ports;
}

// Connections that tried to sign in as the test's user since the mark,
// told apart by their client ports. Every connection sshd accepted would
// also count whatever else on this machine reached its port meanwhile (a
// probe of another test program for a port it took to be its own).
// sshd logs a sign-in attempt through its privileged process after the
// unprivileged one has answered the client, so the last connection's
// attempt may reach the log only after the sign-in returned. A
// connection's "Connection from" line is written before sshd's greeting
// and is there already: the attempts are counted once each of those
// connections has logged an attempt or its end.
size_t connections_since(size_t mark) {
  const std::regex opened("Connection from 127\\.0\\.0\\.1 port ([0-9]+) ");
  const std::regex attempt(" for " + fixture().server.user() + " from 127\\.0\\.0\\.1 port ([0-9]+) ssh2");
  const std::regex ended("(?:Disconnected from|Connection closed by|Connection reset by) .*port ([0-9]+)");
  std::set<std::string> attempts;
  for (auto give_up = std::chrono::steady_clock::now() + 30s;;) {
    std::string log = fixture().server.log().substr(mark);
    attempts = ports_in(log, attempt);
    std::set<std::string> settled = ports_in(log, ended);
    settled.insert(attempts.begin(), attempts.end());
    if (std::ranges::includes(settled, ports_in(log, opened)) || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(50ms);
  }
  return attempts.size();
}

std::string description(const Key& key) {
  auto fp = ssh::pubkey_line_to_fingerprint(key.public_line);
  return key.public_line.substr(0, key.public_line.find(' ')) + " SHA256:" + fp.value_or("?");
}

TEST(AgentSignIn, BuiltInAgentFirst) {
  Key good = make("builtin-good", "ed25519", true);
  builtin_agent_holds({&good});
  SystemAgent other({});
  Reply r = sign_in();
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_EQ(r.payload.s, good.public_line);
}

TEST(AgentSignIn, BatchesOfFiveThenTheSystemAgent) {
  Key refused_builtin = make("builtin-bad", "ed25519", false);
  builtin_agent_holds({&refused_builtin});
  std::vector<Key> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(make("bad" + std::to_string(i), "ed25519", false));
  keys.push_back(make("good-rsa", "rsa", true));
  std::vector<const Key*> loaded;
  for (const auto& k : keys) loaded.push_back(&k);
  SystemAgent agent(loaded);

  size_t mark = fixture().server.log().size();
  Reply r = sign_in();
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_EQ(r.payload.s, "rsa-sha2-512 " + keys.back().public_line.substr(8));
  // The built-in agent's key on one connection, then five and two.
  EXPECT_EQ(connections_since(mark), 3u);

  // Preferred first: the accepted key is offered on the first connection.
  mark = fixture().server.log().size();
  r = sign_in(keys.back().public_line + " comment");
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_EQ(connections_since(mark), 2u);
}

TEST(AgentSignIn, EveryKeyRefusedByTheServer) {
  builtin_agent_holds({});
  std::vector<Key> keys;
  for (int i = 0; i < 7; ++i) keys.push_back(make("refused" + std::to_string(i), "ed25519", false));
  std::vector<const Key*> loaded;
  std::vector<std::string> described;
  for (const auto& k : keys) {
    loaded.push_back(&k);
    described.push_back(description(k));
  }
  SystemAgent agent(loaded);
  size_t mark = fixture().server.log().size();
  Reply r = sign_in();
  ASSERT_EQ(r.kind, 1);
  std::string list;
  for (const auto& d : described) list += (list.empty() ? "" : ", ") + d;
  EXPECT_EQ(r.payload.s, std::string(kFailed) + "the server did not accept " + list +
                             " — none of these is in the server's authorized_keys for this user. Agents tried: " +
                             agent.path() + ": 7 keys" + std::string(kAdvice));
  EXPECT_EQ(connections_since(mark), 2u);
}

TEST(AgentSignIn, AgentRefusesToSign) {
  // A confirm-constrained key that the app does not name: the built-in
  // agent lists it but will not sign.
  Key outside = make("outside", "ed25519", true);
  builtin_agent_holds({});
  std::string sock = call([](DartPort p) { wire_korvane_api_key_agent_endpoint(p); }).payload.s;
  ASSERT_EQ(test::run_command("SSH_AUTH_SOCK=" + test::shell_quote(sock) + " ssh-add -c " +
                              test::shell_quote(outside.path.string()) + " 2>&1")
                .status,
            0);
  Reply r = sign_in();
  ASSERT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s, std::string(kFailed) + std::string(kNoSystemAgent) + "; the agent refused to sign with " +
                             description(outside) +
                             " (the key is locked or a confirmation prompt was declined)" + std::string(kAdvice));
}

TEST(AgentSignIn, Sha1OnlyAgentGivesNoUsableSignature) {
  builtin_agent_holds({});
  Key rsa = make("sha1-rsa", "rsa", true);
  Sha1Agent agent(rsa);
  size_t mark = fixture().server.log().size();
  Reply r = sign_in();
  ASSERT_EQ(r.kind, 1);
  EXPECT_NE(r.payload.s.find("the agent returned no usable signature for " + description(rsa) + " (it may only"),
            std::string::npos)
      << r.payload.s;
  // SHA-512, then SHA-256 on a new connection.
  EXPECT_EQ(connections_since(mark), 2u);
}

TEST(AgentSignIn, NoAgentAnywhere) {
  fixture();
  struct Case {
    std::optional<std::string> auth_sock;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::string(kNoSystemAgent) + "; no usable key is loaded in any agent"},
      {"", std::string(kNoSystemAgent) + "; no usable key is loaded in any agent"},
      {"/nonexistent/agent.sock",
       "the system ssh-agent could not be reached (/nonexistent/agent.sock (No such file or directory)); no usable "
       "key is loaded in any agent"},
  };
  for (const auto& c : cases) {
    if (c.auth_sock) setenv("SSH_AUTH_SOCK", c.auth_sock->c_str(), 1);
    Reply r = sign_in();
    unsetenv("SSH_AUTH_SOCK");
    ASSERT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, std::string(kFailed) + c.expected + std::string(kAdvice));
  }
  // A failure of its own kind, not a password or key refusal.
  ssh::SshSession session(ssh::SshHost::make("agent", "127.0.0.1", fixture().server.port(), fixture().server.user()));
  auto failed = test::run(session.connect_agent(std::nullopt));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, KorvaneError::Kind::AgentSignIn);
  EXPECT_EQ(failed.error().detail.rfind("no system ssh-agent was found", 0), 0u) << failed.error().detail;
}

// ---- the pieces on their own ----

TEST(AgentSummary, Sentences) {
  using Row = ssh::AgentDiag::Row;
  auto diag = [](std::vector<Row> sources, std::vector<std::string> unreachable, std::vector<std::string> not_accepted,
                 size_t closed) {
    ssh::AgentDiag d;
    d.sources = std::move(sources);
    d.unreachable = std::move(unreachable);
    d.not_accepted = std::move(not_accepted);
    d.connection_closed = closed;
    return d;
  };
  struct Case {
    ssh::AgentDiag diag;
    std::string expected;
  } cases[] = {
      {diag({Row{std::nullopt, 0, 1}}, {}, {}, 0),
       std::string(kNoSystemAgent) +
           "; no usable key is loaded in any agent (1 entry skipped: certificates and security keys (sk-*) are not "
           "supported for agent sign-in yet)"},
      {diag({Row{std::nullopt, 0, 1}, Row{"/a", 0, 1}}, {}, {}, 0),
       "no usable key is loaded in any agent (2 entries skipped: certificates and security keys (sk-*) are not "
       "supported for agent sign-in yet). Agents tried: /a: 0 keys"},
      {diag({Row{"/a", 1, 0}, Row{"/b", 2, 0}}, {"/c (gone)"}, {}, 0), ". Agents tried: /a: 1 key, /b: 2 keys"},
      {diag({Row{"/a", 1, 0}}, {}, {}, 1), "the server closed the connection during sign-in. Agents tried: /a: 1 key"},
      {diag({}, {"/x (e1)", "/y (e2)"}, {"k1"}, 2),
       "the system ssh-agent could not be reached (/x (e1); /y (e2)); no usable key is loaded in any agent; the "
       "server did not accept k1 — none of these is in the server's authorized_keys for this user"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.diag.summary(), c.expected + std::string(kAdvice));
}

TEST(AgentSocketPaths, OrderAndDuplicates) {
  EXPECT_EQ(ssh::agent_socket_paths("/p", "/p", "/run/u", "/h"),
            (std::vector<std::string>{"/p", "/run/u/gcr/ssh", "/run/u/keyring/ssh", "/run/u/ssh-agent.socket",
                                      "/run/u/openssh_agent", "/run/u/gnupg/S.gpg-agent.ssh", "/h/.1password/agent.sock",
                                      "/h/.bitwarden-ssh-agent.sock", "/h/.gnupg/S.gpg-agent.ssh"}));
  EXPECT_EQ(ssh::agent_socket_paths(std::nullopt, "", std::nullopt, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(ssh::agent_socket_paths(std::nullopt, "/s", std::nullopt, "/h").front(), "/s");
}

TEST(AgentIdentities, CertificatesAreSkippedAndCounted) {
  Key key = make("listed", "ed25519", false);
  auto decoded = ssh_keys::parse_public_key_line(key.public_line);
  ASSERT_TRUE(decoded.has_value());
  ssh_keys::WireWriter cert;
  cert.text("ssh-ed25519-cert-v01@openssh.com");
  cert.text("nonce");
  auto answer = [&](uint32_t count, bool cut_comment) {
    ssh_keys::WireWriter w;
    w.raw(Bytes{ssh::SSH_AGENT_IDENTITIES_ANSWER}.span());
    w.u32(count);
    w.string(cert.bytes().span());
    w.text("a certificate");
    w.string(decoded->blob.span());
    if (cut_comment) {
      w.u32(100);
      w.raw(Bytes{'x'}.span());
    } else {
      w.text("key");
    }
    return w.take();
  };
  auto full = ssh::parse_identities_answer(answer(2, false).span());
  EXPECT_EQ(full.keys.size(), 1u);
  EXPECT_EQ(full.skipped, 1u);
  // A count larger than the entries, and a comment cut short, end the walk.
  EXPECT_EQ(ssh::parse_identities_answer(answer(5, false).span()).keys.size(), 1u);
  EXPECT_EQ(ssh::parse_identities_answer(answer(2, true).span()).keys.size(), 1u);
  EXPECT_TRUE(ssh::parse_identities_answer(Bytes{ssh::SSH_AGENT_FAILURE, 0, 0, 0, 1}.span()).keys.empty());
}

}  // namespace
}  // namespace korvane
