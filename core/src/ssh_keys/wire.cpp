/*
 * Implements the big-endian SSH field encoding. The reader hands out views into the buffer it was
 * given, and the writer appends to its own byte buffer, which take() moves out. Every reader
 * method ends in raw(), the one place the length is checked, so a short read returns nothing
 * instead of reading past the end.
 */
#include "ssh_keys/wire.h"

#include <vector>

namespace korvane::ssh_keys {

std::optional<uint32_t> WireReader::u32() {
  auto b = raw(4);
  if (!b) return std::nullopt;
  return (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | uint32_t{(*b)[3]};
}

std::optional<uint8_t> WireReader::u8() {
  auto b = raw(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<uint64_t> WireReader::u64() {
  auto high = u32();
  if (!high) return std::nullopt;
  auto low = u32();
  if (!low) return std::nullopt;
  return uint64_t{*high} << 32 | *low;
}

std::optional<std::span<const uint8_t>> WireReader::raw(size_t n) {
  if (n > remaining()) return std::nullopt;
  auto part = data_.subspan(pos_, n);
  pos_ += n;
  return part;
}

std::optional<std::span<const uint8_t>> WireReader::string() {
  size_t start = pos_;
  auto len = u32();
  if (!len) return std::nullopt;
  auto body = raw(*len);
  // Rewinds over the length prefix, so a failed string read leaves the reader where it was. A
  // length larger than what remains, as in a truncated blob, fails here.
  if (!body) pos_ = start;
  return body;
}

std::optional<std::string_view> WireReader::text() {
  auto s = string();
  if (!s) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
}

BIGNUM* WireReader::mpint() {
  auto s = string();
  // A set top bit in the first byte marks a negative mpint, which is refused. An empty string
  // parses as zero.
  if (!s || (!s->empty() && ((*s)[0] & 0x80))) return nullptr;
  return BN_bin2bn(s->data(), static_cast<int>(s->size()), nullptr);
}

void WireWriter::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out_.append(b, 4);
}

void WireWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void WireWriter::string(std::span<const uint8_t> s) {
  u32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void WireWriter::text(std::string_view s) { string({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

void WireWriter::mpint(const BIGNUM* n) {
  int len = BN_num_bytes(n);
  // One spare zero byte goes in front of the magnitude. 0x80 keeps it and is written as 00 80, so
  // it does not read as negative; 0x7F drops it and is written as 7F. Zero has no bytes and
  // becomes an empty string.
  std::vector<uint8_t> buf(static_cast<size_t>(len) + 1, 0);
  BN_bn2bin(n, buf.data() + 1);
  bool lead = len > 0 && (buf[1] & 0x80);
  string(std::span<const uint8_t>(buf).subspan(lead ? 0 : 1));
}

}  // namespace korvane::ssh_keys
