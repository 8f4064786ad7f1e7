// The telnet byte stream: separates terminal data from commands in what the
// server sends and answers its option negotiation with a fixed policy. The
// server may echo and suppress go-ahead; we offer our terminal type and
// window size and refuse every other option. No option state is kept: a
// request is answered each time it arrives.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace korvane::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSuppressGoAhead = 3;
inline constexpr uint8_t kOptTerminalType = 24;
inline constexpr uint8_t kOptNaws = 31;

inline constexpr uint8_t kTerminalTypeIs = 0;
inline constexpr uint8_t kTerminalTypeSend = 1;

// An unfinished subnegotiation is kept for the next read up to this many
// bytes (from its IAC); beyond that it is treated as garbage.
inline constexpr size_t kMaxPendingSubnegotiation = 4096;

struct Incoming {
  Bytes data;                 // terminal data, commands removed
  std::vector<Bytes> replies;  // each one complete write to the server
};

// What one read leaves for the next.
struct Pending {
  Bytes bytes;  // a command cut off at the end
  // A subnegotiation was dropped as garbage and none has ended since: an
  // unended one is then dropped at once rather than waited for, so that the
  // data after a run of them is not held back.
  bool dropping = false;
};

// Scans `pending.bytes` + `received`. A command cut off at the end stays in
// `pending` for the next call; everything before it is consumed.
Incoming process_incoming(std::span<const uint8_t> received, Pending& pending, std::string_view terminal_type,
                          uint16_t cols, uint16_t rows);

// Keystroke data in wire form: every 255 doubled.
Bytes escape_data(std::span<const uint8_t> data);

// IAC SB NAWS <cols> <rows> IAC SE, with a size byte of 255 doubled.
Bytes window_size_subnegotiation(uint16_t cols, uint16_t rows);

}  // namespace korvane::telnet
