// The messages a SQL Server client sends and the packets that carry them
// (TDS 7.4): the pre-login exchange with its encryption choice, the login
// record, and SQL batches. Pure byte work; the connection does the I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvane::db::tds {

inline constexpr size_t kHeaderSize = 8;

enum class PacketType : uint8_t {
  SqlBatch = 0x01,
  Reply = 0x04,  // tabular result: every server message
  Login7 = 0x10,
  PreLogin = 0x12,
};

inline constexpr uint8_t kStatusEndOfMessage = 0x01;

// The ENCRYPTION option of the pre-login exchange.
enum class Encryption : uint8_t { Off = 0x00, On = 0x01, NotSupported = 0x02, Required = 0x03 };

struct PacketHeader {
  uint8_t type = 0;
  uint8_t status = 0;
  uint16_t length = 0;  // header included
};

// The header at the start of `bytes` (at least 8 of them); a length shorter
// than the header itself is refused.
Result<PacketHeader> read_header(std::string_view bytes);

// A message cut into packets of at most `packet_size` bytes each, numbered
// from 1, the last one marked as the end of the message.
std::string packetize(PacketType type, std::string_view payload, uint32_t packet_size);

// The client's pre-login payload asking for `encryption`.
std::string prelogin_payload(Encryption encryption);
// The ENCRYPTION option of the server's pre-login answer.
Result<Encryption> prelogin_encryption(std::string_view payload);

struct Login {
  std::string host_name{};  // the client machine
  std::string user;
  std::string password;
  std::string server_name;
  std::string database;  // empty: the account's default database
  uint32_t packet_size = 4096;
};
std::string login7_payload(const Login& login);

// A batch's payload: the transaction descriptor the server last gave (0
// outside a transaction) and the text as UTF-16.
std::string batch_payload(std::string_view sql, uint64_t transaction);

// UTF-8 (valid) to UTF-16LE, and back with U+FFFD for what is not valid.
std::string utf16le(std::string_view utf8);
std::string from_utf16le(std::string_view bytes);

}  // namespace korvane::db::tds
