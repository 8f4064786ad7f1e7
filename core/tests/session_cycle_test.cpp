// Sessions of each kind opened, used and closed again and again in one
// process, as a GUI does over a working day, through the exports against
// real peers. After a warm-up, the process's descriptors and threads must
// come back to their count after every round of cycles, and an SSH server
// must have heard a goodbye for every connection the cycles made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db_calls.h"
#include "db/servers.h"
#include "keystore/session_bus.h"
#include "support/loopback.h"
#include "support/own_process.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "telnet/telnet_calls.h"
#include "telnet/telnetd.h"
#include "terminal_support.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;

const auto* const keyring = ::testing::AddGlobalTestEnvironment(new test::KeyringSessionBus);
const auto* const telnetd = ::testing::AddGlobalTestEnvironment(new test::BusyboxTelnetd);

// Started on first use, stopped when the program ends.
test::KeyedSshd& sshd() {
  static test::KeyedSshd server;
  return server;
}
test::PostgresServer& postgres() {
  static test::PostgresServer server;
  return server;
}
test::MariadbServer& mariadb() {
  static test::MariadbServer server;
  return server;
}
test::RedisServer& redis() {
  static test::RedisServer server(false);
  return server;
}

// Each thread's name, for the failure message.
std::string thread_names() {
  std::string names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names += name + " ";
  }
  return names;
}

// The goodbyes sshd logged so far.
size_t goodbyes() {
  const std::string log = sshd().server.log();
  size_t count = 0;
  for (size_t at = log.find("Received disconnect from"); at != std::string::npos;
       at = log.find("Received disconnect from", at + 1)) {
    ++count;
  }
  return count;
}

void expect_ok(const Reply& reply, const std::string& step) {
  ASSERT_EQ(reply.kind, 0) << step << ": " << reply.payload.s;
}

// ---- SSH ----

std::string new_session() {
  Reply created = test::create_session({.name = "cycle", .port = sshd().server.port(), .username = sshd().server.user()});
  return created.payload.s;
}

std::string connected_session() {
  std::string id = new_session();
  expect_ok(test::connect_with_key(id, sshd().key), "connect");
  return id;
}

void disconnect(const std::string& id) {
  expect_ok(call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }), "disconnect");
}

// A connection through a forward's listener that sshd, the target, greets.
void expect_greeting(int fd, const std::string& through) {
  ASSERT_GE(fd, 0) << through;
  std::string seen;
  char buffer[64];
  while (seen.size() < 7) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(seen.substr(0, 7), "SSH-2.0") << through;
}

uint16_t listen_port_of(const Reply& tunnel) {
  return test::port_of(tunnel.payload[2].s);
}

// A SOCKS5 request for 127.0.0.1:port without sign-in; the socket once the
// proxy answered that it is connected, else -1.
int socks_connect(uint16_t proxy, uint16_t port) {
  int fd = test::connect_loopback(proxy);
  if (fd < 0) return -1;
  const uint8_t hello[] = {5, 1, 0};
  uint8_t request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  uint8_t answer[10];
  if (::send(fd, hello, sizeof hello, MSG_NOSIGNAL) != sizeof hello ||
      ::recv(fd, answer, 2, MSG_WAITALL) != 2 || answer[1] != 0 ||
      ::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
      ::recv(fd, answer, sizeof answer, MSG_WAITALL) != sizeof answer || answer[1] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void ssh_connect_only() { disconnect(connected_session()); }

void ssh_exec() {
  std::string id = connected_session();
  Reply out = call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text("echo cycle")); });
  expect_ok(out, "exec");
  EXPECT_EQ(out.payload.s, "cycle\n");
  disconnect(id);
}

