/*
 * Encrypts recordings as a header carrying a random nonce base, followed by frames that each hold
 * a big-endian 32-bit length, the AES-GCM ciphertext and the tag. Each frame's nonce comes from
 * frame_nonce with the base and the frame index, and its associated data from frame_aad with the
 * index and the final flag. seal_frame seals one frame against a header made by new_header, with
 * the caller choosing the index and flag. encrypt_bytes splits a buffer into kMaxFramePlaintext
 * chunks. encrypt_file streams a file the same way into a replacement file that is installed only
 * once it is complete.
 */
#include <algorithm>

#include "crypto/random.h"
#include "recording_crypto/recording_internal.h"
#include "util/big_endian.h"

namespace korvane::recording_crypto {

namespace {

// Buffer size given to both the input file and the replacement output file.
constexpr size_t kFileBuffer = 8192;

// Appends BE32(length) || ciphertext || tag of one frame.
bool append_frame(const crypto::AesGcmKey& key, const NonceBase& base, uint32_t index, bool final,
                  std::span<const uint8_t> plaintext, Bytes& out) {
  // The prefix counts the ciphertext, which is as long as the plaintext, plus the tag, but not the
  // 4 prefix bytes themselves.
  const size_t length = plaintext.size() + crypto::kGcmTagSize;
  size_t at = out.size();
  // Grows the output in place so seal writes straight into it; bytes before `at` are kept, which
  // lets frames be appended after a header.
  out.resize(at + 4 + length);
  uint8_t* p = out.data() + at;
  put_be32(p, static_cast<uint32_t>(length));
  // The ciphertext goes right after the prefix, and the tag right after the ciphertext.
  return key.seal(frame_nonce(base, index), frame_aad(index, final), plaintext, p + 4, p + 4 + plaintext.size());
}

// Each call gives a fresh base, so each recording gets its own; a failed random fill is reported
// rather than using an unfilled base.
Result<NonceBase> new_nonce_base() {
  NonceBase base;
  if (!crypto::fill_random(base)) return Err{std::string("random generator failed")};
  return base;
}

}  // namespace

Result<Bytes> new_header() {
  auto base = new_nonce_base();
  if (!base) return Err{std::move(base).error()};
  return header_bytes(*base);
}

// The size is checked before any key or header parsing; the base is recovered from the caller's
// header so that frames sealed one by one share it.
Result<Bytes> seal_frame(std::span<const uint8_t> key, std::span<const uint8_t> header, uint32_t index, bool final,
                         std::span<const uint8_t> plaintext) {
  if (plaintext.size() > kMaxFramePlaintext) return Err{std::string("frame too large")};
  auto aes = aead_key(key);
  if (!aes) return Err{std::move(aes).error()};
  auto base = parse_header(header);
  if (!base) return Err{std::move(base).error()};
  Bytes frame;
  frame.reserve(4 + plaintext.size() + crypto::kGcmTagSize);
  if (!append_frame(*aes, *base, index, final, plaintext, frame)) return Err{std::string("encryption failed")};
  return frame;
}

Result<Bytes> encrypt_bytes(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  auto aes = aead_key(key);
  if (!aes) return Err{std::move(aes).error()};
  auto base = new_nonce_base();
  if (!base) return Err{std::move(base).error()};
  // An empty input is still one (empty, final) frame.
  const size_t chunks = std::max<size_t>(1, (data.size() + kMaxFramePlaintext - 1) / kMaxFramePlaintext);
  // The highest index, chunks - 1, must fit in uint32_t; for example, 2.5 chunks' worth of data
  // gives 3 chunks with indices 0 to 2.
  if (chunks - 1 > 0xFFFFFFFFu) return Err{std::string("recording too large")};
  Bytes out = header_bytes(*base);
  out.reserve(kHeaderSize + data.size() + chunks * (4 + crypto::kGcmTagSize));
  for (size_t k = 0; k < chunks; ++k) {
    size_t offset = k * kMaxFramePlaintext;
    // The last chunk takes the remainder; empty data gives offset 0 and an empty span.
    auto chunk = data.subspan(offset, std::min(kMaxFramePlaintext, data.size() - offset));
    if (!append_frame(*aes, *base, static_cast<uint32_t>(k), k + 1 == chunks, chunk, out)) {
      return Err{std::string("encryption failed")};
    }
  }
  return out;
}

Result<void> encrypt_file(std::span<const uint8_t> key, const std::string& input_path,
                          const std::string& output_path) {
  auto aes = aead_key(key);
  if (!aes) return Err{std::move(aes).error()};
  auto input = files::InputFile::open(input_path, kFileBuffer);
  if (!input) return Err{"cannot open " + input_path + ": " + input.error()};
  auto base = new_nonce_base();
  if (!base) return Err{std::move(base).error()};
  // Written beside the output and renamed over it once whole: an earlier
  // recording there survives any failure, and the input may be the output.
  auto output = files::Replacement::create(output_path, files::Replacement::Access::Shared,
                                           files::Replacement::Temporary::Part, kFileBuffer);
  if (!output) return Err{"cannot create " + output_path + ": " + output.error()};
  if (auto r = output->write(header_bytes(*base).span()); !r) return r;

  // The chunk after the current one is read ahead, so that a full last
  // chunk is known to be the last and sealed as final.
  auto source = input->source();
  // Both buffers hold a full chunk and are swapped rather than copied.
  Bytes current(kMaxFramePlaintext), ahead(kMaxFramePlaintext), frame;
  frame.reserve(4 + kMaxFrameLength);
  auto got = files::read_full(source, current.data(), current.size());
  if (!got) return Err{std::move(got).error()};
  size_t current_size = *got;
  for (uint32_t index = 0;; ++index) {
    size_t ahead_size = 0;
    // A short chunk is already known to be the last, so reading ahead only happens after a full
    // one.
    if (current_size == kMaxFramePlaintext) {
      auto next = files::read_full(source, ahead.data(), ahead.size());
      if (!next) return Err{std::move(next).error()};
      ahead_size = *next;
    }
    // For input of exactly two full chunks, frame 0 sees a full chunk ahead and is not final,
    // while frame 1 sees 0 bytes ahead and is final; empty input gives one empty final frame.
    const bool final = current_size < kMaxFramePlaintext || ahead_size == 0;
    frame.clear();
    if (!append_frame(*aes, *base, index, final, current.span().first(current_size), frame)) {
      return Err{std::string("encryption failed")};
    }
    if (auto r = output->write(frame.span()); !r) return r;
    if (final) break;
    // Stops before the index would wrap back to 0.
    if (index == 0xFFFFFFFFu) return Err{std::string("recording too large")};
    std::swap(current, ahead);
    current_size = ahead_size;
  }
  // The temporary file is finished before it is installed over output_path.
  if (auto r = output->complete(); !r) return r;
  return output->install();
}

}  // namespace korvane::recording_crypto
