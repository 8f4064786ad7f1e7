/*
 * Reads a SQL Server reply token by token and turns row values into the texts the result grid
 * shows. TokenReader::feed appends arriving bytes, and next parses from the saved position with a
 * Cursor. A read past the end marks the cursor short instead of failing, so an incomplete token
 * leaves the position where it was and is parsed again from its start after the next feed. A
 * column-metadata token stores the columns that later row tokens need in order to read their
 * values, so it must come before them. cell_text then formats each value through value_text and
 * its helpers, and shows the raw bytes when a value's length does not fit its type.
 */
#include "db/mssql/tds_tokens.h"

#include <fmt/format.h>
#include <unicode/ucnv.h>

#include <cstring>

#include "db/cell_text.h"
#include "db/mssql/tds_protocol.h"
#include "text_helpers.h"

namespace korvane::db::tds {

namespace {

// Data types on the wire.
enum : uint8_t {
  kNull = 0x1F,
  kInt1 = 0x30,
  kBit = 0x32,
  kInt2 = 0x34,
  kInt4 = 0x38,
  kDatetime4 = 0x3A,
  kFloat4 = 0x3B,
  kMoney = 0x3C,
  kDatetime = 0x3D,
  kFloat8 = 0x3E,
  kMoney4 = 0x7A,
  kInt8 = 0x7F,
  kGuid = 0x24,
  kIntN = 0x26,
  kBitN = 0x68,
  kDecimalN = 0x6A,
  kNumericN = 0x6C,
  kFloatN = 0x6D,
  kMoneyN = 0x6E,
  kDatetimeN = 0x6F,
  kDateN = 0x28,
  kTimeN = 0x29,
  kDatetime2N = 0x2A,
  kDatetimeOffsetN = 0x2B,
  kBigVarBinary = 0xA5,
  kBigVarChar = 0xA7,
  kBigBinary = 0xAD,
  kBigChar = 0xAF,
  kNVarChar = 0xE7,
  kNChar = 0xEF,
  kXml = 0xF1,
  kUdt = 0xF0,
  kText = 0x23,
  kImage = 0x22,
  kNText = 0x63,
  kVariant = 0x62,
};

// Tokens.
enum : uint8_t {
  kTokColMetadata = 0x81,
  kTokRow = 0xD1,
  kTokNbcRow = 0xD2,
  kTokDone = 0xFD,
  kTokDoneProc = 0xFE,
  kTokDoneInProc = 0xFF,
  kTokError = 0xAA,
  kTokInfo = 0xAB,
  kTokLoginAck = 0xAD,
  kTokEnvChange = 0xE3,
  kTokOrder = 0xA9,
  kTokReturnStatus = 0x79,
  kTokColInfo = 0xA5,
  kTokTabName = 0xA4,
  kTokFeatureExtAck = 0xAE,
  kTokSspi = 0xED,
  kTokFedAuthInfo = 0xEE,
};

// Reads from a buffer that may end early: a read past the end marks the
// cursor short (the token is incomplete) and gives zeros.
struct Cursor {
  std::string_view bytes;
  size_t pos = 0;
  bool short_read = false;

