/*
 * Builds and opens encrypted backup archives. write_archive makes an ephemeral X25519 key and
 * derives a wrap key from its shared secret with the recipient. It seals a random data key under
 * that wrap key, then lays out the magic, header length, JSON header, one sealed frame per chunk
 * and an empty end frame in a single allocation. read_archive reverses this from a byte source: it
 * checks the magic and header, unwraps the data key with the private key, then opens frames one by
 * one into a reused buffer. Each plaintext goes to the sink until the end frame.
 */
#include "backup/archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "backup/keys.h"
#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "util/big_blocks.h"
#include "util/big_endian.h"

namespace korvane::backup {

namespace {

constexpr std::string_view kMagic = "KORVBK1\n";
constexpr std::string_view kAlgorithm = "x25519-hkdf-sha256+aes-256-gcm";
// Additional data of the wrapped data key (19 bytes); writer and reader
// must agree.
constexpr std::string_view kWrapLabel = "korvane backup wrap";
static_assert(kWrapLabel.size() == 19);
// Wrapped key layout: the GCM nonce, then the 32-byte sealed data key, then its tag.
constexpr size_t kWrappedKeySize = crypto::kGcmNonceSize + 32 + crypto::kGcmTagSize;
constexpr size_t kNonceBaseSize = 8;
constexpr size_t kTag = crypto::kGcmTagSize;

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The 8 random base bytes followed by the frame index, big-endian. Index 5 ends in 00 00 00 05, so
// each frame of one archive gets its own nonce.
std::array<uint8_t, 12> frame_nonce(std::span<const uint8_t, kNonceBaseSize> base, uint32_t index) {
  std::array<uint8_t, 12> nonce;
  std::copy(base.begin(), base.end(), nonce.begin());
  put_be32(nonce.data() + kNonceBaseSize, index);
  return nonce;
}

// RFC 3339 in UTC with the fewest of 0, 3, 6 or 9 fraction digits that hold
// the time exactly, and "+00:00".
std::string rfc3339_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t t = secs.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Picks the shortest exact precision: 250000000 ns gives .250, 250001000 ns gives .250001, 1
    // ns gives .000000001, and a whole second adds no fraction.
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

// Seals one frame (length, ciphertext, tag) at `out`; gives the end of it.
uint8_t* seal_frame(const crypto::AesGcmKey& key, std::span<const uint8_t, kNonceBaseSize> nonce_base,
                    std::span<const uint8_t> chunk, uint32_t index, uint8_t* out) {
  // The index is the additional data as well as part of the nonce, which ties each frame to its
  // position.
  uint8_t aad[4];
  put_be32(aad, index);
  // The length prefix counts ciphertext plus tag. A full chunk gives kChunkSize + tag, the largest
  // the reader takes, and the empty end frame gives just the tag length.
  put_be32(out, static_cast<uint32_t>(chunk.size() + kTag));
  uint8_t* ciphertext = out + 4;
  // nullptr on a sealing failure; write_archive's loop stops at a null `at`.
  if (!key.seal(frame_nonce(nonce_base, index), aad, chunk, ciphertext, ciphertext + chunk.size())) return nullptr;
  return ciphertext + chunk.size() + kTag;
}

// The whole archive is one allocation, written once from front to back,
// with no zero fill that the cipher would overwrite. A large one is a
// mapping of its own offered huge pages (util/big_blocks): first touches of
// fresh memory, not the cipher, otherwise bound the writer.
Bytes output_block(size_t size) { return Bytes::adopt(static_cast<uint8_t*>(big_blocks::take(size)), size); }

// Fills the buffer from the source; the part name says where the input
// ended too early.
Result<void> read_exact(const files::ByteSource& source, uint8_t* out, size_t size, std::string_view part) {
  // A count below `size` means the source ended early, which is reported as a cut archive rather
  // than a read error.
  auto got = files::read_full(source, out, size);
  if (!got) return Err{"could not read the archive: " + got.error()};
  if (*got < size) return Err{fmt::format("the archive is cut short ({})", part)};
  return {};
}

// A base64 member of the header, by name.
Result<Bytes> header_field(const nlohmann::json& header, const char* name) {
  auto it = header.find(name);
  if (it == header.end() || !it->is_string()) return Err{fmt::format("the archive header has no {}", name)};
  auto decoded = crypto::base64_decode(it->get_ref<const std::string&>());
  if (!decoded) return Err{fmt::format("the archive header's {} is not base64", name)};
  return decoded;
}

}  // namespace

Result<Bytes> write_archive(std::string_view job_id, std::string_view recipient_public_key,
                            std::span<const uint8_t> data) {
  const std::string rng_failed = "random number generator failed";
  // The recipient key must decode to exactly 32 raw bytes before any key exchange.
  auto recipient = decode_key_text(recipient_public_key);
  if (!recipient) return Err{std::string("the recording key is not base64")};
  if (recipient->size() != 32) return Err{std::string("the recording key must be 32 bytes")};
  std::span<const uint8_t, 32> recipient_key(recipient->data(), 32);

  // The ephemeral public half goes in the header as epk. The shared secret, passed with both
  // public keys, gives the wrap key; the reader derives the same key from its private key and epk.
  crypto::X25519Key ephemeral;
  if (!crypto::fill_random(ephemeral)) return Err{rng_failed};
  auto epk = crypto::x25519_public(ephemeral);
  if (!epk) return Err{rng_failed};
  auto shared = crypto::x25519_shared(ephemeral, recipient_key);
  if (!shared) return Err{std::string("the recording key is not usable")};
  auto wrap_key = crypto::AesGcmKey::create(derive_wrap_key(*shared, *epk, recipient_key));

  crypto::X25519Key data_key;
  uint8_t wrapped[kWrappedKeySize];
  std::array<uint8_t, kNonceBaseSize> nonce_base;
  // The data key is 32 random bytes used as the AES-256 key. The front of `wrapped` gets a random
  // nonce for sealing it.
  if (!crypto::fill_random(data_key) || !crypto::fill_random({wrapped, crypto::kGcmNonceSize})) return Err{rng_failed};
  // Seals the data key with kWrapLabel as additional data: ciphertext after the nonce, then the
  // tag. read_archive opens it with the same label.
  if (!wrap_key || !wrap_key->seal({wrapped, crypto::kGcmNonceSize}, as_bytes(kWrapLabel), data_key,
                                   wrapped + crypto::kGcmNonceSize, wrapped + crypto::kGcmNonceSize + 32)) {
    return Err{std::string("encryption failed")};
  }
  if (!crypto::fill_random(nonce_base)) return Err{rng_failed};

  // Ceiling division: 2.5 MiB gives 3 frames, while empty data gives 0 frames, and then only the
  // end frame is written.
  const size_t frames = (data.size() + kChunkSize - 1) / kChunkSize;
  // Frame indexes are 32-bit, and the end frame takes index `frames`, so that count must fit too.
  if (frames > 0xFFFFFFFFu) return Err{std::string("too much data")};

  nlohmann::ordered_json header;
  header["v"] = 1;
  header["alg"] = kAlgorithm;
  header["epk"] = crypto::base64_encode(*epk);
  header["wrapped_key"] = crypto::base64_encode(wrapped);
  header["nonce_base"] = crypto::base64_encode(nonce_base);
  header["job_id"] = std::string(job_id);
  header["created_at"] = rfc3339_now();
  // Compact dump; invalid UTF-8 in job_id is replaced instead of throwing.
  std::string header_text = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The reader refuses longer headers, so such an archive could never be
  // opened: refuse it here rather than hand out an unreadable archive.
  if (header_text.size() > kMaxHeaderLength) return Err{std::string("the archive header is too long")};

  auto data_aes = crypto::AesGcmKey::create(data_key);
  if (!data_aes) return Err{std::string("encryption failed")};
  // Exact size: magic, length word, header, all plaintext, and for each data frame plus the end
  // frame a length word and a tag. For 2.5 MiB that is 3 + 1 = 4 times (4 + tag) on top of the
  // data.
  Bytes out = output_block(kMagic.size() + 4 + header_text.size() + data.size() + (frames + 1) * (4 + kTag));
  uint8_t* at = std::copy(kMagic.begin(), kMagic.end(), out.data());
  put_be32(at, static_cast<uint32_t>(header_text.size()));
  at = std::copy(header_text.begin(), header_text.end(), at + 4);
  uint32_t index = 0;
  // Also stops once a frame fails to seal and `at` has become null.
  for (size_t offset = 0; offset < data.size() && at; offset += kChunkSize, ++index) {
    at = seal_frame(*data_aes, nonce_base, data.subspan(offset, std::min(kChunkSize, data.size() - offset)), index, at);
  }
  // The empty end frame takes the next index, so it only authenticates as the last frame.
  if (at) at = seal_frame(*data_aes, nonce_base, {}, index, at);
  if (!at) return Err{std::string("encryption failed")};
  return out;
}

Result<uint64_t> read_archive(const files::ByteSource& source, const ByteSink& sink,
                              std::span<const uint8_t, 32> private_key) {
  uint8_t magic[8];
  if (auto r = read_exact(source, magic, sizeof magic, "header"); !r) return Err{std::move(r).error()};
  // The fixed 8-byte magic is checked before anything else is read.
  if (!std::equal(kMagic.begin(), kMagic.end(), magic)) return Err{std::string("this is not a Korvane backup archive")};

  const std::string damaged_header = "the archive header is damaged";
  uint8_t length[4];
  if (auto r = read_exact(source, length, 4, "header"); !r) return Err{std::move(r).error()};
  uint32_t header_length = get_be32(length);
  // Zero and over-limit lengths are refused before the header buffer is allocated.
  if (header_length < 1 || header_length > kMaxHeaderLength) return Err{damaged_header};
  Bytes header_text(header_length);
  if (auto r = read_exact(source, header_text.data(), header_length, "header"); !r) return Err{std::move(r).error()};
  // A non-throwing parse: bad JSON gives a discarded value instead of an exception.
  auto header = nlohmann::json::parse(header_text.view(), nullptr, false);
  if (header.is_discarded()) return Err{damaged_header};

  // Only version 1 is accepted. A missing or non-unsigned "v" is reported the same way as a newer
  // version.
  bool version_one = header.is_object() && header.contains("v") && header["v"].is_number_unsigned() &&
                     header["v"].get<uint64_t>() == 1;
  if (!version_one) return Err{std::string("this archive was made by a newer version of Korvane")};
  auto epk = header_field(header, "epk");
  if (!epk) return Err{std::move(epk).error()};
  auto wrapped = header_field(header, "wrapped_key");
  if (!wrapped) return Err{std::move(wrapped).error()};
  auto nonce_base = header_field(header, "nonce_base");
  if (!nonce_base) return Err{std::move(nonce_base).error()};
  if (epk->size() != 32 || wrapped->size() != kWrappedKeySize || nonce_base->size() != kNonceBaseSize) {
    return Err{damaged_header};
  }
  std::span<const uint8_t, 32> epk_key(epk->data(), 32);
  std::span<const uint8_t, kNonceBaseSize> base(nonce_base->data(), kNonceBaseSize);

  // Recomputes the recipient's public key from the private key, so derive_wrap_key gets the same
  // three inputs the writer used.
  auto recipient = crypto::x25519_public(private_key);
  auto shared = crypto::x25519_shared(private_key, epk_key);
  if (!recipient || !shared) return Err{std::string("the archive's key exchange is invalid")};
  auto wrap_key = crypto::AesGcmKey::create(derive_wrap_key(*shared, epk_key, *recipient));
  crypto::X25519Key data_key;
  const uint8_t* sealed = wrapped->data() + crypto::kGcmNonceSize;
  // A key from another job fails GCM authentication here instead of yielding a wrong data key.
  if (!wrap_key || !wrap_key->open(wrapped->span().first(crypto::kGcmNonceSize), as_bytes(kWrapLabel), {sealed, 32},
                                   sealed + 32, data_key.data())) {
    return Err{std::string("this key does not open the archive (it belongs to another backup job)")};
  }
  auto data_aes = crypto::AesGcmKey::create(data_key);
  if (!data_aes) return Err{std::string("this key does not open the archive (it belongs to another backup job)")};

  // One frame-sized buffer, reused for every frame and decrypted in place, keeps memory flat
  // whatever the archive's size.
  Bytes frame(kMaxFrameLength);
  uint64_t total = 0;
  for (uint32_t index = 0;; ++index) {
    auto got = files::read_full(source, length, 4);
    if (!got) return Err{"could not read the archive: " + got.error()};
    // Input that ends at a frame boundary without the empty frame is a cut archive.
    if (*got < 4) return Err{std::string("the archive has no end marker — it was cut short")};
    uint32_t frame_length = get_be32(length);
    // A length below the tag or above one chunk plus tag is refused; this also bounds the read
    // into `frame`.
    if (frame_length < kTag || frame_length > kMaxFrameLength) {
      return Err{std::string("the archive is damaged (bad frame length)")};
    }
    if (auto r = read_exact(source, frame.data(), frame_length, "frame"); !r) return Err{std::move(r).error()};
    uint8_t aad[4];
    put_be32(aad, index);
    size_t plain_length = frame_length - kTag;
    // The nonce and additional data come from the expected index, so a reordered, repeated or
    // dropped frame fails to open.
    if (!data_aes->open(frame_nonce(base, index), aad, frame.span().first(plain_length), frame.data() + plain_length,
                        frame.data())) {
      return Err{std::string("the archive is damaged (a frame does not decrypt)")};
    }
    // The empty frame is the end marker. One more byte is read and must not exist, so trailing
    // data is refused before the sink is flushed.
    if (plain_length == 0) {
      uint8_t extra;
      auto more = source(&extra, 1);
      if (!more) return Err{"could not read the archive: " + more.error()};
      if (*more > 0) return Err{std::string("the archive has data after its end marker")};
      if (auto r = sink.flush(); !r) return Err{"could not write the output: " + r.error()};
      return total;
    }
    if (auto r = sink.write(frame.span().first(plain_length)); !r) return Err{"could not write the output: " + r.error()};
    total += plain_length;
    // Stops before the index would wrap past 32 bits and reuse a nonce.
    if (index == 0xFFFFFFFFu) return Err{std::string("the archive is too large")};
  }
}

}  // namespace korvane::backup
