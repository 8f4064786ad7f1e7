/*
 * Builds the client's CQL frames and reads the nodes' replies back into Response values. The put_
 * writers append big-endian integers and length-prefixed strings; frame() puts the nine-byte
 * header in front of a finished body. Reading goes through Reader, whose failure flag stays set
 * once raised, so parse_response and parse_rows can make many reads in a row and check failed()
 * only at boundaries. parse_header must run first on the header bytes, because the body length a
 * caller reads before parse_response comes from it.
 */
#include "db/cassandra/cql_protocol.h"

#include <fmt/format.h>

namespace korvane::db::cql {

namespace {

constexpr uint8_t kRequestVersion = 0x04;
// The high bit marks a frame sent by the node and the low bits hold the version, so parse_header
// fails on a reply in any other version.
constexpr uint8_t kResponseVersion = 0x84;
constexpr uint8_t kFlagCompressed = 0x01;
constexpr uint8_t kFlagTracing = 0x02;
constexpr uint8_t kFlagCustomPayload = 0x04;
constexpr uint8_t kFlagWarning = 0x08;

constexpr int32_t kResultVoid = 0x0001;
constexpr int32_t kResultRows = 0x0002;
constexpr int32_t kResultSetKeyspace = 0x0003;
constexpr int32_t kResultSchemaChange = 0x0005;

constexpr int32_t kRowsGlobalTableSpec = 0x0001;
constexpr int32_t kRowsHasMorePages = 0x0002;
constexpr int32_t kRowsNoMetadata = 0x0004;

constexpr uint8_t kQueryPageSize = 0x04;
constexpr uint8_t kQueryPagingState = 0x08;

// Nested collections deeper than this are refused (a peer could otherwise
// make the type reader recurse without end).
constexpr int kMaxTypeDepth = 32;

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_u16(std::string& out, uint16_t v) {
  put_u8(out, static_cast<uint8_t>(v >> 8));
  put_u8(out, static_cast<uint8_t>(v));
}
void put_i32(std::string& out, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) put_u8(out, static_cast<uint8_t>(u >> shift));
}
void put_string(std::string& out, std::string_view s) {
  put_u16(out, static_cast<uint16_t>(s.size()));
  out.append(s);
}

// The header is version, a flags byte that is always 0 (no compression or tracing is asked for), a
// two-byte stream id, the opcode and a four-byte body length: 1+1+2+1+4 = kHeaderSize. For
// example, a body of 300 bytes gets the length bytes 00 00 01 2C.
std::string frame(int16_t stream, Opcode opcode, const std::string& body) {
  std::string out;
  out.reserve(kHeaderSize + body.size());
  put_u8(out, kRequestVersion);
  put_u8(out, 0);
  put_u16(out, static_cast<uint16_t>(stream));
  put_u8(out, static_cast<uint8_t>(opcode));
  put_i32(out, static_cast<int32_t>(body.size()));
  out += body;
  return out;
}

// Reads the protocol's notations from a body; the first read past the end
// marks the reader failed and every later read gives empty values.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  bool failed() const { return failed_; }

  // Every other read goes through here. Once failed_ is set, each later call returns an empty
  // view, even one for zero bytes.
  std::string_view take(size_t n) {
    if (failed_ || n > rest_.size()) {
      failed_ = true;
      return {};
    }
    auto out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  uint16_t u16() {
    auto b = take(2);
    if (b.size() < 2) return 0;
    return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) << 8 | static_cast<uint8_t>(b[1]));
  }
  int32_t i32() {
    auto b = take(4);
    if (b.size() < 4) return 0;
    uint32_t v = 0;
    for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
    return static_cast<int32_t>(v);
  }
  std::string string() { return std::string(take(u16())); }
  std::string long_string() {
    int32_t n = i32();
    if (n < 0) {
      failed_ = true;
      return {};
    }
    return std::string(take(static_cast<size_t>(n)));
  }
  // [bytes]: absent for a negative length.
  std::optional<std::string> bytes() {
    // After an earlier failure, i32 gives 0, so without the failed_ test a short body would yield
    // an empty but present cell instead of an absent one.
    int32_t n = i32();
    if (failed_ || n < 0) return std::nullopt;
    return std::string(take(static_cast<size_t>(n)));
  }
  // Warnings are a count followed by that many [string]s. The loop stops at the first failure, so
  // a lying count costs nothing.
  void skip_string_list() {
    uint16_t n = u16();
    for (uint16_t i = 0; i < n && !failed_; ++i) take(u16());
  }
  void skip_bytes_map() {
    uint16_t n = u16();
    for (uint16_t i = 0; i < n && !failed_; ++i) {
      take(u16());
      bytes();
    }
  }

  // Reads an [option] type: the id, then only what that id carries. List and set carry one element
  // type, map a key and a value type, a UDT its keyspace, its name and a name and type per field,
  // and a tuple a count and its types. Other ids carry nothing more, so an unknown id is kept as
  // it is and type_name shows it as Unknown. `depth` counts nesting: in list<map<text,int>> the
  // map is read at 1 and its text at 2.
  Type type(int depth = 0) {
    Type t;
    if (depth > kMaxTypeDepth) {
      failed_ = true;
      return t;
    }
    t.id = u16();
    switch (t.id) {
      case type_id::Custom:
        t.custom_class = string();
        break;
      case type_id::List:
      case type_id::Set:
        t.params.push_back(type(depth + 1));
        break;
      case type_id::Map:
        t.params.push_back(type(depth + 1));
        t.params.push_back(type(depth + 1));
        break;
      case type_id::Udt: {
        t.udt_keyspace = string();
        t.udt_name = string();
        uint16_t n = u16();
        for (uint16_t i = 0; i < n && !failed_; ++i) {
          t.fields.push_back(string());
          t.params.push_back(type(depth + 1));
        }
        break;
      }
      case type_id::Tuple: {
        uint16_t n = u16();
        for (uint16_t i = 0; i < n && !failed_; ++i) t.params.push_back(type(depth + 1));
        break;
      }
      default:
        break;
    }
    return t;
  }

 private:
  std::string_view rest_;
  bool failed_ = false;
};

