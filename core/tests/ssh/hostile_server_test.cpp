// Servers that try to make the client read or hold without end: an endless
// identification line, endless lines before it, a channel window of 4 GiB
// that the server then never drains, a server that stops reading, a server
// that sends without end to a client that stopped reading. Each must end in
// bounded memory and time: a clear error, a sender held back, a disconnect
// that does not wait for the server. Beside them, the window the client
// grants a server that sends.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "run_dir.h"
#include "ssh/identification.h"
#include "ssh/peer.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/own_process.h"
#include "support/pausable_relay.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::wire_text;

// What the GUI does to reach a host: a session record, then connect.
Reply connect_to(uint16_t port, const std::string& user, const std::string& key, std::string* id_out = nullptr) {
  Reply created = test::create_session({.name = "hostile", .port = port, .username = user});
  EXPECT_EQ(created.kind, 0);
  if (id_out) *id_out = created.payload.s;
  return test::connect_with_key(created.payload.s, key);
}

// Accepts one connection and writes `pattern` over and over until the client
// goes away or `limit` bytes have gone out.
class FloodingServer {
 public:
  FloodingServer(std::string pattern, size_t limit) {
    listener_ = test::listen_loopback(port_, 1);
    thread_ = std::thread([this, pattern = std::move(pattern), limit] {
      int fd = client_ = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string block;
      while (block.size() < 65536) block += pattern;
      while (sent_ < limit) {
        ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~FloodingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  size_t sent() const { return sent_; }

 private:
  int listener_ = -1;
  std::atomic<int> client_{-1};
  uint16_t port_ = 0;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// The lines before the identification, over a socket pair: what is left for
// libssh to read, or the error.
TEST(SshIdentification, LinesBeforeItAreSkippedWithinBounds) {
  std::string many;
  for (int i = 0; i <= ssh::kMaxLinesBeforeIdentification; ++i) many += "line\r\n";
  struct Case {
    std::vector<std::string> arrivals;  // written one after another
    std::string left;                   // what libssh then reads; empty: an error
  } cases[] = {
      {{"SSH-2.0-x\r\n"}, "SSH-2.0-x\r\n"},
      {{"hello\r\nworld\n", "SSH-2.0-x\r\n"}, "SSH-2.0-x\r\n"},
      {{"hel", "lo\r\nSS", "H-2.0-x\r\n"}, "SSH-2.0-x\r\n"},
      {{"a line that ends with SSH-2.0-x\r\n", "SSH-2.0-y\r\n"}, "SSH-2.0-y\r\n"},
      {{many + "SSH-2.0-x\r\n"}, ""},
      {{std::string(ssh::kMaxBytesBeforeIdentification + 1, 'z')}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arrivals.front().substr(0, 40));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    std::thread writer([&] {
      for (const auto& part : c.arrivals) {
        for (size_t at = 0; at < part.size();) {
          ssize_t n = ::send(pair[1], part.data() + at, part.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(20ms);
      }
      ::shutdown(pair[1], SHUT_WR);
    });
    auto skipped = ssh::skip_lines_before_identification(pair[0], std::chrono::steady_clock::now() + 20s);
    if (c.left.empty()) {
      EXPECT_FALSE(skipped.ok());
      ::shutdown(pair[0], SHUT_RDWR);
    } else {
      ASSERT_TRUE(skipped.ok()) << skipped.error();
      std::string rest(c.left.size(), '\0');
      EXPECT_EQ(::recv(pair[0], rest.data(), rest.size(), MSG_WAITALL), ssize_t(rest.size()));
      EXPECT_EQ(rest, c.left);
    }
    writer.join();
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

test::KeyedSshd& keys() {
  static test::KeyedSshd k;  // for its home directory and its key
  return k;
}

TEST(SshHostileServer, EndlessIdentificationOrLinesBeforeItFailTheConnectEarly) {
  constexpr size_t kLimit = size_t(1) << 40;  // more than a connect could read in its time
  struct Case {
    const char* name;
    std::string pattern;
    const char* error;
  } cases[] = {
      {"one line without end", "SSH-2.0-", "SSH connection error: Receiving banner: too large banner"},
      {"lines without an identification", "not yet\r\n",
       "SSH connection error: Protocol mismatch: the server sent no SSH identification"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodingServer server(c.pattern, kLimit);
    Reply r = connect_to(server.port(), "nobody", keys().key);
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, c.error);
    // The client stopped reading long before the server ran out: what the
    // server got rid of is at most what the socket buffers held.
    for (int i = 0; i < 100 && server.sent() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_LT(server.sent(), size_t(16) << 20);
  }
}

// A Paramiko script serving one connection on a port of its own, which it
// prints first; what it prints after that reports what it saw.
class ScriptSshd {
 public:
  ScriptSshd(const char* script, std::vector<std::string> args)
      : dir_(test_support::make_temp_dir("script-sshd")),
        server_("/usr/bin/python3", arguments(script, test::make_key(dir_, "host", "ed25519"), std::move(args)),
                {{"PATH", "/usr/bin:/bin"}}, dir_ + "/server") {
    std::string port_text;
    bool listening = test_support::wait_until(
        [&] {
          port_text = output();
          return port_text.find('\n') != std::string::npos;
        },
        30s);
    EXPECT_TRUE(listening) << server_.error_output();
    if (listening) port_ = static_cast<uint16_t>(std::stoi(port_text));
  }
  uint16_t port() const { return port_; }
  test_support::Process& process() { return server_; }
  std::string output() const { return test_support::read_file(dir_ + "/server.out"); }
  // Whether the script has printed a line starting with `line` within
  // `limit`; the whole line goes to `found`.
  bool printed_within(const std::string& line, std::chrono::seconds limit, std::string* found = nullptr) {
    return test_support::wait_until(
        [&] {
          std::string out = output();
          size_t at = out.find("\n" + line);
          if (at == std::string::npos) return false;
          size_t end = out.find('\n', at + 1);
          if (end == std::string::npos) return false;
          if (found) *found = out.substr(at + 1, end - at - 1);
          return true;
        },
        limit);
  }

 private:
  static std::vector<std::string> arguments(const char* script, std::string host_key,
                                            std::vector<std::string> args) {
    std::vector<std::string> all{"python3", script, std::move(host_key)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string dir_;
  test_support::Process server_;
  uint16_t port_ = 0;
};

// The Paramiko server that grants every channel `window` bytes and never
// more.
ScriptSshd window_sshd(uint64_t window) { return ScriptSshd(KORVANE_WINDOW_SSHD, {std::to_string(window)}); }

// The Paramiko server that sends `limit` bytes (0: without end) on the first
// channel and reports the window granted to it until the window has grown
// to `target` (a command it runs then ends).
ScriptSshd sending_sshd(size_t limit, size_t target) {
  return ScriptSshd(KORVANE_SENDING_SSHD, {std::to_string(limit), std::to_string(target)});
}

// The local forward's port, from the tunnel record (id, kind, "host:port"
// it listens on, target).
uint16_t forward_port(const Reply& forward) {
  return test::port_of(forward.payload[2].s);
}

Reply start_forward(const std::string& id) {
  return call([&](DartPort p) {
    wire_korvane_api_start_local_forward(p, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"), 9);
  });
}

// A server offering a 4 GiB window on every channel, stopped once a forward's
// channel is open: what a local client pushes into the forward must stall
// after a bounded amount, not pile up in the process until memory runs out.
TEST(SshHostileServer, FourGibWindowFromAStalledServerHoldsTheSenderBack) {
  ScriptSshd server = window_sshd((uint64_t{1} << 32) - 1);
  ASSERT_NE(server.port(), 0);
  std::string id;
  Reply connected = connect_to(server.port(), "nobody", keys().key, &id);
  ASSERT_EQ(connected.kind, 0) << connected.payload.s << server.process().error_output();
  Reply forward = start_forward(id);
  ASSERT_EQ(forward.kind, 0) << forward.payload.s;
  int client = test::connect_loopback(forward_port(forward));
  ASSERT_GE(client, 0);
  // Once the first byte has crossed the open channel, the server stops
  // reading.
  ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(server.printed_within("carrying", 60s)) << server.process().error_output();
  ::kill(server.process().pid(), SIGSTOP);

  ::fcntl(client, F_SETFL, O_NONBLOCK);
  std::string block(1 << 16, 'x');
  size_t pushed = 0;
  int last_error = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  constexpr size_t kGiveUp = size_t(1) << 30;
  while (pushed < kGiveUp && std::chrono::steady_clock::now() - quiet_since < 3s) {
    ssize_t n = ::send(client, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pushed += static_cast<size_t>(n);
      quiet_since = std::chrono::steady_clock::now();
    } else {
      last_error = errno;
      std::this_thread::sleep_for(10ms);
    }
  }
  ::kill(server.process().pid(), SIGCONT);
  ::close(client);
  // Socket buffers on both loopback ends, the forward's queue and one
  // chunk held by the SSH library: a few MiB, nowhere near the window.
  EXPECT_EQ(last_error, EAGAIN) << "the forward is not open but gone";
  EXPECT_LT(pushed, size_t(64) << 20);
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 60s);
  server.process().stop();
}

// A server that grants the shell a small window and never grows it: what
// is written beyond it and a bounded queue fails at once, saying so, rather
// than being answered as sent and held without end.
TEST(SshHostileServer, WindowNeverGrownBoundsWhatTheShellHoldsForIt) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  ScriptSshd server = window_sshd(32768);
  ASSERT_NE(server.port(), 0);
  std::string id;
  Reply connected = connect_to(server.port(), "nobody", keys().key, &id);
  ASSERT_EQ(connected.kind, 0) << connected.payload.s << server.process().error_output();
  Reply shell = call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); });
  ASSERT_EQ(shell.kind, 0) << shell.payload.s;

  // A paste of 64 MiB, in pieces of 1 MiB.
  const std::vector<uint8_t> piece(size_t{1} << 20, 'x');
  size_t accepted = 0;
  Reply refused;
  for (int k = 0; k < 64 && refused.kind != 1; ++k) {
    Reply written = call([&](DartPort p) { wire_korvane_api_write_to_terminal(p, wire_text(id), test::wire_bytes(piece)); });
    if (written.kind == 0) {
      accepted += piece.size();
    } else {
      refused = written;
    }
  }
  EXPECT_EQ(refused.kind, 1);
  EXPECT_EQ(refused.payload.s,
            "SSH connection error: the server is not taking the shell's input (over 8 MiB wait to be sent)");
  // The window, the bound and the piece that crossed it.
  EXPECT_LE(accepted, size_t{10} << 20);
  EXPECT_GE(accepted, size_t{8} << 20);
  Reply disconnected = call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 60s);
  EXPECT_EQ(disconnected.kind, 0);
  server.process().stop();
}

// A server that stops reading while the client still has much to send: the
// disconnect sends its goodbye as far as the socket takes it and ends,
// rather than holding a thread until TCP gives up on the peer.
TEST(SshHostileServer, DisconnectFromAServerThatStoppedReadingDoesNotWaitForIt) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  test::PausableRelay relay(keys().server.port());
  std::string id;
  Reply connected = connect_to(relay.port(), keys().server.user(), keys().key, &id);
  ASSERT_EQ(connected.kind, 0) << connected.payload.s;
  Reply shell = call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); });
  ASSERT_EQ(shell.kind, 0) << shell.payload.s;

  // Far more than the relay and the sockets hold, well within the window
  // the server grants.
  relay.pause();
  std::vector<uint8_t> typed(size_t{1} << 20, 'x');
  Reply written = call([&](DartPort p) {
    wire_korvane_api_write_to_terminal(p, wire_text(id), test::wire_bytes(typed));
  });
  ASSERT_EQ(written.kind, 0) << written.payload.s;
  ASSERT_TRUE(test_support::wait_until([&] { return relay.held_from_client() >= 1024; }, 60s))
      << "the typed bytes never reached the relay";

  // Should the disconnect wait for the server, only this lets it go.
  std::promise<void> finished;
  std::atomic<bool> rescued{false};
  std::thread rescue([&, done = finished.get_future()] {
    if (done.wait_for(60s) == std::future_status::ready) return;
    rescued = true;
    relay.resume();
  });
  Reply disconnected = call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 120s);
  finished.set_value();
  rescue.join();
  EXPECT_EQ(disconnected.kind, 0);
  EXPECT_FALSE(rescued) << "the disconnect waited for the server to read again";
}

// A server that stops answering once signed in: a disconnect while a shell
// or an SFTP session waits for its channel answers at once. The SFTP
// opening ends with the connection; the shell's holds its session out of
// the table until it fails, naming what did not answer.
TEST(SshHostileServer, DisconnectWhileAnOpeningWaitsOnASilentServerAnswersAtOnce) {
  struct Case {
    const char* name;
    std::function<void(DartPort, const std::string&)> start;
    const char* error;
  } cases[] = {
      {"shell", [](DartPort p, const std::string& id) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); },
       "SSH connection error: the server did not answer the opening of a channel within 30 seconds"},
      {"sftp", [](DartPort p, const std::string& id) { wire_korvane_api_sftp_open(p, wire_text(id)); },
       "SFTP error: Failed to open channel: connection closed"},
  };
  // The library's process-wide state, made on first use, is counted
  // before the cases.
  std::string warm_up;
  ASSERT_EQ(connect_to(keys().server.port(), keys().server.user(), keys().key, &warm_up).kind, 0);
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(warm_up)); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t descriptors = test::open_descriptors();
    auto relay = std::make_unique<test::PausableRelay>(keys().server.port());
    std::string id;
    Reply connected = connect_to(relay->port(), keys().server.user(), keys().key, &id);
    ASSERT_EQ(connected.kind, 0) << connected.payload.s;
    relay->pause();

    auto& gui = test::FakeGui::instance();
    DartPort port = gui.open_port();
    c.start(port, id);
    std::this_thread::sleep_for(2s);
    auto asked = std::chrono::steady_clock::now();
    Reply disconnected = call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
    EXPECT_EQ(disconnected.kind, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

    auto opened = gui.next_reply(port, 120s);
    gui.close_port(port);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->kind, 1);
    EXPECT_EQ(opened->payload.s, c.error);
    relay.reset();
    EXPECT_TRUE(test_support::wait_until([&] { return test::open_descriptors() <= descriptors; }, 30s))
        << test::open_descriptors() << " descriptors open, " << descriptors << " before";
  }
}

