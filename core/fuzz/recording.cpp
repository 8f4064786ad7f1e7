// An encrypted recording opened for playback, whole or cut short, with the
// key the seed recordings were made with.
#include <array>

#include "recording_crypto/recording.h"

using namespace korvane;

namespace {
constexpr std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool allow_incomplete = data[0] & 1;
  (void)recording_crypto::decrypt_bytes(kKey, {data + 1, size - 1}, allow_incomplete);
  return 0;
}
