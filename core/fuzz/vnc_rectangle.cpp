// One rectangle of each picture encoding (Raw, CopyRect, Hextile, ZRLE) in a
// FramebufferUpdate. The fuzzer's bytes are the rectangle's data; for ZRLE
// they are the decompressed tiles, which the harness compresses as a server
// would, so that they reach the tile decoder through the session's inflater.
#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <array>

#include "vnc_reader.h"

namespace {

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// One zlib stream, flushed to a byte boundary as a server does after each
// rectangle.
std::vector<uint8_t> compress(const std::vector<uint8_t>& data) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
  std::vector<uint8_t> out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_SYNC_FLUSH) != Z_OK) std::abort();
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr std::array<int32_t, 4> kEncodings{0, 1, 5, 16};
  FuzzedDataProvider input(data, size);
  const auto width = input.ConsumeIntegralInRange<uint16_t>(1, 128);
  const auto height = input.ConsumeIntegralInRange<uint16_t>(1, 128);
  const int32_t encoding = kEncodings[input.ConsumeIntegralInRange<size_t>(0, kEncodings.size() - 1)];
  std::vector<uint8_t> sent = {0, 0};  // FramebufferUpdate
  put16(sent, 1);
  for (int i = 0; i < 4; ++i) put16(sent, input.ConsumeIntegralInRange<uint16_t>(0, 160));
  put32(sent, static_cast<uint32_t>(encoding));
  std::vector<uint8_t> body = input.ConsumeRemainingBytes<uint8_t>();
  if (encoding == 16) {
    body = compress(body);
    put32(sent, static_cast<uint32_t>(body.size()));
  }
  sent.insert(sent.end(), body.begin(), body.end());
  korvane::fuzz::read_server_messages(width, height, sent);
  return 0;
}
