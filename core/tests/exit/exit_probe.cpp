// A GUI process that quits with sessions open: it loads the shipped library
// as the GUI does, opens what its arguments name through the exports, makes
// sure each is live, and ends with exit(0) while they are all still open, so
// the process runs its static destructors and the libraries' own clean-up
// with them open. Any open step that fails ends it with status 3 (and says
// why on standard error), a hang with SIGALRM; the exit itself must end with
// status 0.
//
//   exit_probe KIND... [name=value...]
// Kinds: ssh (shell with output flowing, local, dynamic and remote forwards,
// a connection through the local forward), ssh_command_closed (a session
// disconnected while a command of it runs, its reply never awaited), agent, telnet, serial, local,
// postgres, mysql, sqlite, keystore, rdp and vnc (a desktop with its picture
// flowing). Values: ssh_port, ssh_user, ssh_key (key file), remote_port (free
// port for the remote forward), telnet_port, pg_port, mysql_port, db_user,
// db_password, sqlite_path, rdp_port, rdp_user, rdp_password, rdp_fingerprint,
// vnc_port (a server without sign-in).
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/shipped_core.h"

namespace {

using namespace std::chrono_literals;
using korvane::test::FakeGui;
using korvane::test::Reply;
using korvane::test::ShippedCore;

std::map<std::string, std::string> values;

[[noreturn]] void fail(const std::string& step, const std::string& why) {
  std::fprintf(stderr, "exit_probe: %s: %s\n", step.c_str(), why.c_str());
  std::fflush(stderr);
  ::_exit(3);
}

const std::string& value(const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) fail("arguments", "no " + name + "=");
  return it->second;
}
uint16_t port_value(const std::string& name) { return static_cast<uint16_t>(std::stoi(value(name))); }

ShippedCore& core() {
  static ShippedCore* loaded = new ShippedCore(KORVANE_SHARED_LIBRARY);
  return *loaded;
}

#define EXPORT(name) SHIPPED_EXPORT(core(), name)

Reply expect_ok(const std::string& step, const Reply& r) {
  if (r.kind != 0) fail(step, "reply kind " + std::to_string(r.kind) + ": " + r.payload.s);
  std::fprintf(stderr, "exit_probe: %s: done\n", step.c_str());
  return r;
}

// Our own sockets to the library's listeners wait at most this long.
void limit_waits(int fd) {
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Waits until a stream port has brought `text`.
void await_stream(const std::string& step, DartPort stream, const std::string& text) {
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) fail(step, "no \"" + text + "\" in: " + seen);
    auto item = FakeGui::inbox().next(stream, 1s);
    if (!item) continue;
    if ((*item)[0].i == 2) fail(step, "stream closed: " + seen);
    seen += text_of((*item)[1].bytes);
  }
}

int connect_tcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  limit_waits(fd);
  return fd;
}

uint16_t listen_port(const Reply& tunnel) {
  return korvane::test::port_of(tunnel.payload[2].s);
}

// A signed-in SSH session of its own.
std::string connected_session(const std::string& name) {
  auto* host = EXPORT(wire_korvane_cst_new_box_autoadd_ffi_ssh_host)();
  host->id = core().text(name);
  host->name = core().text(name);
  host->host = core().text("127.0.0.1");
  host->port = port_value("ssh_port");
  host->username = core().text(value("ssh_user"));
  host->auth_method = core().text("key");
  Reply created = expect_ok("ssh create", core().call([&](DartPort p) { EXPORT(wire_korvane_api_create_session)(p, host); }));
  const std::string id = created.payload.s;
  std::stringstream key;
  key << std::ifstream(value("ssh_key")).rdbuf();
  expect_ok("ssh connect", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_connect_session)(p, core().text(id), nullptr, core().text(key.str()), nullptr, nullptr);
  }));
  return id;
}

void open_ssh() {
  const std::string id = connected_session("exit-shell");
  expect_ok("ssh shell", core().call([&](DartPort p) { EXPORT(wire_korvane_api_open_shell)(p, core().text(id), 80, 24); }));
  DartPort stream = FakeGui::inbox().open_port();
  expect_ok("ssh stream", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_terminal_output_stream)(p, core().text(id), core().text(std::to_string(stream)));
  }));
  // Output keeps flowing while the process quits.
  expect_ok("ssh write", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_write_to_terminal)(p, core().text(id),
                                               core().text("while :; do echo flowing; done\n"));
  }));
  await_stream("ssh shell output", stream, "flowing");

  Reply local = expect_ok("local forward", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_start_local_forward)(p, core().text(id), core().text("127.0.0.1"), 0,
                                                 core().text("127.0.0.1"), port_value("ssh_port"));
  }));
  expect_ok("dynamic forward", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_start_dynamic_forward)(p, core().text(id), core().text("127.0.0.1"), 0);
  }));
  // A remote forward keeps a connection to itself.
  const std::string remote_id = connected_session("exit-remote");
  expect_ok("remote forward", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_start_remote_forward)(p, core().text(remote_id), core().text("127.0.0.1"),
                                                  port_value("remote_port"), core().text("127.0.0.1"),
                                                  port_value("ssh_port"));
  }));
  // A connection through the local forward, left open: sshd's greeting
  // arrives through the channel.
  int fd = connect_tcp(listen_port(local));
  if (fd < 0) fail("local forward", "no connection");
  char greeting[8] = {};
  if (::recv(fd, greeting, 7, MSG_WAITALL) != 7 || std::string(greeting) != "SSH-2.0") fail("local forward", "no greeting");
}

