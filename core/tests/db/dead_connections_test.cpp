// How a connection to a server is known dead: the look at an idle pooled
// connection's socket (no round trip), and TCP keepalive on a network that
// went silent, against plain sockets on a loopback of the program's own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "db/sql/idle_socket.h"
#include "net/tcp_keepalive.h"
#include "support/loopback.h"
#include "support/silent_network.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;

[[maybe_unused]] const bool in_private_network = (test::enter_private_network(), true);

struct Pair {
  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;
  Pair() {
    listener = test::listen_loopback(port);
    client = test::connect_loopback(port);
    server = ::accept(listener, nullptr, nullptr);
  }
  ~Pair() {
    for (int fd : {listener, client, server})
      if (fd >= 0) ::close(fd);
  }
};

TEST(IdleSocket, TellsAQuietConnectionFromOneTheServerLeft) {
  struct Case {
    const char* name;
    void (*server_does)(int server);
    db::IdleSocket expected;
  };
  const Case cases[] = {
      {"nothing", [](int) {}, db::IdleSocket::quiet},
      {"a notice", [](int s) { ASSERT_EQ(::send(s, "N", 1, 0), 1); }, db::IdleSocket::bytes_waiting},
      {"its end of stream", [](int s) { ::shutdown(s, SHUT_WR); }, db::IdleSocket::gone},
      {"a last error, then its end of stream",
       [](int s) {
         ASSERT_EQ(::send(s, "E", 1, 0), 1);
         ::shutdown(s, SHUT_WR);
       },
       db::IdleSocket::gone},
      {"a reset",
       [](int s) {
         linger reset{.l_onoff = 1, .l_linger = 0};
         ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
         ::shutdown(s, SHUT_RDWR);
       },
       db::IdleSocket::gone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    c.server_does(pair.server);
    std::this_thread::sleep_for(50ms);  // loopback delivers at once; a margin for a loaded machine
    EXPECT_EQ(db::look_at_idle_socket(pair.client), c.expected);
    // Looking takes nothing from the socket.
    EXPECT_EQ(db::look_at_idle_socket(pair.client), c.expected);
  }
}

class Keepalive : public ::testing::Test {
 protected:
  void SetUp() override { net::set_keepalive({.idle = 1s, .interval = 1s, .bound = 3s}); }
  void TearDown() override { net::set_keepalive({}); }
};

TEST_F(Keepalive, SetsTheOptionsInForce) {
  Pair pair;
  ASSERT_EQ(net::enable_keepalive(pair.client), 0);
  auto option = [&](int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(pair.client, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 3000);
  EXPECT_NE(net::silent_server_text().find("3 seconds"), std::string::npos);
}

// A read waiting on a silent server, and a write it never acknowledges, both
// end with ETIMEDOUT near the bound; a live server that says nothing for
// longer than the bound keeps the connection.
TEST_F(Keepalive, DropsAConnectionOnASilentNetworkOnlyThere) {
  Pair silent;
  Pair live;
  ASSERT_EQ(net::enable_keepalive(silent.client), 0);
  ASSERT_EQ(net::enable_keepalive(live.client), 0);
  test::Silence silence(silent.port);
  silence.on();
  auto reader = std::thread([&] {
    char byte;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::recv(silent.client, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  });
  reader.join();

  Pair writing;
  ASSERT_EQ(net::enable_keepalive(writing.client), 0);
  test::Silence silence_too(writing.port);
  silence_too.on();
  ASSERT_EQ(::send(writing.client, "query", 5, 0), 5);
  char byte;
  EXPECT_EQ(::recv(writing.client, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  // The live pair has been quiet all this time, past its bound.
  ASSERT_EQ(::send(live.server, "r", 1, 0), 1);
  EXPECT_EQ(::recv(live.client, &byte, 1, 0), 1);
  silence.off();
  silence_too.off();
  EXPECT_TRUE(test::loopback_accepts(silent.port));
}

TEST_F(Keepalive, ANewConnectionIntoTheSilenceIsNeitherRefusedNorAccepted) {
  uint16_t port = 0;
  int listener = test::listen_loopback(port);
  test::Silence silence(port);
  silence.on();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), -1);
  EXPECT_EQ(errno, EINPROGRESS);
  std::this_thread::sleep_for(500ms);
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  EXPECT_EQ(error, 0);  // still waiting
  pollfd p{fd, POLLOUT, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(fd);
  ::close(listener);
}

}  // namespace