// The shell's output stream ends with the session.
void ssh_shell() {
  std::string id = connected_session();
  expect_ok(call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); }), "shell");
  DartPort stream = FakeGui::instance().open_port();
  expect_ok(call([&](DartPort p) {
              wire_korvane_api_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(stream)));
            }),
            "stream");
  expect_ok(call([&](DartPort p) {
              wire_korvane_api_write_to_terminal(p, wire_text(id), wire_text("echo cycle-$((20+22))\n"));
            }),
            "write");
  std::string seen;
  bool closed = false;
  while (seen.find("cycle-42") == std::string::npos && !closed) {
    auto item = FakeGui::instance().next(stream, 20s);
    if (!item) break;
    closed = (*item)[0].i == 2;
    if (!closed) seen.append((*item)[1].bytes.begin(), (*item)[1].bytes.end());
  }
  EXPECT_NE(seen.find("cycle-42"), std::string::npos) << seen;
  disconnect(id);
  while (!closed) {
    auto item = FakeGui::instance().next(stream, 20s);
    if (!item) break;
    closed = (*item)[0].i == 2;
  }
  EXPECT_TRUE(closed) << "the output stream did not end";
  FakeGui::instance().close_port(stream);
}

void ssh_sftp() {
  std::string id = connected_session();
  expect_ok(call([&](DartPort p) { wire_korvane_api_sftp_open(p, wire_text(id)); }), "sftp open");
  Reply listing = call([&](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text("/")); });
  expect_ok(listing, "sftp list");
  EXPECT_FALSE(listing.payload.items.empty());
  disconnect(id);
}

