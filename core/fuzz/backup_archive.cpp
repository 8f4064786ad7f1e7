// A backup archive handed to the restore: read with the recipient's key
// (the seeds are archives made for it), so that the header, the key wrap
// and the frames are all reached.
#include <array>

#include "backup/archive.h"
#include "util/files.h"

using namespace korvane;

namespace {
// The private half of the key the seed archives are made for.
constexpr std::array<uint8_t, 32> kPrivateKey = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  backup::ByteSink sink{[](std::span<const uint8_t>) -> Result<void> { return {}; },
                        []() -> Result<void> { return {}; }};
  (void)backup::read_archive(files::memory_source({data, size}), sink, kPrivateKey);
  return 0;
}