  // Once a cursor is short it stays short, so every later read also fails and gives zeros or empty
  // strings.
  bool need(size_t n) {
    if (short_read || bytes.size() - pos < n) {
      short_read = true;
      return false;
    }
    return true;
  }
  // Assembles n bytes with the first byte lowest; for example the bytes 34 12 give 0x1234.
  uint64_t le(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[pos + i])) << (8 * i);
    pos += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(le(1)); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  // Gives an empty string when fewer than n bytes are left, and then the cursor is short.
  std::string take(size_t n) {
    if (!need(n)) return {};
    std::string out(bytes.substr(pos, n));
    pos += n;
    return out;
  }
  void skip(size_t n) {
    if (need(n)) pos += n;
  }
  // Texts counted in UTF-16 units by a byte or a 16-bit length.
  std::string b_varchar() { return from_utf16le(take(size_t{u8()} * 2)); }
  std::string us_varchar() { return from_utf16le(take(size_t{u16()} * 2)); }
};

// Types whose values have no length prefix; their byte count is written through `length`.
bool is_fixed(uint8_t t, size_t* length) {
  switch (t) {
    case kNull: *length = 0; return true;
    case kInt1: case kBit: *length = 1; return true;
    case kInt2: *length = 2; return true;
    case kInt4: case kDatetime4: case kFloat4: case kMoney4: *length = 4; return true;
    case kMoney: case kDatetime: case kFloat8: case kInt8: *length = 8; return true;
    default: return false;
  }
}

// Types whose metadata and values carry a one-byte length; read_value treats a value length of 0
// as NULL.
bool has_byte_length(uint8_t t) {
  switch (t) {
    case kGuid: case kIntN: case kBitN: case kDecimalN: case kNumericN: case kFloatN: case kMoneyN: case kDatetimeN:
    case kDateN: case kTimeN: case kDatetime2N: case kDatetimeOffsetN:
      return true;
    default:
      return false;
  }
}

// Types with a two-byte length, where a value length of 0xFFFF is NULL.
bool has_short_length(uint8_t t) {
  return t == kBigVarBinary || t == kBigVarChar || t == kBigBinary || t == kBigChar || t == kNVarChar || t == kNChar;
}

// These types carry five collation bytes after their length: four of locale id and flags, then the
// sort id.
bool has_collation(uint8_t t) {
  return t == kBigVarChar || t == kBigChar || t == kNVarChar || t == kNChar || t == kText || t == kNText;
}

// The steps follow the wire order: the type byte, then a length or scale, precision and scale for
// decimals, the collation, and for the old large types a table name. Each type reads exactly its
// own fields, because any mistake shifts everything that follows. An unknown type is refused,
// since the bytes after it cannot be framed.
Result<TypeInfo> read_type_info(Cursor& c) {
  TypeInfo info{.type = c.u8()};
  const uint8_t t = info.type;
  size_t fixed = 0;
  if (is_fixed(t, &fixed)) {
    info.max_length = static_cast<uint32_t>(fixed);
  } else if (t == kDateN) {
    // Dates have a fixed 3-byte value but no length byte in the metadata.
    info.max_length = 3;
  } else if (t == kTimeN || t == kDatetime2N || t == kDatetimeOffsetN) {
    info.scale = c.u8();
    if (info.scale > 7) return Err{fmt::format("invalid TDS time scale {}", info.scale)};
  } else if (has_byte_length(t)) {
    info.max_length = c.u8();
    if (t == kDecimalN || t == kNumericN) {
      info.precision = c.u8();
      info.scale = c.u8();
    }
  } else if (has_short_length(t)) {
    info.max_length = c.u16();
    // A two-byte maximum of 0xFFFF means chunked values only for the variable types; BigBinary,
    // BigChar and NChar keep their plain two-byte value length.
    info.plp = info.max_length == 0xFFFF && t != kBigBinary && t != kBigChar && t != kNChar;
  } else if (t == kText || t == kNText || t == kImage || t == kVariant) {
    info.max_length = c.u32();
  } else if (t == kXml) {
    info.plp = true;
    if (c.u8() != 0) {  // schema: database, owner, collection
      c.b_varchar();
      c.b_varchar();
      c.us_varchar();
    }
  } else if (t == kUdt) {
    info.plp = true;
    // A user type gives a maximum length and four names, which are read over.
    info.max_length = c.u16();
    c.b_varchar();
    c.b_varchar();
    c.b_varchar();
    c.us_varchar();
  } else {
    return Err{fmt::format("unsupported TDS data type 0x{:02x}", t)};
  }
  if (has_collation(t)) {
    info.collation_info = c.u32();
    info.sort_id = c.u8();
  }
  if (t == kText || t == kNText || t == kImage) {
    // Reading stops once the cursor is short, so a cut-off name cannot keep the loop going.
    uint8_t parts = c.u8();  // the table name, in parts
    for (uint8_t i = 0; i < parts && !c.short_read; ++i) c.us_varchar();
  }
  return info;
}

// One value of a row in the column's format.
RawValue read_value(Cursor& c, const TypeInfo& type, size_t max_bytes) {
  const uint8_t t = type.type;
  size_t fixed = 0;
  if (t == kNull) return std::nullopt;
  if (is_fixed(t, &fixed)) return c.take(fixed);
  if (has_byte_length(t)) {
    uint8_t n = c.u8();
    if (n == 0) return std::nullopt;
    return c.take(n);
  }
  if (type.plp) {
    // An all-ones total means NULL. Otherwise the chunks are read until the zero-length one that
    // ends them, whatever this total says.
    uint64_t total = c.u64();
    if (total == ~uint64_t{0}) return std::nullopt;
    std::string out;
    while (!c.short_read) {
      uint32_t chunk = c.u32();
      if (chunk == 0) break;
      // A chunk longer than the token may be is never waited for.
      if (chunk > max_bytes || out.size() + chunk > max_bytes) {
        c.short_read = true;
        c.pos = c.bytes.size() + max_bytes;  // marks the overrun for next()
        return std::nullopt;
      }
      out += c.take(chunk);
    }
    return out;
  }
  if (has_short_length(t)) {
    uint16_t n = c.u16();
    if (n == 0xFFFF) return std::nullopt;
    return c.take(n);
  }
  // The old large types begin with a text-pointer length, where 0 means NULL, then the pointer and
  // an 8-byte timestamp, then a four-byte value length.
  if (t == kText || t == kNText || t == kImage) {
    uint8_t pointer = c.u8();
    if (pointer == 0) return std::nullopt;
    c.skip(pointer);
    c.skip(8);  // timestamp
    uint32_t n = c.u32();
    if (n > max_bytes) {
      c.short_read = true;
      c.pos = c.bytes.size() + max_bytes;
      return std::nullopt;
    }
    return c.take(n);
  }
  // sql_variant
  uint32_t n = c.u32();
  if (n == 0) return std::nullopt;
  if (n > max_bytes) {
    c.short_read = true;
    c.pos = c.bytes.size() + max_bytes;
    return std::nullopt;
  }
  return c.take(n);
}

// A count of 0xFFFF means no metadata and gives an empty list. After a short read the list is
// partial, but next() sees the short cursor and drops it.
Result<std::vector<Column>> read_columns(Cursor& c) {
  uint16_t count = c.u16();
  std::vector<Column> columns;
  if (count == 0xFFFF) return columns;  // no metadata
  for (uint16_t i = 0; i < count && !c.short_read; ++i) {
    c.u32();  // user type
    c.u16();  // flags
    auto type = read_type_info(c);
    if (!type) return Err{std::move(type.error())};
    std::string name = c.b_varchar();
    columns.push_back(Column{std::move(name), *type});
  }
  return columns;
}

// ---- value texts ----

int64_t signed_le(std::string_view b) {
  // Values shorter than 8 bytes are sign-extended from their top byte; the bytes FF FF give
  // 0xFFFF, the top bit is set, so the bits from 16 up are filled and the result is -1.
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  if (b.size() < 8 && !b.empty() && (static_cast<uint8_t>(b.back()) & 0x80)) v |= ~uint64_t{0} << (8 * b.size());
  return static_cast<int64_t>(v);
}

// Reads at most 8 bytes, so longer input ignores the rest.
uint64_t unsigned_le(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

// An integer scaled down by `scale` decimal places, in plain notation.
std::string scaled_text(bool negative, unsigned __int128 magnitude, unsigned scale) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
    digits.insert(digits.size() - scale, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

// Money is an integer count of ten-thousandths. Negation is done in 128 bits, so the lowest 64-bit
// value keeps its magnitude; a 4-byte value of 12345 gives "1.2345".
std::string money_text(std::string_view b) {
  int64_t units = 0;
  if (b.size() == 8) {
    // The high half comes first.
    uint64_t high = unsigned_le(b.substr(0, 4));
    uint64_t low = unsigned_le(b.substr(4, 4));
    units = static_cast<int64_t>((high << 32) | low);
  } else {
    units = signed_le(b);
  }
  bool negative = units < 0;
  unsigned __int128 magnitude = negative ? static_cast<unsigned __int128>(-(static_cast<__int128>(units)))
                                         : static_cast<unsigned __int128>(units);
  return scaled_text(negative, magnitude, 4);
}

// The first byte is the sign, where 0 means negative, and the rest is a little-endian magnitude.
// At most 16 magnitude bytes fit the 128-bit integer, hence the 17-byte limit. The bytes 01 39 30
// with scale 2 give 12345 and then "123.45"; a lone sign byte gives "0".
std::optional<std::string> decimal_text(const TypeInfo& type, std::string_view b) {
  if (b.empty() || b.size() > 17) return std::nullopt;
  unsigned __int128 magnitude = 0;
  for (size_t i = b.size() - 1; i >= 1; --i) magnitude = (magnitude << 8) | static_cast<uint8_t>(b[i]);
  return scaled_text(b[0] == 0, magnitude, type.scale);
}

// Expects exactly 16 bytes, which value_text checks. Dashes go before output bytes 4, 6, 8 and 10,
// which gives groups of 8-4-4-4-12 hex digits.
std::string guid_text(std::string_view b) {
  // The first three groups are little-endian, the rest in order.
  static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", static_cast<uint8_t>(b[kOrder[i]]));
  }
  return out;
}

// The code page of a collation, as an ICU converter name.
const char* code_page(uint32_t collation_info, uint8_t sort_id) {
  constexpr uint32_t kUtf8Flag = 1u << 26;
  if (collation_info & kUtf8Flag) return "UTF-8";
  // The old SQL collations on the DOS code pages.
  if (sort_id >= 30 && sort_id <= 34) return "ibm-437";
  if (sort_id >= 40 && sort_id <= 49) return "ibm-850";
  const uint32_t lcid = collation_info & 0xFFFFF;
  switch (lcid & 0x3FF) {
    case 0x04: return (lcid == 0x0804 || lcid == 0x1004) ? "windows-936" : "windows-950";
    case 0x11: return "windows-932";
    case 0x12: return "windows-949";
    case 0x1E: return "windows-874";
    case 0x2A: return "windows-1258";
    case 0x1A: return (lcid == 0x0C1A || lcid == 0x201A) ? "windows-1251" : "windows-1250";
    case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24: return "windows-1250";
    case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: case 0x3F: case 0x44: case 0x50: return "windows-1251";
    case 0x08: return "windows-1253";
    case 0x1F: case 0x2C: return "windows-1254";
    case 0x0D: return "windows-1255";
    case 0x01: case 0x20: case 0x29: return "windows-1256";
    case 0x25: case 0x26: case 0x27: return "windows-1257";
    default: return "windows-1252";
  }
}

// The output buffer allows four UTF-8 bytes for each input byte, plus room to spare. If ICU
// reports a failure, such as an unknown converter or a buffer that is too small, the text falls
// back to utf8_lossy of the raw bytes.
std::string code_page_text(std::string_view bytes, const TypeInfo& type) {
  const char* name = code_page(type.collation_info, type.sort_id);
  if (std::strcmp(name, "UTF-8") == 0) return utf8_lossy(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::string out(bytes.size() * 4 + 4, '\0');
  int32_t n = ucnv_convert("UTF-8", name, out.data(), static_cast<int32_t>(out.size()), bytes.data(),
                           static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return utf8_lossy(bytes);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Date and time kinds show their stored fields.
std::string date_fields(std::string_view b) { return fmt::format("Date(days: {})", unsigned_le(b.substr(0, 3))); }
std::string time_fields(std::string_view b, uint8_t scale) {
  return fmt::format("Time(increments: {}, scale: {})", unsigned_le(b), scale);
}

// The length of a time value of the given scale.
size_t time_length(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Declared ahead because value_text and variant_text call each other.
std::optional<std::string> variant_text(std::string_view b);

// Each case first checks that the byte count is one its type can have; on a mismatch it gives
// nullopt, and cell_text then shows the bytes.
std::optional<std::string> value_text(const TypeInfo& type, std::string_view b) {
  const uint8_t t = type.type;
  auto is_len = [&](std::initializer_list<size_t> sizes) {
    for (size_t s : sizes)
      if (b.size() == s) return true;
    return false;
  };
  switch (t) {
    case kNull: return std::nullopt;
    case kInt1: return is_len({1}) ? std::optional(std::to_string(static_cast<uint8_t>(b[0]))) : std::nullopt;
    case kBit: case kBitN: return is_len({1}) ? std::optional<std::string>(b[0] ? "true" : "false") : std::nullopt;
    case kInt2: case kInt4: case kInt8: return is_len({2, 4, 8}) ? std::optional(std::to_string(signed_le(b))) : std::nullopt;
    case kIntN:
      // A one-byte IntN is unsigned like Int1, while the wider sizes are signed.
      if (b.size() == 1) return std::to_string(static_cast<uint8_t>(b[0]));
      return is_len({2, 4, 8}) ? std::optional(std::to_string(signed_le(b))) : std::nullopt;
    case kFloat4: case kFloat8: case kFloatN:
      if (b.size() == 4) {
        float f;
        uint32_t bits = static_cast<uint32_t>(unsigned_le(b));
        std::memcpy(&f, &bits, 4);
        return float_text(f);
      }
      if (b.size() == 8) {
        double d;
        uint64_t bits = unsigned_le(b);
        std::memcpy(&d, &bits, 8);
        return float_text(d);
      }
      return std::nullopt;
    case kMoney: case kMoney4: case kMoneyN: return is_len({4, 8}) ? std::optional(money_text(b)) : std::nullopt;
    case kDecimalN: case kNumericN: return decimal_text(type, b);
    case kGuid: return is_len({16}) ? std::optional(guid_text(b)) : std::nullopt;
    // An 8-byte value has signed days and then fractions; a 4-byte value has unsigned days and
    // then minutes.
    case kDatetime: case kDatetime4: case kDatetimeN:
      if (b.size() == 8)
        return fmt::format("Datetime(days: {}, fractions: {})", signed_le(b.substr(0, 4)), unsigned_le(b.substr(4, 4)));
      if (b.size() == 4)
        return fmt::format("SmallDatetime(days: {}, minutes: {})", unsigned_le(b.substr(0, 2)), unsigned_le(b.substr(2, 2)));
      return std::nullopt;
    case kDateN: return is_len({3}) ? std::optional(date_fields(b)) : std::nullopt;
    case kTimeN:
      return b.size() == time_length(type.scale) ? std::optional(time_fields(b, type.scale)) : std::nullopt;
    // The time comes first, then 3 date bytes, then a 2-byte signed offset for DatetimeOffset. At
    // scale 7 the time has 5 bytes, so Datetime2 needs 8 bytes and DatetimeOffset needs 10.
    case kDatetime2N: case kDatetimeOffsetN: {
      const size_t time = time_length(type.scale);
      const size_t want = time + 3 + (t == kDatetimeOffsetN ? 2 : 0);
      if (b.size() != want) return std::nullopt;
      std::string both =
          fmt::format("Datetime2({}, {})", date_fields(b.substr(time, 3)), time_fields(b.substr(0, time), type.scale));
      if (t == kDatetime2N) return both;
      return fmt::format("DatetimeOffset({}, offset: {})", both, signed_le(b.substr(time + 3, 2)));
    }
    // Single-byte text is decoded through the code page of its collation, while the N types are
    // UTF-16.
    case kBigVarChar: case kBigChar: case kText: return cap_cell_text(code_page_text(b, type));
    case kNVarChar: case kNChar: case kNText: return cap_cell_text(from_utf16le(b));
    case kXml: {
      if (b.starts_with("\xFF\xFE")) b.remove_prefix(2);  // byte-order mark
      return cap_cell_text("Xml(" + from_utf16le(b) + ")");
    }
    case kBigVarBinary: case kBigBinary: case kImage: case kUdt: return binary_cell_text(b);
    case kVariant: return variant_text(b);
    default: return std::nullopt;
  }
}

// A sql_variant carries its own base type, that type's properties, then
// the value.
std::optional<std::string> variant_text(std::string_view b) {
  Cursor c{b};
  TypeInfo inner{.type = c.u8()};
  uint8_t properties = c.u8();
  // The short-read test comes first, so input shorter than 2 bytes never reaches the subtraction.
  if (c.short_read || properties > b.size() - 2) return std::nullopt;
  Cursor p{b.substr(2, properties)};
  const uint8_t t = inner.type;
  if (t == kDecimalN || t == kNumericN) {
    inner.precision = p.u8();
    inner.scale = p.u8();
  } else if (t == kTimeN || t == kDatetime2N || t == kDatetimeOffsetN) {
    inner.scale = p.u8();
    if (inner.scale > 7) return std::nullopt;
  } else if (has_collation(t)) {
    inner.collation_info = p.u32();
    inner.sort_id = p.u8();
  }
  // A variant inside a variant is refused, which also keeps the recursion to one level. Properties
  // that are too short for their type are refused as well.
  if (p.short_read || t == kVariant) return std::nullopt;
  return value_text(inner, b.substr(2 + properties));
}

}  // namespace

// pos_ marks the start of the first token not yet returned, so the buffer keeps that token's start
// and adds the new bytes after it.
void TokenReader::feed(std::string_view bytes) {
  // Only the start of a token that is not whole yet is kept.
  buffer_.erase(0, pos_);
  pos_ = 0;
  buffer_.append(bytes);
}

// Each pass parses one token from pos_. Tokens that are read over move pos_ and the loop goes on.
// A short read returns none without moving pos_, so the token is parsed again in full after the
// next feed.
Result<std::optional<Token>> TokenReader::next() {
  while (pos_ < buffer_.size()) {
    Cursor c{std::string_view(buffer_).substr(pos_)};
    const uint8_t token = c.u8();
    std::optional<Token> out;
    switch (token) {
      case kTokColMetadata: {
        auto columns = read_columns(c);
        if (!columns) return Err{std::move(columns.error())};
        if (!c.short_read) {
          columns_ = *columns;
          out = ColumnsToken{std::move(*columns)};
        }
        break;
      }
      case kTokRow:
      case kTokNbcRow: {
        // NBCROW puts a bitmap before the values, one bit per column with the lowest bit first; 10
        // columns take 2 bytes, and column 9 is bit 1 of byte 1. A NULL column has no value bytes.
        std::vector<bool> null(columns_.size(), false);
        if (token == kTokNbcRow) {
          std::string bitmap = c.take((columns_.size() + 7) / 8);
          for (size_t i = 0; i < columns_.size() && !c.short_read; ++i)
            null[i] = (static_cast<uint8_t>(bitmap[i / 8]) >> (i % 8)) & 1;
        }
        RowToken row;
        row.values.reserve(columns_.size());
        for (size_t i = 0; i < columns_.size() && !c.short_read; ++i)
          row.values.push_back(null[i] ? std::nullopt : read_value(c, columns_[i].type, max_token_bytes_));
        out = std::move(row);
        break;
      }
      case kTokDone:
      case kTokDoneProc:
      case kTokDoneInProc: {
        // The fields are a two-byte status, a two-byte current command and an eight-byte row
        // count.
        DoneToken done{.status = c.u16()};
        c.u16();  // current command
        done.row_count = c.u64();
        out = done;
        break;
      }
      case kTokError:
      case kTokInfo: {
        // The body cursor is clipped to the declared length, so a bad text length cannot read into
        // the next token. If the body runs short while the outer cursor does not, the token is
        // whole but its fields do not fit, which is an error rather than a wait.
        uint16_t length = c.u16();
        Cursor body{c.bytes.substr(0, std::min(c.bytes.size(), c.pos + length)), c.pos};
        MessageToken message{.error = token == kTokError};
        message.number = static_cast<int32_t>(body.u32());
        body.u8();  // state
        message.severity = body.u8();
        message.text = body.us_varchar();
        c.skip(length);
        if (body.short_read && !c.short_read) return Err{std::string("malformed SQL Server message token")};
        out = std::move(message);
        break;
      }
      case kTokEnvChange: {
        // The whole body is taken by its length. Only the kind and the new value are read, so the
        // rest of the body does not affect where the next token starts.
        uint16_t length = c.u16();
        std::string body = c.take(length);
        if (!c.short_read) {
          Cursor e{body};
          EnvChangeToken change{.kind = e.u8()};
          uint8_t n = e.u8();
          // Transaction descriptors are bytes; the other kinds are texts in UTF-16 units.
          bool bytes = change.kind == kEnvBeginTransaction || change.kind == kEnvCommitTransaction ||
                       change.kind == kEnvRollbackTransaction || change.kind == 7;
          change.new_value = e.take(bytes ? n : size_t{n} * 2);
          out = std::move(change);
        }
        break;
      }
      case kTokLoginAck:
        c.skip(c.u16());
        out = LoginAckToken{};
        break;
      case kTokOrder:
      case kTokColInfo:
      case kTokTabName:
      case kTokSspi:
        c.skip(c.u16());
        break;
      case kTokFedAuthInfo:
        c.skip(c.u32());
        break;
      case kTokReturnStatus:
        c.skip(4);
        break;
      // Each entry is a feature id and, unless the id is the 0xFF terminator, a four-byte length
      // and that many bytes.
      case kTokFeatureExtAck:
        while (!c.short_read) {
          if (c.u8() == 0xFF) break;
          c.skip(c.u32());
        }
        break;
      // An unknown token cannot be read over, because its length format is unknown.
      default:
        return Err{fmt::format("unexpected TDS token 0x{:02x}", token)};
    }
    if (c.short_read) {
      // A position past the end is the overrun mark set by read_value. A held remainder over the
      // limit also fails. The message gives the limit in MiB, so 64 MiB prints as 64.
      if (c.pos > c.bytes.size() || buffer_.size() - pos_ > max_token_bytes_)
        return Err{fmt::format("a SQL Server reply token is larger than {} MiB", max_token_bytes_ >> 20)};
      return std::optional<Token>{};
    }
    pos_ += c.pos;
    // Tokens that were read over produce nothing, so the loop goes on to the next token in the
    // buffer.
    if (out) return out;
  }
  return std::optional<Token>{};
}

// MoneyN is named Money whatever its size; a type with no name shows its code in hex.
std::string type_name(const TypeInfo& type) {
  switch (type.type) {
    case kNull: return "Null";
    case kBit: return "Bit";
    case kInt1: return "Int1";
    case kInt2: return "Int2";
    case kInt4: return "Int4";
    case kInt8: return "Int8";
    case kDatetime4: return "Datetime4";
    case kFloat4: return "Float4";
    case kFloat8: return "Float8";
    case kMoney: case kMoneyN: return "Money";
    case kDatetime: return "Datetime";
    case kMoney4: return "Money4";
    case kGuid: return "Guid";
    case kIntN: return "Intn";
    case kBitN: return "Bitn";
    case kDecimalN: return "Decimaln";
    case kNumericN: return "Numericn";
    case kFloatN: return "Floatn";
    case kDatetimeN: return "Datetimen";
    case kDateN: return "Daten";
    case kTimeN: return "Timen";
    case kDatetime2N: return "Datetime2";
    case kDatetimeOffsetN: return "DatetimeOffsetn";
    case kBigVarBinary: return "BigVarBin";
    case kBigVarChar: return "BigVarChar";
    case kBigBinary: return "BigBinary";
    case kBigChar: return "BigChar";
    case kNVarChar: return "NVarchar";
    case kNChar: return "NChar";
    case kXml: return "Xml";
    case kUdt: return "Udt";
    case kText: return "Text";
    case kImage: return "Image";
    case kNText: return "NText";
    case kVariant: return "SSVariant";
    default: return fmt::format("0x{:02x}", type.type);
  }
}

// A value of the Null type gives none, not bytes, because value_text gives nullopt for it and the
// fallback leaves that type out.
std::optional<std::string> cell_text(const TypeInfo& type, const RawValue& value) {
  if (!value) return std::nullopt;
  auto text = value_text(type, *value);
  // A value whose length its type cannot have is shown as its bytes rather
  // than guessed at.
  if (!text && type.type != kNull) return binary_cell_text(*value);
  return text;
}

}  // namespace korvane::db::tds