void ssh_local_forward() {
  std::string id = connected_session();
  const uint16_t target = sshd().server.port();
  Reply tunnel = call([&](DartPort p) {
    wire_korvane_api_start_local_forward(p, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"), target);
  });
  expect_ok(tunnel, "local forward");
  expect_greeting(test::connect_loopback(listen_port_of(tunnel)), "local forward");
  expect_ok(call([&](DartPort p) { wire_korvane_api_stop_forward(p, wire_text(tunnel.payload[0].s)); }), "stop");
  disconnect(id);
}

void ssh_dynamic_forward() {
  std::string id = connected_session();
  Reply tunnel = call([&](DartPort p) {
    wire_korvane_api_start_dynamic_forward(p, wire_text(id), wire_text("127.0.0.1"), 0);
  });
  expect_ok(tunnel, "dynamic forward");
  expect_greeting(socks_connect(listen_port_of(tunnel), sshd().server.port()), "dynamic forward");
  expect_ok(call([&](DartPort p) { wire_korvane_api_stop_forward(p, wire_text(tunnel.payload[0].s)); }), "stop");
  disconnect(id);
}

// The same sshd serves as the jump host: two goodbyes a cycle.
void ssh_through_jump_host() {
  std::string id = new_session();
  expect_ok(call([&](DartPort p) {
              auto* jump = wire_korvane_cst_new_box_autoadd_ffi_jump_config();
              jump->host = wire_text("127.0.0.1");
              jump->port = sshd().server.port();
              jump->username = wire_text(sshd().server.user());
              jump->auth_method = wire_text("key");
              jump->private_key = wire_text(sshd().key);
              wire_korvane_api_connect_session(p, wire_text(id), nullptr, wire_text(sshd().key), nullptr, jump);
            }),
            "connect through the jump host");
  disconnect(id);
}

// A command still running when its session closes; nobody awaits its reply.
void ssh_command_running() {
  std::string id = connected_session();
  DartPort pending = FakeGui::instance().open_port();
  wire_korvane_api_exec_command(pending, wire_text(id), wire_text("sleep 30"));
  std::this_thread::sleep_for(200ms);
  disconnect(id);
  EXPECT_TRUE(FakeGui::instance().next_reply(pending, 20s)) << "the command never answered";
  FakeGui::instance().close_port(pending);
}

// Signed in with a key the server does not know: the connection ends with
// the refusal, and the server hears of it.
void ssh_refused_sign_in() {
  static const std::string stranger = [] {
    static test::TempDir dir;
    return test::read_text(test::make_key(dir.path(), "stranger", "ed25519"));
  }();
  std::string id = new_session();
  EXPECT_NE(test::connect_with_key(id, stranger).kind, 0);
  disconnect(id);
}

// Nothing listens: the connect fails before any SSH.
void ssh_nobody_listens() {
  static const uint16_t closed_port = test::free_loopback_port();
  Reply created = test::create_session({.name = "cycle", .port = closed_port, .username = "nobody"});
  EXPECT_NE(test::connect_with_key(created.payload.s, sshd().key).kind, 0);
  disconnect(created.payload.s);
}

// ---- the other kinds ----

void telnet() {
  test::TelnetClient client("cycle");
  expect_ok(client.connect("127.0.0.1", test::BusyboxTelnetd::port), "telnet connect");
  EXPECT_NE(client.read_until_contains("# ").find("# "), std::string::npos);
  expect_ok(client.disconnect(), "telnet disconnect");
}

void local_terminal() {
  expect_ok(call([](DartPort p) {
              wire_korvane_api_local_terminal_open(p, wire_text("cycle"), wire_text("/bin/sh"), nullptr, 80, 24);
            }),
            "local open");
  DartPort stream = FakeGui::instance().open_port();
  expect_ok(call([&](DartPort p) {
              wire_korvane_api_local_terminal_output_stream(p, wire_text("cycle"), wire_text(std::to_string(stream)));
            }),
            "local stream");
  expect_ok(call([](DartPort p) {
              wire_korvane_api_local_terminal_write(p, wire_text("cycle"), wire_text("echo cycle-$((20+22))\n"));
            }),
            "local write");
  std::string seen;
  while (seen.find("cycle-42") == std::string::npos) {
    auto item = FakeGui::instance().next(stream, 20s);
    if (!item || (*item)[0].i == 2) break;
    seen.append((*item)[1].bytes.begin(), (*item)[1].bytes.end());
  }
  EXPECT_NE(seen.find("cycle-42"), std::string::npos) << seen;
  expect_ok(call([](DartPort p) { wire_korvane_api_local_terminal_close(p, wire_text("cycle")); }), "local close");
  FakeGui::instance().close_port(stream);
}

void serial() {
  test::PtyPair pty = test::open_pty_pair();
  ASSERT_FALSE(pty.device.empty());
  expect_ok(call([&](DartPort p) {
              wire_korvane_api_serial_connect(p, wire_text("cycle"),
                                              test::wire_serial_config(test::serial_config(pty.device)));
            }),
            "serial connect");
  ASSERT_EQ(::write(pty.master.get(), "ping", 4), 4);
  std::string seen;
  EXPECT_TRUE(test::eventually([&] {
    Reply r = call([](DartPort p) { wire_korvane_api_serial_read(p, wire_text("cycle")); });
    seen.append(r.payload.bytes.begin(), r.payload.bytes.end());
    return seen.find("ping") != std::string::npos;
  })) << seen;
  expect_ok(call([](DartPort p) { wire_korvane_api_serial_disconnect(p, wire_text("cycle")); }), "serial disconnect");
}

void database(const std::string& engine, uint16_t port, const std::string& database, const std::string& query) {
  test::OpenArgs args;
  args.engine = engine;
  args.port = port;
  args.database = database;
  if (engine != "sqlite") {
    args.user = engine == "redis" ? "" : test::kDbUser;
    args.password = test::kDbPassword;
  } else {
    args.host = "";
  }
  expect_ok(test::db_open("cycle", args), engine + " open");
  test::QueryReply answer = test::db_query("cycle", query);
  EXPECT_EQ(answer.kind, 0) << answer.error;
  expect_ok(test::db_close("cycle"), engine + " close");
}

std::string sqlite_file() {
  static test::TempDir dir;
  static const std::string path = [] {
    std::string p = (dir.path() / "cycle.db").string();
    std::ofstream{p};  // an empty file is an empty database
    return p;
  }();
  return path;
}

// A client of the built-in agent asks for its identities and leaves.
void agent_client() {
  static const std::string endpoint = [] {
    expect_ok(call([](DartPort p) {
                wire_korvane_api_agent_add_key(p, wire_text("cycle-key"), wire_text("cycle"), wire_text(sshd().key),
                                               nullptr);
              }),
              "agent add key");
    expect_ok(call([](DartPort p) { wire_korvane_api_start_key_agent(p, test::wire_texts({"cycle-key"})); }),
              "agent start");
    return call([](DartPort p) { wire_korvane_api_key_agent_endpoint(p); }).payload.s;
  }();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.c_str());
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << endpoint;
  const unsigned char request_identities[] = {0, 0, 0, 1, 11};
  ASSERT_EQ(::send(fd.get(), request_identities, sizeof request_identities, MSG_NOSIGNAL), 5);
  unsigned char answer[5];
  ASSERT_EQ(::recv(fd.get(), answer, sizeof answer, MSG_WAITALL), 5);
  EXPECT_EQ(answer[4], 12);  // SSH_AGENT_IDENTITIES_ANSWER
}