Result<Response> malformed(std::string_view what) {
  return Err{fmt::format("malformed reply from the Cassandra node: {}", what)};
}

// Reads a Rows result after its kind: flags, the column count, an optional paging state, the
// column specs, then row_count rows of one [bytes] cell per column. For example, 2 columns and 3
// rows read 6 cells.
Result<Response> parse_rows(Reader& in) {
  Response r;
  r.kind = Response::Kind::Rows;
  int32_t flags = in.i32();
  int32_t column_count = in.i32();
  if (column_count < 0) return malformed("negative column count");
  if (flags & kRowsHasMorePages) {
    r.paging_state = in.bytes();
    if (!r.paging_state) return malformed("more pages without a paging state");
  }
  // Without metadata the cells could not be matched to names or types, so such a page is refused.
  // query_frame never sets the flag that asks for it.
  if (flags & kRowsNoMetadata) return malformed("rows without metadata");
  // With a global table spec, the keyspace and table names come once here; otherwise each column
  // repeats them below. Either way they are read only to be skipped.
  if (flags & kRowsGlobalTableSpec) {
    in.string();
    in.string();
  }
  // Each column takes at least four bytes of the body, so a lying count
  // ends at the body's end instead of in a huge reservation.
  for (int32_t i = 0; i < column_count && !in.failed(); ++i) {
    if (!(flags & kRowsGlobalTableSpec)) {
      in.string();
      in.string();
    }
    Column c;
    c.name = in.string();
    c.type = in.type();
    r.columns.push_back(std::move(c));
  }
  int32_t row_count = in.i32();
  if (in.failed()) return malformed("truncated rows metadata");
  if (row_count < 0) return malformed("negative row count");
  // Rows without columns take no bytes, so their count could not be held
  // to the body's size.
  if (row_count > 0 && r.columns.empty()) return malformed("rows without columns");
  for (int32_t i = 0; i < row_count; ++i) {
    std::vector<RawCell> row;
    row.reserve(r.columns.size());
    // A [bytes] cell with a negative length is a null and stays absent.
    for (size_t c = 0; c < r.columns.size(); ++c) row.push_back(in.bytes());
    if (in.failed()) return malformed("truncated rows");
    r.rows.push_back(std::move(row));
  }
  return r;
}

}  // namespace

// The layout mirrors frame(): flags at byte 1, stream at bytes 2–3, opcode at byte 4, and the
// length big-endian at bytes 5–8. For example, 00 00 01 00 there means a 256-byte body.
Result<FrameHeader> parse_header(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return Err{std::string("malformed reply from the Cassandra node: short header")};
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (u8(0) != kResponseVersion) {
    return Err{fmt::format("the Cassandra node does not speak protocol version 4 (frame version 0x{:02x})", u8(0))};
  }
  FrameHeader h;
  h.flags = u8(1);
  h.stream = static_cast<int16_t>(u8(2) << 8 | u8(3));
  h.opcode = u8(4);
  h.length = static_cast<uint32_t>(u8(5)) << 24 | static_cast<uint32_t>(u8(6)) << 16 |
             static_cast<uint32_t>(u8(7)) << 8 | u8(8);
  // Compression is refused before the body is read, since every request goes out with flags 0.
  if (h.flags & kFlagCompressed) {
    return Err{std::string("malformed reply from the Cassandra node: a compressed frame, though none was asked for")};
  }
  if (h.length > kMaxBodySize) {
    return Err{fmt::format("the Cassandra node's reply frame is larger than {} MiB", kMaxBodySize / (1024 * 1024))};
  }
  return h;
}

std::string startup_frame(int16_t stream) {
  std::string body;
  put_u16(body, 1);
  put_string(body, "CQL_VERSION");
  put_string(body, "3.0.0");
  return frame(stream, Opcode::Startup, body);
}

