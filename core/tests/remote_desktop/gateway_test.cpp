// Remote desktops through the gateway: a WebSocket gateway of the tests'
// own (Beast, plain ws on 127.0.0.1) in front of a real Xvnc, and of
// FreeRDP's shadow server for an RDP session. It checks the
// request the client makes, refuses or closes as told, and otherwise relays
// the session's bytes to the desktop unchanged. Told to misbehave, it does so
// on the raw TCP connection, with frames built as RFC 6455 describes them:
// right after the upgrade, or once a session it relays is running.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "remote_desktop/desktop_client.h"
#include "remote_desktop/rdp_servers.h"
#include "remote_desktop/vnc_servers.h"
#include "support/own_process.h"

namespace korvane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A server's frame (unmasked), RFC 6455 section 5.2.
std::string ws_frame(uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const uint64_t size = payload.size();
  if (size < 126) {
    out += static_cast<char>(size);
  } else if (size < 0x10000) {
    out += static_cast<char>(126);
    for (int shift : {8, 0}) out += static_cast<char>(size >> shift);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(size >> shift);
  }
  return out + std::string(payload);
}

std::string close_frame(const std::string& reason) {
  return ws_frame(0x8, std::string("\x03\xe8", 2) + reason);  // 1000, normal closure
}

// A client's frame: its opcode and unmasked payload; none once the
// connection failed or the read was cancelled.
struct ClientFrame {
  uint8_t opcode = 0;
  std::string payload;
};
asio::awaitable<std::optional<ClientFrame>> read_client_frame(tcp::socket& socket,
                                                              asio::cancellation_slot slot) {
  auto read = [&](void* data, size_t size) -> asio::awaitable<bool> {
    auto [error, n] = co_await asio::async_read(socket, asio::buffer(data, size),
                                                asio::bind_cancellation_slot(slot, kAwait));
    co_return !error;
  };
  uint8_t head[2];
  if (!co_await read(head, 2)) co_return std::nullopt;
  uint64_t size = head[1] & 0x7F;
  if (size >= 126) {
    uint8_t extended[8];
    const size_t bytes = size == 126 ? 2 : 8;
    if (!co_await read(extended, bytes)) co_return std::nullopt;
    size = 0;
    for (size_t i = 0; i < bytes; ++i) size = size << 8 | extended[i];
  }
  uint8_t mask[4] = {};
  if ((head[1] & 0x80) && !co_await read(mask, 4)) co_return std::nullopt;
  ClientFrame frame{static_cast<uint8_t>(head[0] & 0x0F), std::string(size, '\0')};
  if (size > 0 && !co_await read(frame.payload.data(), size)) co_return std::nullopt;
  for (size_t i = 0; i < size; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ mask[i % 4]);
  co_return frame;
}