void secret_store() {
  expect_ok(call([](DartPort p) {
              wire_korvane_api_keystore_set_secret(p, wire_text("korvane-cycle"), wire_text("cycle"), wire_text("s3"));
            }),
            "keystore set");
  Reply got = call([](DartPort p) {
    wire_korvane_api_keystore_get_secret(p, wire_text("korvane-cycle"), wire_text("cycle"));
  });
  EXPECT_EQ(got.payload.s, "s3");
  expect_ok(call([](DartPort p) {
              wire_korvane_api_keystore_delete_secret(p, wire_text("korvane-cycle"), wire_text("cycle"));
            }),
            "keystore delete");
}

// ---- the table ----

struct Kind {
  std::string name;
  std::function<void()> cycle;
  int cycles = 15;
  size_t goodbyes = 0;  // what sshd hears each cycle
  bool over_a_terminal = false;  // a shell with a terminal from the tests' sshd
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

std::vector<Kind> kinds() {
  return {
      {"ssh_connect_only", ssh_connect_only, 12, 1},
      {"ssh_exec", ssh_exec, 12, 1},
      {"ssh_shell", ssh_shell, 12, 1, true},
      {"ssh_sftp", ssh_sftp, 12, 1},
      {"ssh_local_forward", ssh_local_forward, 12, 1},
      {"ssh_dynamic_forward", ssh_dynamic_forward, 12, 1},
      {"ssh_through_jump_host", ssh_through_jump_host, 8, 2},
      {"ssh_command_running", ssh_command_running, 8, 1},
      {"ssh_refused_sign_in", ssh_refused_sign_in, 8, 1},
      {"ssh_nobody_listens", ssh_nobody_listens, 12, 0},
      {"telnet", telnet, 15},
      {"local_terminal", local_terminal, 15},
      {"serial", serial, 15},
      {"postgres", [] { database("postgres", postgres().port(), "app", "select 1"); }, 15},
      {"mariadb", [] { database("mysql", mariadb().port(), "app", "select 1"); }, 15},
      {"sqlite", [] { database("sqlite", 0, sqlite_file(), "select 1"); }, 15},
      {"redis", [] { database("redis", redis().port(), "", "PING"); }, 15},
      {"agent_client", agent_client, 15},
      {"secret_store", secret_store, 15},
  };
}

class Cycles : public ::testing::TestWithParam<Kind> {};

TEST_P(Cycles, LeaveNothingBehind) {
  const Kind& kind = GetParam();
  if (kind.over_a_terminal) KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  // The first cycles start what lives on: pools, servers, the agent.
  for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(kind.cycle());
  // Closing finishes on other threads shortly after the calls answered.
  std::this_thread::sleep_for(300ms);
  const size_t warm_descriptors = test::open_descriptors();
  // Idle threads of the blocking pool are not counted: a moment's
  // concurrency starts one, which ends only once it has idled for seconds.
  const size_t warm_threads = test::threads_at_work();
  const size_t heard = kind.goodbyes ? goodbyes() : 0;

  for (int k = 0; k < kind.cycles; ++k) ASSERT_NO_FATAL_FAILURE(kind.cycle()) << "cycle " << k;

  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors() <= warm_descriptors; }))
      << test::open_descriptors() << " descriptors after " << kind.cycles << " cycles, " << warm_descriptors
      << " before";
  EXPECT_TRUE(test::eventually([&] { return test::threads_at_work() <= warm_threads; }))
      << test::threads_at_work() << " threads at work after " << kind.cycles << " cycles, " << warm_threads
      << " before: " << thread_names();
  if (kind.goodbyes) {
    const size_t expected = heard + kind.goodbyes * static_cast<size_t>(kind.cycles);
    EXPECT_TRUE(test::eventually([&] { return goodbyes() >= expected; }))
        << "sshd heard " << goodbyes() - heard << " goodbyes in " << kind.cycles << " cycles, expected "
        << expected - heard;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Cycles, ::testing::ValuesIn(kinds()), [](const auto& info) { return info.param.name; });

