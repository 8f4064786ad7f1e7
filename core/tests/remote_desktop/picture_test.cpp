// Recording pictures: scaling, the digest that skips unchanged pictures, the
// JPEG inside, and the archive around it, through the export the GUI calls.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <tuple>
#include <vector>

#include "backup/archive.h"
#include "backup/keys.h"
#include "remote_desktop/picture.h"
#include "support/fake_gui.h"
#include "text_helpers.h"
#include "util/files.h"

namespace korvane {
namespace {

// A picture whose colour changes across it, so scaling and JPEG both show.
std::vector<uint8_t> gradient(uint16_t width, uint16_t height, uint8_t alpha = 255) {
  // Four bytes per pixel in RGBA order; size_t{width} widens the product so it is computed in
  // size_t rather than int.
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (size_t y = 0; y < height; ++y) {
    for (size_t x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(y * width + x) * 4];
      // Red follows x and green follows y, from 0 up to just under 255, so neighbouring pixels
      // differ and both averaging and JPEG loss show up in the values.
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = 0x80;
      // The alpha parameter lets a test change only alpha and nothing else in the picture.
      p[3] = alpha;
    }
  }
  return pixels;
}

struct Keys {
  std::string public_key;
  crypto::X25519Key secret;
};

const Keys& keys() {
  // The key pair is generated once, on first use, and every test shares it, so each archive is
  // sealed to the public key and opened with the matching secret. EXPECT is used rather than
  // ASSERT because ASSERT cannot return from a lambda that yields a value.
  static const Keys k = [] {
    auto pair = backup::generate_keypair();
    EXPECT_TRUE(pair.ok());
    auto secret = backup::parse_private_key(pair->private_key);
    EXPECT_TRUE(secret.ok());
    return Keys{pair->public_key, *secret};
  }();
  return k;
}

// Calls the exported record function through test::call and returns its Reply. The tests below
// read kind 0 as success and kind 1 as an error, with the error text in payload.s.
test::Reply record(const std::vector<uint8_t>& pixels, uint16_t width, uint16_t height, std::string_view key,
                   std::string_view previous_digest, std::string_view job_id = "job-1") {
  return test::call([&](DartPort port) {
    wire_korvane_api_remote_desktop_record_picture(port, test::wire_bytes(pixels), width, height,
                                                   test::wire_text(job_id), test::wire_text(key),
                                                   test::wire_text(previous_digest));
  });
}

// Decrypts an archive with the shared secret and appends each plaintext part in order. The second
// callback closes the sink and has nothing to do. A failed read is reported, but the parts
// gathered so far are still returned.
std::vector<uint8_t> open_archive(const std::vector<uint8_t>& archive) {
  std::vector<uint8_t> plain;
  backup::ByteSink sink{[&](std::span<const uint8_t> part) -> Result<void> {
                          plain.insert(plain.end(), part.begin(), part.end());
                          return {};
                        },
                        []() -> Result<void> { return {}; }};
  auto total = backup::read_archive(files::memory_source(archive), sink, keys().secret);
  EXPECT_TRUE(total.ok()) << (total.ok() ? "" : total.error());
  return plain;
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The header is read first so the buffer can hold width*height RGB bytes. The pitch of 0 means
// rows are packed at width*3.
Decoded decode_jpeg(const std::vector<uint8_t>& jpeg) {
  Decoded out;
  tjhandle decoder = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                                &colourspace),
            0);
  out.rgb.resize(size_t(out.width) * out.height * 3);
  EXPECT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0),
            0);
  tjDestroy(decoder);
  return out;
}

TEST(PictureSize, FitsTheLongerSideIntoTheLimit) {
  using Size = std::tuple<uint16_t, uint16_t>;
  // 1920x1080 scales by 1280/1920 to exactly 1280x720. 3000x100 gives 100*1280/3000 = 42.67, which
  // is expected as 43, so the short side rounds to nearest. A side of 1 never drops to 0. Pictures
  // already within 1280 are unchanged.
  const std::vector<std::pair<Size, Size>> cases = {
      {{1920, 1080}, {1280, 720}}, {{3000, 100}, {1280, 43}}, {{1280, 1024}, {1280, 1024}},
      {{1, 5000}, {1, 1280}},      {{5000, 1}, {1280, 1}},    {{65535, 65535}, {1280, 1280}},
  };
  for (const auto& [in, want] : cases) {
    auto [w, h] = picture::fit_size(std::get<0>(in), std::get<1>(in), 1280);
    EXPECT_EQ(Size(w, h), want) << std::get<0>(in) << "x" << std::get<1>(in);
  }
  // A limit of 0 turns scaling off rather than shrinking the picture to nothing.
  EXPECT_EQ(picture::fit_size(3000, 2000, 0), std::make_pair(uint16_t{3000}, uint16_t{2000}));
}

