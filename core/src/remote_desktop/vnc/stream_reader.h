// Buffered reading of the server's side of an RFB stream. A failed read (end
// of stream, reset, cancellation) throws StreamClosed, which the handshake
// and the reader task turn into their own texts; nothing else throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#include "remote_desktop/transport.h"

namespace korvane::remote_desktop::vnc {

struct StreamClosed : std::exception {
  const char* what() const noexcept override { return "the VNC stream closed"; }
};

class StreamReader {
 public:
  static constexpr size_t kCapacity = 0x40000;

  StreamReader() : buffer_(kCapacity) {}

  // Makes `n` (at most kCapacity) bytes available without consuming them.
  boost::asio::awaitable<void> fill(transport::Stream& stream, size_t n) {
    if (end_ - begin_ >= n) co_return;
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ < n) {
      boost::system::error_code error;
      size_t got = co_await stream.async_read_some(boost::asio::buffer(buffer_.data() + end_, kCapacity - end_),
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, error));
      if (error || got == 0) throw StreamClosed();
      end_ += got;
    }
  }

  // Buffered bytes; take() consumes them. Valid after fill().
  const uint8_t* peek() const { return buffer_.data() + begin_; }
  size_t available() const { return end_ - begin_; }
  void take(size_t n) { begin_ += n; }

  uint8_t u8() { return buffer_[begin_++]; }
  uint16_t u16() {
    uint16_t v = static_cast<uint16_t>(buffer_[begin_] << 8 | buffer_[begin_ + 1]);
    begin_ += 2;
    return v;
  }
  uint32_t u32() {
    const uint8_t* p = peek();
    begin_ += 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }

  boost::asio::awaitable<uint8_t> read_u8(transport::Stream& stream) {
    co_await fill(stream, 1);
    co_return u8();
  }
  boost::asio::awaitable<uint16_t> read_u16(transport::Stream& stream) {
    co_await fill(stream, 2);
    co_return u16();
  }
  boost::asio::awaitable<uint32_t> read_u32(transport::Stream& stream) {
    co_await fill(stream, 4);
    co_return u32();
  }

  // Reads exactly `n` bytes into `out`, any length.
  boost::asio::awaitable<void> read(transport::Stream& stream, uint8_t* out, size_t n) {
    while (n > 0) {
      if (available() == 0) co_await fill(stream, 1);
      size_t k = std::min(n, available());
      std::memcpy(out, peek(), k);
      take(k);
      out += k;
      n -= k;
    }
  }

  // Reads and drops `n` bytes, any length.
  boost::asio::awaitable<void> skip(transport::Stream& stream, uint64_t n) {
    while (n > 0) {
      if (available() == 0) co_await fill(stream, 1);
      size_t k = static_cast<size_t>(std::min<uint64_t>(n, available()));
      take(k);
      n -= k;
    }
  }

 private:
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace korvane::remote_desktop::vnc