// ---- a tab closed while it still connects ----

// One kind's open and close as the GUI fires them, each on a port of its
// own, and a call that only an open session answers.
struct OpenClose {
  std::string name;
  std::function<void(DartPort, const std::string& id)> open;
  std::function<void(DartPort, const std::string& id)> close;
  std::function<Reply(const std::string& id)> use;
  // The id to open: the GUI's own choice, or one the library made.
  std::function<std::string(int round)> new_id = [](int round) { return "early-" + std::to_string(round); };
  // What the open answers when the close got there before it began, if it
  // does not wait for the open.
  std::string open_after_close{};
};

void PrintTo(const OpenClose& kind, std::ostream* out) { *out << kind.name; }

void open_database(DartPort p, const std::string& id, const std::string& engine, uint16_t port,
                   const std::string& database) {
  const bool sqlite = engine == "sqlite";
  wire_korvane_api_db_open(p, wire_text(id), wire_text(engine), wire_text(sqlite ? "" : "127.0.0.1"), port,
                           wire_text(database), wire_text(sqlite || engine == "redis" ? "" : test::kDbUser),
                           wire_text(sqlite ? "" : test::kDbPassword), wire_text("disable"));
}

OpenClose database_pair(const std::string& engine, std::function<uint16_t()> port, std::function<std::string()> database) {
  return {engine,
          [=](DartPort p, const std::string& id) { open_database(p, id, engine, port(), database()); },
          [](DartPort p, const std::string& id) { wire_korvane_api_db_close(p, wire_text(id)); },
          [](const std::string& id) {
            test::QueryReply answer = test::db_query(id, "select 1");
            return Reply{answer.kind, {}};
          }};
}

// The serial devices the opens name, one per round, held until the test ends.
std::vector<test::PtyPair>& serial_devices() {
  static std::vector<test::PtyPair> devices;
  return devices;
}

std::vector<OpenClose> open_close_kinds() {
  return {
      {"local_terminal",
       [](DartPort p, const std::string& id) {
         wire_korvane_api_local_terminal_open(p, wire_text(id), wire_text("/bin/sh"), nullptr, 80, 24);
       },
       [](DartPort p, const std::string& id) { wire_korvane_api_local_terminal_close(p, wire_text(id)); },
       [](const std::string& id) {
         return call([&](DartPort p) { wire_korvane_api_local_terminal_write(p, wire_text(id), wire_text("x")); });
       }},
      {"telnet",
       [](DartPort p, const std::string& id) {
         auto* config = wire_korvane_cst_new_box_autoadd_ffi_telnet_config();
         config->host = wire_text("127.0.0.1");
         config->port = test::BusyboxTelnetd::port;
         config->terminal_type = wire_text("xterm");
         config->cols = 80;
         config->rows = 24;
         wire_korvane_api_telnet_connect(p, wire_text(id), config);
       },
       [](DartPort p, const std::string& id) { wire_korvane_api_telnet_disconnect(p, wire_text(id)); },
       [](const std::string& id) { return test::TelnetClient(id).write("x"); }},
      {"serial",
       [](DartPort p, const std::string& id) {
         const std::string& device = serial_devices().emplace_back(test::open_pty_pair()).device;
         wire_korvane_api_serial_connect(p, wire_text(id), test::wire_serial_config(test::serial_config(device)));
       },
       [](DartPort p, const std::string& id) { wire_korvane_api_serial_disconnect(p, wire_text(id)); },
       [](const std::string& id) {
         return call([&](DartPort p) { wire_korvane_api_serial_write(p, wire_text(id), test::wire_bytes({'x'})); });
       }},
      database_pair("postgres", [] { return postgres().port(); }, [] { return std::string("app"); }),
      database_pair("mysql", [] { return mariadb().port(); }, [] { return std::string("app"); }),
      database_pair("redis", [] { return redis().port(); }, [] { return std::string(); }),
      database_pair("sqlite", [] { return uint16_t{0}; }, sqlite_file),
      {"ssh",
       [](DartPort p, const std::string& id) { test::start_connect_with_key(p, id, sshd().key); },
       [](DartPort p, const std::string& id) { wire_korvane_api_disconnect_session(p, wire_text(id)); },
       [](const std::string& id) {
         return call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text("true")); });
       },
       [](int) { return new_session(); },
       "Session not found"},
  };
}

