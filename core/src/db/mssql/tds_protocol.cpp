/*
 * Builds and reads the byte layouts of TDS: packet headers, splitting a message into packets, the
 * pre-login request and the encryption option of its answer, the Login7 record, and SQL batch
 * payloads with their transaction header. It also converts text between UTF-8 and UTF-16LE. Packet
 * and pre-login fields are big-endian, while Login7 and batch fields are little-endian, which is
 * why both kinds of writer exist.
 */
#include "db/mssql/tds_protocol.h"

#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>

#include "unicode_text.h"

namespace korvane::db::tds {

namespace {

// Sent as the protocol version in Login7.
constexpr uint32_t kTdsVersion = 0x74000004;  // 7.4
// Used both in the pre-login version option and as the Login7 client program version.
constexpr uint32_t kClientVersion = 1;
// Sent as both the application name and the library name in Login7.
constexpr const char* kClientName = "korvane";

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_u16be(std::string& out, uint16_t v) {
  put_u8(out, static_cast<uint8_t>(v >> 8));
  put_u8(out, static_cast<uint8_t>(v));
}
void put_u16le(std::string& out, uint16_t v) {
  put_u8(out, static_cast<uint8_t>(v));
  put_u8(out, static_cast<uint8_t>(v >> 8));
}
void put_u32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) put_u8(out, static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32be(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) put_u8(out, static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) put_u8(out, static_cast<uint8_t>(v >> (8 * i)));
}
// Overwrites two bytes already present at `at`, for offsets that are known only after later data
// is laid out.
void set_u16le(std::string& out, size_t at, uint16_t v) {
  out[at] = static_cast<char>(v);
  out[at + 1] = static_cast<char>(v >> 8);
}

// Pre-login option tokens.
constexpr uint8_t kOptVersion = 0x00;
constexpr uint8_t kOptEncryption = 0x01;
constexpr uint8_t kOptInstance = 0x02;
constexpr uint8_t kOptThreadId = 0x03;
constexpr uint8_t kOptMars = 0x04;
constexpr uint8_t kOptTerminator = 0xFF;

}  // namespace

// The caller must supply at least the header's bytes. The length is big-endian, and a length
// shorter than the header is refused, so length minus header size never wraps.
Result<PacketHeader> read_header(std::string_view bytes) {
  PacketHeader h{.type = static_cast<uint8_t>(bytes[0]),
                 .status = static_cast<uint8_t>(bytes[1]),
                 .length = static_cast<uint16_t>((static_cast<uint8_t>(bytes[2]) << 8) | static_cast<uint8_t>(bytes[3]))};
  if (h.length < kHeaderSize) return Err{"malformed TDS packet: length " + std::to_string(h.length)};
  return h;
}

std::string packetize(PacketType type, std::string_view payload, uint32_t packet_size) {
  // Room is the packet size, at least 512, minus the eight header bytes written below. For
  // example, 4096 gives 4088 bytes per packet, so a 10000-byte payload becomes packets of 4088,
  // 4088 and 1824, with only the last flagged end of message.
  const size_t room = std::max<size_t>(packet_size, 512) - kHeaderSize;
  std::string out;
  uint8_t id = 1;
  size_t at = 0;
  // do/while makes an empty payload still produce one header-only packet flagged end of message.
  do {
    size_t n = std::min(room, payload.size() - at);
    bool last = at + n == payload.size();
    put_u8(out, static_cast<uint8_t>(type));
    put_u8(out, last ? kStatusEndOfMessage : 0);
    put_u16be(out, static_cast<uint16_t>(n + kHeaderSize));
    put_u16be(out, 0);  // server process id: only the server fills it
    // The packet id counts from 1 and wraps after 255 as uint8_t.
    put_u8(out, id++);
    put_u8(out, 0);
    out.append(payload.substr(at, n));
    at += n;
  } while (at < payload.size());
  return out;
}

std::string prelogin_payload(Encryption encryption) {
  struct Option {
    uint8_t token;
    std::string data;
  };
  std::string version;
  // The version option is 6 bytes: a 4-byte version followed by a 2-byte subbuild.
  put_u32be(version, kClientVersion);
  put_u16be(version, 0);
  std::vector<Option> options{{kOptVersion, version},
                              {kOptEncryption, std::string(1, static_cast<char>(encryption))},
                              {kOptInstance, std::string(1, '\0')},
                              {kOptThreadId, std::string(4, '\0')},
                              {kOptMars, std::string(1, '\0')}};
  std::string table;
  std::string data;
  // Each option entry is 5 bytes (token, offset, length), plus one terminator byte. With 5
  // options, data starts at 26: version at 26, encryption at 32, instance at 33, thread id at 34,
  // MARS at 38.
  const size_t data_start = options.size() * 5 + 1;
  for (const auto& o : options) {
    put_u8(table, o.token);
    put_u16be(table, static_cast<uint16_t>(data_start + data.size()));
    put_u16be(table, static_cast<uint16_t>(o.data.size()));
    data += o.data;
  }
  put_u8(table, kOptTerminator);
  return table + data;
}

