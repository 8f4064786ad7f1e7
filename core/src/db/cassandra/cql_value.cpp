/*
 * Turns the raw bytes of a CQL result cell into display text according to its column type.
 * value_text dispatches on the type id in two passes. Text, blob, varint, decimal and the
 * composite types come first. After them, an empty value becomes empty text, and fixed-size types
 * are decoded only when their byte count matches; anything else shows through binary_cell_text.
 * Lists, sets, maps, tuples and UDTs are read through Elements, a cursor over length-prefixed
 * elements, and each element recurses into value_text. Only cql_cell_text, the public entry, caps
 * the finished text, and cql_decimal_text bounds its own zero padding so huge scales stay cheap.
 */
#include "db/cassandra/cql_value.h"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <bit>

#include "db/cell_text.h"
#include "text_helpers.h"

namespace korvane::db {

namespace {

namespace id = cql::type_id;

// Folds the bytes big-endian into 64 bits. With more than 8 bytes only the last 8 survive, so
// callers check the size first.
uint64_t be_unsigned(std::string_view bytes) {
  uint64_t v = 0;
  for (char c : bytes) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

// Truncates to T's width, so the bytes FF FE read as int16_t are 0xFFFE, which is -2.
template <class T>
T be_signed(std::string_view bytes) {
  return static_cast<T>(be_unsigned(bytes));
}

// Expects 16 bytes, whose 32 hex digits are split 8-4-4-4-12 with dashes.
std::string uuid_text(std::string_view b) {
  std::string hex = to_hex_lower(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Callers pass only 4 or 16 bytes: 4 give an IPv4 address, and anything else is read as IPv6.
std::string inet_text(std::string_view b) {
  if (b.size() == 4) {
    boost::asio::ip::address_v4::bytes_type raw;
    std::copy(b.begin(), b.end(), raw.begin());
    return boost::asio::ip::address_v4(raw).to_string();
  }
  boost::asio::ip::address_v6::bytes_type raw;
  std::copy(b.begin(), b.end(), raw.begin());
  return boost::asio::ip::address_v6(raw).to_string();
}

// An unsigned vint: the first byte's leading one bits count the bytes that
// follow. Absent when the value runs past `bytes`.
std::optional<uint64_t> read_vint(std::string_view& bytes) {
  if (bytes.empty()) return std::nullopt;
  auto first = static_cast<uint8_t>(bytes[0]);
  int extra = 0;
  while (extra < 8 && (first & (0x80 >> extra))) ++extra;
  // The first byte and `extra` more must all be present; for example 0xC1 announces two following
  // bytes, so three are needed.
  if (bytes.size() < static_cast<size_t>(extra) + 1) return std::nullopt;
  // The bits below the leading ones belong to the value: 0xC1 keeps 0x01, and a first byte of 0xFF
  // keeps none.
  uint64_t v = extra == 8 ? 0 : (first & (0xFF >> extra));
  for (int i = 1; i <= extra; ++i) v = v << 8 | static_cast<uint8_t>(bytes[i]);
  // Consumes what it read from the caller's view, so successive calls walk through a run of vints.
  bytes.remove_prefix(extra + 1);
  return v;
}

// A duration is three zigzag vints (months, days, nanoseconds); a failure to read any of them
// gives no text.
std::optional<std::string> duration_text(std::string_view bytes) {
  std::array<int64_t, 3> parts{};
  for (auto& part : parts) {
    auto v = read_vint(bytes);
    if (!v) return std::nullopt;
    // Zigzag decoding maps 3 to -2 and 4 to 2, so values of small magnitude stay short whatever
    // their sign.
    part = static_cast<int64_t>(*v >> 1) ^ -static_cast<int64_t>(*v & 1);  // zigzag
  }
  // Bytes left after the third vint mean this is not a duration, and value_text falls back to
  // showing bytes.
  if (!bytes.empty()) return std::nullopt;
  return fmt::format("{}mo{}d{}ns", parts[0], parts[1], parts[2]);
}

// One [bytes] element of a collection, tuple or UDT value.
struct Elements {
  std::string_view rest;
  // Sticky: set when a length or an element body runs past `rest`, and readers stop once it is
  // set.
  bool failed = false;

  std::optional<int32_t> count() {
    if (rest.size() < 4) {
      failed = true;
      return std::nullopt;
    }
    auto n = be_signed<int32_t>(rest.substr(0, 4));
    rest.remove_prefix(4);
    return n;
  }
  cql::RawCell next() {
    auto n = count();
    // A negative length is a null element, not an error, so `failed` stays clear.
    if (!n || *n < 0) return std::nullopt;
    if (static_cast<size_t>(*n) > rest.size()) {
      failed = true;
      return std::nullopt;
    }
    std::string out(rest.substr(0, *n));
    rest.remove_prefix(*n);
    return out;
  }
};

// Declared ahead because composite_text and value_text call each other for nested types.
std::optional<std::string> value_text(const cql::Type& type, std::string_view bytes);

// A null element and a varint too long to show both print as "null".
std::string element_text(const cql::Type& type, const cql::RawCell& cell) {
  if (!cell) return "null";
  return value_text(type, *cell).value_or("null");
}

// Lists, sets, maps, tuples and user-defined types, written "[a, b]",
// "{k: v}", "(a, b)" and "{field: v}"; absent when the bytes do not hold
// what the type says.
std::optional<std::string> composite_text(const cql::Type& type, std::string_view bytes) {
  Elements in{bytes};
  std::string out;
  auto sep = [&](bool first) {
    if (!first) out += ", ";
  };
  if (type.id == id::List || type.id == id::Set || type.id == id::Map) {
    bool map = type.id == id::Map;
    // A list or set needs one parameter type and a map needs two (key, value); any other count
    // gives no text.
    if (type.params.size() != (map ? 2u : 1u)) return std::nullopt;
    auto n = in.count();
    // A negative element count gives no text rather than an empty collection.
    if (!n || *n < 0) return std::nullopt;
    out += map ? "{" : "[";
    // Each map entry reads a key and then a value. The loop ends early once reading fails, and the
    // check at the end then rejects the whole value.
    for (int32_t i = 0; i < *n && !in.failed; ++i) {
      sep(i == 0);
      out += element_text(type.params[0], in.next());
      if (map) out += ": " + element_text(type.params[1], in.next());
    }
    out += map ? "}" : "]";
  } else {
    // Tuples and UDTs may end early: the missing elements are null.
    bool udt = type.id == id::Udt;
    out += udt ? "{" : "(";
    for (size_t i = 0; i < type.params.size() && !in.failed; ++i) {
      sep(i == 0);
      // Field names are taken from `fields` at the same index as the parameter types.
      if (udt) out += type.fields[i] + ": ";
      // Elements past the end of the bytes print as null without being read, so a three-element
      // tuple holding one element shows as "(a, null, null)".
      out += in.rest.empty() ? "null" : element_text(type.params[i], in.next());
    }
    out += udt ? "}" : ")";
  }
  // Trailing bytes also reject the value, so value_text shows it as bytes instead.
  if (in.failed || !in.rest.empty()) return std::nullopt;
  return out;
}

// The text of a non-null value, not capped; absent for a varint that does
// not fit 128 bits. A value whose size does not fit its type shows as
// bytes.
std::optional<std::string> value_text(const cql::Type& type, std::string_view bytes) {
  auto sized = [&](size_t n) { return bytes.size() == n; };
  // These types are handled before the empty check below, because an empty value of theirs has its
  // own text.
  switch (type.id) {
    case id::Ascii:
    case id::Varchar:
      return std::string(bytes);
    case id::Blob:
      return binary_cell_text(bytes);
    case id::Varint: {
      // No bytes give 0, and more than 16 give no text.
      auto v = be_signed_128(bytes);
      if (!v) return std::nullopt;
      return int128_text(*v);
    }
    case id::Decimal: {
      // Fewer than 4 bytes cannot hold the scale; they fall through to the empty check and then to
      // bytes.
      if (bytes.size() < 4) break;
      auto unscaled = be_signed_128(bytes.substr(4));
      // The scale is the first 4 bytes and the unscaled integer is the rest; an unscaled part over
      // 16 bytes shows as "<decimal>".
      if (!unscaled) return "<decimal>";
      return cql_decimal_text(*unscaled, be_signed<int32_t>(bytes.substr(0, 4)));
    }
    case id::List:
    case id::Set:
    case id::Map:
    case id::Tuple:
    case id::Udt:
      // An empty composite fails here because it has no count, so it reaches the empty check and
      // shows as empty text.
      if (auto text = composite_text(type, bytes)) return text;
      break;
    default:
      break;
  }
  // A value of no bytes is CQL's "empty" value of a fixed-size type.
  if (bytes.empty()) return std::string();
  switch (type.id) {
    case id::Boolean:
      if (sized(1)) return bytes[0] ? "true" : "false";
      break;
    case id::Tinyint:
      if (sized(1)) return std::to_string(be_signed<int8_t>(bytes));
      break;
    case id::Smallint:
      if (sized(2)) return std::to_string(be_signed<int16_t>(bytes));
      break;
    case id::Int:
      if (sized(4)) return std::to_string(be_signed<int32_t>(bytes));
      break;
    case id::Bigint:
    case id::Counter:
    case id::Timestamp:
      if (sized(8)) return std::to_string(be_signed<int64_t>(bytes));
      break;
    case id::Float:
      // Reinterprets the 32 bits unchanged as a float; the double case does the same with 64 bits.
      if (sized(4)) return float_text(std::bit_cast<float>(be_signed<uint32_t>(bytes)));
      break;
    case id::Double:
      if (sized(8)) return float_text(std::bit_cast<double>(be_unsigned(bytes)));
      break;
    case id::Date:
      if (sized(4)) return std::to_string(be_signed<uint32_t>(bytes));
      break;
    case id::Time:
      if (sized(8)) {
        auto nanos = be_signed<int64_t>(bytes);
        // 86,400,000,000,000 ns is one day. Values inside it go through time_text; others print as
        // the raw count.
        if (nanos >= 0 && nanos < 86'400'000'000'000) return time_text(nanos);
        return std::to_string(nanos);
      }
      break;
    case id::Uuid:
    case id::Timeuuid:
      if (sized(16)) return uuid_text(bytes);
      break;
    case id::Inet:
      if (sized(4) || sized(16)) return inet_text(bytes);
      break;
    case id::Duration:
      if (auto text = duration_text(bytes)) return text;
      break;
    default:
      break;
  }
  // Reached for a size that does not fit the type, an unparsable duration, a failed composite or
  // an id not listed.
  return binary_cell_text(bytes);
}

}  // namespace

// For example, the bytes FF 85 start from all ones, shift in FF and 85, and give -123.
std::optional<__int128> be_signed_128(std::string_view bytes) {
  if (bytes.size() > 16) return std::nullopt;
  if (bytes.empty()) return 0;
  // Sign-extend from the first byte's top bit, then shift the rest in.
  unsigned __int128 v = (static_cast<uint8_t>(bytes[0]) & 0x80) ? ~static_cast<unsigned __int128>(0) : 0;
  for (char c : bytes) v = v << 8 | static_cast<uint8_t>(c);
  return static_cast<__int128>(v);
}

std::string int128_text(__int128 value) {
  bool negative = value < 0;
  // The magnitude of the most negative value fits the unsigned type.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  std::string digits;
  // Digits come out least significant first and are reversed at the end: -120 builds "021-" and
  // then becomes "-120". The do-while makes 0 give "0".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string cql_decimal_text(__int128 unscaled, int32_t scale) {
  std::string text = int128_text(unscaled);
  // The sign is split off so that padding zeros go between it and the digits.
  std::string_view sign = unscaled < 0 ? "-" : "";
  std::string digits = unscaled < 0 ? text.substr(1) : text;
  // A text longer than this is capped anyway; building it whole for a scale
  // near ±2^31 would take gigabytes.
  constexpr size_t kRoom = kCellCharLimit + 1;
  if (scale <= 0) {
    // Zero prints as "0" whatever the scale, with no zeros appended.
    if (unscaled == 0) return "0";
    // Negated in int64_t because negating INT32_MIN in int32_t overflows. The zero count is capped
    // at kRoom, and cap_cell_text then trims the text.
    size_t zeros = std::min<size_t>(static_cast<size_t>(-static_cast<int64_t>(scale)), kRoom);
    return cap_cell_text(text + std::string(zeros, '0'));
  }
  auto s = static_cast<size_t>(scale);
  if (digits.size() > s) {
    return fmt::format("{}{}.{}", sign, std::string_view(digits).substr(0, digits.size() - s),
                       std::string_view(digits).substr(digits.size() - s));
  }
  // For example, -5 with scale 3 pads two zeros and gives "-0.005". Capping the pad at kRoom keeps
  // the built text near the cell limit.
  size_t pad = std::min(s - digits.size(), kRoom);
  return cap_cell_text(fmt::format("{}0.{}{}", sign, std::string(pad, '0'), digits));
}

std::optional<std::string> cql_cell_text(const cql::Type& type, const cql::RawCell& value) {
  if (!value) return std::nullopt;
  // Nested element texts are joined uncapped, and the whole text is capped once here.
  auto text = value_text(type, *value);
  if (!text) return std::nullopt;
  return cap_cell_text(std::move(*text));
}

}  // namespace korvane::db
