// The Redis wire protocol (RESP2): commands out as arrays of bulk strings,
// replies in through a parser that takes the bytes as they arrive and keeps
// its place between reads, so a large reply is read in one pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvane::db::redis {

struct Reply {
  enum class Kind { Nil, Integer, Bulk, Array, Status, Error };
  Kind kind = Kind::Nil;
  int64_t integer = 0;
  std::string text{};  // bulk bytes, status text or error message
  std::vector<Reply> items{};
};

// What one reply may hold in memory; past it the connection fails.
inline constexpr size_t kReplyLimit = 256u << 20;
inline constexpr const char* kReplyTooLarge = "the Redis reply is larger than 256 MiB";

// Appends the command `words` to `out`.
void encode_command(const std::vector<std::string>& words, std::string& out);

class ReplyParser {
 public:
  // Parses from `buffer` at `pos`, advancing `pos` past what it used. A
  // complete reply, nothing yet (more bytes needed), or a protocol error.
  Result<std::optional<Reply>> parse(std::string_view buffer, size_t& pos);

 private:
  struct Open {
    Reply array;
    int64_t remaining;
  };
  std::vector<Open> open_;
  size_t used_ = 0;  // bytes of the current reply so far
};

}  // namespace korvane::db::redis
