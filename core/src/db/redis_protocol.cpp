/*
 * Encodes commands as RESP arrays of bulk strings and parses replies into a tree of Reply values.
 * ReplyParser::parse reads one line at a time from the caller's buffer. Arrays still awaiting
 * elements wait on open_ with their remaining counts, and used_ tallies the wire bytes of the
 * current reply. A call can return for more bytes and resume later with the same parser. Finished
 * values move into their parent arrays until the stack empties; then the whole reply is returned
 * and used_ is reset.
 */
#include "db/redis_protocol.h"

#include <charconv>

namespace korvane::db::redis {

namespace {

constexpr const char* kProtocolError = "the Redis server sent a reply that is not valid";
constexpr size_t kMaxDepth = 64;

std::optional<int64_t> parse_number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Each word goes out as its length and then its bytes, so spaces and binary data need no quoting:
// {"GET","k"} becomes *2, $3, GET, $1, k, each ended by CRLF.
void encode_command(const std::vector<std::string>& words, std::string& out) {
  out += '*';
  out += std::to_string(words.size());
  out += "\r\n";
  for (const auto& word : words) {
    out += '$';
    out += std::to_string(word.size());
    out += "\r\n";
    out += word;
    out += "\r\n";
  }
}

Result<std::optional<Reply>> ReplyParser::parse(std::string_view buffer, size_t& pos) {
  while (true) {
    size_t end = buffer.find("\r\n", pos);
    if (end == std::string_view::npos) {
      if (used_ + (buffer.size() - pos) > kReplyLimit) return Err{std::string(kReplyTooLarge)};
      return std::optional<Reply>{};
    }
    if (end == pos) return Err{std::string(kProtocolError)};
    char type = buffer[pos];
    std::string_view line = buffer.substr(pos + 1, end - pos - 1);
    size_t next = end + 2;
    Reply value;
    switch (type) {
      case '+':
        value.kind = Reply::Kind::Status;
        value.text = line;
        break;
      case '-':
        value.kind = Reply::Kind::Error;
        value.text = line;
        break;
      case ':': {
        auto n = parse_number(line);
        if (!n) return Err{std::string(kProtocolError)};
        value.kind = Reply::Kind::Integer;
        value.integer = *n;
        break;
      }
      case '$': {
        auto n = parse_number(line);
        if (!n || *n < -1) return Err{std::string(kProtocolError)};
        if (*n >= 0) {
          auto length = static_cast<uint64_t>(*n);
          // The header and body count as wire bytes against the limit before the parser waits for
          // the body.
          if (length > kReplyLimit || used_ + (next - pos) + length > kReplyLimit)
            return Err{std::string(kReplyTooLarge)};
          // The body has not all arrived, so pos stays on the header and the same header is parsed
          // again on the next call.
          if (buffer.size() - next < length + 2) return std::optional<Reply>{};
          if (buffer.substr(next + length, 2) != "\r\n") return Err{std::string(kProtocolError)};
          value.kind = Reply::Kind::Bulk;
          value.text = buffer.substr(next, length);
          next += length + 2;
        }
        break;
      }
      case '*': {
        auto n = parse_number(line);
        if (!n || *n < -1) return Err{std::string(kProtocolError)};
        if (*n > 0) {
          // Every element takes at least 3 bytes, so a count beyond what
          // the limit could hold is refused before anything is reserved.
          if (static_cast<uint64_t>(*n) > kReplyLimit / 3) return Err{std::string(kReplyTooLarge)};
          if (open_.size() == kMaxDepth) return Err{std::string(kProtocolError)};
          Open array{Reply{.kind = Reply::Kind::Array}, *n};
          // The reserve is capped at 4096 so that a large announced count allocates little before
          // its elements arrive.
          array.array.items.reserve(static_cast<size_t>(std::min<int64_t>(*n, 4096)));
          open_.push_back(std::move(array));
          // The array header counts its own bytes now, and its elements add theirs as they come.
          used_ += next - pos;
          pos = next;
          continue;
        }
        // A *-1 array stays Nil, like a $-1 bulk.
        if (*n == 0) value.kind = Reply::Kind::Array;
        break;
      }
      default: return Err{std::string(kProtocolError)};
    }
    used_ += next - pos;
    if (used_ > kReplyLimit) return Err{std::string(kReplyTooLarge)};
    pos = next;
    // Put the value into the arrays it completes.
    while (!open_.empty()) {
      Open& top = open_.back();
      // The value moves into the innermost array, and a full array becomes the value for its
      // parent, so one value can close several levels.
      top.array.items.push_back(std::move(value));
      if (--top.remaining > 0) break;
      value = std::move(top.array);
      open_.pop_back();
    }
    if (open_.empty()) {
      used_ = 0;
      return std::optional<Reply>(std::move(value));
    }
  }
}

}  // namespace korvane::db::redis
