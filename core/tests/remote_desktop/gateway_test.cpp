// Remote desktops through the gateway: a WebSocket gateway of the tests'
// own (Beast, plain ws on 127.0.0.1) in front of a real Xvnc, and of
// FreeRDP's shadow server for an RDP session. It checks the
// request the client makes, refuses or closes as told, and otherwise relays
// the session's bytes to the desktop unchanged.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "remote_desktop/desktop_client.h"
#include "remote_desktop/rdp_servers.h"
#include "remote_desktop/vnc_servers.h"

namespace korvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

class FakeGateway {
 public:
  struct Behaviour {
    unsigned refuse_status = 0;  // answer the upgrade with this status and body
    std::string body{};
    bool choose_subprotocol = true;
    std::optional<std::string> close_at_once{};  // close right after the upgrade, with this reason
  };

  explicit FakeGateway(uint16_t desktop_port) : desktop_port_(desktop_port), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeGateway() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  void behave(Behaviour b) {
    std::lock_guard lock(mutex_);
    behaviour_ = std::move(b);
  }
  std::string last_target() {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::string last_subprotocols() {
    std::lock_guard lock(mutex_);
    return subprotocols_;
  }
  // Ends the relayed sessions: the desktop side is cut and the WebSocket
  // closed with `reason`.
  void close_sessions(const std::string& reason) {
    asio::post(io_, [this, reason] {
      close_reason_ = reason;
      for (auto& weak : desktops_)
        if (auto desktop = weak.lock()) desktop->close();
    });
  }
  int client_closes() const { return client_closes_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, asio::use_awaitable);
    Behaviour b;
    {
      std::lock_guard lock(mutex_);
      target_ = std::string(request.target());
      subprotocols_ = std::string(request[http::field::sec_websocket_protocol]);
      b = behaviour_;
    }
    if (b.refuse_status != 0) {
      http::response<http::string_body> response{static_cast<http::status>(b.refuse_status), request.version()};
      response.body() = b.body;
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::use_awaitable);
      co_return;
    }
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
    if (b.choose_subprotocol)
      ws->set_option(websocket::stream_base::decorator(
          [](websocket::response_type& r) { r.set(http::field::sec_websocket_protocol, "korvane-jwt"); }));
    co_await ws->async_accept(request, asio::use_awaitable);
    if (b.close_at_once) {
      co_await ws->async_close(websocket::close_reason(websocket::close_code::normal, *b.close_at_once),
                               asio::use_awaitable);
      co_return;
    }
    auto desktop = std::make_shared<tcp::socket>(io_);
    co_await desktop->async_connect({asio::ip::address_v4::loopback(), desktop_port_}, asio::use_awaitable);
    desktops_.push_back(desktop);
    asio::co_spawn(io_, client_to_desktop(ws, desktop), asio::detached);
    asio::co_spawn(io_, desktop_to_client(ws, desktop), asio::detached);
  }

  asio::awaitable<void> client_to_desktop(std::shared_ptr<websocket::stream<tcp::socket>> ws,
                                          std::shared_ptr<tcp::socket> desktop) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, n] = co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) {
        if (error == websocket::error::closed) ++client_closes_;
        break;
      }
      auto [write_error, written] =
          co_await asio::async_write(*desktop, buffer.data(), asio::as_tuple(asio::use_awaitable));
      if (write_error) break;
      buffer.consume(buffer.size());
    }
    boost::system::error_code ignored;
    desktop->close(ignored);
  }

  asio::awaitable<void> desktop_to_client(std::shared_ptr<websocket::stream<tcp::socket>> ws,
                                          std::shared_ptr<tcp::socket> desktop) {
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      auto [error, n] = co_await desktop->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (error) break;
      ws->binary(true);
      auto [send_error, sent] =
          co_await ws->async_write(asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      if (send_error) co_return;
    }
    co_await ws->async_close(websocket::close_reason(websocket::close_code::normal, close_reason_),
                             asio::as_tuple(asio::use_awaitable));
  }

  uint16_t desktop_port_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  Behaviour behaviour_;
  std::string target_;
  std::string subprotocols_;
  std::string close_reason_;  // on the io thread
  std::vector<std::weak_ptr<tcp::socket>> desktops_;
  std::atomic<int> client_closes_{0};
};

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new XvncServer(400, 300);
    gateway_ = new FakeGateway(desktop_->port());
  }
  static void TearDownTestSuite() {
    delete gateway_;
    delete desktop_;
  }
  void SetUp() override { gateway_->behave({}); }

  DesktopConfig through_gateway(std::optional<std::string> token = "tok") const {
    return {.host = "127.0.0.1",
            .port = desktop_->port(),
            .gateway_url = gateway_->url() + "/",
            .gateway_token = std::move(token),
            .connector_id = "agent 1"};
  }

  static XvncServer* desktop_;
  static FakeGateway* gateway_;
};
XvncServer* GatewayTest::desktop_ = nullptr;
FakeGateway* GatewayTest::gateway_ = nullptr;

