// Bytes: an owned byte buffer. Unlike std::vector its block can be adopted
// from, and handed to, the GUI's runtime without a copy: argument byte lists
// arrive as blocks of util/big_blocks and byte results leave as one. A large
// buffer is a mapping of its own (util/big_blocks.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/big_blocks.h"

namespace korvane {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(size_t n) { resize(n); }
  Bytes(const void* p, size_t n) { append(p, n); }
  Bytes(std::initializer_list<uint8_t> init) { append(init.begin(), init.size()); }
  explicit Bytes(std::string_view s) { append(s.data(), s.size()); }
  explicit Bytes(std::span<const uint8_t> s) { append(s.data(), s.size()); }

  // Takes over a block of `capacity` bytes from big_blocks::take, of which
  // the first n are the contents.
  static Bytes adopt(uint8_t* block, size_t n, size_t capacity) {
    Bytes b;
    b.data_ = block;
    b.size_ = block ? n : 0;
    b.cap_ = block ? capacity : 0;
    return b;
  }
  static Bytes adopt(uint8_t* block, size_t n) { return adopt(block, n, n); }

  Bytes(const Bytes& o) { append(o.data_, o.size_); }
  Bytes& operator=(const Bytes& o) {
    if (this != &o) {
      clear();
      append(o.data_, o.size_);
    }
    return *this;
  }
  Bytes(Bytes&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  Bytes& operator=(Bytes&& o) noexcept {
    if (this != &o) {
      big_blocks::give_back(data_, cap_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~Bytes() { big_blocks::give_back(data_, cap_); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }

  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::string str() const { return std::string(view()); }

  void reserve(size_t n) {
    if (n <= cap_) return;
    data_ = static_cast<uint8_t*>(big_blocks::resize(data_, cap_, n));
    cap_ = n;
  }
  void resize(size_t n) {
    if (n > cap_) reserve(n);
    if (n > size_) std::memset(data_ + size_, 0, n - size_);
    size_ = n;
  }
  void clear() { size_ = 0; }
  void append(const void* p, size_t n) {
    if (n == 0) return;
    if (size_ + n > cap_) reserve(std::max(size_ + n, cap_ * 2));
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  void append(std::span<const uint8_t> s) { append(s.data(), s.size()); }
  void push_back(uint8_t b) { append(&b, 1); }
  // Drops the first n bytes, keeping the rest in place.
  void consume(size_t n) {
    if (n >= size_) {
      size_ = 0;
      return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
  }

  // Gives up the block, fit to be given back with big_blocks::give_back as
  // one of size() bytes; the object is left empty.
  uint8_t* release() {
    data_ = static_cast<uint8_t*>(big_blocks::fit(data_, cap_, size_));
    size_ = cap_ = 0;
    return std::exchange(data_, nullptr);
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace korvane