// The token goes out as [bytes]: a four-byte length, then the token. User "u" and password "p"
// give 00 00 00 04 followed by the four bytes \0 u \0 p.
std::string auth_response_frame(int16_t stream, std::string_view user, std::string_view password) {
  std::string token;
  token.push_back('\0');
  token.append(user);
  token.push_back('\0');
  token.append(password);
  std::string body;
  put_i32(body, static_cast<int32_t>(token.size()));
  body += token;
  return frame(stream, Opcode::AuthResponse, body);
}

// The body holds the statement as a [long string], the consistency, a flags byte, the page size
// and, when continuing, the paging state as [bytes]. The flags byte is 0x04 on a first page and
// 0x0C when a paging state follows.
std::string query_frame(int16_t stream, std::string_view query, const std::optional<std::string>& paging_state) {
  std::string body;
  put_i32(body, static_cast<int32_t>(query.size()));
  body.append(query);
  put_u16(body, kConsistencyLocalOne);
  put_u8(body, kQueryPageSize | (paging_state ? kQueryPagingState : 0));
  put_i32(body, kPageSize);
  if (paging_state) {
    put_i32(body, static_cast<int32_t>(paging_state->size()));
    body += *paging_state;
  }
  return frame(stream, Opcode::Query, body);
}

// Names are built recursively from params, so nesting reads like "List(Map(Text, Int))". A UDT
// shows only keyspace.name, not its fields, and Varchar is shown as "Text".
std::string type_name(const Type& t) {
  auto joined = [&] {
    std::string out;
    for (size_t i = 0; i < t.params.size(); ++i) out += (i ? ", " : "") + type_name(t.params[i]);
    return out;
  };
  switch (t.id) {
    case type_id::Custom: return fmt::format("Custom({})", t.custom_class);
    case type_id::Ascii: return "Ascii";
    case type_id::Bigint: return "BigInt";
    case type_id::Blob: return "Blob";
    case type_id::Boolean: return "Boolean";
    case type_id::Counter: return "Counter";
    case type_id::Decimal: return "Decimal";
    case type_id::Double: return "Double";
    case type_id::Float: return "Float";
    case type_id::Int: return "Int";
    case type_id::Timestamp: return "Timestamp";
    case type_id::Uuid: return "Uuid";
    case type_id::Varchar: return "Text";
    case type_id::Varint: return "Varint";
    case type_id::Timeuuid: return "Timeuuid";
    case type_id::Inet: return "Inet";
    case type_id::Date: return "Date";
    case type_id::Time: return "Time";
    case type_id::Smallint: return "SmallInt";
    case type_id::Tinyint: return "TinyInt";
    case type_id::Duration: return "Duration";
    case type_id::List: return fmt::format("List({})", joined());
    case type_id::Set: return fmt::format("Set({})", joined());
    case type_id::Map: return fmt::format("Map({})", joined());
    case type_id::Tuple: return fmt::format("Tuple({})", joined());
    case type_id::Udt: return fmt::format("UserDefinedType({}.{})", t.udt_keyspace, t.udt_name);
    default: return fmt::format("Unknown(0x{:04x})", t.id);
  }
}

// Skips the prefix that the header flags announce (a 16-byte tracing id, warnings, a custom
// payload), then reads what the opcode calls for. A Rows result returns straight from parse_rows
// with body_size set to the whole body's length; every other kind ends in one last truncation
// check. Any opcode not listed, EVENT included, is a malformed reply.
Result<Response> parse_response(const FrameHeader& header, std::string_view body) {
  Reader in(body);
  if (header.flags & kFlagTracing) in.take(16);
  if (header.flags & kFlagWarning) in.skip_string_list();
  if (header.flags & kFlagCustomPayload) in.skip_bytes_map();
  if (in.failed()) return malformed("truncated frame prefix");
  Response r;
  switch (static_cast<Opcode>(header.opcode)) {
    case Opcode::Ready:
      // READY is returned before any body read, so it needs no truncation check.
      r.kind = Response::Kind::Ready;
      return r;
    case Opcode::Authenticate:
      r.kind = Response::Kind::Authenticate;
      r.text = in.string();
      break;
    case Opcode::AuthChallenge:
      r.kind = Response::Kind::AuthChallenge;
      break;
    case Opcode::AuthSuccess:
      r.kind = Response::Kind::AuthSuccess;
      break;
    case Opcode::Error:
      r.kind = Response::Kind::Error;
      r.error_code = in.i32();
      r.text = in.string();
      break;
    case Opcode::Result: {
      int32_t kind = in.i32();
      if (in.failed()) return malformed("truncated result");
      if (kind == kResultRows) {
        auto rows = parse_rows(in);
        if (rows) rows->body_size = body.size();
        return rows;
      }
      if (kind == kResultVoid) {
        r.kind = Response::Kind::Void;
      } else if (kind == kResultSetKeyspace) {
        r.kind = Response::Kind::SetKeyspace;
        r.text = in.string();
      } else if (kind == kResultSchemaChange) {
        r.kind = Response::Kind::SchemaChange;
      } else {
        r.kind = Response::Kind::Other;
      }
      break;
    }
    default:
      return malformed(fmt::format("unexpected opcode 0x{:02x}", header.opcode));
  }
  if (in.failed()) return malformed("truncated frame body");
  return r;
}

}  // namespace korvane::db::cql