// Signs in to `server` as session `id` and connects a client through a
// local forward to it; -1 when a step failed.
int client_through_forward(ScriptSshd& server, std::string& id) {
  Reply connected = connect_to(server.port(), "nobody", keys().key, &id);
  EXPECT_EQ(connected.kind, 0) << connected.payload.s << server.process().error_output();
  if (connected.kind != 0) return -1;
  Reply forward = start_forward(id);
  EXPECT_EQ(forward.kind, 0) << forward.payload.s;
  return forward.kind == 0 ? test::connect_loopback(forward_port(forward)) : -1;
}

// What a window grant is for: as the client takes a channel's bytes, it lets
// the server send nearly the whole window ahead again (it grants in steps of
// an eighth), rather than waiting until half of it has gone; over a long
// link each round trip then carries the window. The server sends 512 KiB,
// less than half of any window, and watches what it is granted after; a
// command's output and a forward's download each take their bytes as they
// come.
TEST(SshChannelWindow, EveryChannelIsGrantedTheWholeWindowAgainAsItsBytesAreTaken) {
  constexpr size_t kSent = size_t{512} << 10;
  const size_t nearly_full = ssh::ClientConfig{}.channel_window / 8 * 7;
  const std::string full = "reached " + std::to_string(nearly_full);
  {
    SCOPED_TRACE("a command's output");
    ScriptSshd server = sending_sshd(kSent, nearly_full);
    std::string id;
    ASSERT_EQ(connect_to(server.port(), "nobody", keys().key, &id).kind, 0) << server.process().error_output();
    Reply out = call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text("send")); }, 60s);
    ASSERT_EQ(out.kind, 0) << out.payload.s;
    EXPECT_EQ(out.payload.s.size(), kSent);
    EXPECT_TRUE(server.printed_within(full, 1s)) << server.output();
    call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 60s);
  }
  {
    SCOPED_TRACE("a forward's download");
    ScriptSshd server = sending_sshd(kSent, nearly_full);
    std::string id;
    int client = client_through_forward(server, id);
    ASSERT_GE(client, 0);
    std::string got(kSent, '\0');
    EXPECT_EQ(::recv(client, got.data(), got.size(), MSG_WAITALL), ssize_t(kSent));
    EXPECT_TRUE(server.printed_within(full, 10s)) << server.output();
    ::close(client);
    call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 60s);
  }
}

