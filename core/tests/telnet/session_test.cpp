// Telnet sessions through the real exports against a scripted server on
// 127.0.0.1 that checks every byte the client puts on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "telnet/session.h"
#include "support/own_process.h"
#include "telnet/telnet_calls.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::TelnetClient;
using Chunk = std::vector<uint8_t>;

// One listening socket; each accepted connection is a scripted server.
class Peer {
 public:
  Peer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Peer() {
    close_connection();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

  void accept() {
    ASSERT_TRUE(wait_readable(listener_)) << "no connection";
    close_connection();
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn_, 0);
  }
  int connection() const { return conn_; }
  void send(const Chunk& bytes) { ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void send(const std::string& text) { send(Chunk(text.begin(), text.end())); }

  // Reads exactly as many bytes as `expected` holds and compares them.
  void expect(const Chunk& expected) {
    Chunk got;
    while (got.size() < expected.size() && wait_readable(conn_)) {
      uint8_t buf[512];
      ssize_t n = ::recv(conn_, buf, std::min(sizeof buf, expected.size() - got.size()), 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, expected);
  }
  void expect(const std::string& text) { expect(Chunk(text.begin(), text.end())); }
  // True when the client closed the connection with nothing more sent.
  bool sees_end_of_stream() {
    uint8_t b;
    return wait_readable(conn_) && ::recv(conn_, &b, 1, 0) == 0;
  }
  // Nothing arrives within a short while.
  bool stays_quiet() {
    pollfd p{conn_, POLLIN, 0};
    return ::poll(&p, 1, 200) == 0;
  }
  void close_connection() {
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  // Hangs up with a reset instead of an orderly close; what was sent before
  // has reached the client already (loopback).
  void reset_connection() {
    linger hard{1, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_connection();
  }

 private:
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// The library's end of the connection to `peer_port`, found among this
// process's descriptors; -1 when there is none or more than one.
int client_socket(uint16_t peer_port) {
  int found = -1, count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    if (ntohs(addr.sin_port) != peer_port) continue;
    found = fd;
    ++count;
  }
  return count == 1 ? found : -1;
}

// Whether `done` holds within `timeout`, asked every 10 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class TelnetSession : public ::testing::Test {
 protected:
  // Connects `client` to the scripted server and takes the connection there.
  void open(TelnetClient& client, const std::string& terminal_type = "xterm-256color", uint16_t cols = 80,
            uint16_t rows = 24) {
    ASSERT_EQ(client.connect("127.0.0.1", peer.port(), terminal_type, cols, rows).kind, 0);
    peer.accept();
  }

  Peer peer;
};

TEST_F(TelnetSession, NegotiatesAndCarriesDataBothWays) {
  TelnetClient client("negotiation");
  open(client, "vt220", 100, 30);
  EXPECT_TRUE(client.is_connected());
  EXPECT_TRUE(peer.stays_quiet()) << "the client speaks only when spoken to";

  peer.send(Chunk{255, 253, 31, 255, 251, 1, 255, 253, 24, 255, 250, 24, 1, 255, 240});
  peer.expect(Chunk{255, 251, 31, 255, 250, 31, 0, 100, 0, 30, 255, 240});
  peer.expect(Chunk{255, 253, 1});
  peer.expect(Chunk{255, 251, 24});
  peer.expect(Chunk{255, 250, 24, 0, 'v', 't', '2', '2', '0', 255, 240});

  // Data split inside an escaped 255 arrives whole.
  peer.send(Chunk{'h', 'i', 255});
  peer.send(Chunk{255, '!'});
  EXPECT_EQ(client.read_until([](const std::string& s) { return s.size() >= 4; }), "hi\xff!");

  ASSERT_EQ(client.write(Chunk{255, 65, 'x'}).kind, 0);
  peer.expect(Chunk{255, 255, 65, 'x'});

  ASSERT_EQ(client.resize(255, 40).kind, 0);
  peer.expect(Chunk{255, 250, 31, 0, 255, 255, 0, 40, 255, 240});
  // Asked again later, the server learns the size it was last told.
  peer.send(Chunk{255, 253, 31});
  peer.expect(Chunk{255, 251, 31, 255, 250, 31, 0, 255, 255, 0, 40, 255, 240});

  Reply nothing = client.read_output();
  EXPECT_EQ(nothing.kind, 0);
  EXPECT_EQ(nothing.payload.type, DartCObject_kTypedData);
  EXPECT_TRUE(nothing.payload.bytes.empty());

  ASSERT_EQ(client.disconnect().kind, 0);
}

TEST_F(TelnetSession, ResizeBeforeAnyNegotiationIsSent) {
  TelnetClient client("early-resize");
  open(client);
  ASSERT_EQ(client.resize(132, 50).kind, 0);
  peer.expect(Chunk{255, 250, 31, 0, 132, 0, 50, 255, 240});
  ASSERT_EQ(client.disconnect().kind, 0);
}

// The last words of a server that hangs up stay readable; after that the
// session is gone.
TEST_F(TelnetSession, OutputBeforeTheServerClosesIsNotLost) {
  TelnetClient client("login-failed");
  open(client);
  peer.send("\r\nLogin incorrect\r\n");
  peer.close_connection();
  ASSERT_TRUE(client.wait_disconnected());

  Reply write = client.write("more");
  EXPECT_EQ(write.kind, 1);
  EXPECT_EQ(write.payload.s, "Failed to send to telnet: channel closed");
  Reply resize = client.resize(80, 24);
  EXPECT_EQ(resize.kind, 1);
  EXPECT_EQ(resize.payload.s, "Failed to send resize: channel closed");

  Reply last = client.read_output();
  ASSERT_EQ(last.kind, 0);
  EXPECT_EQ(std::string(last.payload.bytes.begin(), last.payload.bytes.end()), "\r\nLogin incorrect\r\n");
  Reply gone = client.read_output();
  EXPECT_EQ(gone.kind, 1);
  EXPECT_EQ(gone.payload.s, "Telnet session not found: login-failed");
  EXPECT_FALSE(client.is_connected());
}

// The server's last words and its hang-up come in the same instant, over and
// over, while the GUI polls as fast as it can: every byte arrives, then the
// session is gone.
TEST_F(TelnetSession, LastWordsAndHangUpTogetherLoseNothing) {
  for (int round = 0; round < 200; ++round) {
    TelnetClient client("last-words");
    open(client);
    std::string received;
    bool ended = false;
    std::thread gui([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
        Reply r = client.read_output();
        if (r.kind != 0) {
          ended = r.payload.s == "Telnet session not found: last-words";
          return;
        }
        received.append(r.payload.bytes.begin(), r.payload.bytes.end());
      }
    });
    const std::string words = "round " + std::to_string(round) + " over\r\n";
    peer.send(words);
    if (round % 2 == 0) {
      peer.close_connection();
    } else {
      peer.reset_connection();
    }
    gui.join();
    ASSERT_TRUE(ended) << "round " << round;
    ASSERT_EQ(received, words) << "round " << round;
  }
}

// A keystroke that the GUI typed while the session was held back by unread
// output goes out only after the server has said its last words and hung up:
// the failed write must not cost those words.
TEST_F(TelnetSession, WriteFailingAfterTheHangUpKeepsTheLastWords) {
  TelnetClient client("typed-too-late");
  open(client);
  // Each round is one read, and so one output chunk; the negotiation answer
  // shows that the read happened. One round more than the output queue
  // holds leaves the session waiting for room, reading nothing.
  for (size_t round = 0; round <= telnet::kOutputQueueCapacity; ++round) {
    peer.send(Chunk{'.', 255, 253, 3});
    peer.expect(Chunk{255, 251, 3});
  }
  ASSERT_EQ(client.write("k").kind, 0);
  peer.send("last words");
  const int fd = client_socket(peer.port());
  ASSERT_GE(fd, 0);
  peer.reset_connection();
  // The reset has arrived once the socket reports it.
  pollfd hangup{fd, 0, 0};
  for (int waited = 0; waited < 100 && !(hangup.revents & (POLLHUP | POLLERR)); ++waited) ::poll(&hangup, 1, 100);
  ASSERT_TRUE(hangup.revents & (POLLHUP | POLLERR));

  // The GUI catches up only after the end; the session waits for it.
  Reply first = client.read_output();
  ASSERT_TRUE(client.wait_disconnected());
  Reply write = client.write("more");
  EXPECT_EQ(write.payload.s, "Failed to send to telnet: channel closed");
  Reply rest = client.read_output();
  std::string received(first.payload.bytes.begin(), first.payload.bytes.end());
  received.append(rest.payload.bytes.begin(), rest.payload.bytes.end());
  EXPECT_EQ(received, std::string(telnet::kOutputQueueCapacity + 1, '.') + "last words");
  Reply gone = client.read_output();
  EXPECT_EQ(gone.payload.s, "Telnet session not found: typed-too-late");
}

TEST_F(TelnetSession, ServerClosingWithNothingUnreadEndsTheSession) {
  TelnetClient client("hung-up");
  open(client);
  peer.send(Chunk{255, 251, 1});  // negotiation alone gives no output
  peer.expect(Chunk{255, 253, 1});
  peer.close_connection();
  ASSERT_TRUE(client.wait_disconnected());
  Reply r = client.read_output();
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s, "Telnet session not found: hung-up");
}

TEST_F(TelnetSession, DisconnectClosesTheConnection) {
  TelnetClient client("bye");
  open(client);
  ASSERT_EQ(client.write("typed").kind, 0);
  peer.expect("typed");
  ASSERT_EQ(client.disconnect().kind, 0);
  EXPECT_TRUE(peer.sees_end_of_stream());
  EXPECT_FALSE(client.is_connected());
  for (Reply r : {client.disconnect(), client.read_output(), client.write("x"), client.resize(1, 1)}) {
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, "Telnet session not found: bye");
  }
}