class ClosedWhileOpening : public ::testing::TestWithParam<OpenClose> {};

// The close is made at once, or a moment later, while the open still runs:
// the session is closed as soon as it is up, and the close answers once it
// is. Nothing of it is left: its id refuses every call, and the program, the
// connection and their descriptors are gone.
TEST_P(ClosedWhileOpening, LeavesNothingOpen) {
  const OpenClose& kind = GetParam();
  auto& gui = FakeGui::instance();
  int round = 0;
  auto open_and_close = [&](std::chrono::milliseconds delay) {
    const std::string id = kind.new_id(round++);
    DartPort opening = gui.open_port(), closing = gui.open_port();
    kind.open(opening, id);
    std::this_thread::sleep_for(delay);
    kind.close(closing, id);
    auto opened = gui.next_reply(opening), closed = gui.next_reply(closing);
    gui.close_port(opening);
    gui.close_port(closing);
    ASSERT_TRUE(opened && closed) << "no answer";
    if (opened->kind == 0 || kind.open_after_close.empty()) {
      EXPECT_EQ(opened->kind, 0) << "open: " << opened->payload.s;
    } else {
      EXPECT_EQ(opened->payload.s, kind.open_after_close);
    }
    EXPECT_EQ(closed->kind, 0) << "close: " << closed->payload.s;
    EXPECT_EQ(kind.use(id).kind, 1) << id << " still takes calls";
  };
  // The first round starts what lives on: pools, servers, the runtime.
  ASSERT_NO_FATAL_FAILURE(open_and_close(0ms));
  std::this_thread::sleep_for(300ms);
  const size_t descriptors = test::open_descriptors();
  const size_t threads = test::threads_at_work();
  const std::set<pid_t> children = test::children();

  for (auto delay : {0ms, 1ms, 5ms, 20ms}) {
    for (int k = 0; k < 6; ++k) ASSERT_NO_FATAL_FAILURE(open_and_close(delay)) << "after " << delay.count() << " ms";
  }
  serial_devices().clear();

  EXPECT_TRUE(test::eventually([&] { return test::children() == children; })) << "a program still runs";
  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors() <= descriptors; }))
      << test::open_descriptors() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(test::eventually([&] { return test::threads_at_work() <= threads; }))
      << test::threads_at_work() << " threads at work, " << threads << " before: " << thread_names();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ClosedWhileOpening, ::testing::ValuesIn(open_close_kinds()),
                         [](const auto& info) { return info.param.name; });

// ---- a connection the server drops while its sessions close ----

// A call as the GUI starts it, its reply going to the port given.
using Call = std::function<void(DartPort)>;

// An SSH session's kind, opened on a connected session; `calls` are those
// the GUI fires at once as it closes the tab, the close among them.
struct DroppedKind {
  std::string name;
  std::function<std::vector<Call>(const std::string& id)> open;
  bool over_a_terminal = false;  // a shell with a terminal from the tests' sshd
};

