// The opening of a SOCKS5 client (RFC 1928) up to its request, read piece by
// piece: the reader says how many bytes it needs next and, once it needs
// none, what it decided. No authentication is offered; CONNECT to an IPv4 or
// IPv6 address or a domain name is the only request served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvane::ssh {

inline constexpr uint8_t kSocksVersion = 5;
inline constexpr uint8_t kSocksSucceeded = 0;
inline constexpr uint8_t kSocksConnectionRefused = 5;
inline constexpr uint8_t kSocksCommandNotSupported = 7;
inline constexpr uint8_t kSocksAddressTypeNotSupported = 8;

class Socks5Request {
 public:
  enum class Outcome {
    Reading,  // wants more bytes
    Close,    // not a SOCKS5 client: closed without a word
    Refuse,   // answered with `refusal`, then closed
    Connect,  // carry the client to host:port
  };

  // How many bytes to read next; 0 once decided.
  size_t wanted() const { return outcome_ == Outcome::Reading ? wanted_ : 0; }
  // Takes exactly wanted() bytes.
  void take(std::span<const uint8_t> bytes);
  // The greeting has been read: the method choice (no authentication) is
  // due before the client sends its request.
  bool greeted() const { return greeted_; }

  Outcome outcome() const { return outcome_; }
  uint8_t refusal() const { return refusal_; }
  // The target of a CONNECT: an address as text, or the name as sent (made
  // valid UTF-8).
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

 private:
  enum class Step { Greeting, Methods, Request, NameLength, Address, Port };
  void refuse(uint8_t code);
  void read_address(uint8_t type);

  Step step_ = Step::Greeting;
  size_t wanted_ = 2;
  Outcome outcome_ = Outcome::Reading;
  bool greeted_ = false;
  uint8_t command_ = 0;
  uint8_t address_type_ = 0;
  uint8_t refusal_ = 0;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace korvane::ssh
