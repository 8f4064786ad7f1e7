// Openings in a process at its limit of open files, as a GUI with many tabs
// reaches it: each fails naming that cause, the system's "Too many open
// files" (rather than a host name that does not resolve or an agent that
// is not there), and works again once descriptors are free; the built-in
// agent and local forwards outlive clients that came meanwhile. Against
// sshd, MariaDB and OpenSSH's ssh-add.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db_calls.h"
#include "db/servers.h"
#include "ssh/agent_client.h"
#include "support/descriptor_limit.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/socket_reads.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "util/fd.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAgentKeyId = "limit-key";

Reply start_agent() {
  return call([](DartPort p) { wire_korvane_api_start_key_agent(p, wire_texts({kAgentKeyId})); });
}

// sshd, whose user's key the built-in agent holds, MariaDB, and a private
// runtime directory for the agent's socket (KeyedSshd makes the home).
struct Peers : ::testing::Environment {
  TempDir runtime;
  TempDir files;
  std::unique_ptr<KeyedSshd> ssh;
  std::unique_ptr<MariadbServer> mariadb;
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    unsetenv("SSH_AUTH_SOCK");
    ssh = std::make_unique<KeyedSshd>();
    mariadb = std::make_unique<MariadbServer>();
    Reply unlocked = call([&](DartPort p) {
      wire_korvane_api_agent_unlock_key(p, wire_text(kAgentKeyId), wire_text(ssh->key), nullptr);
    });
    ASSERT_EQ(unlocked.kind, 0) << unlocked.payload.s;
    // Its socket is also the first the library's runtime waits on, which
    // makes the runtime's descriptors for waiting: a GUI has them long
    // before it reaches the limit.
    Reply started = start_agent();
    ASSERT_EQ(started.kind, 0) << started.payload.s;
  }
  void TearDown() override {
    mariadb.reset();
    ssh.reset();
  }
};
Peers* const peers = static_cast<Peers*>(::testing::AddGlobalTestEnvironment(new Peers));

std::string agent_socket() {
  return call([](DartPort p) { wire_korvane_api_key_agent_endpoint(p); }).payload.s;
}

// Whether the agent has closed its end of every connection it accepted.
// It does so a moment after the client closed its own, and a descriptor it
// frees once the limit is taken would be free for the opening under test.
bool agent_let_go() {
  const std::string path = agent_socket();
  auto served = [&path] {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      sockaddr_un name{};
      socklen_t length = sizeof name;
      int listening = 0;
      socklen_t size = sizeof listening;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0 || name.sun_family != AF_UNIX ||
          ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) {
        continue;
      }
      if (!listening && path == name.sun_path) ++count;
    }
    return count;
  };
  for (auto give_up = std::chrono::steady_clock::now() + 30s; served() > 0;) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string ssh_session(const std::string& host, const std::string& auth_method) {
  Reply created = create_session({.name = "at the limit",
                                  .port = peers->ssh->server.port(),
                                  .username = peers->ssh->server.user(),
                                  .auth_method = auth_method,
                                  .host = host});
  EXPECT_EQ(created.kind, 0) << created.payload.s;
  return created.payload.s;
}

// The process's first lookup of a host name, with no descriptor to read the
// resolver's configuration: the resolver then says that the name is not
// known. (Once it has read it, it gives the system's text itself; the
// table below meets that.) This case comes first in the program.
TEST(OpenFilesLimit, FirstHostNameLookupNamesTheCause) {
  std::string session = ssh_session("localhost", "key");
  Reply refused;
  {
    DescriptorLimit limit;
    refused = connect_with_key(session, peers->ssh->key);
  }
  EXPECT_EQ(refused.payload.s, "SSH connection error: Too many open files (os error 24)");
  Reply connected = connect_with_key(session, peers->ssh->key);
  EXPECT_EQ(connected.kind, 0) << connected.payload.s;
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(session)); }, 60s);
}

// One kind of opening: what it answers with `spare` descriptors free, and
// how what it opened is closed again.
struct Opening {
  const char* name;
  size_t spare;
  std::function<Reply()> open;
  std::function<void()> close;
  std::string at_limit;
};

