// The CQL native protocol, version 4, as a client speaks it: the frames it
// sends (STARTUP, AUTH_RESPONSE, QUERY) and the reading of what a node
// answers (READY, AUTHENTICATE, AUTH_SUCCESS, RESULT, ERROR). Pure byte
// work, no I/O, so the reader can be fed anything a peer might send.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvane::db::cql {

inline constexpr size_t kHeaderSize = 9;
// A frame body larger than this is refused before anything is read into
// memory for it (the same bound as an HTTP engine's reply).
inline constexpr uint32_t kMaxBodySize = 64u * 1024 * 1024;
// Rows asked for per page.
inline constexpr int32_t kPageSize = 5000;

enum class Opcode : uint8_t {
  Error = 0x00,
  Startup = 0x01,
  Ready = 0x02,
  Authenticate = 0x03,
  Query = 0x07,
  Result = 0x08,
  Event = 0x0C,
  AuthChallenge = 0x0E,
  AuthResponse = 0x0F,
  AuthSuccess = 0x10,
};

// LOCAL_ONE: one replica of the local data centre answers, which is what a
// browsing client wants of a single node.
inline constexpr uint16_t kConsistencyLocalOne = 0x000A;

struct FrameHeader {
  uint8_t flags = 0;
  int16_t stream = 0;
  uint8_t opcode = 0;
  uint32_t length = 0;
};

// The header of a frame a node sent; refuses another protocol version, a
// compressed body (none was asked for) and a body beyond kMaxBodySize.
Result<FrameHeader> parse_header(std::string_view bytes);

std::string startup_frame(int16_t stream);
// SASL PLAIN: "\0user\0password".
std::string auth_response_frame(int16_t stream, std::string_view user, std::string_view password);
// One unprepared statement without values, one page of kPageSize rows,
// continuing at `paging_state` when given.
std::string query_frame(int16_t stream, std::string_view query, const std::optional<std::string>& paging_state);

// A column's CQL type; composite types carry their element types.
struct Type {
  uint16_t id = 0;
  std::string custom_class{};              // custom types
  std::vector<Type> params{};              // list, set: 1; map: 2; tuple, UDT: one per element
  std::vector<std::string> fields{};       // UDT field names
  std::string udt_keyspace{}, udt_name{};  // UDT
};

namespace type_id {
inline constexpr uint16_t Custom = 0x0000, Ascii = 0x0001, Bigint = 0x0002, Blob = 0x0003, Boolean = 0x0004,
                          Counter = 0x0005, Decimal = 0x0006, Double = 0x0007, Float = 0x0008, Int = 0x0009,
                          Timestamp = 0x000B, Uuid = 0x000C, Varchar = 0x000D, Varint = 0x000E, Timeuuid = 0x000F,
                          Inet = 0x0010, Date = 0x0011, Time = 0x0012, Smallint = 0x0013, Tinyint = 0x0014,
                          Duration = 0x0015, List = 0x0020, Map = 0x0021, Set = 0x0022, Udt = 0x0030,
                          Tuple = 0x0031;
}

// The type's name as result grids show it: "Int", "Text", "List(Text)",
// "Map(Text, Int)".
std::string type_name(const Type& type);

struct Column {
  std::string name;
  Type type;
};

// A cell: its bytes, or absent for a null.
using RawCell = std::optional<std::string>;

struct Response {
  enum class Kind { Ready, Authenticate, AuthChallenge, AuthSuccess, Void, Rows, SetKeyspace, SchemaChange, Other, Error };
  Kind kind = Kind::Other;
  std::string text;  // the error message, the authenticator, the keyspace set
  int32_t error_code = 0;
  std::vector<Column> columns;
  std::vector<std::vector<RawCell>> rows;
  std::optional<std::string> paging_state;  // present when more pages follow
  size_t body_size = 0;                     // of a page of rows
};

// Reads the body of a frame a node sent in answer to a request.
Result<Response> parse_response(const FrameHeader& header, std::string_view body);

}  // namespace korvane::db::cql
