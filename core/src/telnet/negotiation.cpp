#include "telnet/negotiation.h"

#include <algorithm>
#include <cstring>

namespace korvane::telnet {

namespace {

// Appends `bytes` with a 255 doubled, as data inside a subnegotiation must be.
void append_escaped(Bytes& out, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) {
    out.push_back(b);
    if (b == kIac) out.push_back(kIac);
  }
}

Bytes command(uint8_t verb, uint8_t option) { return Bytes{kIac, verb, option}; }

Bytes terminal_type_is(std::string_view terminal_type) {
  Bytes out{kIac, kSb, kOptTerminalType, kTerminalTypeIs};
  append_escaped(out, {reinterpret_cast<const uint8_t*>(terminal_type.data()), terminal_type.size()});
  out.append(std::span<const uint8_t>({kIac, kSe}));
  return out;
}

Bytes answer_do(uint8_t option, uint16_t cols, uint16_t rows) {
  switch (option) {
    case kOptSuppressGoAhead:
    case kOptTerminalType:
      return command(kWill, option);
    case kOptNaws: {
      // The size follows the acceptance in the same write.
      Bytes out = command(kWill, option);
      out.append(window_size_subnegotiation(cols, rows).span());
      return out;
    }
    default:
      return command(kWont, option);
  }
}

}  // namespace

Bytes escape_data(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size());
  append_escaped(out, data);
  return out;
}

Bytes window_size_subnegotiation(uint16_t cols, uint16_t rows) {
  Bytes out{kIac, kSb, kOptNaws};
  const uint8_t size[] = {static_cast<uint8_t>(cols >> 8), static_cast<uint8_t>(cols),
                          static_cast<uint8_t>(rows >> 8), static_cast<uint8_t>(rows)};
  append_escaped(out, size);
  out.append(std::span<const uint8_t>({kIac, kSe}));
  return out;
}

Incoming process_incoming(std::span<const uint8_t> received, Pending& pending, std::string_view terminal_type,
                          uint16_t cols, uint16_t rows) {
  pending.bytes.append(received);
  Incoming in;
  const uint8_t* buf = pending.bytes.data();
  const size_t n = pending.bytes.size();
  const uint8_t* end = buf + n;
  size_t p = 0;
  // Where a search for the end of a subnegotiation failed: no IAC SE lies
  // beyond it, so later ones in this buffer are not searched again (a run
  // of IAC SB costs one pass, not one per SB).
  const uint8_t* unended_from = end;
  while (p < n) {
    if (buf[p] != kIac) {
      // Copy the whole run of plain data up to the next command.
      const void* iac = std::memchr(buf + p, kIac, n - p);
      const size_t run_end = iac ? static_cast<size_t>(static_cast<const uint8_t*>(iac) - buf) : n;
      in.data.append(buf + p, run_end - p);
      p = run_end;
      continue;
    }
    if (p + 1 >= n) break;  // a lone IAC: wait for what follows
    const uint8_t verb = buf[p + 1];
    if (verb == kIac) {
      in.data.push_back(kIac);
      p += 2;
      continue;
    }
    if (verb >= kWill && verb <= kDont) {
      if (p + 2 >= n) break;
      const uint8_t option = buf[p + 2];
      switch (verb) {
        case kWill:
          in.replies.push_back(
              command(option == kOptEcho || option == kOptSuppressGoAhead ? kDo : kDont, option));
          break;
        case kDo:
          in.replies.push_back(answer_do(option, cols, rows));
          break;
        case kDont:
          in.replies.push_back(command(kWont, option));
          break;
        default:  // WONT needs no answer
          break;
      }
      p += 3;
      continue;
    }
    if (verb == kSb) {
      const uint8_t* body = buf + p + 2;
      static constexpr uint8_t kEnd[] = {kIac, kSe};
      const uint8_t* se = body >= unended_from ? end : std::search(body, end, std::begin(kEnd), std::end(kEnd));
      if (se == end) {
        unended_from = std::min(unended_from, body);
        if (!pending.dropping && n - p <= kMaxPendingSubnegotiation) break;
        pending.dropping = true;
        p += 2;  // no end in sight: drop the SB and read on as data
        continue;
      }
      if (se - body >= 2 && body[0] == kOptTerminalType && body[1] == kTerminalTypeSend) {
        in.replies.push_back(terminal_type_is(terminal_type));
      }
      pending.dropping = false;
      p = static_cast<size_t>(se - buf) + 2;
      continue;
    }
    p += 2;  // any other command (NOP, GA, ...) carries nothing for us
  }
  pending.bytes.consume(p);
  return in;
}

}  // namespace korvane::telnet