// A server that asks without end and reads nothing holds the session's
// task in a write of its answers; the disconnect closes the connection all
// the same, and nothing of the session stays.
TEST_F(TelnetSession, DisconnectClosesAConnectionHeldInAWrite) {
  {
    // What the library makes on first use is counted before.
    TelnetClient warm_up("warm-up");
    open(warm_up);
    ASSERT_EQ(warm_up.disconnect().kind, 0);
    ASSERT_TRUE(peer.sees_end_of_stream());
    peer.close_connection();
  }
  const size_t descriptors = test::open_descriptors();
  TelnetClient client("never-reads");
  open(client);
  // Small buffers at both ends fill in moments.
  int small = 4096;
  ::setsockopt(peer.connection(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  int client_end = client_socket(peer.port());
  ASSERT_GE(client_end, 0);
  ::setsockopt(client_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::atomic<bool> refused{false};
  std::thread server([&] {
    Chunk asks;
    for (int k = 0; k < 20000; ++k) asks.insert(asks.end(), {255, 253, 31});  // DO NAWS, answered in 12 bytes
    // Sends until the client's end is closed; blocked sends then fail.
    while (::send(peer.connection(), asks.data(), asks.size(), MSG_NOSIGNAL) > 0) {
    }
    refused = true;
  });
  // The client's answers fill both ends' buffers, and what waits to go out
  // at the client's end stops changing: its task is held in a write.
  // Should an assertion end the test early, the server's blocked send ends
  // with the connection.
  struct Joined {
    std::thread& thread;
    Peer& peer;
    ~Joined() {
      if (!thread.joinable()) return;
      ::shutdown(peer.connection(), SHUT_RDWR);
      thread.join();
    }
  } joined{server, peer};
  auto unsent = [&] {
    int queued = 0;
    ::ioctl(client_end, TIOCOUTQ, &queued);
    return queued;
  };
  ASSERT_TRUE(eventually(
      [&, last = -1]() mutable {
        std::this_thread::sleep_for(300ms);
        int now = unsent();
        return now > 0 && std::exchange(last, now) == now;
      },
      60s));

  ASSERT_EQ(client.disconnect().kind, 0);
  EXPECT_FALSE(client.is_connected());
  EXPECT_TRUE(eventually([&] { return refused.load(); }, 10s)) << "the connection stayed open";
  peer.close_connection();
  server.join();
  EXPECT_TRUE(eventually([&] { return test::open_descriptors() <= descriptors; }, 10s))
      << test::open_descriptors() << " descriptors open, " << descriptors << " before";
}

TEST_F(TelnetSession, ReconnectUnderTheSameIdReplacesTheOldSession) {
  TelnetClient client("reused");
  open(client);
  Peer second;
  ASSERT_EQ(client.connect("127.0.0.1", second.port()).kind, 0);
  second.accept();
  // The old task ends without taking the new session's entry with it.
  EXPECT_TRUE(peer.sees_end_of_stream());
  EXPECT_TRUE(client.is_connected());
  ASSERT_EQ(client.write("to the new one").kind, 0);
  second.expect("to the new one");
  second.send("answer");
  EXPECT_EQ(client.read_until_contains("answer"), "answer");
  ASSERT_EQ(client.disconnect().kind, 0);
}

// A GUI that stops polling holds the server back once the output queue is
// full, and loses nothing of what it reads afterwards.
TEST_F(TelnetSession, UnreadOutputHoldsTheServerBackWithoutLoss) {
  TelnetClient client("flood");
  open(client);
  constexpr size_t kTotal = 24 << 20;  // beyond the queue and both TCP buffers
  std::atomic<size_t> sent{0};
  std::thread server([&] {
    Chunk piece(64 << 10);
    while (sent < kTotal) {
      for (size_t k = 0; k < piece.size(); ++k) piece[k] = static_cast<uint8_t>((sent + k) % 251);
      ssize_t n = ::send(peer.connection(), piece.data(), std::min(piece.size(), kTotal - sent), MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  });
  // Wait until the server is stuck.
  size_t last = 0;
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quiet = sent == last ? quiet + 1 : 0;
    last = sent;
  }
  EXPECT_LT(last, kTotal);

  std::string received = client.read_until([&](const std::string& s) { return s.size() >= kTotal; },
                                           std::chrono::seconds(60));
  server.join();
  ASSERT_EQ(received.size(), kTotal);
  size_t wrong = 0;
  for (size_t k = 0; k < kTotal; ++k) wrong += static_cast<uint8_t>(received[k]) != k % 251;
  EXPECT_EQ(wrong, 0u);
  ASSERT_EQ(client.disconnect().kind, 0);
}

TEST_F(TelnetSession, ConnectFailures) {
  uint16_t closed_port;
  {
    Peer gone;
    closed_port = gone.port();
  }
  TelnetClient client("unreachable");
  Reply refused = client.connect("127.0.0.1", closed_port);
  EXPECT_EQ(refused.kind, 1);
  EXPECT_EQ(refused.payload.s, "Failed to connect: Connection refused");
  // An empty host must not quietly mean this machine.
  Reply empty = client.connect("", closed_port);
  EXPECT_EQ(empty.kind, 1);
  EXPECT_EQ(empty.payload.s.rfind("Failed to connect: ", 0), 0u) << empty.payload.s;
  Reply unknown = client.connect("no-such-host.invalid", 23);
  EXPECT_EQ(unknown.kind, 1);
  EXPECT_EQ(unknown.payload.s.rfind("Failed to connect: ", 0), 0u) << unknown.payload.s;
  EXPECT_FALSE(client.is_connected());
}

// A process the library starts (a local shell) must not inherit the
// connection.
TEST_F(TelnetSession, ConnectionIsCloseOnExec) {
  TelnetClient client("cloexec");
  open(client);
  int fd = client_socket(peer.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(client.disconnect().kind, 0);
}

}  // namespace
}  // namespace korvane
