// ZRLE's tiles as they come out of the inflater, decoded without the socket
// and zlib in the way: a decoded rectangle has every pixel written (and
// opaque), and a failure is one of the decoder's texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

#include "remote_desktop/vnc/zrle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const auto width = input.ConsumeIntegralInRange<uint16_t>(1, 200);
  const auto height = input.ConsumeIntegralInRange<uint16_t>(1, 200);
  const std::vector<uint8_t> tiles = input.ConsumeRemainingBytes<uint8_t>();
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  auto decoded =
      korvane::remote_desktop::vnc::decode_zrle_tiles(tiles, width, height, pixels.data(), size_t{width} * 4);
  if (!decoded) {
    if (!decoded.error().starts_with("[protocol] ")) std::abort();
    return 0;
  }
  for (size_t i = 3; i < pixels.size(); i += 4)
    if (pixels[i] != 255) std::abort();
  return 0;
}
