// The framing of what a MongoDB server sends, checked before the driver reads
// it: mongo-c-driver 1.23 trusts the section lengths of an OP_MSG and reads
// past the end of the message when a server lies about them. A reply whose
// framing does not hold together is refused whole, so the driver never parses
// it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::db::mongo {

// The largest message a server sends (its maxMessageSizeBytes).
inline constexpr size_t kMaxMessageBytes = 48'000'000;

// Why one whole message (header included) is malformed, or nothing: an
// OP_MSG with one body section and well-formed document sequences, or an
// OP_REPLY whose documents fill it; no compressed or other opcode.
std::optional<std::string> check_reply(std::string_view message);

// Follows the messages of one connection as their bytes arrive, in pieces of
// any size, and checks each once it is complete.
class ReplyFrames {
 public:
  // Why the bytes so far break the framing, or nothing. The message that
  // completes with `bytes` is checked before `feed` returns.
  std::optional<std::string> feed(std::string_view bytes);

 private:
  std::string message_;
  size_t expected_ = 0;  // the current message's length, once known
};

}  // namespace korvane::db::mongo