class FakeGateway {
 public:
  // What a hostile gateway does on the raw connection.
  enum class Act {
    CloseKeepingTcp,  // a close frame with the reason; then it drops what comes and never ends the connection
    CloseAndEnd,      // a close frame with the reason, then the TCP close
    FloodPings,       // pings without end; reads nothing
    Silence,          // sends nothing; drops what comes
    HugeFrame,        // the head of a binary frame of 2^63 bytes, then silence
    CutMidFrame,      // the head and part of a binary frame (the start of a VNC greeting), then the TCP close
    EmptyFragments,   // a binary message of empty frames without end; reads nothing
  };
  struct Behaviour {
    unsigned refuse_status = 0;  // answer the upgrade with this status and body
    std::string body{};
    bool choose_subprotocol = true;
    std::optional<std::string> close_at_once{};  // close right after the upgrade, with this reason
    std::optional<Act> act{};  // right after the upgrade, or with turn_hostile() once relaying
    bool act_in_session = false;
    std::string reason{};  // of the close frames the acts send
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
  // The connections it misbehaves on that are still open: one ends when the
  // client ends it (or the gateway, where its act says so).
  int open_connections() const { return open_connections_; }
  // The sessions relayed raw (act_in_session) stop relaying and act.
  void turn_hostile() {
    asio::post(io_, [this] {
      for (auto& weak : raw_sessions_)
        if (auto session = weak.lock()) session->turn();
    });
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // A relayed session in raw frames, until the gateway turns hostile.
  struct RawSession {
    RawSession(tcp::socket& client, asio::io_context& io) : client(client), desktop(io) {}
    tcp::socket& client;
    tcp::socket desktop;
    asio::cancellation_signal stop_reading;
    bool turned = false;
    void turn() {
      turned = true;
      boost::system::error_code ignored;
      desktop.close(ignored);
      stop_reading.emit(asio::cancellation_type::terminal);
    }
  };

  asio::awaitable<void> relay_raw(std::shared_ptr<RawSession> session) {
    co_await (
        [](std::shared_ptr<RawSession> s) -> asio::awaitable<void> {
          while (!s->turned) {
            auto frame = co_await read_client_frame(s->client, s->stop_reading.slot());
            if (!frame || frame->opcode == 0x8) break;
            if (frame->opcode > 0x2) continue;
            auto [error, n] = co_await asio::async_write(s->desktop, asio::buffer(frame->payload), kAwait);
            if (error) break;
          }
        }(session) &&
        [](std::shared_ptr<RawSession> s) -> asio::awaitable<void> {
          std::vector<char> buffer(1 << 16);
          while (!s->turned) {
            auto [error, n] = co_await s->desktop.async_read_some(asio::buffer(buffer), kAwait);
            if (error) break;
            std::string frame = ws_frame(0x2, std::string_view(buffer.data(), n));
            auto [write_error, written] = co_await asio::async_write(s->client, asio::buffer(frame), kAwait);
            if (write_error) break;
          }
        }(session));
  }

  // Ends when the connection does.
  static asio::awaitable<void> act(tcp::socket& socket, Act act, const std::string& reason) {
    auto send = [&](const std::string& bytes) -> asio::awaitable<bool> {
      auto [error, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAwait);
      co_return !error;
    };
    auto drop_until_end = [&]() -> asio::awaitable<void> {
      std::vector<char> buffer(4096);
      for (;;) {
        auto [error, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
        if (error) co_return;
      }
    };
    auto repeat = [](const std::string& frame) {
      std::string out;
      while (out.size() < (1 << 16)) out += frame;
      return out;
    };
    switch (act) {
      case Act::CloseKeepingTcp:
        if (co_await send(close_frame(reason))) co_await drop_until_end();
        break;
      case Act::CloseAndEnd:
        co_await send(close_frame(reason));
        break;
      case Act::FloodPings: {
        // What the client answers fills up the sooner.
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        const std::string pings = repeat(ws_frame(0x9, std::string(125, 'p')));
        while (co_await send(pings)) {
        }
        break;
      }
      case Act::Silence:
        co_await drop_until_end();
        break;
      case Act::HugeFrame:
        if (co_await send(std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10))) co_await drop_until_end();
        break;
      case Act::CutMidFrame:
        co_await send(ws_frame(0x2, "RFB 003.008\n" + std::string(88, 'x')).substr(0, 10));
        break;
      case Act::EmptyFragments: {
        const std::string empties = repeat(ws_frame(0x0, "", false));
        if (!co_await send(ws_frame(0x2, "", false))) break;
        while (co_await send(empties)) {
        }
        break;
      }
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
    if (b.act) {
      ++open_connections_;
      struct Ended {
        std::atomic<int>& count;
        ~Ended() { --count; }
      } ended{open_connections_};
      {
        websocket::stream<tcp::socket&> upgrade(socket);
        upgrade.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& r) { r.set(http::field::sec_websocket_protocol, "korvane-jwt"); }));
        co_await upgrade.async_accept(request, asio::use_awaitable);
      }
      if (b.act_in_session) {
        auto session = std::make_shared<RawSession>(socket, io_);
        co_await session->desktop.async_connect({asio::ip::address_v4::loopback(), desktop_port_},
                                                asio::use_awaitable);
        raw_sessions_.push_back(session);
        co_await relay_raw(session);
        if (!session->turned) co_return;
      }
      co_await act(socket, *b.act, b.reason);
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
  std::vector<std::weak_ptr<RawSession>> raw_sessions_;  // on the io thread
  std::atomic<int> client_closes_{0};
  std::atomic<int> open_connections_{0};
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
           // Nothing says whether a VNC server listens behind the gateway.
           {{.close_at_once = ""}, "[gateway] the gateway ended the connection before the VNC server answered"},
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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Gateways that misbehave, before the session or in it: the connect answers
// in time with what the gateway did, a disconnect ends the frame stream at
// once whatever the gateway is doing, and nothing is left open, on either
// side, a few seconds later.
TEST_F(GatewayTest, MisbehavingGatewaysAreAnsweredAndLetGo) {
  using Act = FakeGateway::Act;
  struct Row {
    const char* what;
    FakeGateway::Behaviour behaviour;
    std::string answer;  // the connect's error; none: it connects, and the gateway acts in the session
    std::chrono::seconds within{5};
    std::optional<std::string> closed{};  // the closed frame the act brings in the session
  };
  const std::vector<Row> rows = {
      {"close, TCP kept open", {.act = Act::CloseKeepingTcp, .reason = " connector offline "},
       "[gateway] connector offline"},
      {"close, then TCP close", {.act = Act::CloseAndEnd, .reason = "the Connector went away"},
       "[gateway] the Connector went away"},
      {"pings, ours never read", {.act = Act::FloodPings},
       "[gateway] the server took none of our data for 10 s", 35s},
      {"a frame of 2^63 bytes", {.act = Act::HugeFrame},
       "[gateway] the server broke the WebSocket protocol: The WebSocket message exceeded the locally configured "
       "limit",
       15s},
      {"cut in mid-frame", {.act = Act::CutMidFrame},
       "[gateway] the server ended the connection without closing the WebSocket"},
      {"empty frames without end", {.act = Act::EmptyFragments},
       "[gateway] the server sent frames that carry no data, without end", 15s},
      {"403 with a NUL", {.refuse_status = 403, .body = std::string(" no\0way ", 8)}, "[gateway] no\uFFFDway"},
      {"close in the session, TCP kept open",
       {.act = Act::CloseKeepingTcp, .act_in_session = true, .reason = "maintenance"}, "", 5s,
       "[gateway] maintenance"},
      {"pings in the session, ours never read", {.act = Act::FloodPings, .act_in_session = true}, ""},
      {"silence in the session", {.act = Act::Silence, .act_in_session = true}, ""},
  };
  // A first session opens what the library keeps for the process.
  disconnect_desktop(connected_id(through_gateway()));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t descriptors = open_descriptors();
    gateway_->behave(row.behaviour);
    const auto start = std::chrono::steady_clock::now();
    Reply reply = connect_desktop(through_gateway());
    const double answered = seconds_since(start);
    std::string stream_ended = "-";
    if (!row.answer.empty()) {
      EXPECT_EQ(reply.kind, 1);
      EXPECT_EQ(reply.payload.s, row.answer);
      EXPECT_LT(answered, static_cast<double>(row.within.count()));
    } else {
      ASSERT_EQ(reply.kind, 0) << reply.payload.s;
      DesktopView view(reply.payload.s);
      EXPECT_TRUE(view.until([](const DesktopView& v) { return v.frames > 0; }));
      gateway_->turn_hostile();
      if (row.closed) {
        EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }, row.within));
        EXPECT_EQ(view.closed.value_or("(none)"), *row.closed);
      } else {
        std::this_thread::sleep_for(1s);  // the act under way
      }
      disconnect_desktop(reply.payload.s);
      const auto disconnected = std::chrono::steady_clock::now();
      EXPECT_TRUE(view.until([](const DesktopView& v) { return v.stream_ended; }, 5s));
      stream_ended = fmt::format("{:.2f} s", seconds_since(disconnected));
    }
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_TRUE(test_support::wait_until(
        [&] { return open_descriptors() <= descriptors && gateway_->open_connections() == 0; }, 30s))
        << open_descriptors() << " descriptors, " << descriptors << " before; " << gateway_->open_connections()
        << " connections";
    fmt::print("{:<38} answered in {:5.2f} s, stream ended {} after the disconnect, all let go {:.2f} s later\n",
               row.what, answered, stream_ended, seconds_since(ended));
  }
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