// Walks the 5-byte option entries until the terminator or until fewer than 5 bytes remain. Offsets
// count from the payload's start.
Result<Encryption> prelogin_encryption(std::string_view payload) {
  size_t at = 0;
  while (at < payload.size() && static_cast<uint8_t>(payload[at]) != kOptTerminator) {
    if (payload.size() - at < 5) break;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(payload[at + i]); };
    uint8_t token = byte(0);
    size_t offset = (byte(1) << 8) | byte(2);
    size_t length = (byte(3) << 8) | byte(4);
    if (token == kOptEncryption) {
      if (length < 1 || offset >= payload.size()) break;
      uint8_t value = static_cast<uint8_t>(payload[offset]);
      // Values above Required are refused, as is an offset past the end.
      if (value > static_cast<uint8_t>(Encryption::Required)) break;
      return static_cast<Encryption>(value);
    }
    at += 5;
  }
  return Err{std::string("the SQL Server pre-login answer has no valid encryption option")};
}

std::string login7_payload(const Login& login) {
  char host[256] = {};
  std::string host_name = login.host_name;
  // The buffer starts zeroed and gethostname is given one byte less, so the name stays terminated.
  if (host_name.empty() && gethostname(host, sizeof host - 1) == 0) host_name = host;

  // The password travels with each byte's halves swapped and XORed with
  // 0xA5, as the login record defines (TLS is what protects it).
  std::string password = utf16le(login.password);
  for (char& c : password) {
    auto b = static_cast<uint8_t>(c);
    // For example, byte 0x41 swaps to 0x14, and XOR 0xA5 gives 0xB1.
    c = static_cast<char>((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5);
  }

  // 36 bytes of leading fields, 9 offset/length slots (36), a 6-byte client id, three more slots
  // (12), and 4 final bytes that stay zero, for 94 in total.
  constexpr size_t kFixed = 94;
  std::string out;
  put_u32le(out, 0);  // total length, set at the end
  put_u32le(out, kTdsVersion);
  put_u32le(out, login.packet_size);
  put_u32le(out, kClientVersion);
  put_u32le(out, static_cast<uint32_t>(getpid()));
  put_u32le(out, 0);  // connection id
  put_u8(out, 0xE0);  // x86 byte order, ASCII, IEEE floats; USE database and language changes reported
  put_u8(out, 0x03);  // a failed initial language or database fails the login; ODBC behaviour
  put_u8(out, 0x00);
  put_u8(out, 0x00);
  put_u32le(out, 0);       // time zone
  put_u32le(out, 0x0409);  // client locale
  // The slot table starts at 36, right after the leading fields.
  const size_t table = out.size();
  out.resize(kFixed, '\0');

  std::string data;
  // Offsets count from the record's start and lengths are in UTF-16 units, so a 10-byte name gets
  // length 5.
  auto field = [&](size_t slot, const std::string& utf16) {
    set_u16le(out, table + slot * 4, static_cast<uint16_t>(kFixed + data.size()));
    set_u16le(out, table + slot * 4 + 2, static_cast<uint16_t>(utf16.size() / 2));
    data += utf16;
  };
  field(0, utf16le(host_name));
  field(1, utf16le(login.user));
  field(2, password);
  field(3, utf16le(kClientName));
  field(4, utf16le(login.server_name));
  field(5, "");  // extension
  field(6, utf16le(kClientName));
  field(7, "");  // language: the server's default
  field(8, utf16le(login.database));
  // Client id (6 bytes) stays zero; SSPI, attach file and password change
  // point at the end with no length.
  for (size_t at : {table + 42, table + 46, table + 50}) set_u16le(out, at, static_cast<uint16_t>(kFixed + data.size()));
  out += data;
  const auto total = static_cast<uint32_t>(out.size());
  // The total length is written little-endian over the placeholder once the data is appended.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(total >> (8 * i));
  return out;
}

std::string batch_payload(std::string_view sql, uint64_t transaction) {
  std::string out;
  // 22 = the 4-byte total plus this 18-byte header (4 length + 2 type + 8 transaction + 4
  // outstanding requests).
  put_u32le(out, 22);  // all headers
  put_u32le(out, 18);  // this header
  put_u16le(out, 2);   // transaction descriptor
  put_u64le(out, transaction);
  put_u32le(out, 1);  // outstanding requests
  out += utf16le(sql);
  return out;
}

// Thin wrapper returning the UTF-16LE code units as bytes.
std::string utf16le(std::string_view utf8) {
  std::vector<uint8_t> units = utf16le_from_utf8(utf8);
  return std::string(units.begin(), units.end());
}

// Servers store lone surrogates and odd bytes where clients put them: those
// are shown as U+FFFD rather than failing the whole result.
std::string from_utf16le(std::string_view bytes) {
  const size_t count = bytes.size() / 2;
  std::u16string units(count, u'\0');
  for (size_t i = 0; i < count; ++i)
    units[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  // An odd last byte is half a unit: shown as a replacement character.
  if (bytes.size() % 2) units.push_back(u'\uFFFD');
  if (units.empty()) return {};
  // One UTF-16 unit never needs more than 3 UTF-8 bytes (a surrogate pair's 2 units give 4), so
  // this buffer always fits.
  std::string out(units.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar*>(units.data()),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  // An ICU failure yields empty text rather than an error.
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace korvane::db::tds
