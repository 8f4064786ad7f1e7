/*
 * Reads the application's port and token from the link file after checking who may have written
 * it, then connects over loopback TCP and sends the token as a handshake. Each message after that
 * goes out as one line of JSON, stamped with the next id, and the coroutine waits for the reply
 * line carrying that id until the method's time bound runs out. request opens a fresh connection
 * for every call. mark_attached instead reuses one connection held in a process-wide slot behind
 * an async mutex, pinging it before use and remembering which tabs were attached on it.
 * open_session and run both call mark_attached. strip_ansi cleans up command output.
 */
#include "tools/gui_control.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "async/async_mutex.h"
#include "async/time_limit.h"
#include "home_dir.h"
#include "hosts/config.h"
#include "net/tcp_connect.h"
#include "server/json_places.h"
#include "text_helpers.h"
#include "util/fd.h"
#include "util/files.h"

namespace korvane::mcp::gui_control {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bytes taken per socket read into a stack buffer; a longer line just takes several reads, because
// buffered_ keeps everything read so far.
constexpr size_t kReadChunk = 8192;
constexpr size_t kMaxDocumentDepth = 16;

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return files::os_error(ec.value());
  return ec.message();
}

// Keys other than port and token are ignored, and a repeated key is refused at its own position.
// Errors cite a place in the text. The token's wrong-type message is built with Secret::Yes, while
// the port's uses Secret::No.
Result<ControlInfo> parse_info(std::string_view text) {
  auto document = read_document(text, kMaxDocumentDepth);
  auto fail = [&](const std::string& message, size_t offset) -> Result<ControlInfo> {
    return Err{fmt::format("{} at {}", message, place(text, offset))};
  };
  if (!document) return fail(document.error().message, document.error().offset);
  const DocValue& root = *document;
  if (root.kind != DocValue::Kind::Object) {
    return fail(fmt::format("invalid type: {}, expected struct ControlInfo", found_text(root, Secret::No)), root.end);
  }
  ControlInfo info;
  bool have_port = false, have_token = false;
  for (const DocMember& m : root.members) {
    const DocValue& v = m.value;
    if (m.key == "port") {
      if (have_port) return fail("duplicate field `port`", m.key_end);
      have_port = true;
      // The order of checks decides the message: 70000 gives "invalid value: integer `70000`,
      // expected u16", an Integer-kind number is reported with its value too, and a string such as
      // "22" is a type error.
      if (v.kind == DocValue::Kind::Unsigned && v.unsigned_integer > 65535) {
        return fail(fmt::format("invalid value: integer `{}`, expected u16", v.unsigned_integer), v.end);
      }
      if (v.kind == DocValue::Kind::Integer) {
        return fail(fmt::format("invalid value: integer `{}`, expected u16", v.integer), v.end);
      }
      if (v.kind != DocValue::Kind::Unsigned) {
        return fail(fmt::format("invalid type: {}, expected u16", found_text(v, Secret::No)), v.end);
      }
      info.port = static_cast<uint16_t>(v.unsigned_integer);
    } else if (m.key == "token") {
      if (have_token) return fail("duplicate field `token`", m.key_end);
      have_token = true;
      if (v.kind != DocValue::Kind::String) {
        return fail(fmt::format("invalid type: {}, expected a string", found_text(v, Secret::Yes)), v.end);
      }
      info.token = v.text;
    }
  }
  // Checked only after every member has been read, and port before token, so a document missing
  // both reports port at the end of the object.
  if (!have_port) return fail("missing field `port`", root.end);
  if (!have_token) return fail("missing field `token`", root.end);
  return info;
}

// The reply's "id" is a non-negative integer equal to `id`: 2.0, "2" and -2 are not.
bool answers(const Json& reply, uint64_t id) {
  if (!reply.is_object()) return false;
  auto it = reply.find("id");
  return it != reply.end() && it->is_number_unsigned() && it->get<uint64_t>() == id;
}

// Only a JSON boolean true counts; "ok": 1 or "ok": "true" is a rejection. Callers pass only
// replies that answers() already found to be objects.
bool ok(const Json& reply) {
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && it->get<bool>();
}

Json object_with(std::string_view key, Json value) {
  Json object = Json::object();
  object[std::string(key)] = std::move(value);
  return object;
}

// The connection that marks tabs as the agent's, and the tabs marked on it.
struct Presence {
  std::unique_ptr<Conn> conn;
  // Tab ids that session.attach succeeded for on this conn; they are reset together with it.
  std::set<std::string> attached;
};

// Held across a whole ping, reopen and attach sequence.
struct PresenceSlot {
  // Serialises mark_attached, so two coroutines cannot both reopen the connection or attach the
  // same tab twice.
  AsyncMutex lock;
  std::optional<Presence> presence;
};

PresenceSlot& presence_slot() {
  static PresenceSlot* slot = new PresenceSlot;  // lives as long as the process
  return *slot;
}

}  // namespace