void PrintTo(const DroppedKind& kind, std::ostream* out) { *out << kind.name; }

Call disconnect_call(const std::string& id) {
  return [id](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); };
}

std::vector<DroppedKind> dropped_kinds() {
  return {
      {"sftp",
       [](const std::string& id) {
         expect_ok(call([&](DartPort p) { wire_korvane_api_sftp_open(p, wire_text(id)); }), "sftp open");
         auto listing = [id](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text("/")); };
         return std::vector<Call>{listing, listing, disconnect_call(id), listing};
       }},
      {"local_forward",
       [](const std::string& id) {
         Reply tunnel = call([&](DartPort p) {
           wire_korvane_api_start_local_forward(p, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"),
                                                sshd().server.port());
         });
         expect_ok(tunnel, "local forward");
         // A client whose channel is open when the connection goes; its
         // socket is closed with the calls.
         auto client = std::make_shared<UniqueFd>(test::connect_loopback(listen_port_of(tunnel)));
         EXPECT_TRUE(*client);
         const std::string forward = tunnel.payload[0].s;
         return std::vector<Call>{
             [id, client](DartPort p) { wire_korvane_api_list_forwards(p, wire_text(id)); },
             [forward](DartPort p) { wire_korvane_api_stop_forward(p, wire_text(forward)); },
             disconnect_call(id),
         };
       }},
      {"shell",
       [](const std::string& id) {
         expect_ok(call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); }), "shell");
         auto typing = [id](DartPort p) { wire_korvane_api_write_to_terminal(p, wire_text(id), wire_text("echo x\n")); };
         return std::vector<Call>{
             typing,
             [id](DartPort p) { wire_korvane_api_resize_terminal(p, wire_text(id), 100, 30); },
             disconnect_call(id),
             typing,
         };
       },
       true},
  };
}

class DroppedWhileClosing : public ::testing::TestWithParam<DroppedKind> {};

// The server drops the connection (its session processes are killed) while
// the GUI closes the session and its calls are still on their way, at
// several moments of the close. Every call is answered, once, and nothing of
// the sessions is left running.
TEST_P(DroppedWhileClosing, AnswersEveryCallOnce) {
  const DroppedKind& kind = GetParam();
  if (kind.over_a_terminal) KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  auto& gui = FakeGui::instance();
  std::vector<DartPort> ports;
  auto round = [&](std::chrono::milliseconds delay) {
    const std::string id = connected_session();
    std::vector<Call> calls = kind.open(id);
    std::thread drop([] { sshd().server.signal_sessions(SIGKILL); });
    std::this_thread::sleep_for(delay);
    for (const Call& c : calls) {
      DartPort p = ports.emplace_back(gui.open_port());
      c(p);
    }
    drop.join();
    for (size_t k = ports.size() - calls.size(); k < ports.size(); ++k) {
      EXPECT_TRUE(gui.next_reply(ports[k])) << "call " << k % calls.size() << " after " << delay.count()
                                            << " ms: no answer";
    }
  };
  // The first round starts what lives on: pools, the runtime.
  ASSERT_NO_FATAL_FAILURE(round(0ms));
  std::this_thread::sleep_for(300ms);
  const size_t descriptors = test::open_descriptors();
  const size_t threads = test::threads_at_work();

  for (auto delay : {0ms, 5ms, 20ms, 40ms}) {
    for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(round(delay));
  }

  EXPECT_TRUE(test::eventually([&] { return test::open_descriptors() <= descriptors; }))
      << test::open_descriptors() << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(test::eventually([&] { return test::threads_at_work() <= threads; }))
      << test::threads_at_work() << " threads at work, " << threads << " before: " << thread_names();
  // By now any second answer would have come.
  for (DartPort p : ports) {
    EXPECT_TRUE(gui.drain(p).empty()) << "a call answered twice";
    gui.close_port(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DroppedWhileClosing, ::testing::ValuesIn(dropped_kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvane
