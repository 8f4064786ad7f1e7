// The SSH wire encoding (key blobs, key files, SFTP packets): bytes,
// big-endian 32- and 64-bit integers, length-prefixed strings and mpints.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace korvane::ssh_keys {

// Reads fields front to back; every read checks the length against what is
// left and gives nothing once the data runs short.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

  std::optional<uint8_t> u8();
  std::optional<uint32_t> u32();
  std::optional<uint64_t> u64();
  std::optional<std::span<const uint8_t>> string();
  std::optional<std::string_view> text();
  std::optional<std::span<const uint8_t>> raw(size_t n);
  // A non-negative mpint as a new BIGNUM (caller frees); none for a
  // negative or short one.
  BIGNUM* mpint();

  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

class WireWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void string(std::span<const uint8_t> s);
  void text(std::string_view s);
  void raw(std::span<const uint8_t> s) { out_.append(s); }
  // A non-negative BIGNUM in the mpint form (a leading zero when the top bit
  // is set, nothing at all for zero).
  void mpint(const BIGNUM* n);

  Bytes& bytes() { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace korvane::ssh_keys