std::filesystem::path control_path() {
  return std::filesystem::path(home_dir().value_or(".")) / ".korvane" / "gui_control.json";
}

// The token proves us to the application: it is sent only from a file that
// nobody but the user can have written. Opened once and checked on that
// descriptor, so the file checked is the file read; a symbolic link is not
// followed, and a FIFO does not hold the open up.
Result<ControlInfo> load_info() {
  const std::filesystem::path path = control_path();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // With O_NOFOLLOW a symbolic link fails with ELOOP and falls through to the "not a regular file"
  // refusal. Any other open failure, such as a missing file, means the link is off.
  if (!fd && errno != ELOOP) return Err{std::string(kNotReachable)};
  struct stat status {};
  const char* unsafe = nullptr;
  if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    unsafe = "it is not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    unsafe = "it belongs to another user";
  } else if (status.st_mode & (S_IWGRP | S_IWOTH)) {
    unsafe = "its group or other users may write to it";
  }
  if (unsafe) {
    return Err{fmt::format("{} was not used because {}, so its token was not sent. It must be a regular file of "
                           "yours that only you can write (chmod 600).",
                           utf8_lossy(path.native()), unsafe)};
  }
  auto text = files::read_whole_fd(fd.get());
  // A file that is not valid UTF-8 is treated like an unreadable one rather than reported as a
  // parse error.
  if (!text || utf8_error(*text)) return Err{std::string(kNotReachable)};
  return parse_info(*text);
}

// For example "data.tables" gets kMethodReply (30 s) and "data.query" gets 300 s.
std::chrono::seconds reply_bound(std::string_view method) {
  if (method == "ping" || method == "session.attach") return kQuickReply;
  if (method == "data.query") return kQueryReply;
  return kMethodReply;
}

// The file is read afresh on every open, so an application restarted with a new port or token is
// found. The handshake has no method; round_trip stamps it id 1, and any reply without "ok": true
// ends in "handshake rejected".
asio::awaitable<Result<std::unique_ptr<Conn>>> Conn::open() {
  auto info = load_info();
  if (!info) co_return Err{std::move(info).error()};
  auto socket = co_await net::tcp_connect("127.0.0.1", info->port);
  if (!socket) co_return Err{error_text(socket.error())};
  auto conn = std::make_unique<Conn>(std::move(*socket));
  Json handshake = object_with("token", info->token);
  auto reply = co_await conn->round_trip(std::move(handshake), kQuickReply);
  if (!reply) co_return Err{std::move(reply).error()};
  if (!ok(*reply)) co_return Err{std::string("handshake rejected")};
  co_return std::move(conn);
}

asio::awaitable<Result<std::string>> Conn::read_line() {
  for (;;) {
    if (auto lf = buffered_.find('\n'); lf != std::string::npos) {
      std::string line = buffered_.substr(0, lf);
      buffered_.erase(0, lf + 1);
      // "abc\r\n" yields "abc". The line is removed from buffered_ before the UTF-8 check, so a
      // bad line is dropped and its error returned.
      if (line.ends_with('\r')) line.pop_back();
      if (utf8_error(line)) co_return Err{std::string("stream did not contain valid UTF-8")};
      co_return line;
    }
    char chunk[kReadChunk];
    boost::system::error_code ec;
    size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      if (buffered_.empty()) co_return Err{std::string("connection closed")};
      // After EOF the added LF lets the loop return the tail. The next call finds buffered_ empty,
      // reads EOF again and reports "connection closed".
      buffered_.push_back('\n');  // a last line without LF still counts
      continue;
    }
    if (ec) co_return Err{error_text(ec)};
    buffered_.append(chunk, n);
  }
}

// An application that took the connection and never answers would hold up
// every later request (they are served one at a time): each wait has a bound,
// after which the connection is closed, so a late reply cannot be taken for
// the answer to a later message.
asio::awaitable<Result<Json>> Conn::round_trip(Json message, std::chrono::seconds bound) {
  // A socket closed by an earlier timeout refuses at once instead of waiting for the bound.
  if (!socket_.is_open()) co_return Err{std::string("connection closed")};
  auto answered = co_await within(bound, exchange(std::move(message)));
  if (answered) co_return std::move(*answered);
  boost::system::error_code ignored;
  socket_.close(ignored);
  co_return Err{fmt::format("the Korvane app did not answer within {} seconds; the link connection was dropped",
                            bound.count())};
}

