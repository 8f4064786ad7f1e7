// Connect and sign-in against OpenSSH's sshd on 127.0.0.1.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "ssh/auth.h"
#include "ssh/exec.h"
#include "ssh/host_keys.h"
#include "ssh/session.h"
#include "ssh/sftp_client.h"
#include "support/run_task.h"
#include "support/not_ssh_peer.h"
#include "support/sshd_server.h"

// Set to make the next poll() of the process fail with ENOMEM, as a wait
// can fail; this program's poll() stands in for the C library's.
std::atomic<bool> g_fail_next_poll{false};

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  if (g_fail_next_poll.exchange(false)) {
    errno = ENOMEM;
    return -1;
  }
  return real(fds, count, timeout);
}

namespace korvane::ssh {
namespace {

namespace fs = std::filesystem;
using test::SshdServer;

using test::run;
namespace asio = boost::asio;

// One home, one set of keys and servers for the whole program.
struct Fixture {
  test::TempDir home;
  test::TempDir keys;
  SshdServer server;
  Fixture() {
    setenv("HOME", home.path().c_str(), 1);
    for (auto [name, type, pass, format] : {std::tuple{"ed25519", "ed25519", "", ""}, {"rsa", "rsa", "", ""},
                                           {"ecdsa", "ecdsa", "", ""}, {"pem", "rsa", "", "PEM"},
                                           {"pkcs8", "ecdsa", "", "PKCS8"}, {"enc", "ed25519", "secret", ""},
                                           {"enc_pem", "rsa", "secret", "PEM"}}) {
      server.authorize(test::make_key(keys.path(), name, type, pass, format));
    }
    // The encrypted Ed25519 key again under other ciphers of ssh-keygen.
    for (auto [name, cipher] : {std::pair{"enc_gcm", "aes256-gcm@openssh.com"}, {"enc_3des", "3des-cbc"},
                                {"enc_chacha", "chacha20-poly1305@openssh.com"}}) {
      fs::copy_file(keys.path() / "enc", keys.path() / name);
      auto changed = test::run_command("ssh-keygen -q -p -P secret -N secret -Z " + std::string(cipher) + " -f " +
                                       test::shell_quote((keys.path() / name).string()));
      if (changed.status != 0) throw std::runtime_error("ssh-keygen -p failed: " + changed.output);
    }
    // PuTTY files of the RSA key: version 3 encrypted (Argon2), version 2 plain.
    std::ofstream(keys.path() / "pass") << "putty pass\n";
    auto k = test::shell_quote((keys.path() / "rsa").string());
    auto v3 = test::run_command("puttygen " + k + " -O private -o " +
                                test::shell_quote((keys.path() / "v3.ppk").string()) + " --new-passphrase " +
                                test::shell_quote((keys.path() / "pass").string()));
    auto v2 = test::run_command("puttygen " + k + " -O private --ppk-param version=2 -o " +
                                test::shell_quote((keys.path() / "v2.ppk").string()));
    if (v3.status != 0 || v2.status != 0) throw std::runtime_error("puttygen failed: " + v3.output + v2.output);
  }
  std::string key(const std::string& name) const { return test::read_text(keys.path() / name); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

SshSession session_for(const SshdServer& server, AuthMethod::Kind kind) {
  SshHost host = SshHost::make("test", "127.0.0.1", server.port(), server.user());
  host.auth_method.kind = kind;
  return SshSession(std::move(host));
}

Result<void, KorvaneError> connect(SshSession& s, std::optional<std::string> password, std::optional<std::string> key,
                                   std::optional<std::string> passphrase,
                                   std::optional<FfiJumpConfig> jump = std::nullopt) {
  return run(s.connect(std::move(password), std::move(key), std::move(passphrase), std::move(jump)));
}

std::string error_of(const Result<void, KorvaneError>& r) { return r.ok() ? "ok" : r.error().to_string(); }

// A connection signed in with the Ed25519 key, made with `config`.
std::shared_ptr<Connection> signed_in(const SshdServer& server, ClientConfig config) {
  auto opened = run(Connection::open(Peer{"127.0.0.1", server.port(), known_hosts_path()}, config,
                                     server.user()));
  if (!opened.ok()) return nullptr;
  auto conn = *opened;
  Credentials credentials{std::nullopt, fixture().key("ed25519"), std::nullopt};
  auto ok = run(conn->call_waiting([&](ssh_session s) {
    bool in = sign_in(s, server.user(), AuthMethod{AuthMethod::Kind::PrivateKey}, credentials).ok();
    if (in) conn->start_keepalive();
    return in;
  }));
  return ok && *ok ? conn : nullptr;
}

// What a command printed and its exit status.
struct ExecResult {
  std::mutex m;
  std::string out;
  std::string err;
  std::optional<uint32_t> status;
  std::promise<void> closed;
};

// Runs `command` on a watched channel, feeding it `input` through the write
// queue, and waits for the channel to close.
std::shared_ptr<ExecResult> exec(Connection& conn, const std::string& command, size_t input_size) {
  auto seen = std::make_shared<ExecResult>();
  auto closed = seen->closed.get_future();
  auto opened = run(conn.call_waiting([&](ssh_session s) {
    ssh_channel ch = ssh_channel_new(s);
    if (ssh_channel_open_session(ch) != SSH_OK) {
      ssh_channel_free(ch);
      return false;
    }
    // Watched before the command starts: its first output may come in with
    // the answer to the request.
    ChannelEvents events;
    events.data = [seen](std::span<const uint8_t> b, bool is_stderr) {
      std::lock_guard l(seen->m);
      (is_stderr ? seen->err : seen->out).append(b.begin(), b.end());
    };
    events.exit_status = [seen](uint32_t st) {
      std::lock_guard l(seen->m);
      seen->status = st;
    };
    events.close = [seen] { seen->closed.set_value(); };
    conn.watch_channel(ch, std::move(events));
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
      conn.close_channel(ch);
      return false;
    }
    std::string input(input_size, 'x');
    conn.write(ch, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    conn.send_eof(ch);
    return true;
  }));
  if (!opened || !*opened) return nullptr;
  if (closed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
  return seen;
}

TEST(SshConnect, Password) {
  auto& f = fixture();
  if (f.server.password().empty()) GTEST_SKIP() << "password sign-in needs root to make the test account";
  auto s = session_for(f.server, AuthMethod::Kind::Password);
  EXPECT_EQ(error_of(connect(s, std::nullopt, std::nullopt, std::nullopt)),
            "SSH authentication failed: Password required");
  // The refusal names the user, what was tried and what the server takes.
  EXPECT_EQ(error_of(connect(s, "wrong", std::nullopt, std::nullopt)),
            "SSH authentication failed: Authentication failed for user '" + f.server.user() +
                "' (tried: password; the server accepts: publickey, password)");
  EXPECT_FALSE(s.connected());
  ASSERT_EQ(error_of(connect(s, f.server.password(), std::nullopt, std::nullopt)), "ok");
  EXPECT_TRUE(s.connected());
  EXPECT_FALSE(s.is_closed());

  // The connection answers work posted from any thread, and tells of its end.
  auto handle = s.handle();
  EXPECT_EQ(handle->call_blocking([](ssh_session session) { return ssh_is_connected(session); }), 1);
  std::promise<void> ended;
  handle->on_closed([&] { ended.set_value(); });
  s.disconnect();
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(handle->is_closed());
  EXPECT_FALSE(handle->call_blocking([](ssh_session) { return 1; }).has_value());
}

TEST(SshConnect, PrivateKeys) {
  auto& f = fixture();
  struct Case {
    const char* file;
    std::optional<std::string> passphrase;
  } cases[] = {{"ed25519", {}},        {"rsa", {}},       {"ecdsa", {}},          {"pem", {}}, {"pkcs8", {}},
               {"enc", "secret"},      {"enc_pem", "secret"}, {"v3.ppk", "putty pass"}, {"v2.ppk", {}},
               {"ed25519", "ignored"}, {"enc_gcm", "secret"}, {"enc_3des", "secret"}};
  for (const auto& c : cases) {
    auto s = session_for(f.server, AuthMethod::Kind::PrivateKeyWithPassphrase);
    EXPECT_EQ(error_of(connect(s, std::nullopt, f.key(c.file), c.passphrase)), "ok") << c.file;
    EXPECT_TRUE(s.connected()) << c.file;
  }
}

TEST(SshConnect, KeyFailures) {
  auto& f = fixture();
  auto prefix = [](const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; };
  struct Case {
    const char* file;
    std::optional<std::string> passphrase;
    const char* starts;
    const char* ends;
  } cases[] = {
      {"enc", "wrong", "Invalid key format: Failed to decode key: ", "(passphrase provided: true)"},
      {"enc", {}, "Invalid key format: Failed to decode key: ", "(passphrase provided: false)"},
      {"enc_pem", "wrong", "Invalid key format: Failed to decode key: ", "(passphrase provided: true)"},
      {"v3.ppk", "wrong", "Invalid key format: Failed to decode key: wrong passphrase", "(passphrase provided: true)"},
      {"pass", {}, "Invalid key format: Failed to decode key: not a private key", "(passphrase provided: false)"},
      // Refused as the key list refuses it, not handed to the SSH library.
      {"enc_chacha", "secret",
       "Invalid key format: Failed to decode key: unsupported cipher of an encrypted key: chacha20-poly1305@openssh.com",
       "(passphrase provided: true)"},
  };
  for (const auto& c : cases) {
    auto s = session_for(f.server, AuthMethod::Kind::PrivateKey);
    std::string e = error_of(connect(s, std::nullopt, f.key(c.file), c.passphrase));
    EXPECT_TRUE(prefix(e, c.starts)) << e;
    EXPECT_TRUE(e.ends_with(c.ends)) << e;
  }
  auto s = session_for(f.server, AuthMethod::Kind::PrivateKey);
  EXPECT_EQ(error_of(connect(s, std::nullopt, std::nullopt, std::nullopt)),
            "SSH authentication failed: Private key required");
  auto agent = session_for(f.server, AuthMethod::Kind::Agent);
  EXPECT_EQ(error_of(connect(agent, std::nullopt, std::nullopt, std::nullopt)),
            "SSH authentication failed: No key available from agent");
  // A key the server does not know.
  test::TempDir other;
  auto stranger = test::make_key(other.path(), "k", "ed25519");
  const std::string stranger_fingerprint =
      test::run_command("ssh-keygen -lf " + test::shell_quote(stranger.string() + ".pub") + " | cut -d' ' -f2").output;
  // The server offers passwords only where the account has one for the
  // tests (as root); the message names what it offered.
  const std::string offered = f.server.password().empty() ? "publickey" : "publickey, password";
  EXPECT_EQ(error_of(connect(s, std::nullopt, test::read_text(stranger), std::nullopt)),
            "SSH authentication failed: Authentication failed for user '" + f.server.user() +
                "' (tried: publickey with ssh-ed25519 " + stranger_fingerprint.substr(0, stranger_fingerprint.find('\n')) +
                "; the server accepts: " + offered + ")");
  EXPECT_EQ(error_of(connect(agent, std::nullopt, f.key("ecdsa"), std::nullopt)), "ok");
}

TEST(SshConnect, RsaSignatureFollowsTheServersList) {
  auto& f = fixture();
  SshdServer only256({"PubkeyAcceptedAlgorithms rsa-sha2-256"});
  only256.authorize(f.keys.path() / "rsa");
  auto s = session_for(only256, AuthMethod::Kind::PrivateKey);
  ASSERT_EQ(error_of(connect(s, std::nullopt, f.key("rsa"), std::nullopt)), "ok");
  std::string log = only256.log();
  EXPECT_NE(log.find("Accepted publickey"), std::string::npos);
  EXPECT_NE(log.find("rsa-sha2-256"), std::string::npos);
}

TEST(SshConnect, ChangedHostKeyIsRefusedAndNoted) {
  auto& f = fixture();
  SshdServer server;
  server.authorize(f.keys.path() / "ed25519");
  auto s = session_for(server, AuthMethod::Kind::PrivateKey);
  ASSERT_EQ(error_of(connect(s, std::nullopt, f.key("ed25519"), std::nullopt)), "ok");
  server.rotate_host_key();
  auto again = session_for(server, AuthMethod::Kind::PrivateKey);
  // The refusal says that the key changed, shows the new one and what to
  // remove from which file to accept it.
  const std::string fingerprint =
      test::run_command("ssh-keygen -lf " + test::shell_quote((server.dir() / "host_key.pub").string()) +
                        " | cut -d' ' -f2")
          .output;
  const std::string known_hosts = (fs::path(f.home.path()) / ".korvane" / "known_hosts").string();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(error_of(connect(again, std::nullopt, f.key("ed25519"), std::nullopt)),
            "SSH connection error: Unknown server key: the host key of " + at +
                " CHANGED since it was first trusted; the server now offers ssh-ed25519 " +
                fingerprint.substr(0, fingerprint.find('\n')) + ". If the change is expected, remove the lines that "
                "start with \"" + at + " \" from " + known_hosts + " and connect again (the key it offered is noted "
                "in " + known_hosts + ".offered)");
  std::string pub = test::read_text(server.dir() / "host_key.pub");
  std::string key_text = pub.substr(pub.find(' ') + 1);
  key_text = key_text.substr(0, key_text.find(' '));
  std::string label = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_NE(test::read_text(fs::path(f.home.path()) / ".korvane" / "known_hosts.offered")
                .find(label + " " + key_text + "\n"),
            std::string::npos);
}

TEST(SshConnect, JumpHost) {
  auto& f = fixture();
  SshdServer jump;
  jump.authorize(f.keys.path() / "ecdsa");
  FfiJumpConfig config{"127.0.0.1", jump.port(), jump.user(), "key", std::nullopt, f.key("ecdsa"), std::nullopt};

  auto s = session_for(f.server, AuthMethod::Kind::PrivateKey);
  ASSERT_EQ(error_of(connect(s, std::nullopt, f.key("ed25519"), std::nullopt, config)), "ok");
  EXPECT_TRUE(s.connected());
  ASSERT_TRUE(s.jump_handle());
  // Bulk data both ways through the tunnel, more than its buffers hold.
  auto bulk = exec(*s.handle(), "cat; head -c 8000000 /dev/zero", 4 * 1024 * 1024);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->out.size(), 4u * 1024 * 1024 + 8000000);
  EXPECT_EQ(bulk->status, 0u);
  // The target runs over the jump connection: ending that ends the target.
  std::promise<void> ended;
  s.handle()->on_closed([&] { ended.set_value(); });
  s.jump_handle()->disconnect();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // A failed target sign-in closes the jump connection it opened.
  auto refused = session_for(f.server, AuthMethod::Kind::Password);
  EXPECT_EQ(error_of(connect(refused, std::nullopt, std::nullopt, std::nullopt, config)),
            "SSH authentication failed: Password required");
  EXPECT_FALSE(refused.jump_handle());
  EXPECT_FALSE(refused.connected());

  // A reconnect that fails at the target's sign-in leaves the live
  // connection and its tunnel as they were.
  ASSERT_EQ(error_of(connect(s, std::nullopt, f.key("ed25519"), std::nullopt, config)), "ok");
  auto live = s.handle();
  auto live_jump = s.jump_handle();
  EXPECT_NE(error_of(connect(s, std::nullopt, "not a key", std::nullopt, config)), "ok");
  EXPECT_TRUE(s.connected());
  EXPECT_EQ(s.handle().get(), live.get());
  EXPECT_EQ(s.jump_handle().get(), live_jump.get());
  auto still = exec(*s.handle(), "echo still here", 0);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->out, "still here\n");

  FfiJumpConfig wrong = config;
  wrong.auth_method = "Key";  // only "key" means a key
  EXPECT_EQ(error_of(connect(refused, std::nullopt, f.key("ed25519"), std::nullopt, wrong)),
            "SSH authentication failed: Jump host: password required");
  wrong.password = "not it";
  EXPECT_EQ(error_of(connect(refused, std::nullopt, f.key("ed25519"), std::nullopt, wrong)),
            "SSH authentication failed: Jump host 127.0.0.1 rejected authentication");
}

TEST(SshConnect, JumpHostWithoutForwarding) {
  auto& f = fixture();
  SshdServer jump({"AllowTcpForwarding no"});
  jump.authorize(f.keys.path() / "ed25519");
  FfiJumpConfig config{"127.0.0.1", jump.port(), jump.user(), "key", std::nullopt, f.key("ed25519"), std::nullopt};
  auto s = session_for(f.server, AuthMethod::Kind::PrivateKey);
  std::string e = error_of(connect(s, std::nullopt, f.key("ed25519"), std::nullopt, config));
  std::string expected = "SSH connection error: jump channel to 127.0.0.1:" + std::to_string(f.server.port()) + ": ";
  EXPECT_EQ(e.rfind(expected, 0), 0u) << e;
  EXPECT_FALSE(s.jump_handle());
}

TEST(SshConnect, TransportFailures) {
  auto& f = fixture();
  // A host text that would forge a known_hosts line never reaches the network.
  SshSession forged(SshHost::make("x", "127.0.0.1:22 AAAA\nevil", 22, "u"));
  EXPECT_EQ(error_of(connect(forged, "p", std::nullopt, std::nullopt)).rfind("SSH connection error: invalid host name", 0), 0u);

  // A server that accepts TCP and never speaks.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ClientConfig quick;
  quick.establish_timeout = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  auto silent = run(Connection::open(Peer{"127.0.0.1", ntohs(addr.sin_port), known_hosts_path()}, quick, "u"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "Connection timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Peers that are no SSH server are named for what they did, in a second
  // or so rather than at the connect's time limit.
  const std::pair<test::NotSshPeer::Kind, std::string> not_ssh[] = {
      {test::NotSshPeer::Kind::Resets, "the connection was reset before the server's SSH greeting"},
      {test::NotSshPeer::Kind::Closes, "the server closed the connection before its SSH greeting"},
      {test::NotSshPeer::Kind::Http, "not an SSH server: it answered 'HTTP/1.1 400 Bad Request'"},
  };
  for (const auto& [kind, text] : not_ssh) {
    test::NotSshPeer peer(kind);
    start = std::chrono::steady_clock::now();
    auto refused = run(Connection::open(Peer{"127.0.0.1", peer.port(), known_hosts_path()}, ClientConfig{}, "u"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }

  // A wait for the connect that fails is that address's failure, not a
  // connection.
  g_fail_next_poll = true;
  auto failed_wait = run(Connection::open(Peer{"127.0.0.1", ntohs(addr.sin_port), known_hosts_path()}, quick, "u"));
  g_fail_next_poll = false;
  ASSERT_FALSE(failed_wait.ok());
  EXPECT_EQ(failed_wait.error(), "Cannot allocate memory (os error 12)");
  ::close(listener);
  (void)f;
}

TEST(SshConnection, ChannelEventsAndGlobalRequests) {
  auto& f = fixture();
  ClientConfig config;
  config.keepalive_interval = std::chrono::seconds(1);
  auto conn = signed_in(f.server, config);
  ASSERT_TRUE(conn);

  // Global requests share one queue with the keepalives running meanwhile.
  for (int round = 0; round < 3; ++round) {
    auto bound = std::make_shared<int>(0);
    auto reply = run(conn->global_request(
        [bound](ssh_session s) { return ssh_channel_listen_forward(s, "127.0.0.1", 0, bound.get()); }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->rc, SSH_OK) << reply->error;
    EXPECT_GT(*bound, 0);
    int port = *bound;
    auto cancel = run(conn->global_request(
        [port](ssh_session s) { return ssh_channel_cancel_forward(s, "127.0.0.1", port); }));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->rc, SSH_OK) << cancel->error;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }

  // More input than one window holds, so the queue has to wait for the peer.
  auto result = exec(*conn, "cat; echo err >&2; exit 3", 3 * 1024 * 1024);
  ASSERT_TRUE(result);
  std::lock_guard l(result->m);
  EXPECT_EQ(result->out.size(), 3u * 1024 * 1024);
  EXPECT_EQ(result->err, "err\n");
  EXPECT_EQ(result->status, 3u);
  EXPECT_FALSE(conn->is_closed());
}

// A connection to a server of the test's own, which it may stop, signed in
// with the Ed25519 key; its keepalive gives up after 3 s (1 s times 3).
std::shared_ptr<Connection> signed_in_with_quick_keepalive(SshdServer& server) {
  server.authorize(fixture().keys.path() / "ed25519");
  ClientConfig config;
  config.keepalive_interval = std::chrono::seconds(1);
  return signed_in(server, config);
}

TEST(SshConnection, SilentServerIsDroppedAfterUnansweredKeepalives) {
  SshdServer server;
  auto conn = signed_in_with_quick_keepalive(server);
  ASSERT_TRUE(conn);
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_FALSE(conn->is_closed());  // answered keepalives keep it
  std::promise<void> ended;
  conn->on_closed([&] { ended.set_value(); });
  server.signal_sessions(SIGSTOP);
  auto status = ended.get_future().wait_for(std::chrono::seconds(15));
  server.signal_sessions(SIGCONT);
  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_TRUE(conn->is_closed());
}

// Calls that wait on a server gone silent do not hold its drop back: with
// commands queued on the connection and more coming every half second, as a
// statistics panel polls without waiting for its last answer, the
// connection is dropped within the keepalive's bound (3 s here) rather than
// after each call has waited out its own 30 s, and every call answers by
// then or at once after.
TEST(SshConnection, CallsQueuedOnASilentServerDoNotHoldItsDropBack) {
  using Clock = std::chrono::steady_clock;
  SshdServer server;
  auto conn = signed_in_with_quick_keepalive(server);
  ASSERT_TRUE(conn);
  std::promise<void> ended;
  auto dropped = ended.get_future();
  conn->on_closed([&] { ended.set_value(); });
  auto command = [conn] {
    auto ran = run(exec_output(conn, "true"));
    return ran.ok() ? std::string("ran") : ran.error().to_string();
  };

  server.signal_sessions(SIGSTOP);
  const auto lost = Clock::now();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, command));
  while (dropped.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready &&
         Clock::now() - lost < std::chrono::seconds(60)) {
    calls.push_back(std::async(std::launch::async, command));
  }
  const auto dropped_after = Clock::now() - lost;
  std::vector<std::future_status> answered;
  for (auto& call : calls) answered.push_back(call.wait_for(std::chrono::seconds(5)));
  server.signal_sessions(SIGCONT);

  EXPECT_TRUE(conn->is_closed());
  EXPECT_LT(dropped_after, std::chrono::seconds(20));
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_EQ(answered[i], std::future_status::ready) << "call " << i;
    EXPECT_NE(calls[i].get(), "ran") << "call " << i;
  }
}

// A job posted while the connection ends runs with no session once the
// end's callbacks have returned, on the owner thread, whoever posts it: the
// channel told of the end, a job run by the end, or another thread while
// that channel is being told. Nothing waits for anything else meanwhile: the
// callback waits only for the other thread's post to return. Once the end
// is over, a job runs at once on its caller's thread.
TEST(SshConnection, JobsPostedAsItEndsRunAfterItsCallbacks) {
  auto conn = signed_in(fixture().server, ClientConfig{});
  ASSERT_TRUE(conn);
  const std::thread::id test_thread = std::this_thread::get_id();
  std::thread::id owner_thread, other_thread;
  std::mutex m;
  std::vector<std::string> runs;
  std::atomic<bool> in_callback{false};
  auto record = [&](const std::string& job, ssh_session session) {
    const auto id = std::this_thread::get_id();
    std::lock_guard l(m);
    runs.push_back(job + (session ? " with a session" : "") + (in_callback ? " during the callback" : "") + " on " +
                   (id == owner_thread   ? "the owner thread"
                    : id == test_thread  ? "the test thread"
                    : id == other_thread ? "the other thread"
                                         : "an unknown thread"));
  };
  std::promise<void> callback_began, other_posted;
  auto posted = other_posted.get_future();
  auto ended = std::make_shared<std::promise<void>>();
  conn->on_closed([ended] { ended->set_value(); });
  auto watched = run(conn->call_waiting([&](ssh_session s) {
    owner_thread = std::this_thread::get_id();
    ssh_channel ch = ssh_channel_new(s);
    if (ssh_channel_open_session(ch) != SSH_OK) {
      ssh_channel_free(ch);
      return false;
    }
    ChannelEvents events;
    events.connection_lost = [&] {
      in_callback = true;
      conn->submit([&](ssh_session session) {
        record("posted by the callback", session);
        conn->submit([&](ssh_session later) { record("posted by that job", later); });
      });
      callback_began.set_value();
      EXPECT_EQ(posted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      in_callback = false;
    };
    conn->watch_channel(ch, std::move(events));
    return true;
  }));
  ASSERT_TRUE(watched && *watched);

  std::thread other([&] {
    callback_began.get_future().wait();
    conn->submit([&](ssh_session session) { record("posted by another thread", session); });
    other_posted.set_value();
  });
  {
    std::lock_guard l(m);
    other_thread = other.get_id();
  }
  conn->abort();
  other.join();
  ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  conn->submit([&](ssh_session session) { record("posted after the end", session); });

  std::lock_guard l(m);
  EXPECT_EQ(runs, (std::vector<std::string>{
                      "posted by the callback on the owner thread",
                      "posted by another thread on the owner thread",
                      "posted by that job on the owner thread",
                      "posted after the end on the test thread",
                  }));
}

// Asks `asked` for the attributes of "/" until a request fails, keeping
// `answered` once the first was answered; `held` go with the coroutine, on
// the runtime thread that resumed it.
asio::awaitable<std::string> stat_until_it_fails(std::shared_ptr<SftpClient> asked,
                                                 [[maybe_unused]] std::vector<std::shared_ptr<SftpClient>> held,
                                                 std::shared_ptr<std::promise<void>> answered) {
  for (;;) {
    auto attrs = co_await asked->stat("/", true);
    if (!attrs.ok()) co_return attrs.error();
    if (answered) std::exchange(answered, nullptr)->set_value();
  }
}

// SFTP clients released on a runtime thread while their connection's end
// tells their channels: the end fails the request of the first client's
// user, who then lets go of every client, as the end goes on to the other
// channels. A release queues a job that fails its client's requests, and
// the channel's end fails the same ones on the owner thread: the two must
// never run at once (the thread sanitizer build reports it when they do).
// Every request is answered once, with the connection's end.
TEST(SshConnection, SftpClientsReleasedWhileTheirConnectionEnds) {
  for (int round = 0; round < 10; ++round) {
    auto conn = signed_in(fixture().server, ClientConfig{});
    ASSERT_TRUE(conn);
    std::vector<std::shared_ptr<SftpClient>> clients;
    for (int k = 0; k < 6; ++k) {
      auto opened = run(SftpClient::open(conn));
      ASSERT_TRUE(opened.ok()) << opened.error().to_string();
      clients.push_back(std::move(*opened));
    }
    auto ended = std::make_shared<std::promise<void>>();
    conn->on_closed([ended] { ended->set_value(); });
    auto answered = std::make_shared<std::promise<void>>();
    auto asking = answered->get_future();
    auto user = std::async(std::launch::async, [asked = clients.front(), held = std::move(clients), answered]() mutable {
      return run(stat_until_it_fails(std::move(asked), std::move(held), std::move(answered)));
    });
    const auto first_answer = asking.wait_for(std::chrono::seconds(30));
    conn->abort();
    ASSERT_EQ(first_answer, std::future_status::ready) << "round " << round;
    ASSERT_EQ(user.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    EXPECT_EQ(user.get(), "connection closed") << "round " << round;
    ASSERT_EQ(ended->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace korvane::ssh
