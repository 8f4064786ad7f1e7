// Reading the token stream of a SQL Server reply (TDS 7.4): column
// descriptions, rows, completion, errors and environment changes, taken one
// token at a time from bytes that arrive in pieces, and the texts of the
// values the result grid shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/result.h"

namespace korvane::db::tds {

// What the column description says of a column's values.
struct TypeInfo {
  uint8_t type = 0;
  uint32_t max_length = 0;
  uint8_t precision = 0;
  uint8_t scale = 0;
  // The collation of the character types: its locale id and flags, and the
  // sort id of the old SQL collations.
  uint32_t collation_info = 0;
  uint8_t sort_id = 0;
  bool plp = false;  // sent in chunks (the "max" types, XML, user types)
};

struct Column {
  std::string name;
  TypeInfo type;
};

// One value of a row as it came: absent for NULL, else its bytes.
using RawValue = std::optional<std::string>;

struct ColumnsToken {
  std::vector<Column> columns;
};
struct RowToken {
  std::vector<RawValue> values;
};
struct DoneToken {
  uint16_t status = 0;
  uint64_t row_count = 0;
};
struct MessageToken {  // an ERROR or INFO token
  bool error = false;
  int32_t number = 0;
  uint8_t severity = 0;
  std::string text{};
};
struct EnvChangeToken {
  uint8_t kind = 0;
  std::string new_value{};  // raw bytes (UTF-16 for the text kinds)
};
struct LoginAckToken {};
using Token = std::variant<ColumnsToken, RowToken, DoneToken, MessageToken, EnvChangeToken, LoginAckToken>;

inline constexpr uint16_t kDoneMore = 0x0001;
inline constexpr uint8_t kEnvPacketSize = 4;
inline constexpr uint8_t kEnvBeginTransaction = 8;
inline constexpr uint8_t kEnvCommitTransaction = 9;
inline constexpr uint8_t kEnvRollbackTransaction = 10;

// A single token may hold at most this many bytes (a row with a large
// value counts as one token): a reply past it fails instead of growing
// without bound.
inline constexpr size_t kMaxTokenBytes = 64 * 1024 * 1024;

class TokenReader {
 public:
  explicit TokenReader(size_t max_token_bytes = kMaxTokenBytes) : max_token_bytes_(max_token_bytes) {}

  // Adds bytes of the reply's payload.
  void feed(std::string_view bytes);
  // The next whole token, or none when more bytes are needed. Tokens the
  // result does not need (order, return status, column info, ...) are read
  // over. Fails on bytes that are not a token stream, and when a token grows
  // past the limit.
  Result<std::optional<Token>> next();
  // Whether bytes are left that do not make a whole token yet.
  bool has_partial_token() const { return pos_ < buffer_.size(); }
  // Bytes held: the start of the next token and what was fed since.
  size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<Column> columns_;  // of the result set being read
  std::string buffer_;
  size_t pos_ = 0;
  size_t max_token_bytes_;
};

// The name of a column's type as the result's column types show it
// ("Int4", "NVarchar", ...).
std::string type_name(const TypeInfo& type);

// The grid's text of one value; none for NULL.
std::optional<std::string> cell_text(const TypeInfo& type, const RawValue& value);

}  // namespace korvane::db::tds
