// What a telnet server sends, cut into reads of any size: the negotiation
// must consume it in bounded memory whatever the cuts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

#include "telnet/negotiation.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto cols = input.ConsumeIntegral<uint16_t>();
  const auto rows = input.ConsumeIntegral<uint16_t>();
  telnet::Pending pending;
  while (input.remaining_bytes() > 0) {
    const auto read = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(1, 8192));
    const size_t given = pending.bytes.size() + read.size();
    telnet::Incoming in = telnet::process_incoming(read, pending, "xterm-256color", cols, rows);
    // Only an unfinished command is kept, and never more than the limit.
    if (pending.bytes.size() > telnet::kMaxPendingSubnegotiation) std::abort();
    if (in.data.size() + pending.bytes.size() > given) std::abort();
  }
  (void)telnet::escape_data({data, size});
  return 0;
}
