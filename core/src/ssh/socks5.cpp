/*
 * Drives Socks5Request as a state machine. Each take() consumes exactly the bytes the current step
 * asked for, then sets the next step and its byte count or settles the outcome. The caller reads
 * wanted() bytes, passes them in, and stops once wanted() returns 0.
 */
#include "ssh/socks5.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <string_view>

#include "text_helpers.h"

namespace korvane::ssh {

namespace {

constexpr uint8_t kConnect = 1;
constexpr uint8_t kIpv4 = 1;
constexpr uint8_t kDomainName = 3;
constexpr uint8_t kIpv6 = 4;

}  // namespace

void Socks5Request::refuse(uint8_t code) {
  outcome_ = Outcome::Refuse;
  refusal_ = code;
}

void Socks5Request::read_address(uint8_t type) {
  address_type_ = type;
  if (type == kIpv4 || type == kIpv6) {
    step_ = Step::Address;
    wanted_ = type == kIpv4 ? 4 : 16;
  } else if (type == kDomainName) {
    step_ = Step::NameLength;
    wanted_ = 1;
  } else {
    // An unknown address type ends reading at once, because wanted() reports 0 as soon as the
    // outcome leaves Reading.
    refuse(kSocksAddressTypeNotSupported);
  }
}

void Socks5Request::take(std::span<const uint8_t> bytes) {
  switch (step_) {
    case Step::Greeting:  // version, number of methods
      if (bytes[0] != kSocksVersion) {
        outcome_ = Outcome::Close;
        return;
      }
      step_ = Step::Methods;
      // bytes[1] is the number of methods offered. When it is zero there are no method bytes to
      // read, and the fallthrough goes straight to the request.
      wanted_ = bytes[1];
      if (wanted_ > 0) return;
      [[fallthrough]];
    case Step::Methods:
      // Served without authentication, whichever methods the client offered.
      greeted_ = true;
      step_ = Step::Request;
      wanted_ = 4;
      return;
    case Step::Request:  // version, command, reserved, address type
      if (bytes[0] != kSocksVersion) {
        outcome_ = Outcome::Close;
        return;
      }
      // The command is checked only at Port, so an unsupported one is refused after the whole
      // request, address and port included, has been read. bytes[2] is ignored.
      command_ = bytes[1];
      read_address(bytes[3]);
      return;
    case Step::NameLength:
      if (bytes[0] > 0) {
        step_ = Step::Address;
        wanted_ = bytes[0];
      } else {  // an empty name
        step_ = Step::Port;
        wanted_ = 2;
      }
      return;
    case Step::Address:
      if (address_type_ == kIpv4) {
        boost::asio::ip::address_v4::bytes_type address;
        std::copy_n(bytes.begin(), address.size(), address.begin());
        host_ = boost::asio::ip::address_v4(address).to_string();
      } else if (address_type_ == kIpv6) {
        boost::asio::ip::address_v6::bytes_type address;
        std::copy_n(bytes.begin(), address.size(), address.begin());
        host_ = boost::asio::ip::address_v6(address).to_string();
      } else {
        host_ = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      }
      step_ = Step::Port;
      wanted_ = 2;
      return;
    case Step::Port:
      // Big-endian: bytes 0x1F 0x90 give port 8080.
      port_ = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
      if (command_ != kConnect) {
        refuse(kSocksCommandNotSupported);
      } else {
        outcome_ = Outcome::Connect;
      }
      return;
  }
}

}  // namespace korvane::ssh