// A session closed while a command of it still runs: the GUI stopped
// waiting for the command after a second, as a call that timed out.
void close_with_command_running() {
  const std::string id = connected_session("exit-command");
  Reply unanswered = core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_exec_command)(p, core().text(id), core().text("sleep 30"));
  }, 1s);
  if (unanswered.kind != -1) fail("ssh command", "answered before it ended: " + unanswered.payload.s);
  expect_ok("ssh disconnect", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_disconnect_session)(p, core().text(id));
  }));
}

void open_agent() {
  std::stringstream key;
  key << std::ifstream(value("ssh_key")).rdbuf();
  expect_ok("agent add key", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_agent_add_key)(p, core().text("exit-key"), core().text("exit"), core().text(key.str()),
                                           nullptr);
  }));
  expect_ok("agent start", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_start_key_agent)(p, core().texts({"exit-key"}));
  }));
  Reply endpoint = expect_ok("agent endpoint", core().call([](DartPort p) { EXPORT(wire_korvane_api_key_agent_endpoint)(p); }));
  // A client that asked for the identities and stays connected.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", endpoint.payload.s.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("agent client", "no connection");
  limit_waits(fd);
  const unsigned char request_identities[] = {0, 0, 0, 1, 11};
  if (::write(fd, request_identities, sizeof request_identities) != sizeof request_identities) fail("agent client", "write");
  unsigned char answer[5];
  if (::recv(fd, answer, sizeof answer, MSG_WAITALL) != sizeof answer || answer[4] != 12) fail("agent client", "no identities");
}

void open_telnet() {
  auto* config = EXPORT(wire_korvane_cst_new_box_autoadd_ffi_telnet_config)();
  config->host = core().text("127.0.0.1");
  config->port = port_value("telnet_port");
  config->terminal_type = core().text("xterm");
  config->cols = 80;
  config->rows = 24;
  expect_ok("telnet connect", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_telnet_connect)(p, core().text("exit-telnet"), config);
  }));
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    Reply out = expect_ok("telnet read", core().call([](DartPort p) {
      EXPORT(wire_korvane_api_telnet_read_output)(p, core().text("exit-telnet"));
    }));
    if (!out.payload.bytes.empty()) break;
    if (std::chrono::steady_clock::now() > deadline) fail("telnet read", "no output from the server");
    std::this_thread::sleep_for(20ms);  // polled, as the GUI polls it
  }
}

void open_serial() {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("serial", "no pseudo-terminal");
  auto* config = EXPORT(wire_korvane_cst_new_box_autoadd_ffi_serial_config)();
  config->port_name = core().text(::ptsname(master));
  config->baud_rate = 9600;
  config->data_bits = 8;
  config->stop_bits = 1;
  config->parity = core().text("none");
  config->flow_control = core().text("none");
  expect_ok("serial connect", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_serial_connect)(p, core().text("exit-serial"), config);
  }));
  if (::write(master, "ping", 4) != 4) fail("serial", "write to the line");
  auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string seen;
  while (seen.find("ping") == std::string::npos) {
    Reply out = expect_ok("serial read", core().call([](DartPort p) {
      EXPORT(wire_korvane_api_serial_read)(p, core().text("exit-serial"));
    }));
    seen += text_of(out.payload.bytes);
    if (std::chrono::steady_clock::now() > deadline) fail("serial read", "nothing arrived: " + seen);
    std::this_thread::sleep_for(20ms);  // polled, as the GUI polls it
  }
}

void open_local() {
  expect_ok("local open", core().call([](DartPort p) {
    EXPORT(wire_korvane_api_local_terminal_open)(p, core().text("exit-local"), core().text("/bin/sh"), nullptr, 80, 24);
  }));
  DartPort stream = FakeGui::inbox().open_port();
  expect_ok("local stream", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_local_terminal_output_stream)(p, core().text("exit-local"),
                                                          core().text(std::to_string(stream)));
  }));
  expect_ok("local write", core().call([](DartPort p) {
    EXPORT(wire_korvane_api_local_terminal_write)(p, core().text("exit-local"),
                                                  core().text("while :; do echo flowing; done\n"));
  }));
  await_stream("local output", stream, "flowing");
}

