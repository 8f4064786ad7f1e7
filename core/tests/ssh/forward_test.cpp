// Local, dynamic (SOCKS5), remote and unlisted port forwards through the
// exports, against OpenSSH's sshd on 127.0.0.1 and echo servers of the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "ssh/exec.h"
#include "ssh/forwards.h"
#include "ssh/session.h"
#include "support/echo_burst.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/run_task.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "support/web_server.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::wire_text;

// ---- plain sockets ----

// Connects to host:port (an IPv4 or IPv6 literal); -1 when refused.
int connect_to(const std::string& host, uint16_t port) {
  sockaddr_storage storage{};
  socklen_t length;
  int family = host.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    length = sizeof *a;
  }
  // A failed connect closes the descriptor and returns -1. The tests use that -1 to tell that
  // nothing listens on a port any more, as after a forward is stopped or its session ends.
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Owns one connected descriptor and closes it on destruction. A negative fd, as from a refused
// connect_to, is kept as it is and never closed.
struct Client {
  int fd = -1;
  explicit Client(int fd) : fd(fd) {}
  Client(const std::string& host, uint16_t port) : fd(connect_to(host, port)) {}
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
  // return an error instead of raising SIGPIPE in the test process, so a closed peer shows as a
  // false return.
  bool send(std::string_view data) const {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Up to `count` bytes, fewer when the peer closes or nothing comes in time.
  std::string read(size_t count, std::chrono::milliseconds timeout = 20s) const {
    std::string out;
    // One deadline covers the whole read, so the total wait stays within `timeout` however many
    // pieces arrive.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      // Asks for at most what is still missing, so the result is never longer than `count`. Tests
      // ask for one byte more than they expect so that a short result proves the peer closed right
      // after the expected bytes.
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // True when the peer closes (or resets) within the time.
  bool closed_by_peer(std::chrono::milliseconds timeout = 20s) const {
    // Waits until the socket is readable. It then peeks one byte without taking it: recv returns 0
    // on an orderly close and -1 on a reset, and both count as closed. Data arriving instead, or a
    // poll timeout, gives false.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) <= 0;
  }
};

// A TCP server that sends back what it receives, one thread per connection;
// or, given a speech, one that says it to every client and closes. Its listen
// queue is the system's longest, so that a burst of connections waits on the
// forward, never on this server.
class EchoServer {
 public:
  // An empty `speech` selects echo mode. Binding to port 0 lets the system pick a free port, and
  // that port is read back through getsockname once listen has succeeded.
  explicit EchoServer(const std::string& address = "127.0.0.1", std::string speech = {}) : speech_(std::move(speech)) {
    bool v6 = address.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    // On a bind or listen failure the server is left with listen_fd_ at -1 and no threads. ok()
    // reports that, and the destructor then has nothing to stop.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(listen_fd_, SOMAXCONN) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting down the listening socket is what makes the blocked accept4 fail, so accept_loop
  // returns. The acceptor is joined before the close so that no new worker is added while open
  // connections are shut down and workers joined.
  ~EchoServer() {
    if (listen_fd_ < 0) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    {
      std::lock_guard lock(mutex_);
      // Workers erase and close their own fd under the same mutex, so only connections still being
      // served are shut down here. That wakes their blocked recv and lets each worker finish.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
  }
  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      // Any accept error ends the loop, and that is how the destructor stops it.
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepted_;
      // The lock covers both open_ and workers_, because the destructor reads open_ from another
      // thread.
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      workers_.emplace_back([this, fd] { echo(fd); });
    }
  }
  void echo(int fd) {
    char buf[65536];
    if (!speech_.empty()) {
      // The speech goes out through a duplicate descriptor, so the Client destructor closes only
      // the copy. `fd` stays open for the shutdown and the bookkeeping below.
      Client speaker(::dup(fd));
      speaker.send(speech_);
    }
    // The loop runs only in echo mode. A speaking server skips it and goes straight to the
    // shutdown below, so every client gets the whole speech and then end of file.
    while (speech_.empty()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      // A short send on a blocking socket means the peer is gone.
      if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(fd, SHUT_WR);
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
  }

  const std::string speech_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  // Counts every accepted connection, echo or speech, and is read without the lock.
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

// ---- the session under test ----

struct Fixture : test::KeyedSshd {
  EchoServer echo;
};

// A function-local static gives one sshd, key and echo server for the whole test program. The
// tests share it, and each one disconnects the sessions it made.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Creates a named session for the fixture's server and user, then connects it with the fixture
// key, waiting up to 40 s. A failed connect is recorded as a test failure, but the id is returned
// anyway.
std::string connected_session() {
  Reply created =
      test::create_session({.name = "forwards", .port = fixture().server.port(), .username = fixture().server.user()});
  std::string id = created.payload.s;
  Reply connected = test::connect_with_key(id, fixture().key, 40s);
  EXPECT_EQ(connected.kind, 0) << connected.payload.s;
  return id;
}

// Mirrors the four values a forward reply carries: id, kind ("local", "dynamic" or "remote"),
// listen address and target. The target is empty for a dynamic forward.
struct Tunnel {
  std::string id, kind, listen, target;
  uint16_t port() const { return test::port_of(listen); }
};

// Takes the values by position: index 0 is the id and index 3 the target.
Tunnel tunnel_of(const test::Value& v) { return {v[0].s, v[1].s, v[2].s, v[3].s}; }

Reply start_local(const std::string& id, const std::string& host, uint16_t port, const std::string& target_host,
                  uint16_t target_port) {
  return call([&](DartPort p) {
    wire_korvane_api_start_local_forward(p, wire_text(id), wire_text(host), port, wire_text(target_host), target_port);
  });
}

// Defaults to loopback and port 0, so the system picks the SOCKS listener's port and the reply's
// listen address names it.
Reply start_dynamic(const std::string& id, const std::string& host = "127.0.0.1", uint16_t port = 0) {
  return call([&](DartPort p) { wire_korvane_api_start_dynamic_forward(p, wire_text(id), wire_text(host), port); });
}

Reply start_remote(const std::string& id, const std::string& host, uint16_t port, const std::string& local_host,
                   uint16_t local_port) {
  // Gets a 30 s wait, since the reply needs the server's answer to the forward request.
  return call(
      [&](DartPort p) {
        wire_korvane_api_start_remote_forward(p, wire_text(id), wire_text(host), port, wire_text(local_host),
                                              local_port);
      },
      30s);
}

Reply stop(const std::string& forward_id) {
  return call([&](DartPort p) { wire_korvane_api_stop_forward(p, wire_text(forward_id)); });
}

// A null session text asks for the forwards of every session. An unknown session id yields an
// empty list.
std::vector<Tunnel> list(const std::optional<std::string>& session_id) {
  Reply r = call([&](DartPort p) {
    wire_korvane_api_list_forwards(p, session_id ? wire_text(*session_id) : nullptr);
  });
  std::vector<Tunnel> out;
  for (const auto& item : r.payload.items) out.push_back(tunnel_of(item));
  return out;
}

bool listed(const std::vector<Tunnel>& tunnels, const std::string& id) {
  return std::any_of(tunnels.begin(), tunnels.end(), [&](const Tunnel& t) { return t.id == id; });
}

void disconnect(const std::string& id) {
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
}

// The same seed always gives the same bytes, so a failing transfer can be reproduced. Each mt19937
// output is cut down to one char.
std::string random_bytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Sends `data` through a connection to host:port and checks that the echo
// comes back whole, writing and reading at once.
void expect_echo(const std::string& host, uint16_t port, const std::string& data) {
  Client c(host, port);
  ASSERT_GE(c.fd, 0);
  // Sends from a second thread while this one reads. If all the data were written first, a
  // transfer larger than the buffers along the path would block the sender with no one draining
  // the echo.
  auto sent = std::async(std::launch::async, [&] { return c.send(data); });
  std::string back = c.read(data.size(), 60s);
  EXPECT_TRUE(sent.get());
  // Both checks are needed: the size check explains a short read, and the byte check catches
  // reordering or corruption.
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

// Polls until `f` holds, for up to ten seconds.
template <class F>
bool eventually(F f) {
  // 200 tries 50 ms apart give the ten seconds, and one last check follows the final sleep.
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// ---- local forwards ----

TEST(LocalForward, CarriesManyConnectionsAndBigTransfersBothWays) {
  std::string id = connected_session();
  uint16_t echo = fixture().echo.port();
  // Port 0 for the local listener: the reply must report the port that was actually bound.
  Reply r = start_local(id, "127.0.0.1", 0, "127.0.0.1", echo);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  Tunnel t = tunnel_of(r.payload);
  EXPECT_EQ(t.kind, "local");
  // rfind(..., 0) == 0 tests that the listen text starts with the loopback address.
  EXPECT_EQ(t.listen.rfind("127.0.0.1:", 0), 0u) << t.listen;
  EXPECT_NE(t.port(), 0);
  EXPECT_EQ(t.target, "127.0.0.1:" + std::to_string(echo));

  // Many connections at once, each on its own channel.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // 24 clients at once, each with its own size and seed from 100000 + k, so a mix-up between
  // channels shows as a mismatch.
  for (int k = 0; k < 24; ++k) {
    clients.emplace_back([&, k] {
      std::string data = random_bytes(100000 + k, k);
      Client c("127.0.0.1", t.port());
      if (c.send(data) && c.read(data.size()) == data) ++good;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 24);

  // 48 MiB against a reader that starts late: the forward holds back rather
  // than failing or losing bytes.
  std::string big = random_bytes(48 << 20, 99);
  Client c("127.0.0.1", t.port());
  ASSERT_GE(c.fd, 0);
  // The sender runs ahead while the reader sleeps for a second. The buffers fill and the forward
  // must stop reading from the client until the reader catches up.
  auto sent = std::async(std::launch::async, [&] { return c.send(big); });
  std::this_thread::sleep_for(1s);
  std::string back = c.read(big.size(), 120s);
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(back.size(), big.size());
  EXPECT_TRUE(back == big);
  disconnect(id);
}

// What a target says just before it closes reaches a client that reads
// late, whole and followed by the close: when the server carries it (local)
// and when we do (remote).
TEST(Forwards, LastWordsOfAClosingTargetArriveWhole) {
  std::string speech = random_bytes(8 << 20, 3);
  // A speaking server that sends 8 MiB and then closes, with no request needed.
  EchoServer speaker("127.0.0.1", speech);
  std::string local_session = connected_session();
  // Two sessions, because a remote forward needs a connection that no local forward shares (see
  // the Refusals test below).
  std::string remote_session = connected_session();
  Reply local = start_local(local_session, "127.0.0.1", 0, "127.0.0.1", speaker.port());
  ASSERT_EQ(local.kind, 0) << local.payload.s;
  uint16_t remote_port = test::free_loopback_port();
  Reply remote = start_remote(remote_session, "127.0.0.1", remote_port, "127.0.0.1", speaker.port());
  ASSERT_EQ(remote.kind, 0) << remote.payload.s;

  for (uint16_t port : {tunnel_of(local.payload).port(), remote_port}) {
    SCOPED_TRACE(port);
    Client c("127.0.0.1", port);
    // The sleep gives the target time to send all of its speech and close before the client reads
    // anything. The last bytes then travel after the target's end of file.
    std::this_thread::sleep_for(300ms);
    // Asking for one byte more than the speech means an exact-size result shows both that every
    // byte came and that the close followed.
    std::string heard = c.read(speech.size() + 1, 60s);
    EXPECT_EQ(heard.size(), speech.size());
    EXPECT_TRUE(heard == speech);
  }
  disconnect(local_session);
  disconnect(remote_session);
}

// A client that resets its connection in the middle of a download ends only
// that connection: what the target still sends is dropped, and the next
// download through the same forward and session arrives whole.
TEST(LocalForward, ClientResettingMidDownloadEndsOnlyItsConnection) {
  std::string speech = random_bytes(16 << 20, 5);
  EchoServer speaker("127.0.0.1", speech);
  std::string id = connected_session();
  Reply r = start_local(id, "127.0.0.1", 0, "127.0.0.1", speaker.port());
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  uint16_t port = tunnel_of(r.payload).port();
  {
    Client quitter("127.0.0.1", port);
    // The quitter takes 1 MiB of the 16 MiB speech, so the rest is still in flight when it leaves.
    EXPECT_EQ(quitter.read(1 << 20).size(), size_t{1} << 20);
    // A linger of zero seconds makes the close in ~Client send a reset instead of a normal end of
    // file.
    linger reset{1, 0};
    ::setsockopt(quitter.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Client c("127.0.0.1", port);
  // A fresh connection through the same forward must still get the whole speech and then the
  // close.
  std::string heard = c.read(speech.size() + 1, 60s);
  EXPECT_EQ(heard.size(), speech.size());
  EXPECT_TRUE(heard == speech);
  disconnect(id);
}

// A web server that closes as soon as it has sent, four downloads at once
// through each kind of forward, again and again: every download arrives
// whole, the end of each connection included. The clients read more slowly
// than the server sends, so the forward still holds data when the server's
// end of file comes.
TEST(Forwards, DownloadsFromAServerThatClosesAtOnceArriveWhole) {
  test::TempDir site;
  std::filesystem::path file = site.path() / "big.bin";
  {
    // 32 MiB of seeded bytes are written to a temporary site directory and served as big.bin.
    std::string body = random_bytes(32 << 20, 13);
    std::ofstream(file, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  test::WebServer web(site.path());
  std::string web_port = std::to_string(web.port());
  std::string id = connected_session();
  // Remote forwards get a session of their own, as in the last-words test above.
  std::string remote_session = connected_session();
  Reply local = start_local(id, "127.0.0.1", 0, "127.0.0.1", web.port());
  ASSERT_EQ(local.kind, 0) << local.payload.s;
  Reply dynamic = start_dynamic(id);
  ASSERT_EQ(dynamic.kind, 0) << dynamic.payload.s;
  uint16_t remote_port = test::free_loopback_port();
  Reply remote = start_remote(remote_session, "127.0.0.1", remote_port, "127.0.0.1", web.port());
  ASSERT_EQ(remote.kind, 0) << remote.payload.s;

  struct Way {
    std::string name, url, curl_options;
  };
  // The rate limit keeps the clients slower than the web server, so data is still queued in the
  // forward when the server closes.
  const std::string slow = "--limit-rate 10M ";
  const Way ways[] = {
      {"local", "http://127.0.0.1:" + std::to_string(tunnel_of(local.payload).port()) + "/big.bin", slow},
      {"dynamic", "http://127.0.0.1:" + web_port + "/big.bin",
       slow + "--socks5 127.0.0.1:" + std::to_string(tunnel_of(dynamic.payload).port())},
      {"remote", "http://127.0.0.1:" + std::to_string(remote_port) + "/big.bin", slow},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Way& way : ways) {
      // An empty vector means no failures. Each call runs four parallel downloads, and each must
      // match the file.
      EXPECT_EQ(test::download_at_once(way.url, way.curl_options, 4, file), std::vector<std::string>{})
          << way.name << ", round " << round;
    }
  }
  disconnect(id);
  disconnect(remote_session);
}

TEST(LocalForward, StopClosesTheListenerButNotCarriedConnections) {
  std::string id = connected_session();
  Reply r = start_local(id, "127.0.0.1", 0, "127.0.0.1", fixture().echo.port());
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  Tunnel t = tunnel_of(r.payload);
  // A connection opened before the stop, used to check that stopping leaves carried connections
  // alone.
  Client carried("127.0.0.1", t.port());
  ASSERT_TRUE(carried.send("before"));
  ASSERT_EQ(carried.read(6), "before");

  EXPECT_EQ(stop(t.id).kind, 0);
  // Stopping an id that is already gone still reports success.
  EXPECT_EQ(stop(t.id).kind, 0);  // a second stop does nothing
  EXPECT_FALSE(listed(list(std::nullopt), t.id));
  // After a stop the listening port refuses new connections, while `carried` below still echoes.
  EXPECT_LT(connect_to("127.0.0.1", t.port()), 0);
  ASSERT_TRUE(carried.send("after"));
  EXPECT_EQ(carried.read(5), "after");
  disconnect(id);
}

TEST(LocalForward, BindFailuresAndAddressTexts) {
  std::string id = connected_session();
  uint16_t echo = fixture().echo.port();
  // sshd already listens on this port, so binding the forward there must fail with "Address
  // already in use".
  uint16_t busy = fixture().server.port();  // sshd listens there
  Reply r = start_local(id, "127.0.0.1", busy, "127.0.0.1", echo);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s.rfind("SSH connection error: could not open local port 127.0.0.1:" + std::to_string(busy) +
                                  ": Address already in use",
                              0),
            0u)
      << r.payload.s;
  // A failed start leaves nothing in the registry for the session.
  EXPECT_TRUE(list(id).empty());

  // IPv6: the bound address in brackets; the target host as given.
  Reply v6 = start_local(id, "::1", 0, "::1", 5432);
  ASSERT_EQ(v6.kind, 0) << v6.payload.s;
  Tunnel t = tunnel_of(v6.payload);
  EXPECT_EQ(t.listen.rfind("[::1]:", 0), 0u) << t.listen;
  EXPECT_EQ(t.target, "::1:5432");

  EXPECT_EQ(start_local("no such session", "127.0.0.1", 0, "127.0.0.1", echo).payload.s, "Session not found");
  // The "idle" session is created but never connected. Both kinds of forward are then refused with
  // "Not connected" rather than "Session not found".
  Reply created = test::create_session({.name = "idle", .username = "nobody", .auth_method = "password"});
  EXPECT_EQ(start_local(created.payload.s, "127.0.0.1", 0, "127.0.0.1", echo).payload.s,
            "SSH connection error: Not connected");
  EXPECT_EQ(start_dynamic(created.payload.s).payload.s, "SSH connection error: Not connected");
  disconnect(created.payload.s);
  disconnect(id);
}

TEST(LocalForward, RefusedTargetClosesOnlyThatConnection) {
  std::string id = connected_session();
  // A free port on which this test starts no server, so each connection through the forward is
  // refused at the target.
  uint16_t closed_port = test::free_loopback_port();
  Reply r = start_local(id, "127.0.0.1", 0, "127.0.0.1", closed_port);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  Tunnel t = tunnel_of(r.payload);
  Client refused("127.0.0.1", t.port());
  ASSERT_GE(refused.fd, 0);
  // A refused target closes the client's connection only after the listener has accepted it, which
  // is why the fd check above must pass first.
  EXPECT_TRUE(refused.closed_by_peer());
  // The listener is still there.
  Client again("127.0.0.1", t.port());
  ASSERT_GE(again.fd, 0);
  EXPECT_TRUE(again.closed_by_peer());
  disconnect(id);
}

// ---- SOCKS5 ----

std::string hex_bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Big-endian, as SOCKS5 sends ports: 8080 becomes 0x1f, 0x90.
std::string port_bytes(uint16_t port) { return hex_bytes({port >> 8, port & 0xff}); }

// SOCKS5 method selection for "no authentication": version 5, method 0.
const std::string kNoAuth = hex_bytes({5, 0});
// A 10-byte SOCKS5 reply with the given code, an IPv4 address type and an all-zero address and
// port. It is the only bound address this test accepts.
std::string reply_with(int code) { return hex_bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

TEST(DynamicForward, ConnectsByAddressAndByName) {
  std::string id = connected_session();
  Reply r = start_dynamic(id);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  Tunnel t = tunnel_of(r.payload);
  EXPECT_EQ(t.kind, "dynamic");
  // A dynamic forward has no fixed target, so its target text is empty.
  EXPECT_EQ(t.target, "");
  uint16_t echo = fixture().echo.port();

  struct Case {
    std::string name;
    std::string greeting;
    std::string request;
  };
  std::vector<Case> cases = {
      {"IPv4, no authentication offered", hex_bytes({5, 1, 0}), hex_bytes({5, 1, 0, 1, 127, 0, 0, 1})},
      {"domain name, only username/password offered", hex_bytes({5, 1, 2}),
       hex_bytes({5, 1, 0, 3, 9}) + "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client("127.0.0.1", t.port());
    ASSERT_TRUE(client.send(c.greeting));
    EXPECT_EQ(client.read(2), kNoAuth);
    ASSERT_TRUE(client.send(c.request + port_bytes(echo)));
    EXPECT_EQ(client.read(10), reply_with(0));
    std::string data = random_bytes(1 << 20, 7);
    auto sent = std::async(std::launch::async, [&] { return client.send(data); });
    EXPECT_TRUE(client.read(data.size(), 60s) == data);
    EXPECT_TRUE(sent.get());
  }

  // Only runs where the system can bind ::1. Otherwise ok() is false and the IPv6 case is skipped.
  EchoServer echo6("::1");
  if (echo6.ok()) {
    Client client("127.0.0.1", t.port());
    ASSERT_TRUE(client.send(hex_bytes({5, 1, 0})));
    EXPECT_EQ(client.read(2), kNoAuth);
    // Address type 4 is followed by sixteen bytes, all zero but the last one, which is the address
    // ::1.
    std::string request = hex_bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    ASSERT_TRUE(client.send(request + port_bytes(echo6.port())));
    EXPECT_EQ(client.read(10), reply_with(0));
    ASSERT_TRUE(client.send("over IPv6"));
    EXPECT_EQ(client.read(9), "over IPv6");
  }
  disconnect(id);
}

// However the client's bytes arrive, the opening is taken whole and what
// follows it goes to the target, in order, after the reply.
TEST(DynamicForward, TakesTheOpeningHoweverItArrives) {
  std::string id = connected_session();
  Reply r = start_dynamic(id);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  uint16_t port = tunnel_of(r.payload).port();
  const std::string opening =
      hex_bytes({5, 2, 1, 0}) + hex_bytes({5, 1, 0, 3, 9}) + "127.0.0.1" + port_bytes(fixture().echo.port());
  const std::string data = random_bytes(4096, 11);

  struct Case {
    std::string name;
    std::vector<std::string> writes;
  };
  std::vector<Case> cases = {
      {"opening and first data in one write", {opening + data}},
      {"greeting with part of the request", {opening.substr(0, 6), opening.substr(6) + data}},
      {"a byte at a time", {}},
  };
  // The third case is filled in here: one write per byte of the opening, then the data in a single
  // write.
  for (char c : opening) cases.back().writes.emplace_back(1, c);
  cases.back().writes.push_back(data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client("127.0.0.1", port);
    for (const auto& w : c.writes) {
      ASSERT_TRUE(client.send(w));
      // The short pause gives the forward a chance to read each write on its own instead of all of
      // them at once.
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.read(2), kNoAuth);
    EXPECT_EQ(client.read(10), reply_with(0));
    // The data sent with or right after the opening must reach the echo server and come back
    // intact, after the two replies.
    EXPECT_TRUE(client.read(data.size()) == data);
  }
  disconnect(id);
}

TEST(DynamicForward, RefusesWhatItDoesNotServe) {
  std::string id = connected_session();
  Reply r = start_dynamic(id);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  uint16_t port = tunnel_of(r.payload).port();
  uint16_t unreachable = test::free_loopback_port();

  struct Case {
    std::string name;
    std::string request;  // after the greeting; empty: none
    std::string expected;
  };
  // Codes expected per case: 7 for the unsupported BIND and UDP ASSOCIATE commands, 8 for the
  // unknown address type 5, and 5 when the target refuses.
  std::vector<Case> cases = {
      {"BIND", hex_bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), reply_with(7)},
      {"UDP ASSOCIATE", hex_bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}), reply_with(7)},
      {"address type 5", hex_bytes({5, 1, 0, 5}), reply_with(8)},
      {"unreachable target", hex_bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(unreachable), reply_with(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client("127.0.0.1", port);
    ASSERT_TRUE(client.send(hex_bytes({5, 1, 0})));
    EXPECT_EQ(client.read(2), kNoAuth);
    ASSERT_TRUE(client.send(c.request));
    // Eleven bytes are asked for to get the 10-byte reply; getting exactly ten shows the
    // connection closed right after it.
    EXPECT_EQ(client.read(11, 20s), c.expected);  // the reply, then the close
  }

  // A SOCKS4 client hears nothing before the close.
  Client v4("127.0.0.1", port);
  // A version-4 request: the forward answers nothing and closes.
  ASSERT_TRUE(v4.send(hex_bytes({4, 1, 0, 80, 127, 0, 0, 1, 0})));
  EXPECT_EQ(v4.read(1, 20s), "");
  EXPECT_TRUE(v4.closed_by_peer(1s));
  disconnect(id);
}

// ---- remote forwards and the registry ----

TEST(RemoteForward, CarriesConnectionsBackAndStops) {
  std::string id = connected_session();
  // The remote listener is opened by sshd on its own loopback, here the same host, at a port
  // chosen by the test. The reply reports that exact address.
  uint16_t remote_port = test::free_loopback_port();
  uint16_t echo = fixture().echo.port();
  Reply r = start_remote(id, "127.0.0.1", remote_port, "127.0.0.1", echo);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  Tunnel t = tunnel_of(r.payload);
  EXPECT_EQ(t.kind, "remote");
  EXPECT_EQ(t.listen, "127.0.0.1:" + std::to_string(remote_port));
  EXPECT_EQ(t.target, "127.0.0.1:" + std::to_string(echo));

  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // Twelve concurrent connections with sizes and seeds from k, opened through the server's
  // listener and carried back to the local echo server.
  for (int k = 0; k < 12; ++k) {
    clients.emplace_back([&, k] {
      std::string data = random_bytes(50000 + k, 100 + k);
      Client c("127.0.0.1", remote_port);
      if (c.send(data) && c.read(data.size()) == data) ++good;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 12);
  expect_echo("127.0.0.1", remote_port, random_bytes(16 << 20, 5));

  Client carried("127.0.0.1", remote_port);
  ASSERT_TRUE(carried.send("kept"));
  ASSERT_EQ(carried.read(4), "kept");
  EXPECT_EQ(stop(t.id).kind, 0);
  EXPECT_FALSE(listed(list(id), t.id));
  // The server closes its listener after the stop answers, so the test polls until loopback
  // connections are refused.
  EXPECT_TRUE(eventually([&] { return !test::loopback_accepts(remote_port); }));
  ASSERT_TRUE(carried.send("still"));
  EXPECT_EQ(carried.read(5), "still");
  // Stopping a remote forward a second time also returns success.
  EXPECT_EQ(stop(t.id).kind, 0);
  disconnect(id);
}

TEST(RemoteForward, UnreachableTargetRefusesEachConnectionAndStays) {
  std::string id = connected_session();
  uint16_t remote_port = test::free_loopback_port();
  // The target is a free port with no server, so every connection through the forward fails at our
  // end.
  Reply r = start_remote(id, "127.0.0.1", remote_port, "127.0.0.1", test::free_loopback_port());
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  for (int k = 0; k < 2; ++k) {
    Client c("127.0.0.1", remote_port);
    ASSERT_GE(c.fd, 0);
    // Each connection is accepted by sshd and then closed. Two in a row show that the forward
    // stays up and stays listed.
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_TRUE(listed(list(id), tunnel_of(r.payload).id));
  disconnect(id);
}

TEST(RemoteForward, Refusals) {
  std::string id = connected_session();
  uint16_t echo = fixture().echo.port();
  EXPECT_EQ(start_remote("no such session", "127.0.0.1", 1, "127.0.0.1", echo).payload.s, "Session not found");

  // The port is taken on the server side.
  Reply taken = start_remote(id, "127.0.0.1", fixture().server.port(), "127.0.0.1", echo);
  EXPECT_EQ(taken.kind, 1);
  EXPECT_EQ(taken.payload.s.rfind("SSH authentication failed: The server refused the remote forward: ", 0), 0u)
      << taken.payload.s;
  EXPECT_TRUE(list(id).empty());

  // A local forward shares the connection; once it is stopped and its
  // connections ended, the remote forward may have it.
  Reply local = start_local(id, "127.0.0.1", 0, "127.0.0.1", echo);
  ASSERT_EQ(local.kind, 0);
  uint16_t remote_port = test::free_loopback_port();
  EXPECT_EQ(start_remote(id, "127.0.0.1", remote_port, "127.0.0.1", echo).payload.s,
            "SSH authentication failed: A remote forward needs an exclusive connection to this host");
  stop(tunnel_of(local.payload).id);
  // Polled, because the stopped local forward's connections may still be ending when stop returns.
  // Only then is the connection free for the remote forward.
  EXPECT_TRUE(eventually([&] { return start_remote(id, "127.0.0.1", remote_port, "127.0.0.1", echo).kind == 0; }));
  disconnect(id);
}

TEST(ForwardRegistry, ListsBySessionAndDisconnectRemovesAll) {
  std::string a = connected_session();
  std::string b = connected_session();
  uint16_t echo = fixture().echo.port();
  Reply remote = start_remote(a, "127.0.0.1", test::free_loopback_port(), "127.0.0.1", echo);
  ASSERT_EQ(remote.kind, 0) << remote.payload.s;
  Tunnel l1 = tunnel_of(start_local(a, "127.0.0.1", 0, "127.0.0.1", echo).payload);
  Tunnel l2 = tunnel_of(start_dynamic(a).payload);
  Tunnel other = tunnel_of(start_local(b, "127.0.0.1", 0, "127.0.0.1", echo).payload);

  // Session a holds three forwards (remote, local and dynamic) and b holds one.
  EXPECT_EQ(list(a).size(), 3u);
  EXPECT_EQ(list(b).size(), 1u);
  auto all = list(std::nullopt);
  for (const auto& id : {l1.id, l2.id, other.id, tunnel_of(remote.payload).id}) EXPECT_TRUE(listed(all, id));
  // An unknown session id lists nothing rather than failing.
  EXPECT_TRUE(list("no such session").empty());

  // Disconnecting a removes all of its forwards from the registry and closes their listeners. b's
  // forward keeps serving until b is disconnected too.
  disconnect(a);
  EXPECT_TRUE(list(a).empty());
  EXPECT_TRUE(listed(list(std::nullopt), other.id));
  EXPECT_LT(connect_to("127.0.0.1", l1.port()), 0);
  EXPECT_LT(connect_to("127.0.0.1", l2.port()), 0);
  expect_echo("127.0.0.1", other.port(), "still served");
  disconnect(b);
  EXPECT_LT(connect_to("127.0.0.1", other.port()), 0);
}

// ---- unlisted forwards ----

TEST(UnlistedForward, OpensOnLoopbackOutsideTheRegistryAndCloses) {
  std::string id = connected_session();
  // The unlisted forward call takes only a target host and port. The listener is bound by the
  // export, and the reply text is its loopback address with the port.
  Reply r = call([&](DartPort p) {
    wire_korvane_api_ssh_open_local_forward(p, wire_text(id), wire_text("127.0.0.1"), fixture().echo.port());
  });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  std::string listen = r.payload.s;
  ASSERT_EQ(listen.rfind("127.0.0.1:", 0), 0u) << listen;
  uint16_t port = static_cast<uint16_t>(std::stoi(listen.substr(10)));
  EXPECT_NE(port, 0);
  // The forward works but never shows in the registry.
  EXPECT_TRUE(list(id).empty());
  expect_echo("127.0.0.1", port, "through the unlisted forward");

  auto close = [](const std::string& text) {
    return call([&](DartPort p) { wire_korvane_api_ssh_close_local_forward(p, wire_text(text)); });
  };
  // Closing an address that no forward has returns success and leaves the open forward alone.
  EXPECT_EQ(close("127.0.0.1:1").kind, 0);
  expect_echo("127.0.0.1", port, "still open");
  EXPECT_EQ(close(listen).kind, 0);
  EXPECT_LT(connect_to("127.0.0.1", port), 0);
  disconnect(id);
}

TEST(UnlistedForward, EndsWithItsSession) {
  std::string id = connected_session();
  Reply r = call([&](DartPort p) {
    wire_korvane_api_ssh_open_local_forward(p, wire_text(id), wire_text("127.0.0.1"), fixture().echo.port());
  });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  uint16_t port = static_cast<uint16_t>(std::stoi(r.payload.s.substr(10)));
  expect_echo("127.0.0.1", port, "while the session lives");
  disconnect(id);
  EXPECT_LT(connect_to("127.0.0.1", port), 0);
}

// A session signed in, with a key made for it, to a server of the test's
// own, for what the shared server must not suffer.
std::unique_ptr<ssh::SshSession> signed_in_to(test::SshdServer& server, const std::string& key_name) {
  // Makes a fresh ed25519 key under the fixture's key directory and authorizes it on the given
  // server before connecting. Returns null when the connect fails, so callers ASSERT on the
  // result.
  auto path = test::make_key(fixture().keys.path(), key_name, "ed25519");
  server.authorize(path);
  ssh::SshHost host;
  host.host = "127.0.0.1";
  host.port = server.port();
  host.username = server.user();
  host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKey;
  auto session = std::make_unique<ssh::SshSession>(host);
  // Connects with the private key text alone; the three other arguments are passed as nullopt.
  auto connected = test::run(session->connect(std::nullopt, test::read_text(path), std::nullopt, std::nullopt));
  EXPECT_TRUE(connected.ok()) << connected.error().to_string();
  return connected.ok() ? std::move(session) : nullptr;
}

// ---- bursts ----

// Many connections at once, whose bytes together are more than the SSH
// socket holds at a time: what waits for room in that socket moves on as
// soon as it drains. Once the server has sent all it had, the session's
// keepalive (every 30 s) is the only other wake-up, so a missed one shows as
// a burst standing still for three times the bound here.
TEST(Forwards, BurstOfConnectionsNeverStandsStill) {
  std::string id = connected_session();
  const uint16_t echo = fixture().echo.port();
  Reply local = start_local(id, "127.0.0.1", 0, "127.0.0.1", echo);
  ASSERT_EQ(local.kind, 0) << local.payload.s;
  Reply dynamic = start_dynamic(id);
  ASSERT_EQ(dynamic.kind, 0) << dynamic.payload.s;
  struct Case {
    std::string name;
    uint16_t port;
    uint16_t socks_target;
  } cases[] = {
      {"local forward", tunnel_of(local.payload).port(), 0},
      {"SOCKS5 forward", tunnel_of(dynamic.payload).port(), echo},
  };
  // 250 connections of 64 KiB each come to 16000 KiB both ways, with 10 s allowed per burst.
  const int connections = 250;
  for (const auto& c : cases) {
    // socks_target 0 sends the burst straight to the local forward. A nonzero port makes each
    // connection first do a SOCKS5 opening to the echo server.
    auto burst = test::run_echo_burst(
        c.port, {.connections = connections, .bytes = 64 << 10, .socks_target = c.socks_target, .give_up_after = 10s});
    EXPECT_EQ(burst.intact, connections) << c.name << ": " << burst.error;
  }
  disconnect(id);
}

// ---- a server that does not answer ----

TEST(RemoteForwardRequest, GivesUpOnASilentServerAndForgetsTheMapping) {
  // A server of this test's own, since stopping and killing its processes must not touch the
  // shared fixture server.
  test::SshdServer server;
  auto session = signed_in_to(server, "silent");
  ASSERT_TRUE(session);

  // A command first: once it ran, the process that serves the connection
  // after sign-in is there to be stopped.
  ASSERT_TRUE(test::run(ssh::exec_output(session->handle(), "true")).ok());
  server.signal_sessions(SIGSTOP);
  auto forwards = session->remote_forwards();
  uint16_t remote_port = test::free_loopback_port();
  auto started = std::chrono::steady_clock::now();
  auto requested = test::run(
      ssh::request_remote_forward(session->handle(), forwards, "127.0.0.1", remote_port, "127.0.0.1", 1, 1s));
  // The server resumes before the checks, so it is running again even if an ASSERT below returns
  // early.
  server.signal_sessions(SIGCONT);
  ASSERT_FALSE(requested.ok());
  EXPECT_EQ(requested.error().kind, KorvaneError::Kind::ConnectionTimeout);
  // The request must give up on its own 1 s limit, well before the 10 s checked here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // After the timeout, no target is kept for the port in the session's remote forward map.
  EXPECT_FALSE(forwards->target(remote_port));

  // Failures to set up a remote forward are their own kind, whatever the
  // text the GUI has always been shown.
  ssh::ConnectionUse shared(session->handle());
  auto busy = ssh::exclusive_handle(session->handle());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().kind, KorvaneError::Kind::RemoteForward);
  EXPECT_EQ(busy.error().to_string(), "SSH authentication failed: A remote forward needs an exclusive connection to this host");
  session->disconnect();
}

// ---- a connection that ends under its forwards ----

// The listeners outlive their connection: a SOCKS5 client in the middle of
// its opening, and clients that come later, are refused, and a local
// forward closes its clients, until the forwards are stopped.
TEST(Forwards, ServeTheirClientsOnceTheConnectionHasEnded) {
  test::SshdServer server;
  auto session = signed_in_to(server, "ending");
  ASSERT_TRUE(session);
  auto handle = session->handle();
  // These forwards are spawned straight on the session's handle, so they stay outside the registry
  // and must be aborted by hand.
  auto dynamic = test::run(ssh::spawn_dynamic_forward(handle, "127.0.0.1", 0));
  ASSERT_TRUE(dynamic.ok());
  auto local = test::run(ssh::spawn_local_forward(handle, "127.0.0.1", 0, "127.0.0.1", fixture().echo.port()));
  ASSERT_TRUE(local.ok());
  auto port_of = [](const ssh::SpawnedForward& f) { return test::port_of(f.listen_addr); };
  uint16_t socks = port_of(*dynamic);
  uint16_t echo = fixture().echo.port();
  expect_echo("127.0.0.1", port_of(*local), "while the connection lives");

  // This client finishes the greeting before the connection dies. Its request then arrives after
  // the kill.
  Client waiting("127.0.0.1", socks);
  ASSERT_TRUE(waiting.send(hex_bytes({5, 1, 0})));
  EXPECT_EQ(waiting.read(2), kNoAuth);
  // As in the silent-server test, a command makes sure a server process exists for the connection
  // before SIGKILL ends it.
  ASSERT_TRUE(test::run(ssh::exec_output(handle, "true")).ok());
  server.signal_sessions(SIGKILL);
  ASSERT_TRUE(eventually([&] { return handle->is_closed(); }));

  ASSERT_TRUE(waiting.send(hex_bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo)));
  // The request after the kill gets reply code 5 and then the close, so reading 11 bytes returns
  // exactly 10.
  EXPECT_EQ(waiting.read(11), reply_with(5));
  Client later("127.0.0.1", socks);
  ASSERT_TRUE(later.send(hex_bytes({5, 1, 0}) + hex_bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo)));
  // Greeting and request in one write: 2 bytes of method selection plus a 10-byte refusal make 12,
  // and the 13th byte asked for shows the close.
  EXPECT_EQ(later.read(13), kNoAuth + reply_with(5));
  // The local listener still accepts, but each new client is closed at once.
  Client closed("127.0.0.1", port_of(*local));
  ASSERT_GE(closed.fd, 0);
  EXPECT_TRUE(closed.closed_by_peer());

  // Aborting is what closes the listeners; after it both ports refuse connections.
  dynamic->abort();
  local->abort();
  EXPECT_LT(connect_to("127.0.0.1", socks), 0);
  EXPECT_LT(connect_to("127.0.0.1", port_of(*local)), 0);
  // The test's copy of the handle is dropped before the session is disconnected.
  handle.reset();
  session->disconnect();
}

}  // namespace
}  // namespace korvane
