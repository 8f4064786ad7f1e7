// The benchmarks' delaying proxy: what they measure over a long link is only
// as good as what it carries, so bytes must come through whole, in order,
// no sooner than the delay, with ends of stream and closes passed on.
#include "link_delay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using bench::LinkDelay;
using Clock = std::chrono::steady_clock;

constexpr auto kOneWay = 50ms;

// A listener on 127.0.0.1 whose accepted connections a test takes one by one.
class Target {
 public:
  Target() : fd_(test::listen_loopback(port_, 64)) {}
  ~Target() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  uint16_t port_ = 0;
  int fd_;
};

bool send_all(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    const ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Everything until the end of the stream (or an error).
std::string read_to_end(int fd) {
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, size_t(n));
  return all;
}

// Bytes that show a reordered, lost or repeated piece anywhere.
std::string counting_bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    const uint32_t v = uint32_t(i / 4) * 2654435761u + seed;
    std::memcpy(&data[i], &v, std::min<size_t>(4, size - i));
  }
  return data;
}

TEST(LinkDelay, CarriesBothWaysWholeAndInOrderAfterTheDelay) {
  Target target;
  LinkDelay link(target.port(), kOneWay);
  const std::string up = counting_bytes(24 << 20, 1), down = counting_bytes(24 << 20, 2);

  const int client = test::connect_loopback(link.port());
  ASSERT_GE(client, 0);
  const int server = target.accept();
  ASSERT_GE(server, 0);
  // Each side sends everything and then ends its stream, while reading the
  // other's; each reads to the end it was sent.
  const auto start = Clock::now();
  auto first_byte_at = std::async(std::launch::async, [&] {
    char c;
    ::recv(server, &c, 1, MSG_PEEK);
    return Clock::now();
  });
  auto server_side = std::async(std::launch::async, [&] {
    std::thread sender([&] {
      send_all(server, down);
      ::shutdown(server, SHUT_WR);
    });
    std::string got = read_to_end(server);
    sender.join();
    return got;
  });
  std::thread sender([&] {
    send_all(client, up);
    ::shutdown(client, SHUT_WR);
  });
  const std::string got_down = read_to_end(client);
  sender.join();
  const std::string got_up = server_side.get();
  EXPECT_GE(first_byte_at.get() - start, kOneWay);
  EXPECT_TRUE(got_up == up) << "server got " << got_up.size() << " of " << up.size() << " bytes";
  EXPECT_TRUE(got_down == down) << "client got " << got_down.size() << " of " << down.size() << " bytes";
  ::close(client);
  ::close(server);
}

TEST(LinkDelay, HalfCloseLeavesTheOtherWayOpen) {
  Target target;
  LinkDelay link(target.port(), kOneWay);
  const int client = test::connect_loopback(link.port());
  const int server = target.accept();
  ASSERT_GE(server, 0);

  ASSERT_TRUE(send_all(client, "request"));
  ::shutdown(client, SHUT_WR);
  // The end of the request comes after the request, and the answer still
  // goes back over the open direction.
  EXPECT_EQ(read_to_end(server), "request");
  ASSERT_TRUE(send_all(server, "answer"));
  ::close(server);
  EXPECT_EQ(read_to_end(client), "answer");
  ::close(client);
}

TEST(LinkDelay, ACloseOrAnUnreachableTargetEndsTheClientsSide) {
  uint16_t nothing_there = test::free_loopback_port();
  LinkDelay dead(nothing_there, kOneWay);
  const int lone = test::connect_loopback(dead.port());
  ASSERT_GE(lone, 0);
  EXPECT_EQ(read_to_end(lone), "");
  ::close(lone);

  // The client closes while the server still sends: the server's writes
  // then fail rather than fill the proxy.
  Target target;
  LinkDelay link(target.port(), kOneWay);
  const int client = test::connect_loopback(link.port());
  const int server = target.accept();
  ASSERT_GE(server, 0);
  ::close(client);
  const std::string block(1 << 20, 'x');
  bool writes_failed = false;
  for (int i = 0; i < 1000 && !writes_failed; ++i) writes_failed = !send_all(server, block);
  EXPECT_TRUE(writes_failed);
  ::close(server);
}

TEST(LinkDelay, KeepsManyConnectionsApart) {
  Target target;
  LinkDelay link(target.port(), kOneWay);
  constexpr int kConnections = 40;
  std::vector<int> clients, servers;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(test::connect_loopback(link.port()));
    servers.push_back(target.accept());
    ASSERT_GE(servers.back(), 0);
  }
  // Each server side echoes what its connection carried.
  std::vector<std::thread> echoes;
  for (int fd : servers) {
    echoes.emplace_back([fd] {
      send_all(fd, read_to_end(fd));
      ::close(fd);
    });
  }
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kConnections; ++i) {
    answers.push_back(std::async(std::launch::async, [fd = clients[size_t(i)], i] {
      send_all(fd, counting_bytes(256 << 10, uint32_t(i)));
      ::shutdown(fd, SHUT_WR);
      return read_to_end(fd);
    }));
  }
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(answers[size_t(i)].get() == counting_bytes(256 << 10, uint32_t(i))) << "connection " << i;
    ::close(clients[size_t(i)]);
  }
  for (auto& t : echoes) t.join();
}

}  // namespace
}  // namespace korvane
