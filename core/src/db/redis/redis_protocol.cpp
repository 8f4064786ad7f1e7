/*
 * Reads RESP2 replies into the compact node layout of Reply and lets callers walk them.
 * ReplyParser::parse consumes one line at a time from the caller's buffer. For each value it
 * appends a node, and for a text value it appends the text to the shared text buffer. Arrays still
 * waiting for elements sit on open_, so a call can stop for more bytes and resume on the next call
 * with the same parser. When that stack empties, the finished Reply is handed out and a fresh one
 * is started, and Value::text and operator[] read the nodes back.
 */
#include "db/redis/redis_protocol.h"

#include <charconv>

namespace korvane::db::redis {

namespace {

constexpr const char* kProtocolError = "the Redis server sent a reply that is not valid";
constexpr size_t kMaxDepth = 64;

// Accepts only a non-empty text that is wholly a signed decimal in int64 range: "12" gives 12,
// while "12x", "" or an overflowing value give nullopt.
std::optional<int64_t> parse_number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view Reply::Value::text() const {
  const Node& node = reply_->node(node_);
  switch (node.kind) {
    case Kind::Bulk:
    case Kind::Status:
    case Kind::Error: return std::string_view(reply_->texts_).substr(node.at, node.size);
    default: return {};
  }
}

// Each step jumps over a whole element through after(), so a nested array costs one step, not one
// per descendant; i must be below size().
Reply::Value Reply::Value::operator[](size_t i) const {
  auto it = begin();
  for (; i > 0; --i) ++it;
  return *it;
}

Result<std::optional<Reply>> ReplyParser::parse(std::string_view buffer, size_t& pos) {
  while (true) {
    size_t end = buffer.find("\r\n", pos);
    if (end == std::string_view::npos) {
      // Without a full line, the bytes still waiting count against the limit too, so an endless
      // line fails the reply once kept memory plus pending bytes pass kReplyLimit.
      if (used() + (buffer.size() - pos) > kReplyLimit) return Err{std::string(kReplyTooLarge)};
      return std::optional<Reply>{};
    }
    // A line must hold at least its type byte.
    if (end == pos) return Err{std::string(kProtocolError)};
    char type = buffer[pos];
    std::string_view line = buffer.substr(pos + 1, end - pos - 1);
    size_t next = end + 2;
    Reply::Node node;
    std::string_view text;
    switch (type) {
      case '+':
        node.kind = Reply::Kind::Status;
        text = line;
        break;
      case '-':
        node.kind = Reply::Kind::Error;
        text = line;
        break;
      case ':': {
        auto n = parse_number(line);
        if (!n) return Err{std::string(kProtocolError)};
        node.kind = Reply::Kind::Integer;
        // The integer is kept as the bit pattern in at, and Value::integer casts it back, so -5
        // survives the round trip.
        node.at = static_cast<uint64_t>(*n);
        break;
      }
      case '$': {
        auto n = parse_number(line);
        if (!n || *n < -1) return Err{std::string(kProtocolError)};
        if (*n >= 0) {
          auto length = static_cast<uint64_t>(*n);
          if (length > kReplyLimit || used() + sizeof(Reply::Node) + length > kReplyLimit)
            return Err{std::string(kReplyTooLarge)};
          // The body and its CRLF have not all arrived, so nothing is kept and pos stays put; the
          // same header is parsed again on the next call, e.g. $5 needs 7 bytes after its header.
          if (buffer.size() - next < length + 2) return std::optional<Reply>{};
          if (buffer.substr(next + length, 2) != "\r\n") return Err{std::string(kProtocolError)};
          node.kind = Reply::Kind::Bulk;
          text = buffer.substr(next, length);
          next += length + 2;
        }
        break;
      }
      case '*': {
        auto n = parse_number(line);
        if (!n || *n < -1) return Err{std::string(kProtocolError)};
        if (*n > 0) {
          // Every element takes a node, so a count beyond what the limit
          // could hold is refused before anything is kept.
          if (static_cast<uint64_t>(*n) > kReplyLimit / sizeof(Reply::Node)) return Err{std::string(kReplyTooLarge)};
          if (open_.size() == kMaxDepth) return Err{std::string(kProtocolError)};
          node.kind = Reply::Kind::Array;
          node.size = static_cast<uint32_t>(*n);
        } else if (*n == 0) {
          node.kind = Reply::Kind::Array;
        }
        break;
      }
      default: return Err{std::string(kProtocolError)};
    }
    if (used() + sizeof(Reply::Node) + text.size() > kReplyLimit) return Err{std::string(kReplyTooLarge)};
    pos = next;
    // The new node's index is taken before add() raises count_.
    const uint32_t index = reply_.count_;
    if (!text.empty()) {
      node.at = reply_.texts_.size();
      node.size = static_cast<uint32_t>(text.size());
      reply_.texts_ += text;
    }
    reply_.add(node);
    if (node.kind == Reply::Kind::Array) {
      if (node.size > 0) {
        open_.push_back(Open{index, node.size});
        continue;
      }
      // An empty array ends at the node right after it, so its begin() equals its end().
      reply_.node(index).at = index + 1;
    }
    // The value completes the arrays whose last element it is.
    while (!open_.empty() && --open_.back().remaining == 0) {
      reply_.node(open_.back().node).at = reply_.count_;
      open_.pop_back();
    }
    if (open_.empty()) {
      // Moving the reply out and resetting it leaves the parser ready for the next reply in the
      // same buffer.
      Reply done = std::move(reply_);
      reply_ = Reply();
      return std::optional<Reply>(std::move(done));
    }
  }
}

}  // namespace korvane::db::redis
