// Whatever a VNC server sends once the session runs: any sequence of
// messages, on a screen of any small size.
#include <fuzzer/FuzzedDataProvider.h>

#include "vnc_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto width = input.ConsumeIntegralInRange<uint16_t>(1, 128);
  const auto height = input.ConsumeIntegralInRange<uint16_t>(1, 128);
  korvane::fuzz::read_server_messages(width, height, input.ConsumeRemainingBytes<uint8_t>());
  return 0;
}