// Bytes waiting in a socket's kernel queues: what `fd` has received and not
// read, or has sent and not had acknowledged.
size_t socket_queue(int fd, unsigned long request) {
  int n = 0;
  return ::ioctl(fd, request, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

// This process's socket whose peer is `fd`'s own address: the forward's end
// of a client's connection.
int peer_socket_of(int fd) {
  sockaddr_storage own{};
  socklen_t own_len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int candidate = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (candidate != fd && ::getpeername(candidate, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0 &&
        peer_len == own_len && std::memcmp(&peer, &own, own_len) == 0) {
      return candidate;
    }
  }
  return -1;
}

// What a server may send beyond what a forward's client took and its
// sockets hold: one window, the forward's queue for its socket, a packet's
// slack, and the 1,280,000 bytes libssh itself grants when a fetch of what it
// held back leaves its window below half that.
size_t most_held_by_a_forward() {
  constexpr size_t kForwardQueue = size_t{256} << 10;
  constexpr size_t kPacketSlack = size_t{64} << 10;
  constexpr size_t kLibsshGrant = 1280000;
  return ssh::ClientConfig{}.channel_window + kForwardQueue + kPacketSlack + kLibsshGrant;
}

// A forward's client that stops reading: the server is held back once it
// has sent what the sockets hold and what a forward may hold, however much
// more it has to send.
TEST(SshChannelWindow, AClientThatStopsReadingHoldsAtMostOneWindow) {
  ScriptSshd server = sending_sshd(0, 0);
  std::string id;
  int client = client_through_forward(server, id);
  ASSERT_GE(client, 0);
  std::string stalled;
  ASSERT_TRUE(server.printed_within("stalled", 60s, &stalled)) << server.output();
  const size_t sent = std::stoull(stalled.substr(stalled.find(' ') + 1));
  const int forward_end = peer_socket_of(client);
  ASSERT_GE(forward_end, 0);
  const size_t in_sockets = socket_queue(client, SIOCINQ) + socket_queue(forward_end, SIOCOUTQ);
  ASSERT_GE(sent, in_sockets);
  EXPECT_LE(sent - in_sockets, most_held_by_a_forward())
      << sent << " bytes sent, " << in_sockets << " of them in the sockets";
  ::close(client);
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 60s);
}

// A forward's client that reads slowly, then stops: each of its reads lets
// the server send more, but never so far ahead of what the client took that
// the forward holds more than it may. (A fetch from libssh after each read
// used to let the server send another 1,280,000 bytes each time: 17 MB
// piled up within 3 s.)
TEST(SshChannelWindow, AClientThatReadsSlowlyHoldsAtMostOneWindow) {
  ScriptSshd server = sending_sshd(0, 0);
  std::string id;
  int client = client_through_forward(server, id);
  ASSERT_GE(client, 0);
  // Small socket buffers on both ends: each read soon makes room that the
  // forward fills, many times over.
  const int buffer = 64 << 10;
  // The forward accepts the connection on its own thread, soon after.
  int forward_end = peer_socket_of(client);
  for (int tries = 0; forward_end < 0 && tries < 1000; ++tries) {
    std::this_thread::sleep_for(10ms);
    forward_end = peer_socket_of(client);
  }
  ASSERT_GE(forward_end, 0);
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  ASSERT_EQ(::setsockopt(forward_end, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer), 0);
  size_t received = 0;
  std::vector<char> buf(4096);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    received += size_t(n);
    std::this_thread::sleep_for(2ms);
  }
  // The server may have stalled before, while the client read: what it sent
  // in all is its last report, once that has stayed the same for 3 s (it
  // reports a stall after 1 s without window).
  auto last_report = [&]() -> std::optional<size_t> {
    const std::string out = server.output();
    const size_t at = out.rfind("stalled ");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(out.substr(at + 8));
  };
  std::optional<size_t> report = last_report();
  auto steady_since = std::chrono::steady_clock::now();
  const auto give_up = steady_since + 60s;
  while (std::chrono::steady_clock::now() < give_up &&
         (!report || std::chrono::steady_clock::now() - steady_since < 3s)) {
    std::this_thread::sleep_for(100ms);
    if (auto now = last_report(); now != report) {
      report = now;
      steady_since = std::chrono::steady_clock::now();
    }
  }
  ASSERT_TRUE(report) << server.output();
  const size_t sent = *report;
  const size_t in_sockets = socket_queue(client, SIOCINQ) + socket_queue(forward_end, SIOCOUTQ);
  ASSERT_GE(sent, received + in_sockets);
  EXPECT_LE(sent - received - in_sockets, most_held_by_a_forward())
      << sent << " bytes sent, " << received << " read by the client, " << in_sockets << " in the sockets";
  ::close(client);
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); }, 60s);
}

}  // namespace
}  // namespace korvane