asio::awaitable<Result<Json>> Conn::exchange(Json message) {
  // Ids start at 1 on each connection and only grow. The reply must carry this same next_id_.
  message["id"] = ++next_id_;
  // Indent -1 keeps the message on one line, which the line framing needs. The replace handler
  // substitutes invalid UTF-8 in strings instead of throwing.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  boost::system::error_code ec;
  co_await asio::async_write(socket_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{error_text(ec)};
  for (;;) {
    auto text = co_await read_line();
    if (!text) co_return Err{std::move(text).error()};
    Json reply = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    // Lines that do not parse, or that carry another id, are skipped. Only a read error, or the
    // bound in round_trip, ends the loop.
    if (!reply.is_discarded() && answers(reply, next_id_)) co_return reply;
  }
}

asio::awaitable<Result<Json>> Conn::call(std::string method, Json params, std::chrono::seconds bound) {
  Json message = Json::object();
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  auto reply = co_await round_trip(std::move(message), bound);
  if (!reply) co_return Err{std::move(reply).error()};
  // A successful reply without "result" yields {}. A failed one whose "error" is missing or not a
  // string yields "unknown error".
  if (ok(*reply)) {
    auto result = reply->find("result");
    co_return result == reply->end() ? Json::object() : *result;
  }
  auto error = reply->find("error");
  if (error != reply->end() && error->is_string()) co_return Err{error->get<std::string>()};
  co_return Err{std::string("unknown error")};
}

// The unique_ptr is dropped when this coroutine ends, which closes the connection after one call.
asio::awaitable<Result<Json>> request(std::string method, Json params, std::chrono::seconds bound) {
  auto conn = co_await Conn::open();
  if (!conn) co_return Err{std::move(conn).error()};
  co_return co_await (*conn)->call(std::move(method), std::move(params), bound);
}

asio::awaitable<Result<Json>> request(std::string method, Json params) {
  const auto bound = reply_bound(method);
  co_return co_await request(std::move(method), std::move(params), bound);
}

asio::awaitable<void> mark_attached(std::string tab_id) {
  PresenceSlot& slot = presence_slot();
  auto guard = co_await slot.lock.lock();
  // A failed ping drops the connection together with its attached set, so every tab is attached
  // again on the new connection.
  if (slot.presence) {
    Json no_params = Json::object();
    auto pong = co_await slot.presence->conn->call("ping", std::move(no_params), kQuickReply);
    if (!pong) slot.presence.reset();
  }
  if (!slot.presence) {
    auto conn = co_await Conn::open();
    if (!conn) co_return;
    slot.presence.emplace(Presence{std::move(conn).value(), {}});
  }
  // The tab is already marked on this connection, so no second session.attach is sent.
  if (slot.presence->attached.contains(tab_id)) co_return;
  Json params = object_with("tabId", tab_id);
  auto attached = co_await slot.presence->conn->call("session.attach", std::move(params), kQuickReply);
  if (attached) {
    slot.presence->attached.insert(std::move(tab_id));
  } else if (!slot.presence->conn->is_open()) {
    slot.presence.reset();
  }
}

asio::awaitable<Result<Json>> open_session(std::string host_id) {
  Json params = object_with("hostId", std::move(host_id));
  auto opened = co_await request("session.open", std::move(params));
  // Errors and non-object answers are returned as they came. A tabId that is not a string is not
  // marked.
  if (!opened || !opened->is_object()) co_return opened;
  if (auto tab = opened->find("tabId"); tab != opened->end() && tab->is_string()) {
    std::string tab_id = tab->get<std::string>();
    co_await mark_attached(std::move(tab_id));
  }
  co_return opened;
}

asio::awaitable<Result<Json>> run(std::string tab_id, std::string command, uint64_t timeout_seconds) {
  // The tab is marked before the command runs, even though marking never reports failure. A
  // 60-second command gets a 75-second reply bound.
  co_await mark_attached(tab_id);
  Json params = Json::object();
  params["tabId"] = std::move(tab_id);
  params["command"] = std::move(command);
  params["timeoutSeconds"] = timeout_seconds;
  co_return co_await request("session.run", std::move(params),
                             std::chrono::seconds(timeout_seconds) + kRunReplyMargin);
}

// "\x1b[1;31mred\x1b[0m" becomes "red". Control bytes below 0x20 are dropped, but DEL (0x7F) is
// kept. An ESC followed by anything other than [ or ] drops just those two bytes, so "\x1b(B"
// leaves "B".
std::string strip_ansi(std::string_view text) {
  constexpr char kEsc = 0x1B;
  std::string kept;
  kept.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte != kEsc) {
      if (byte >= 0x20 || byte == '\t' || byte == '\n' || byte == '\r') kept.push_back(text[i]);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone ESC at the end
    const char kind = text[i + 1];
    i += 2;
    if (kind == '[') {
      // Parameters and intermediates up to the final byte, 0x40 to 0x7E.
      while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
      // An unterminated CSI at the end of the text stops at its end instead of running past it.
      i = std::min(i + 1, text.size());
    } else if (kind == ']') {
      // Up to BEL or ESC "\".
      while (i < text.size() && text[i] != 0x07 && !(text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\')) {
        ++i;
      }
      if (i < text.size()) i += text[i] == 0x07 ? 1 : 2;
    }
  }
  return utf8_lossy(kept);
}

}  // namespace korvane::mcp::gui_control
