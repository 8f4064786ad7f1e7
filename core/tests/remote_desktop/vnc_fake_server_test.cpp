// Servers that misbehave in ways real ones here cannot be made to: a fake
// that sends a scripted byte sequence on connect and reads what comes back.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "remote_desktop/desktop_client.h"

namespace korvane::test {
namespace {

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<uint8_t> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("listen failed");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::send(fd, script_.data(), script_.size(), MSG_NOSIGNAL);
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  std::vector<uint8_t> script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void text(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
void u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
// ServerInit of a 4x4 screen with this name.
void server_init(std::vector<uint8_t>& out, const std::string& name) {
  out.insert(out.end(), {0, 4, 0, 4});
  out.insert(out.end(), 16, 0);
  u32(out, static_cast<uint32_t>(name.size()));
  text(out, name);
}

TEST(FakeServer, LongTightListsKeepTheStreamAligned) {
  std::vector<uint8_t> script;
  text(script, "RFB 003.008\n");
  script.insert(script.end(), {1, 16});  // Tight only
  u32(script, 70);                       // more tunnel records than are looked at
  script.insert(script.end(), 70 * 16, 0);
  u32(script, 0);  // no sign-in: None inside
  u32(script, 0);  // security result: success
  server_init(script, "tight");
  script.insert(script.end(), 8, 0);  // Tight's interaction capabilities: none
  ScriptedServer server(script);
  Reply reply = connect_desktop({.port = server.port(), .password = "pw"});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  Reply status = call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(reply.payload.s)); });
  EXPECT_EQ(status.payload[2].s, "tight");
  call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(reply.payload.s)); });
}

TEST(FakeServer, LongNameIsCutAndVersion33TightIsRefused) {
  {
    std::vector<uint8_t> script;
    text(script, "RFB 003.008\n");
    script.insert(script.end(), {1, 1});
    u32(script, 0);
    server_init(script, std::string(10000, 'n'));
    ScriptedServer server(script);
    Reply reply = connect_desktop({.port = server.port()});
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    Reply status = call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(reply.payload.s)); });
    EXPECT_EQ(status.payload[2].s, std::string(4096, 'n'));
    call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(reply.payload.s)); });
  }
  {
    std::vector<uint8_t> script;
    text(script, "RFB 003.003\n");
    u32(script, 16);
    ScriptedServer server(script);
    Reply reply = connect_desktop({.port = server.port(), .password = "pw"});
    EXPECT_EQ(reply.kind, 1);
    EXPECT_TRUE(reply.payload.s.starts_with("[protocol] ")) << reply.payload.s;
  }
}

}  // namespace
}  // namespace korvane::test
