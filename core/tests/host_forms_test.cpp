// Hosts as users type them, against real servers that listen on ::1 alone:
// an IPv6 address written in brackets ("[::1]", as it stands beside a port)
// reaches the server through every entry point that takes a host, as the
// bare address does, and SSH trusts one known_hosts line for both. A text
// that is not a whole bracketed IPv6 address goes to the resolver as typed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/db_calls.h"
#include "db/servers.h"
#include "net/host_text.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "telnet/telnet_calls.h"
#include "telnet/telnetd.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::wire_text;

constexpr const char* kV6 = "::1";

const auto* const kTelnetd = ::testing::AddGlobalTestEnvironment(new test::BusyboxTelnetd(kV6));

// The servers start on first use, once for the program.
test::KeyedSshd& sshd() {
  static test::KeyedSshd s({}, kV6);
  return s;
}

// ---- the forms themselves ----

TEST(HostText, OnlyAWholeBracketedIPv6AddressLosesItsBrackets) {
  struct Case {
    std::string typed, bare, url;
  };
  const std::vector<Case> cases = {
      {"::1", "::1", "[::1]"},
      {"[::1]", "::1", "[::1]"},
      {"[2001:db8::5]", "2001:db8::5", "[2001:db8::5]"},
      {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]"},
      {"[fe80::1%lo]", "fe80::1%lo", "[fe80::1%lo]"},
      // Anything else is handed on as typed.
      {"db.example", "db.example", "db.example"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", "[127.0.0.1]", "[127.0.0.1]"},
      {"[localhost]", "[localhost]", "[localhost]"},
      {"[", "[", "["},
      {"[]", "[]", "[]"},
      {"[::1", "[::1", "[::1"},
      {"::1]", "::1]", "::1]"},
      {"[[::1]]", "[[::1]]", "[[::1]]"},
      {" [::1]", " [::1]", " [::1]"},
      {"[::1]:22", "[::1]:22", "[::1]:22"},
      {"[::1 ]", "[::1 ]", "[::1 ]"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::bare_host(c.typed), c.bare) << '"' << c.typed << '"';
    EXPECT_EQ(net::url_host(c.typed), c.url) << '"' << c.typed << '"';
  }
}

// ---- the entry points ----

// One row of an entry point's table: the host as typed and, for one that
// must not connect, a part of the error.
struct Form {
  std::string host;
  std::string error;
};

// The rows every entry point is tried with. The address bare and in
// brackets reach the server; a name in brackets is no IPv6 address, so it
// goes to the resolver as typed, which knows no such name (`unknown`: how
// the entry point says so).
std::vector<Form> forms(const std::string& unknown) { return {{"::1", ""}, {"[::1]", ""}, {"[localhost]", unknown}}; }

void expect_outcome(const Reply& reply, const Form& form) {
  if (form.error.empty()) {
    EXPECT_EQ(reply.kind, 0) << reply.payload.s;
    return;
  }
  EXPECT_EQ(reply.kind, 1);
  EXPECT_NE(reply.payload.s.find(form.error), std::string::npos) << reply.payload.s;
}

constexpr const char* kSshUnknown = "could not resolve to any address";

std::string create_ssh_session(const std::string& host) {
  Reply created = test::create_session(
      {.name = "forms", .port = sshd().server.port(), .username = sshd().server.user(), .host = host});
  EXPECT_EQ(created.kind, 0) << created.payload.s;
  return created.payload.s;
}

void disconnect(const std::string& id) {
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
}

std::vector<std::string> known_hosts_lines() {
  std::vector<std::string> lines;
  std::string text = test::read_text(sshd().home.path() / ".korvane" / "known_hosts");
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST(SshHost, ConnectsInEitherFormAndTrustsOneKnownHostsLine) {
  std::filesystem::remove(sshd().home.path() / ".korvane" / "known_hosts");
  for (const Form& form : forms(kSshUnknown)) {
    SCOPED_TRACE(form.host);
    std::string id = create_ssh_session(form.host);
    expect_outcome(test::connect_with_key(id, sshd().key), form);
    disconnect(id);
  }
  // The bare connect trusted the key; the bracketed one found it under the
  // same label instead of trusting it again under another.
  auto lines = known_hosts_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("::1:" + std::to_string(sshd().server.port()) + " ", 0), 0u) << lines[0];
}

TEST(SshHost, ReachesTheTargetThroughAJumpHostInEitherForm) {
  for (const Form& form : forms(kSshUnknown)) {
    SCOPED_TRACE(form.host);
    // The target's name goes through the jump host, whose sshd resolves it.
    std::string id = create_ssh_session(form.host);
    Reply connected = call([&](DartPort p) {
      auto* jump = wire_korvane_cst_new_box_autoadd_ffi_jump_config();
      jump->host = wire_text(form.host);
      jump->port = sshd().server.port();
      jump->username = wire_text(sshd().server.user());
      jump->auth_method = wire_text("key");
      jump->password = nullptr;
      jump->private_key = wire_text(sshd().key);
      jump->passphrase = nullptr;
      wire_korvane_api_connect_session(p, wire_text(id), nullptr, wire_text(sshd().key), nullptr, jump);
    });
    expect_outcome(connected, form);
    disconnect(id);
  }
  EXPECT_EQ(known_hosts_lines().size(), 1u);
}

// ---- forwards ----

struct Tunnel {
  std::string id, listen;
  uint16_t port() const {
    return listen.empty() ? 0 : test::port_of(listen);
  }
};

Tunnel tunnel_of(const Reply& r) {
  EXPECT_EQ(r.kind, 0) << r.payload.s;
  if (r.kind != 0) return {};
  return {r.payload[0].s, r.payload[2].s};
}

void stop_forward(const std::string& forward_id) {
  call([&](DartPort p) { wire_korvane_api_stop_forward(p, wire_text(forward_id)); });
}

// Sends `request` on a new connection to [::1]:port and reads what comes
// back until `want` bytes have come, the peer closes or 20 s have passed.
std::string exchange(uint16_t port, const std::string& request, size_t want) {
  int fd = test::connect_loopback(port, kV6);
  if (fd < 0) return "(refused)";
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (got.size() < want && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The forwards' target is the sshd itself, which speaks first.
constexpr std::string_view kBanner = "SSH-2.0-";

bool stops_listening(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (!test::loopback_accepts(port, kV6)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string connected_session() {
  std::string id = create_ssh_session(kV6);
  Reply connected = test::connect_with_key(id, sshd().key);
  EXPECT_EQ(connected.kind, 0) << connected.payload.s;
  return id;
}

TEST(Forwards, BindAndTargetInEitherForm) {
  std::string id = connected_session();
  const uint16_t target = sshd().server.port();

  for (const std::string host : {"::1", "[::1]"}) {
    SCOPED_TRACE(host);
    Tunnel local = tunnel_of(call([&](DartPort p) {
      wire_korvane_api_start_local_forward(p, wire_text(id), wire_text(host), 0, wire_text(host), target);
    }));
    EXPECT_EQ(local.listen.rfind("[::1]:", 0), 0u) << local.listen;
    EXPECT_EQ(exchange(local.port(), "", kBanner.size()), kBanner);
    stop_forward(local.id);

    Tunnel dynamic = tunnel_of(call([&](DartPort p) {
      wire_korvane_api_start_dynamic_forward(p, wire_text(id), wire_text(host), 0);
    }));
    EXPECT_EQ(dynamic.listen.rfind("[::1]:", 0), 0u) << dynamic.listen;
    // Greeting without authentication, then CONNECT to [::1]:target.
    std::string socks{5, 1, 0, 5, 1, 0, 4};
    socks += std::string(15, '\0') + '\1';
    socks += {static_cast<char>(target >> 8), static_cast<char>(target & 0xff)};
    const std::string chosen{5, 0}, succeeded{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string expected = chosen + succeeded + std::string(kBanner);
    EXPECT_EQ(exchange(dynamic.port(), socks, expected.size()), expected);
    stop_forward(dynamic.id);

    // The server listens where asked and stops when asked at the same
    // address. A remote forward needs a connection to itself, which the
    // connections carried above may still share.
    std::string own = connected_session();
    uint16_t remote_port = test::free_loopback_port(kV6);
    Tunnel remote = tunnel_of(call(
        [&](DartPort p) {
          wire_korvane_api_start_remote_forward(p, wire_text(own), wire_text(host), remote_port, wire_text(host),
                                                target);
        },
        30s));
    EXPECT_EQ(exchange(remote_port, "", kBanner.size()), kBanner);
    stop_forward(remote.id);
    EXPECT_TRUE(stops_listening(remote_port));
    disconnect(own);
  }

  // A name in brackets is handed to the resolver as typed.
  Reply unknown = call([&](DartPort p) {
    wire_korvane_api_start_local_forward(p, wire_text(id), wire_text("[localhost]"), 0, wire_text(kV6), target);
  });
  EXPECT_EQ(unknown.kind, 1);
  EXPECT_EQ(unknown.payload.s.rfind("SSH connection error: could not open local port [localhost]:0: ", 0), 0u)
      << unknown.payload.s;
  disconnect(id);
}

// ---- telnet ----

TEST(Telnet, ConnectsInEitherForm) {
  for (const Form& form : forms("Host not found")) {
    SCOPED_TRACE(form.host);
    test::TelnetClient client("forms");
    expect_outcome(client.connect(form.host, test::BusyboxTelnetd::port), form);
    client.disconnect();
  }
}

// ---- databases ----

TEST(Databases, OpenInEitherForm) {
  static test::RedisServer redis(false, kV6);
  static test::PostgresServer postgres(false, kV6);
  static test::MariadbServer mariadb(false, kV6);
  static test::InfluxServer influx(kV6);
  struct Engine {
    test::OpenArgs args;
    std::string unknown;
  };
  auto sql = [](std::string engine, uint16_t port) {
    return test::OpenArgs{.engine = std::move(engine), .port = port, .database = "app", .user = test::kDbUser,
                          .password = test::kDbPassword};
  };
  const std::vector<Engine> engines = {
      {{.engine = "redis", .port = redis.port(), .password = test::kDbPassword}, "Host not found"},
      {sql("postgres", postgres.port()), "could not translate host name \"[localhost]\""},
      {sql("mysql", mariadb.port()), "Unknown server host '[localhost]'"},
      // An HTTP engine: the bare address goes into its URL in brackets.
      {{.engine = "influxdb", .port = influx.port()}, "URL using bad/illegal format"},
  };
  for (const Engine& engine : engines) {
    for (const Form& form : forms(engine.unknown)) {
      SCOPED_TRACE(engine.args.engine + " " + form.host);
      test::OpenArgs args = engine.args;
      args.host = form.host;
      expect_outcome(test::db_open("forms", args), form);
      test::db_close("forms");
    }
  }
}

}  // namespace
}  // namespace korvane