TEST(OpenFilesLimit, EveryOpeningNamesTheCause) {
  std::string session;  // the SSH session the last opening made
  auto connect = [&](const std::string& host) {
    return [&, host] {
      session = ssh_session(host, "key");
      return connect_with_key(session, peers->ssh->key);
    };
  };
  auto via_agent = [&] {
    session = ssh_session("127.0.0.1", "agent");
    return call([&](DartPort p) { wire_korvane_api_connect_session_via_agent(p, wire_text(session), nullptr); }, 120s);
  };
  auto disconnect = [&] {
    call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(session)); }, 60s);
  };
  OpenArgs mysql{.engine = "mysql",
                 .port = peers->mariadb->port(),
                 .database = "app",
                 .user = kDbUser,
                 .password = kDbPassword};
  const std::string sqlite_file = (peers->files.path() / "limit.db").string();
  std::ofstream{sqlite_file};
  OpenArgs sqlite{.engine = "sqlite", .database = sqlite_file};
  const std::string ssh_text = "SSH connection error: Too many open files (os error 24)";

  const Opening openings[] = {
      {"SSH connect", 0, connect("127.0.0.1"), disconnect, ssh_text},
      // The resolver, its configuration read by now, cannot read /etc/hosts.
      {"SSH connect to a host name", 0, connect("localhost"), disconnect, ssh_text},
      // The socket takes the last one, the connection's wake-up finds none.
      {"SSH connect with one descriptor free", 1, connect("127.0.0.1"), disconnect, ssh_text},
      // The built-in agent runs, but no descriptor reaches it.
      {"SSH sign-in through the agent", 0, via_agent, disconnect, ssh_text},
      {"MySQL", 0, [&] { return db_open("limit-mysql", mysql); }, [] { db_close("limit-mysql"); },
       "Can't create TCP/IP socket (24): Too many open files"},
      {"SQLite", 0, [&] { return db_open("limit-sqlite", sqlite); }, [] { db_close("limit-sqlite"); },
       "unable to open database file: Too many open files"},
      {"built-in agent start", 0, start_agent, [] {}, "cannot connect to own agent socket: Too many open files"},
  };
  for (const Opening& opening : openings) {
    SCOPED_TRACE(opening.name);
    auto opens = [&] {
      Reply opened = opening.open();
      EXPECT_EQ(opened.kind, 0) << opened.payload.s;
      opening.close();
    };
    // Opened before, so that what the process makes on first use is there,
    // and after: nothing stays broken.
    opens();
    ASSERT_TRUE(agent_let_go());
    Reply refused;
    {
      DescriptorLimit limit(opening.spare);
      refused = opening.open();
    }
    EXPECT_EQ(refused.kind, 1);
    EXPECT_EQ(refused.payload.s, opening.at_limit);
    opening.close();
    opens();
  }
}

using test::read_all;

// A client that comes while there is no descriptor to accept it with waits
// in the socket's queue and is answered once some are free; the agent then
// serves every client as before.
TEST(OpenFilesLimit, BuiltInAgentServesAgainOnceDescriptorsAreFree) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = agent_socket();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  const uint8_t list_request[] = {0, 0, 0, 1, ssh::SSH_AGENTC_REQUEST_IDENTITIES};
  ASSERT_TRUE(agent_let_go());
  {
    DescriptorLimit limit;
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(client.get(), list_request, sizeof list_request, MSG_NOSIGNAL), ssize_t(sizeof list_request));
    // A second of the agent's tries, each refused for want of a descriptor.
    pollfd waiting{client.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 1000), 0) << "answered or dropped with no descriptor free";
  }

  pollfd answered{client.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 30000), 1) << "the waiting client was never answered";
  uint8_t header[4];
  ASSERT_TRUE(read_all(client.get(), header));
  Bytes listed((size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3]);
  ASSERT_TRUE(read_all(client.get(), {listed.data(), listed.size()}));
  EXPECT_EQ(ssh::identities_in_answer(listed.span()).size(), 1u);

  EXPECT_EQ(start_agent().kind, 0);
  auto by_ssh_add = run_command("SSH_AUTH_SOCK=" + shell_quote(path) + " ssh-add -L 2>&1");
  EXPECT_EQ(by_ssh_add.status, 0) << by_ssh_add.output;
  EXPECT_EQ(by_ssh_add.output.rfind("ssh-ed25519 ", 0), 0u) << by_ssh_add.output;
}

// The first bytes a client of a forward to sshd gets: its greeting.
std::string greeting_through(int client) {
  pollfd ready{client, POLLIN, 0};
  if (::poll(&ready, 1, 30000) != 1) return "nothing within 30 s";
  char start[4] = {};
  return read_all(client, {reinterpret_cast<uint8_t*>(start), sizeof start}) ? std::string(start, 4) : "closed";
}

// Clients that come to a local forward while there is no descriptor to
// accept them with (the first meets the connection's thread, the next its
// listener's task) are carried once some are free, and so are the next.
TEST(OpenFilesLimit, LocalForwardServesAgainOnceDescriptorsAreFree) {
  const std::string session = ssh_session("127.0.0.1", "key");
  ASSERT_EQ(connect_with_key(session, peers->ssh->key).kind, 0);
  Reply forward = call([&](DartPort p) {
    wire_korvane_api_start_local_forward(p, wire_text(session), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"),
                                         peers->ssh->server.port());
  });
  ASSERT_EQ(forward.kind, 0) << forward.payload.s;
  // The tunnel record: id, kind, "host:port" it listens on, target.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(test::port_of(forward.payload[2].s));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto reach = [&address](const UniqueFd& client) {
    return ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd after(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    DescriptorLimit limit;
    ASSERT_TRUE(reach(first));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(reach(second));
    std::this_thread::sleep_for(700ms);
  }
  EXPECT_EQ(greeting_through(first.get()), "SSH-");
  EXPECT_EQ(greeting_through(second.get()), "SSH-");
  ASSERT_TRUE(reach(after)) << "the forward no longer listens";
  EXPECT_EQ(greeting_through(after.get()), "SSH-");
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(session)); }, 60s);
}

}  // namespace
}  // namespace korvane::test