// A connection with one query run on it; the MongoDB and Cassandra peers are
// the tests' fakes, which ask for no sign-in.
void open_database(const std::string& engine, uint16_t port, const std::string& database) {
  const std::string id = "exit-" + engine;
  bool remote = engine != "sqlite";
  bool signs_in = remote && engine != "mongodb" && engine != "cassandra";
  expect_ok(engine + " open", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_db_open)(p, core().text(id), core().text(engine), core().text(remote ? "127.0.0.1" : ""),
                                     port, core().text(database), core().text(signs_in ? value("db_user") : ""),
                                     core().text(signs_in ? value("db_password") : ""), core().text("disable"));
  }));
  std::string query = engine == "mongodb" ? "users" : "select 1";
  expect_ok(engine + " query", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_db_query)(p, core().text(id), core().text(query), 10, core().text(""));
  }));
}

void open_keystore() {
  expect_ok("keystore set", core().call([](DartPort p) {
    EXPORT(wire_korvane_api_keystore_set_secret)(p, core().text("korvane-exit"), core().text("probe"),
                                                 core().text("s3cret"));
  }));
  Reply got = expect_ok("keystore get", core().call([](DartPort p) {
    EXPORT(wire_korvane_api_keystore_get_secret)(p, core().text("korvane-exit"), core().text("probe"));
  }));
  if (got.payload.s != "s3cret") fail("keystore get", "got \"" + got.payload.s + "\"");
}

// Connects a remote desktop and waits for its first frame.
void open_desktop(const std::string& protocol, uint16_t port, const std::string& user, const std::string& password,
                  const std::string& fingerprint) {
  auto* config = EXPORT(wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config)();
  config->protocol = core().text(protocol);
  config->host = core().text("127.0.0.1");
  config->port = port;
  config->username = core().text(user);
  config->password = core().text(password);
  config->domain = core().text("");
  config->trusted_fingerprint = core().text(fingerprint);
  Reply connected = expect_ok(protocol + " connect", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_remote_desktop_connect)(p, config);
  }, 90s));
  DartPort stream = FakeGui::inbox().open_port();
  expect_ok(protocol + " frames", core().call([&](DartPort p) {
    EXPORT(wire_korvane_api_remote_desktop_frames)(p, core().text(connected.payload.s), core().text(std::to_string(stream)));
  }));
  // Pictures flowing: a frame (kind 1) has arrived.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) fail(protocol + " frames", "no picture");
    auto item = FakeGui::inbox().next(stream, 1s);
    if (item && (*item)[0].i != 2 && (*item)[1][0].i == 1) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Opening and quitting both end well within this; a hang ends in SIGALRM.
  ::alarm(180);
  std::vector<std::string> kinds;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    if (auto eq = arg.find('='); eq != std::string::npos)
      values[arg.substr(0, eq)] = arg.substr(eq + 1);
    else
      kinds.push_back(arg);
  }
  try {
    expect_ok("init", core().call([](DartPort p) { EXPORT(wire_korvane_api_init_korvane)(p); }));
    for (const auto& kind : kinds) {
      if (kind == "ssh") open_ssh();
      else if (kind == "ssh_command_closed") close_with_command_running();
      else if (kind == "agent") open_agent();
      else if (kind == "telnet") open_telnet();
      else if (kind == "serial") open_serial();
      else if (kind == "local") open_local();
      else if (kind == "postgres") open_database("postgres", port_value("pg_port"), "app");
      else if (kind == "mysql") open_database("mysql", port_value("mysql_port"), "app");
      else if (kind == "sqlite") open_database("sqlite", 0, value("sqlite_path"));
      else if (kind == "mongodb") open_database("mongodb", port_value("mongo_port"), "app");
      else if (kind == "cassandra") open_database("cassandra", port_value("cassandra_port"), "");
      else if (kind == "keystore") open_keystore();
      else if (kind == "rdp")
        open_desktop("rdp", port_value("rdp_port"), value("rdp_user"), value("rdp_password"), value("rdp_fingerprint"));
      else if (kind == "vnc") open_desktop("vnc", port_value("vnc_port"), "", "", "");
      else fail("arguments", "unknown kind " + kind);
    }
  } catch (const std::exception& e) {
    fail("loading", e.what());
  }
  std::fprintf(stderr, "exit_probe: all open, quitting\n");
  std::exit(0);
}