TEST_F(GatewayTest, SessionIsCarriedThroughAndClosedWithTheGatewaysReason) {
  draw_test_picture(desktop_->display(), 5);
  Reply reply = connect_desktop(through_gateway());
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  const std::string id = reply.payload.s;
  EXPECT_EQ(gateway_->last_target(), "/remote/ws?agent_id=agent+1&host=127.0.0.1&port=" +
                                         std::to_string(desktop_->port()) + "&protocol=vnc&mode=raw");
  EXPECT_EQ(gateway_->last_subprotocols(), "korvane-jwt, tok");

  Reply status = call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(id)); });
  EXPECT_TRUE(status.payload[6].b);  // via the gateway

  DesktopView view(id);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return matches_screen(v, desktop_->display()); }));

  gateway_->close_sessions("  the Connector went away  ");
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
  EXPECT_EQ(view.closed.value_or(""), "[gateway] the Connector went away");
  call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(id)); });
}

TEST_F(GatewayTest, DisconnectClosesTheWebSocket) {
  const int before = gateway_->client_closes();
  Reply reply = connect_desktop(through_gateway(""));  // an empty token still goes through the gateway
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  // The header is still sent; a receiver drops the blank that ends a field value.
  EXPECT_EQ(gateway_->last_subprotocols(), "korvane-jwt,");
  call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(reply.payload.s)); });
  EXPECT_TRUE(test_support::wait_until([&] { return gateway_->client_closes() > before; }, 20s));
}

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST_F(GatewayTest, RefusalsBeforeTheSession) {
  struct Case {
    FakeGateway::Behaviour behaviour;
    std::string error;  // empty: only the class word is checked
  };
  for (const Case& c : std::vector<Case>{
           {{.refuse_status = 401, .body = "expired"}, ""},
           {{.refuse_status = 403, .body = " Connector not allowed for this user \n"},
            "[gateway] Connector not allowed for this user"},
           {{.refuse_status = 403}, "[gateway] the server refused the connection (HTTP 403)"},
           // A whole error page is cut to a message's length, on a character boundary.
           {{.refuse_status = 502, .body = "x" + repeat("\u00e9", 100000)},
            "[gateway] x" + repeat("\u00e9", 149) + "\u2026"},
           {{.close_at_once = " connector offline "}, "[gateway] connector offline"},
           {{.choose_subprotocol = false}, ""},
       }) {
    gateway_->behave(c.behaviour);
    Reply reply = connect_desktop(through_gateway());
    EXPECT_EQ(reply.kind, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.payload.s.starts_with("[gateway] ")) << reply.payload.s;
    } else {
      EXPECT_EQ(reply.payload.s, c.error);
    }
  }
  gateway_->behave({.refuse_status = 401});
  EXPECT_NE(connect_desktop(through_gateway()).payload.s.find("sign in again"), std::string::npos);
}

TEST_F(GatewayTest, NoTokenIsNoDirectConnection) {
  Reply reply = connect_desktop(through_gateway(std::nullopt));
  EXPECT_EQ(reply.kind, 1);
  EXPECT_TRUE(reply.payload.s.starts_with("[gateway] ")) << reply.payload.s;
}

// An RDP session through the gateway: the same sign-in, picture and close
// reason as directly.
TEST(GatewayRdp, SessionIsCarriedThroughAndClosedWithTheGatewaysReason) {
  ShadowServer desktop(640, 480, "bob", "pw-of-bob");
  FakeGateway gateway(desktop.port());
  draw_test_picture(desktop.display(), 6);
  Reply reply = connect_desktop({.protocol = "rdp",
                                 .host = "127.0.0.1",
                                 .port = desktop.port(),
                                 .username = "bob",
                                 .password = "pw-of-bob",
                                 .gateway_url = gateway.url(),
                                 .gateway_token = "tok",
                                 .connector_id = "agent 1",
                                 .trusted_fingerprint = desktop.fingerprint()});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  const std::string id = reply.payload.s;
  EXPECT_EQ(gateway.last_target(), "/remote/ws?agent_id=agent+1&host=127.0.0.1&port=" +
                                       std::to_string(desktop.port()) + "&protocol=rdp&mode=raw");
  Reply status = desktop_status(id);
  EXPECT_TRUE(status.payload[6].b);
  EXPECT_EQ(status.payload[5].s, desktop.fingerprint());

  DesktopView view(id);
  EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, desktop.display()); }, 60s));

  gateway.close_sessions("the Connector went away");
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
  EXPECT_EQ(view.closed.value_or(""), "[gateway] the Connector went away");
  disconnect_desktop(id);
}

}  // namespace
}  // namespace korvane::test
