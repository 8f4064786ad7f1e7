/*
 * Decrypts recordings frame by frame through FrameReader, which holds the key, the nonce base, the
 * next index and two reused buffers. start() checks the key and the header. Each next() then reads
 * a length prefix and one frame, authenticates it, and hands back either its plaintext or how the
 * input ended. read_frames gathers the plaintext in memory, while decrypt_file streams it into a
 * replacement file that is installed only at the end.
 */
#include "recording_crypto/recording_internal.h"
#include "util/big_endian.h"

namespace korvane::recording_crypto {

namespace {

constexpr size_t kFileBuffer = 8192;

enum class Step { Plaintext, EndComplete, EndIncomplete };

// Reads a recording frame by frame from a source: the header's nonce base,
// the next index and whether the final frame has been seen.
class FrameReader {
 public:
  // Checks the key, then the header.
  static Result<FrameReader> start(std::span<const uint8_t> key, const files::ByteSource& source) {
    auto aes = aead_key(key);
    if (!aes) return Err{std::move(aes).error()};
    uint8_t header[kHeaderSize];
    auto got = files::read_full(source, header, sizeof header);
    if (!got) return Err{std::move(got).error()};
    // A file shorter than the header is rejected outright, not read as incomplete. Because
    // has_magic already passed, parse_header cannot fail, so its result is dereferenced unchecked.
    if (*got < kHeaderSize || !has_magic(header)) return Err{std::string("not an encrypted recording")};
    return FrameReader(std::move(*aes), *parse_header(header), source);
  }

  // The next frame's plaintext (then in plaintext()), or where the input ended.
  Result<Step> next() {
    // Once the final frame is seen, the source must be exhausted: even one more byte is an error,
    // not ignored.
    if (final_seen_) {
      uint8_t extra;
      auto more = source_(&extra, 1);
      if (!more) return Err{std::move(more).error()};
      if (*more > 0) return Err{std::string("unexpected data after the end of the recording")};
      return Step::EndComplete;
    }
    uint8_t length_bytes[4];
    auto got = files::read_full(source_, length_bytes, 4);
    if (!got) return Err{std::move(got).error()};
    // A missing or partial length prefix means the recording was cut off between frames, not
    // damaged.
    if (*got < 4) return Step::EndIncomplete;
    uint32_t length = get_be32(length_bytes);
    // The bounds are checked before the frame is read, which keeps it within frame_'s fixed size.
    if (length < crypto::kGcmTagSize || length > kMaxFrameLength) {
      return Err{std::string("damaged recording (bad frame length)")};
    }
    got = files::read_full(source_, frame_.data(), length);
    if (!got) return Err{std::move(got).error()};
    // A frame body cut short also counts as truncation, so a recording stopped mid-write reads
    // back to its last whole frame.
    if (*got < length) return Step::EndIncomplete;

    plain_length_ = length - crypto::kGcmTagSize;
    auto ciphertext = frame_.span().first(plain_length_);
    const uint8_t* tag = frame_.data() + plain_length_;
    auto nonce = frame_nonce(base_, index_);
    bool final = false;
    // Not in place: a failed first try must leave the ciphertext intact for
    // the second one with the final flag.
    if (!aes_.open(nonce, frame_aad(index_, false), ciphertext, tag, plain_.data())) {
      final = true;
      // The final flag is not stored in the frame. It is found by trying the non-final AAD and
      // then the final one, and whichever authenticates decides.
      if (!aes_.open(nonce, frame_aad(index_, true), ciphertext, tag, plain_.data())) {
        // Frame 0 is where the key is first tried. A later failure means a frame failed under a
        // key that already worked.
        return Err{std::string(index_ == 0 ? "cannot decrypt this recording (wrong key or damaged file)"
                                           : "damaged recording (a frame failed its check)")};
      }
    }
    // This check runs after the frame opened but before the increment, so the index never wraps
    // back to 0.
    if (index_ == 0xFFFFFFFFu) return Err{std::string("recording too large")};
    ++index_;
    // Setting final_seen_ makes the next call check for trailing data instead of reading another
    // frame.
    final_seen_ = final;
    return Step::Plaintext;
  }

