// Backup archives: the key agreement primitives against their RFC vectors,
// the archive layout, every way an archive can be damaged, and the file
// export with its ".part" discipline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/keys.h"
#include "crypto/base64.h"
#include "crypto/x25519.h"
#include "support/fake_gui.h"
#include "support/hex.h"
#include "support/temp_dir.h"
#include "text_helpers.h"

namespace korvane {
namespace {

using test::from_hex;
namespace fs = std::filesystem;

// Views the first 32 bytes of a Bytes as the fixed-extent span the X25519 calls take; every caller
// here passes a decoded 32-byte key.
std::span<const uint8_t, 32> key32(const Bytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }

// RFC 7748, section 6.1.
TEST(X25519, Rfc7748Vectors) {
  Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = crypto::x25519_public(key32(alice));
  auto bob_pub = crypto::x25519_public(key32(bob));
  // Both results are dereferenced below, so a failure here stops the test first.
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(to_hex_lower(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex_lower(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = crypto::x25519_shared(key32(alice), *bob_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(to_hex_lower(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // The exchange is symmetric: Bob's scalar with Alice's public key must give the same secret as
  // the other way round.
  EXPECT_EQ(crypto::x25519_shared(key32(bob), *alice_pub), shared);
  // A low-order peer key gives the all-zero secret, which is refused.
  EXPECT_FALSE(crypto::x25519_shared(key32(alice), crypto::X25519Key{}));
}

// RFC 5869, test cases 1 and 3.
TEST(Hkdf, Rfc5869Vectors) {
  // Both test cases ask for 42 bytes of output, so one buffer serves both, and hkdf_sha256 fills
  // it to its full size.
  uint8_t okm[42];
  ASSERT_TRUE(crypto::hkdf_sha256(from_hex("000102030405060708090a0b0c").span(),
                                  from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b").span(),
                                  from_hex("f0f1f2f3f4f5f6f7f8f9").span(), okm));
  EXPECT_EQ(to_hex_lower(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3 has an empty salt and empty info, passed as empty spans; it fully overwrites the
  // bytes left from case 1.
  ASSERT_TRUE(crypto::hkdf_sha256({}, from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b").span(), {}, okm));
  EXPECT_EQ(to_hex_lower(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Holds both text forms from generate_keypair and the 32-byte secret parsed back from the private
// text, so a test can drive either read_archive directly or the file export.
struct KeyPair {
  std::string public_key, private_key;
  crypto::X25519Key secret;
};

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot return from a function that returns
// a value.
KeyPair new_pair() {
  auto pair = backup::generate_keypair();
  EXPECT_TRUE(pair);
  auto secret = backup::parse_private_key(pair->private_key);
  EXPECT_TRUE(secret);
  return {pair->public_key, pair->private_key, *secret};
}

// Deterministic filler: 131 is odd, so i*131 walks through all 256 byte values in any 256 indexes,
// and i>>12 shifts that walk by one every 4096 bytes (i=0 gives 0, i=4096 gives 1).
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  return b;
}

// Decrypts an in-memory archive into a Bytes: the sink's write callback appends each piece and its
// second callback does nothing. On success it checks that the count read_archive returns matches
// the bytes delivered; on failure it passes the reader's error text on unchanged.
Result<Bytes> read_back(const Bytes& archive, const crypto::X25519Key& secret) {
  Bytes out;
  backup::ByteSink sink{[&](std::span<const uint8_t> d) -> Result<void> {
                          out.append(d);
                          return {};
                        },
                        []() -> Result<void> { return {}; }};
  auto total = backup::read_archive(files::memory_source(archive.span()), sink, secret);
  if (!total) return Err{std::move(total).error()};
  EXPECT_EQ(*total, out.size());
  return out;
}

// Big-endian read of four bytes at `at`; for example, bytes 00 10 00 10 give 0x100010.
uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Offsets of the frames (their length fields) after the header.
std::vector<size_t> frame_offsets(const Bytes& archive) {
  std::vector<size_t> at;
  // The first frame starts after the 8-byte magic, the 4-byte header length and the header itself;
  // each frame then takes 4 bytes plus its stored length. With a 300-byte header, the first frame
  // is at 312, and a full frame of length 0x100010 moves pos on by 0x100014.
  for (size_t pos = 12 + be32(archive, 8); pos < archive.size(); pos += 4 + be32(archive, pos)) at.push_back(pos);
  return at;
}

TEST(BackupKeys, PairsAndPrivateKeyTexts) {
  auto pair = backup::generate_keypair();
  ASSERT_TRUE(pair);
  // 44 characters is the padded base64 of 32 bytes; 64 characters is the base64 of 48 bytes.
  EXPECT_EQ(pair->public_key.size(), 44u);
  EXPECT_EQ(pair->private_key.size(), 64u);
  auto secret = backup::parse_private_key(pair->private_key);
  ASSERT_TRUE(secret);
  // Ties the two texts together: the public text is exactly the base64 of the public key computed
  // from the parsed secret.
  EXPECT_EQ(crypto::base64_encode(*crypto::x25519_public(*secret)), pair->public_key);
  // Surrounding white space and the raw 32-byte form are accepted too.
  EXPECT_EQ(*backup::parse_private_key("\n  " + pair->private_key + "\r\n"), *secret);
  // The bare base64 of the 32 secret bytes parses to the same secret as the longer private text.
  EXPECT_EQ(*backup::parse_private_key(crypto::base64_encode(*secret)), *secret);

  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"not base64!", "the backup key is not valid base64"},
      {crypto::base64_encode(Bytes(31).span()), "the backup key is not an X25519 private key"},
      // An Ed25519 PKCS#8 key: right shape, other algorithm.
      {"MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC", "the backup key is not an X25519 private key"},
      // The X25519 identifier with too few secret bytes after it.
      {crypto::base64_encode(from_hex("302e020100300506032b656e04220420aabb").span()),
       "the backup key is not an X25519 private key"},
  };
  // error() is read directly, so each case must fail for the comparison to mean anything.
  for (const auto& c : cases) EXPECT_EQ(backup::parse_private_key(c.text).error(), c.error) << c.text;
}

TEST(BackupArchive, LayoutOfFramesAndHeader) {
  auto pair = new_pair();
  // An archive with no plaintext, used to measure the fixed parts of the layout.
  auto empty = backup::write_archive("job-7", pair.public_key, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->view().substr(0, 8), "KORVBK1\n");
  const uint32_t header_length = be32(*empty, 8);
  // 20 is the end marker: a 4-byte length field plus a 16-byte frame that carries no plaintext.
  EXPECT_EQ(empty->size(), 12 + header_length + 20) << "only the end marker follows the header";
  EXPECT_EQ(read_back(*empty, pair.secret)->size(), 0u);

  // ordered_json keeps the keys in their written order, which the key list below depends on.
  auto header = nlohmann::ordered_json::parse(empty->view().substr(12, header_length));
  std::vector<std::string> keys;
  for (auto& [k, v] : header.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "alg", "epk", "wrapped_key", "nonce_base", "job_id", "created_at"}));
  EXPECT_EQ(header["v"], 1);
  EXPECT_EQ(header["alg"], "x25519-hkdf-sha256+aes-256-gcm");
  EXPECT_EQ(header["job_id"], "job-7");
  // The wrapped key must decode to exactly 60 bytes.
  EXPECT_EQ(crypto::base64_decode(header["wrapped_key"].get<std::string>())->size(), 60u);
  std::string created = header["created_at"];
  // created_at must be in UTC with an explicit offset, and 'T' must sit at index 10, straight
  // after the YYYY-MM-DD date.
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  EXPECT_EQ(created[10], 'T');
  // The stored header must equal the re-serialized parse: compact JSON with no spaces, in the same
  // key order.
  EXPECT_EQ(empty->view().substr(12, header_length), header.dump()) << "compact JSON";

  // Exactly 1 MiB is one full frame and the end marker; one byte more
  // opens a second data frame.
  for (size_t n : {size_t{0x100000}, size_t{0x100001}, size_t{3 * 0x100000 + 5}}) {
    Bytes data = pattern(n);
    auto archive = backup::write_archive("j", pair.public_key, data.span());
    ASSERT_TRUE(archive);
    auto frames = frame_offsets(*archive);
    // Ceiling division: 0x100000 gives 1 data frame, 0x100001 gives 2, and 3*0x100000+5 gives 4;
    // the end marker adds one more offset.
    size_t data_frames = (n + 0xFFFFF) / 0x100000;
    ASSERT_EQ(frames.size(), data_frames + 1) << n;
    // A full frame stores 0x100010, that is 1 MiB of plaintext plus 16 bytes.
    EXPECT_EQ(be32(*archive, frames[0]), 0x100010u);
    EXPECT_EQ(be32(*archive, frames.back()), 16u);
    EXPECT_EQ(*read_back(*archive, pair.secret), data);
  }
}

TEST(BackupArchive, WriterRefusesBadKeysAndOverlongHeaders) {
  auto pair = new_pair();
  // Each bad recording key gets its own text: not base64, wrong length, and right length but
  // refused.
  EXPECT_EQ(backup::write_archive("j", "***", {}).error(), "the recording key is not base64");
  EXPECT_EQ(backup::write_archive("j", crypto::base64_encode(Bytes(31).span()), {}).error(),
            "the recording key must be 32 bytes");
  EXPECT_EQ(backup::write_archive("j", crypto::base64_encode(Bytes(32).span()), {}).error(),
            "the recording key is not usable");
  // Surrounding white space around the public key text is accepted.
  EXPECT_TRUE(backup::write_archive("j", " " + pair.public_key + "\n", {}));
  // A job id that would push the header past what any reader accepts.
  EXPECT_EQ(backup::write_archive(std::string(70000, 'x'), pair.public_key, {}).error(),
            "the archive header is too long");
}

// Replaces the header of an archive by what `edit` makes of it.
Bytes with_header(const Bytes& archive, const std::function<void(nlohmann::ordered_json&)>& edit) {
  // Keeps the 8-byte magic, writes a new big-endian length for the edited JSON, and copies every
  // byte after the old header unchanged. Because dump() yields compact JSON of a possibly
  // different size, the length is recomputed rather than reused.
  uint32_t n = be32(archive, 8);
  auto header = nlohmann::ordered_json::parse(archive.view().substr(12, n));
  edit(header);
  std::string text = header.dump();
  Bytes out(archive.data(), 8);
  uint32_t len = static_cast<uint32_t>(text.size());
  out.append(Bytes{static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                   static_cast<uint8_t>(len)}
                 .span());
  out.append(Bytes(text).span());
  out.append(archive.span().subspan(12 + n));
  return out;
}

// Takes the archive by value and returns the patched copy, so the shared archive is never changed.
Bytes set_be32(Bytes b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
  return b;
}

// name labels failures, apply turns the intact archive into a damaged copy, and error is the exact
// text the reader must report.
struct Damage {
  std::string name;
  std::function<Bytes(const Bytes&)> apply;
  std::string error;
};

std::vector<Damage> damages() {
  // cut(20) removes exactly the end marker; cut(5) leaves its length field and 11 of its 16 bytes.
  auto cut = [](size_t n) { return [n](const Bytes& a) { return Bytes(a.data(), a.size() - n); }; };
  auto header_edit = [](std::function<void(nlohmann::ordered_json&)> f) {
    return [f](const Bytes& a) { return with_header(a, f); };
  };
  // Flips the low bit of one byte, at an offset computed from the archive itself.
  auto flip = [](std::function<size_t(const Bytes&)> where) {
    return [where](const Bytes& a) {
      Bytes b = a;
      b[where(a)] ^= 0x01;
      return b;
    };
  };
  // Frame offsets here assume the suite's archive: two full frames, a 1000-byte frame and the end
  // marker, giving four offsets. Some cases pin how the reader decides: a float 1.0 or a
  // non-object header counts as a newer version; a cut length field counts as a missing end
  // marker; and swapped frames, or an end marker moved to the wrong place, fail decryption.
  return {
      {"end marker removed", cut(20), "the archive has no end marker — it was cut short"},
      {"cut inside the end marker", cut(5), "the archive is cut short (frame)"},
      {"cut inside a length field", [](const Bytes& a) { return Bytes(a.data(), frame_offsets(a)[1] + 2); },
       "the archive has no end marker — it was cut short"},
      {"cut inside the header", [](const Bytes& a) { return Bytes(a.data(), 30); }, "the archive is cut short (header)"},
      {"cut inside the magic", [](const Bytes& a) { return Bytes(a.data(), 5); }, "the archive is cut short (header)"},
      {"byte after the end marker", [](const Bytes& a) { Bytes b = a; b.push_back(0); return b; },
       "the archive has data after its end marker"},
      {"wrong magic", flip([](const Bytes&) { return size_t{6}; }), "this is not a Korvane backup archive"},
      {"header length 0", [](const Bytes& a) { return set_be32(a, 8, 0); }, "the archive header is damaged"},
      {"header length over 64 KiB", [](const Bytes& a) { return set_be32(a, 8, 65537); }, "the archive header is damaged"},
      {"header not JSON", flip([](const Bytes&) { return size_t{12}; }), "the archive header is damaged"},
      {"header not an object", header_edit([](auto& h) { h = nlohmann::ordered_json::array({1}); }),
       "this archive was made by a newer version of Korvane"},
      {"version 2", header_edit([](auto& h) { h["v"] = 2; }), "this archive was made by a newer version of Korvane"},
      {"version 1.0", header_edit([](auto& h) { h["v"] = 1.0; }), "this archive was made by a newer version of Korvane"},
      {"version missing", header_edit([](auto& h) { h.erase("v"); }), "this archive was made by a newer version of Korvane"},
      {"no epk", header_edit([](auto& h) { h.erase("epk"); }), "the archive header has no epk"},
      {"nonce base a number", header_edit([](auto& h) { h["nonce_base"] = 5; }), "the archive header has no nonce_base"},
      {"wrapped key not base64", header_edit([](auto& h) { h["wrapped_key"] = "a b"; }),
       "the archive header's wrapped_key is not base64"},
      {"epk of 31 bytes", header_edit([](auto& h) { h["epk"] = crypto::base64_encode(Bytes(31).span()); }),
       "the archive header is damaged"},
      {"low-order epk", header_edit([](auto& h) { h["epk"] = crypto::base64_encode(Bytes(32).span()); }),
       "the archive's key exchange is invalid"},
      {"wrapped key altered", header_edit([](auto& h) {
         // Flips a bit inside the 60 decoded bytes and re-encodes; the reader reports this with
         // the same wrong-key text as a key from another job.
         auto w = *crypto::base64_decode(h["wrapped_key"].template get<std::string>());
         w[20] ^= 1;
         h["wrapped_key"] = crypto::base64_encode(w.span());
       }),
       "this key does not open the archive (it belongs to another backup job)"},
      {"frame length over 1 MiB + 16", [](const Bytes& a) { return set_be32(a, frame_offsets(a)[0], 0x100011); },
       "the archive is damaged (bad frame length)"},
      {"frame length under 16", [](const Bytes& a) { return set_be32(a, frame_offsets(a)[0], 15); },
       "the archive is damaged (bad frame length)"},
      {"ciphertext byte flipped", flip([](const Bytes& a) { return frame_offsets(a)[1] + 4; }),
       "the archive is damaged (a frame does not decrypt)"},
      {"tag byte flipped", flip([](const Bytes& a) { return frame_offsets(a)[2] - 1; }),
       "the archive is damaged (a frame does not decrypt)"},
      {"end marker tag flipped", flip([](const Bytes& a) { return a.size() - 1; }),
       "the archive is damaged (a frame does not decrypt)"},
      {"frames swapped",
       [](const Bytes& a) {
         // The first two frames are full and equally long: swap them whole.
         auto f = frame_offsets(a);
         // Both copy_n calls read from the untouched `a`, so the swap needs no temporary; len
         // equals the second frame's length because both are full.
         Bytes b = a;
         size_t len = f[1] - f[0];
         std::copy_n(a.data() + f[1], len, b.data() + f[0]);
         std::copy_n(a.data() + f[0], len, b.data() + f[1]);
         return b;
       },
       "the archive is damaged (a frame does not decrypt)"},
      {"end marker dropped, data follows", [](const Bytes& a) {
         // The last data frame moved behind the end marker.
         auto f = frame_offsets(a);
         // Keeps everything before the last data frame, then the end marker, then that data frame.
         // The reader meets the end marker out of place, and the expected error is a decryption
         // failure, not trailing data.
         Bytes b(a.data(), f[f.size() - 2]);
         b.append(a.span().subspan(f.back()));
         b.append(a.span().subspan(f[f.size() - 2], f.back() - f[f.size() - 2]));
         return b;
       },
       "the archive is damaged (a frame does not decrypt)"},
  };
}

// The archive spans over 2 MiB, so it is written once per suite and shared through static pointers
// that are allocated in SetUpTestSuite and freed in TearDownTestSuite.
class BackupDamage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pair_ = new KeyPair(new_pair());
    // 2 MiB + 1000 bytes yields exactly the four frames that damages() indexes into.
    data_ = new Bytes(pattern(2 * 0x100000 + 1000));
    archive_ = new Bytes(*backup::write_archive("damage", pair_->public_key, data_->span()));
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete data_;
    delete archive_;
  }
  static KeyPair* pair_;
  static Bytes* data_;
  static Bytes* archive_;
};
KeyPair* BackupDamage::pair_;
Bytes* BackupDamage::data_;
Bytes* BackupDamage::archive_;

TEST_F(BackupDamage, EachDamageHasItsText) {
  // Proves the intact archive reads back first, so each failure below comes from its damage alone.
  ASSERT_EQ(*read_back(*archive_, pair_->secret), *data_);
  for (const auto& d : damages()) {
    auto r = read_back(d.apply(*archive_), pair_->secret);
    ASSERT_FALSE(r) << d.name;
    EXPECT_EQ(r.error(), d.error) << d.name;
  }
  // A fresh, unrelated key pair fails with the same text as an altered wrapped key.
  auto other = new_pair();
  EXPECT_EQ(read_back(*archive_, other.secret).error(),
            "this key does not open the archive (it belongs to another backup job)");
}

// ---- through the exports ----

using test::call;
using test::wire_text;

// Runs the exported decrypt through call; in the replies checked here, kind 0 carries the byte
// count in payload.i and kind 1 carries the error text in payload.s.
test::Reply decrypt_archive(const std::string& archive, const std::string& key, const std::string& output) {
  return call([&](DartPort p) {
    wire_korvane_api_backup_decrypt_archive(p, wire_text(archive), wire_text(key), wire_text(output));
  });
}

TEST_F(BackupDamage, FileExportLeavesNothingBehindOnFailure) {
  test::TempDir dir;
  const std::string out = dir.file("restored");
  for (const auto& d : damages()) {
    Bytes damaged = d.apply(*archive_);
    // The export must fail with the same text as read_archive, and must leave neither the output
    // nor its ".part" file.
    test::write_file(dir.file("archive"), {damaged.begin(), damaged.end()});
    auto r = decrypt_archive(dir.file("archive"), pair_->private_key, out);
    EXPECT_EQ(r.kind, 1) << d.name;
    EXPECT_EQ(r.payload.s, d.error) << d.name;
    EXPECT_FALSE(fs::exists(out)) << d.name;
    EXPECT_FALSE(fs::exists(out + ".part")) << d.name;
  }
  // An earlier output survives a failed run untouched.
  test::write_file(out, {1, 2, 3});
  // The archive without its 20-byte end marker: the export must fail and leave the earlier file's
  // three bytes unchanged.
  test::write_file(dir.file("archive"), {archive_->begin(), archive_->end() - 20});
  EXPECT_EQ(decrypt_archive(dir.file("archive"), pair_->private_key, out).kind, 1);
  EXPECT_EQ(test::read_file(out), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(BackupDamage, FileExportWritesAPrivateFileAndNeverFollowsALink) {
  test::TempDir dir;
  test::write_file(dir.file("archive"), {archive_->begin(), archive_->end()});
  const std::string out = dir.file("restored");
  // A link planted at the ".part" name must neither be written through nor
  // make the call fail for good.
  test::write_file(dir.file("victim"), {9});
  // The ".part" name is a symlink to another file, which must still hold its single byte
  // afterwards.
  fs::create_symlink(dir.file("victim"), out + ".part");
  // White space around the private key text is accepted by the export too.
  auto r = decrypt_archive(dir.file("archive"), "  " + pair_->private_key + "\n", out);
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_EQ(r.payload.i, static_cast<int64_t>(data_->size()));
  EXPECT_EQ(test::read_file(out), std::vector<uint8_t>(data_->begin(), data_->end()));
  EXPECT_EQ(test::read_file(dir.file("victim")), std::vector<uint8_t>{9});
  // symlink_status also catches a dangling link, so nothing at all may remain at the ".part" name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out + ".part")));
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the owner's read and write bits may be set on the restored file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A FIFO is refused, not waited on.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A plain blocking open of a FIFO with no writer would hang; the export must refuse it and
  // create no output.
  auto fifo = decrypt_archive(dir.file("fifo"), pair_->private_key, dir.file("from_fifo"));
  EXPECT_EQ(fifo.payload.s, "could not open the archive: not a regular file");
  EXPECT_FALSE(fs::exists(dir.file("from_fifo")));

  auto missing = decrypt_archive(dir.file("nothing"), pair_->private_key, out);
  EXPECT_EQ(missing.kind, 1);
  // rfind with position 0 tests for a prefix, since the system's reason that follows varies.
  EXPECT_EQ(missing.payload.s.rfind("could not open the archive: ", 0), 0u) << missing.payload.s;
  // The key text is checked, and its error returned, through the export as well.
  auto bad_key = decrypt_archive(dir.file("archive"), "%%", out);
  EXPECT_EQ(bad_key.payload.s, "the backup key is not valid base64");
  auto no_dir = decrypt_archive(dir.file("archive"), pair_->private_key, dir.file("no/such/dir"));
  // A missing parent directory is reported as a failure to create the output.
  EXPECT_EQ(no_dir.payload.s.rfind("could not create the output file: ", 0), 0u) << no_dir.payload.s;
}

TEST(BackupExports, GeneratedPairOpensWhatIsWrittenForIt) {
  auto pair = call([](DartPort p) { wire_korvane_api_backup_generate_keypair(p); });
  ASSERT_EQ(pair.kind, 0);
  // The export replies with two texts, public then private, whose lengths match the library's
  // pair.
  ASSERT_EQ(pair.payload.items.size(), 2u);
  const std::string public_key = pair.payload[0].s, private_key = pair.payload[1].s;
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ(private_key.size(), 64u);
  test::TempDir dir;
  // Written by the library and opened by the export, so both paths must agree on the key texts.
  auto archive = backup::write_archive("exports", public_key, Bytes(std::string_view("hello")).span());
  test::write_file(dir.file("a"), {archive->begin(), archive->end()});
  auto r = decrypt_archive(dir.file("a"), private_key, dir.file("out"));
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_EQ(r.payload.i, 5);
  EXPECT_EQ(test::read_file(dir.file("out")), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

}  // namespace
}  // namespace korvane
