/*
 * Checks the framing of each message the server sends before the driver reads it.
 * ReplyFrames::feed gathers bytes as they arrive and reads the little-endian length at the start
 * of each message. Once a whole message is buffered, it passes it to check_reply, which dispatches
 * on the header's opcode to the OP_MSG or OP_REPLY walker. The walkers step over sections and BSON
 * documents by their length prefixes and terminating zeros only, without looking at field
 * contents. A returned text is the reason the message was refused; nothing means it passed.
 */
#include "db/mongo/mongo_wire.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace korvane::db::mongo {

namespace {

// messageLength, requestID, responseTo and opCode, four bytes each, so the opcode sits at offset
// 12.
constexpr size_t kHeaderBytes = 16;
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;
// Bit 0 of the OP_MSG flags: four checksum bytes trail the sections.
constexpr uint32_t kChecksumPresent = 1;

// Assembles the value byte by byte, so the host's byte order does not matter; callers make sure
// four bytes are there. Bytes 10 00 00 00 give 16.
int32_t le32(std::string_view bytes) {
  uint8_t b[4];
  std::memcpy(b, bytes.data(), 4);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// The length of the BSON document at the start of `bytes`: at least 5, within
// `bytes`, ending in its terminating zero.
std::optional<size_t> document_length(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  int32_t length = le32(bytes);
  // Five is the smallest document: four length bytes plus the terminating zero.
  if (length < 5 || static_cast<size_t>(length) > bytes.size() || bytes[static_cast<size_t>(length) - 1] != '\0')
    return std::nullopt;
  return static_cast<size_t>(length);
}

// Documents one after the other, filling `bytes` exactly; their number, or
// nothing when they do not.
std::optional<size_t> count_documents(std::string_view bytes) {
  size_t count = 0;
  // An empty range counts as zero documents rather than a failure.
  while (!bytes.empty()) {
    auto length = document_length(bytes);
    if (!length) return std::nullopt;
    bytes.remove_prefix(*length);
    ++count;
  }
  return count;
}

std::optional<std::string> check_op_msg(std::string_view body) {
  if (body.size() < 4) return "an OP_MSG without its flags";
  auto flags = static_cast<uint32_t>(le32(body));
  body.remove_prefix(4);
  if (flags & kChecksumPresent) {
    if (body.size() < 4) return "an OP_MSG without its checksum";
    body.remove_suffix(4);
  }
  // The checksum was cut off above, so the loop never reads it as a section.
  size_t bodies = 0;
  while (!body.empty()) {
    char kind = body.front();
    body.remove_prefix(1);
    if (kind == 0) {
      auto length = document_length(body);
      if (!length) return "an OP_MSG body section whose document does not fit";
      ++bodies;
      body.remove_prefix(*length);
    } else if (kind == 1) {
      if (body.size() < 4) return "an OP_MSG document sequence without its size";
      int32_t size = le32(body);
      if (size < 5 || static_cast<size_t>(size) > body.size()) return "an OP_MSG document sequence that does not fit";
      // The size counts its own four bytes, then a zero-terminated name, then documents filling
      // the rest exactly. With size 20, the name and documents share 16 bytes.
      std::string_view section = body.substr(4, static_cast<size_t>(size) - 4);
      size_t name_end = section.find('\0');
      if (name_end == std::string_view::npos) return "an OP_MSG document sequence without its name";
      if (!count_documents(section.substr(name_end + 1)))
        return "an OP_MSG document sequence whose documents do not fit";
      body.remove_prefix(static_cast<size_t>(size));
    } else {
      return fmt::format("an OP_MSG section of unknown kind {}", static_cast<int>(static_cast<uint8_t>(kind)));
    }
  }
  if (bodies != 1) return "an OP_MSG without exactly one body section";
  return std::nullopt;
}

std::optional<std::string> check_op_reply(std::string_view body) {
  // flags, cursor id, starting from, number returned
  if (body.size() < 20) return "an OP_REPLY without its fields";
  // The number returned sits at offset 16, after flags (4), cursor id (8) and starting from (4).
  // The documents must fill the rest and match that number.
  int32_t returned = le32(body.substr(16));
  auto documents = count_documents(body.substr(20));
  if (!documents || returned < 0 || *documents != static_cast<size_t>(returned))
    return "an OP_REPLY whose documents do not fit";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_reply(std::string_view message) {
  if (message.size() < kHeaderBytes) return "a message shorter than its header";
  // The length field counts the whole message, header included.
  if (static_cast<size_t>(le32(message)) != message.size()) return "a message whose length field is wrong";
  int32_t op = le32(message.substr(12));
  std::string_view body = message.substr(kHeaderBytes);
  switch (op) {
    case kOpMsg: return check_op_msg(body);
    case kOpReply: return check_op_reply(body);
    case kOpCompressed: return "a compressed message, which the client did not ask for";
    default: return fmt::format("a message of unknown opcode {}", op);
  }
}

// Bytes may arrive split anywhere, even inside a length field, and one read may carry several
// messages. The loop checks each complete message and keeps the remainder in message_. expected_
// stays 0 until the next length has been read.
std::optional<std::string> ReplyFrames::feed(std::string_view bytes) {
  message_.append(bytes);
  for (;;) {
    if (expected_ == 0) {
      if (message_.size() < 4) return std::nullopt;
      int32_t length = le32(message_);
      // A length below the 16-byte header or above kMaxMessageBytes is refused as soon as its four
      // bytes arrive, before any body is buffered.
      if (length < static_cast<int32_t>(kHeaderBytes) || static_cast<size_t>(length) > kMaxMessageBytes)
        return fmt::format("a message length of {} bytes", length);
      expected_ = static_cast<size_t>(length);
    }
    if (message_.size() < expected_) return std::nullopt;
    if (auto malformed = check_reply(std::string_view(message_).substr(0, expected_))) return malformed;
    message_.erase(0, expected_);
    expected_ = 0;
  }
}

}  // namespace korvane::db::mongo