TEST(PictureSize, DownscaleAveragesEachBoxRoundingHalfUp) {
  // Red 1 and 2 average to 1.5, which rounds up.
  Bytes two = picture::downscale(std::vector<uint8_t>{1, 10, 0, 255, 2, 11, 0, 255}, 2, 1, 1, 1);
  // Green 10 and 11 give 10.5, which also rounds up to 11, and an alpha of 255 averages to itself.
  EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.end()), (std::vector<uint8_t>{2, 11, 0, 255}));

  // 3x2 to 2x1: the columns split as [0,1) and [1,3), both rows in each box.
  const std::vector<uint8_t> src = {
      10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0,  //
      50, 0, 0, 0, 60, 0, 0, 0, 70, 0, 0, 0,
  };
  Bytes out = picture::downscale(src, 3, 2, 2, 1);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], 30);  // (10 + 50) / 2
  EXPECT_EQ(out[4], 45);  // (20 + 30 + 60 + 70) / 4
}

TEST(RecordPicture, LargePictureIsScaledEncodedAndSealed) {
  const auto pixels = gradient(1920, 1080);
  auto reply = record(pixels, 1920, 1080, keys().public_key, "");
  // Success carries four items: the sealed archive, the stored width and height, and the hex
  // digest.
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  const auto& rec = reply.payload;
  ASSERT_EQ(rec.items.size(), 4u);
  EXPECT_EQ(rec[1].i, 1280);
  EXPECT_EQ(rec[2].i, 720);

  // The digest covers the scaled picture with every alpha at 255.
  Bytes scaled = picture::downscale(pixels, 1920, 1080, 1280, 720);
  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(scaled.data(), scaled.size(), hash);
  EXPECT_EQ(rec[3].s, to_hex_lower(hash));

  // The archive decrypts to the JPEG itself, which must begin with the FF D8 start-of-image
  // marker.
  const auto jpeg = open_archive(rec[0].bytes);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  Decoded picture = decode_jpeg(jpeg);
  EXPECT_EQ(picture.width, 1280);
  EXPECT_EQ(picture.height, 720);
  // Quality 60 keeps a smooth gradient close: spot-check the centre pixel.
  const size_t centre = (size_t(360) * 1280 + 640) * 3;
  const uint8_t* src = &scaled[(size_t(360) * 1280 + 640) * 4];
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(picture.rgb[centre + c], src[c], 8) << "channel " << c;
}

TEST(RecordPicture, SmallPictureIsStoredUnscaled) {
  // 1280x1024 is already within the limit, so the width and height come back unchanged.
  auto reply = record(gradient(1280, 1024), 1280, 1024, keys().public_key, "");
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  EXPECT_EQ(reply.payload[1].i, 1280);
  EXPECT_EQ(reply.payload[2].i, 1024);
  Decoded picture = decode_jpeg(open_archive(reply.payload[0].bytes));
  EXPECT_EQ(picture.width, 1280);
  EXPECT_EQ(picture.height, 1024);
}

TEST(RecordPicture, UnchangedPictureIsSkippedByItsExactDigest) {
  const auto pixels = gradient(640, 480);
  auto first = record(pixels, 640, 480, keys().public_key, "");
  ASSERT_EQ(first.kind, 0) << first.payload.s;
  const std::string digest = first.payload[3].s;
  // 64 hex characters are the 32 bytes of a SHA-256.
  ASSERT_EQ(digest.size(), 64u);

  // Same picture: nothing to store, and the key is not even looked at.
  auto again = record(pixels, 640, 480, "not a key", digest);
  EXPECT_EQ(again.kind, 0) << again.payload.s;
  EXPECT_TRUE(again.payload.is_null());

  // Alpha is not part of the picture.
  auto other_alpha = record(gradient(640, 480, 7), 640, 480, keys().public_key, digest);
  EXPECT_EQ(other_alpha.kind, 0);
  EXPECT_TRUE(other_alpha.payload.is_null());

  // Digests compare exactly: an upper-case one stores the picture again.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stored = record(pixels, 640, 480, keys().public_key, upper);
  ASSERT_EQ(stored.kind, 0);
  ASSERT_FALSE(stored.payload.is_null());
  // The returned digest is the lower-case one, so the earlier comparison is plain string equality
  // with no case folding.
  EXPECT_EQ(stored.payload[3].s, digest);
}

TEST(RecordPicture, RefusesMissingPicturesAndUnusableKeys) {
  const auto pixels = gradient(4, 4);
  // This buffer has 63 bytes where a 4x4 picture needs 64.
  const std::vector<uint8_t> short_by_one(pixels.begin(), pixels.end() - 1);
  struct Case {
    std::vector<uint8_t> pixels;
    uint16_t width, height;
    std::string key;
    std::string error;
  };
  // Zero width, zero height and a buffer one byte short all give the same text. '%%%' fails base64
  // decoding, and 'AAAA' decodes to 3 bytes instead of the required 32.
  const std::vector<Case> cases = {
      {pixels, 0, 4, keys().public_key, "no picture to record"},
      {pixels, 4, 0, keys().public_key, "no picture to record"},
      {short_by_one, 4, 4, keys().public_key, "no picture to record"},
      {pixels, 4, 4, "%%%", "the recording key is not base64"},
      {pixels, 4, 4, "AAAA", "the recording key must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto reply = record(c.pixels, c.width, c.height, c.key, "");
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload.s, c.error) << c.width << "x" << c.height << " " << c.key;
  }
}

}  // namespace
}  // namespace korvane
