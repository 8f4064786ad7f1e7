// The client side of the GUI control link: line-delimited JSON over a
// loopback TCP connection to the running desktop application, which owns the
// user's terminal tabs and database connections. The application records
// its port and a token in gui_control.json; every connection proves itself
// with the token first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "server/json.h"
#include "util/result.h"

namespace korvane::mcp::gui_control {

// How long a reply may take before the link connection is dropped: the
// handshake, "ping" and "session.attach"; the other methods; "data.query",
// which waits for the database; and "session.run", beyond its own limit.
inline constexpr std::chrono::seconds kQuickReply{10};
inline constexpr std::chrono::seconds kMethodReply{30};
inline constexpr std::chrono::seconds kQueryReply{300};
inline constexpr std::chrono::seconds kRunReplyMargin{15};

// The bound for a method other than "session.run".
std::chrono::seconds reply_bound(std::string_view method);

struct ControlInfo {
  uint16_t port = 0;
  std::string token;  // proves us to the application: never shown nor noted
};

// <home>/.korvane/gui_control.json, or ./.korvane/gui_control.json.
std::filesystem::path control_path();

// Reads the file afresh; a missing or unreadable one tells the user how to
// turn the link on, one that others could have written is refused.
Result<ControlInfo> load_info();

// One open connection; dropping it closes it.
class Conn {
 public:
  // Reads the file, connects to 127.0.0.1 and completes the handshake.
  static boost::asio::awaitable<Result<std::unique_ptr<Conn>>> open();

  // Stamps `message` with the next id, sends it and returns the reply that
  // carries that id; other lines, and lines that are not JSON, are skipped.
  // Without a reply within `bound` the connection is closed.
  boost::asio::awaitable<Result<Json>> round_trip(Json message, std::chrono::seconds bound);
  // One method call: the reply's "result" (an empty object when it has none)
  // or its "error" text.
  boost::asio::awaitable<Result<Json>> call(std::string method, Json params, std::chrono::seconds bound);

  // False once a reply did not come in time.
  bool is_open() const { return socket_.is_open(); }

  explicit Conn(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

 private:
  boost::asio::awaitable<Result<Json>> exchange(Json message);
  // The next line without LF (and a CR before it); an error at the end of
  // the stream or for a line that is not UTF-8.
  boost::asio::awaitable<Result<std::string>> read_line();

  boost::asio::ip::tcp::socket socket_;
  std::string buffered_;  // read but not yet returned
  uint64_t next_id_ = 0;
};

// The failure when the application's link file cannot be read: the
// application is not running or does not let the agent in.
inline constexpr std::string_view kNotReachable =
    "Korvane's terminal isn't reachable. Open the Korvane app and enable Settings \u2192 Security \u2192 "
    "\u201cAgent in Terminal\u201d.";

// One method call on a connection of its own, closed afterwards, within the
// method's bound (or the one given).
boost::asio::awaitable<Result<Json>> request(std::string method, Json params);
boost::asio::awaitable<Result<Json>> request(std::string method, Json params, std::chrono::seconds bound);

// Marks a terminal tab as the agent's over the one kept connection
// ("session.attach" once per tab and connection, a "ping" first to find a
// dead connection). Best effort: failures are dropped.
boost::asio::awaitable<void> mark_attached(std::string tab_id);

// "session.open" for a saved host; a tab id in the answer is marked as the
// agent's.
boost::asio::awaitable<Result<Json>> open_session(std::string host_id);
// Marks the tab, then "session.run" with the command and its time limit.
boost::asio::awaitable<Result<Json>> run(std::string tab_id, std::string command, uint64_t timeout_seconds);

// Removes terminal escape sequences (CSI, OSC) and control characters but
// TAB, LF and CR from command output.
std::string strip_ansi(std::string_view text);

}  // namespace korvane::mcp::gui_control