  std::span<const uint8_t> plaintext() const { return plain_.span().first(plain_length_); }

 private:
  FrameReader(crypto::AesGcmKey aes, NonceBase base, const files::ByteSource& source)
      : aes_(std::move(aes)), base_(base), source_(source), frame_(kMaxFrameLength), plain_(kMaxFramePlaintext) {}

  crypto::AesGcmKey aes_;
  NonceBase base_;
  // This is a reference, so the source passed to start() must outlive the reader.
  const files::ByteSource& source_;
  // Both buffers are sized once to the frame maximums and reused for every frame.
  Bytes frame_;
  Bytes plain_;
  size_t plain_length_ = 0;
  uint32_t index_ = 0;
  bool final_seen_ = false;
};

Result<FfiDecryptedRecording> read_frames(std::span<const uint8_t> key, const files::ByteSource& source,
                                          bool allow_incomplete) {
  auto reader = FrameReader::start(key, source);
  if (!reader) return Err{std::move(reader).error()};
  FfiDecryptedRecording out;
  for (;;) {
    auto step = reader->next();
    if (!step) return Err{std::move(step).error()};
    if (*step == Step::Plaintext) {
      out.data.append(reader->plaintext());
      continue;
    }
    // When allowed, an incomplete end still returns every whole frame, with complete set to false.
    out.complete = *step == Step::EndComplete;
    if (!out.complete && !allow_incomplete) return Err{std::string("recording is incomplete")};
    return out;
  }
}

}  // namespace

Result<FfiDecryptedRecording> decrypt_bytes(std::span<const uint8_t> key, std::span<const uint8_t> data,
                                            bool allow_incomplete) {
  return read_frames(key, files::memory_source(data), allow_incomplete);
}

Result<FfiDecryptedRecording> decrypt_path(std::span<const uint8_t> key, const std::string& path,
                                           bool allow_incomplete) {
  auto input = files::InputFile::open(path, kFileBuffer);
  if (!input) return Err{"cannot open recording: " + input.error()};
  return read_frames(key, input->source(), allow_incomplete);
}

Result<bool> decrypt_file(std::span<const uint8_t> key, const std::string& input_path, const std::string& output_path,
                          bool allow_incomplete) {
  auto input = files::InputFile::open(input_path, kFileBuffer);
  if (!input) return Err{"cannot open " + input_path + ": " + input.error()};
  // The source is kept in a local so the reference FrameReader holds stays valid through the loop.
  auto source = input->source();
  auto reader = FrameReader::start(key, source);
  // The key and header are checked before the output is created, so these failures create no file.
  if (!reader) return Err{std::move(reader).error()};
  // Written beside the output and renamed over it once whole, so that a
  // failure leaves what was there, and the input may be the output.
  auto output = files::Replacement::create(output_path, files::Replacement::Access::Private,
                                           files::Replacement::Temporary::Part, kFileBuffer);
  if (!output) return Err{"cannot create " + output_path + ": " + output.error()};

  for (;;) {
    auto step = reader->next();
    // Returning before install() leaves the file at output_path as it was.
    if (!step) return Err{std::move(step).error()};
    if (*step == Step::Plaintext) {
      if (auto r = output->write(reader->plaintext()); !r) return Err{std::move(r).error()};
      continue;
    }
    const bool complete = *step == Step::EndComplete;
    if (!complete && !allow_incomplete) return Err{std::string("recording is incomplete")};
    // The file is completed first and then installed over the output.
    if (auto r = output->complete(); !r) return Err{std::move(r).error()};
    if (auto r = output->install(); !r) return Err{std::move(r).error()};
    return complete;
  }
}

}  // namespace korvane::recording_crypto
