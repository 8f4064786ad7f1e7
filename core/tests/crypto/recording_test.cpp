// Encrypted recordings: layout, live writing, cut and damaged recordings,
// and the file readers and writers through the exports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording_crypto/recording.h"
#include "support/fake_gui.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::call;
using test::wire_bytes;
using test::wire_text;
using Vec = std::vector<uint8_t>;

// One mebibyte, 1048576 bytes; the frame lengths below are this chunk size plus 16.
constexpr size_t MiB = 0x100000;

// The (i >> 16) term adds 16 to the byte at the same offset in each following MiB. So chunks at
// different offsets hold different bytes, and data that lands in the wrong chunk shows up when
// compared.
Vec pattern(size_t n) {
  Vec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  return v;
}

// The recording key: 32 bytes of the pattern, 0, 7, 14 and so on.
const Vec kKey = pattern(32);

// Reads four bytes at at as a big-endian unsigned number, the form the frame lengths are checked
// in here.
uint32_t be32(const Vec& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The length fields of the frames after the 16-byte header.
std::vector<uint32_t> frame_lengths(const Vec& rec) {
  std::vector<uint32_t> out;
  // Each frame is a 4-byte length followed by that many bytes. The walk stops when fewer than 4
  // bytes remain. A frame cut short still has its length listed.
  for (size_t pos = 16; pos + 4 <= rec.size(); pos += 4 + be32(rec, pos)) out.push_back(be32(rec, pos));
  return out;
}

test::Reply encrypt_bytes(const Vec& key, const Vec& data) {
  return call([&](DartPort p) { wire_korvane_api_recording_encrypt_bytes(p, wire_bytes(key), wire_bytes(data)); });
}

test::Reply decrypt_bytes(const Vec& key, const Vec& rec, bool allow_incomplete) {
  return call([&](DartPort p) {
    wire_korvane_api_recording_decrypt_bytes(p, wire_bytes(key), wire_bytes(rec), allow_incomplete);
  });
}

test::Reply decrypt_file(const Vec& key, const std::string& in, const std::string& out, bool allow_incomplete) {
  return call([&](DartPort p) {
    wire_korvane_api_recording_decrypt_file(p, wire_bytes(key), wire_text(in), wire_text(out), allow_incomplete);
  });
}

// Seals one frame for live writing; header is the 16-byte header the recording starts with, and
// index is the frame's place in it.
test::Reply seal(const Vec& key, const Vec& header, uint32_t index, bool final, const Vec& plaintext) {
  return call([&](DartPort p) {
    wire_korvane_api_recording_seal_frame(p, wire_bytes(key), wire_bytes(header), index, final, wire_bytes(plaintext));
  });
}

TEST(Recording, LayoutOfWholeBuffers) {
  // An empty buffer still gives a 36-byte recording: 16 of header, then one frame of a 4-byte
  // length and a 16-byte tag.
  auto empty = encrypt_bytes(kKey, {});
  ASSERT_EQ(empty.kind, 0);
  EXPECT_EQ(empty.payload.bytes.size(), 36u);
  EXPECT_EQ(std::string(empty.payload.bytes.begin(), empty.payload.bytes.begin() + 8), "KORVREC1");
  auto back = decrypt_bytes(kKey, empty.payload.bytes, false);
  ASSERT_EQ(back.kind, 0) << back.payload.s;
  // payload[0] holds the plaintext and payload[1] whether the recording ended with a final frame.
  EXPECT_TRUE(back.payload[0].bytes.empty());
  EXPECT_TRUE(back.payload[1].b);

  struct Case {
    size_t size;
    std::vector<uint32_t> lengths;
  };
  // A frame is its chunk plus 16 bytes. MiB gives one full final frame with no extra empty one.
  // MiB + 1 gives a full frame and one of 1 + 16 = 17. 2 MiB gives two full frames.
  for (const auto& c : std::vector<Case>{{MiB, {MiB + 16}}, {MiB + 1, {MiB + 16, 17}}, {2 * MiB, {MiB + 16, MiB + 16}}}) {
    Vec data = pattern(c.size);
    auto rec = encrypt_bytes(kKey, data);
    ASSERT_EQ(rec.kind, 0);
    EXPECT_EQ(frame_lengths(rec.payload.bytes), c.lengths) << c.size;
    auto opened = decrypt_bytes(kKey, rec.payload.bytes, false);
    ASSERT_EQ(opened.kind, 0) << opened.payload.s;
    EXPECT_EQ(opened.payload[0].bytes, data);
    EXPECT_TRUE(opened.payload[1].b);
  }
}

TEST(Recording, FilesMatchBuffersAndStayPrivate) {
  test::TempDir dir;
  // 2 MiB + 3 bytes make three frames: two full ones and one of 3 + 16 bytes.
  Vec data = pattern(2 * MiB + 3);
  test::write_file(dir.file("plain"), data);
  auto written = call([&](DartPort p) {
    wire_korvane_api_recording_encrypt_file(p, wire_bytes(kKey), wire_text(dir.file("plain")), wire_text(dir.file("rec")));
  });
  ASSERT_EQ(written.kind, 0) << written.payload.s;
  Vec rec = test::read_file(dir.file("rec"));
  // The same layout as the in-memory writer; only the nonce base differs.
  EXPECT_EQ(frame_lengths(rec), frame_lengths(encrypt_bytes(kKey, data).payload.bytes));
  // A full last chunk is final too.
  test::write_file(dir.file("whole"), pattern(MiB));
  call([&](DartPort p) {
    wire_korvane_api_recording_encrypt_file(p, wire_bytes(kKey), wire_text(dir.file("whole")), wire_text(dir.file("rec1")));
  });
  // A file of exactly 1 MiB gives one frame of MiB + 16, with no empty frame after it.
  EXPECT_EQ(frame_lengths(test::read_file(dir.file("rec1"))), std::vector<uint32_t>{MiB + 16});
  EXPECT_TRUE(decrypt_bytes(kKey, test::read_file(dir.file("rec1")), false).payload[1].b);

  // decrypt_path reads the recording from disk and returns the plaintext in memory instead of
  // writing a file.
  auto by_path = call([&](DartPort p) {
    wire_korvane_api_recording_decrypt_path(p, wire_bytes(kKey), wire_text(dir.file("rec")), false);
  });
  ASSERT_EQ(by_path.kind, 0) << by_path.payload.s;
  EXPECT_EQ(by_path.payload[0].bytes, data);

  // An earlier output readable by others is narrowed to the owner.
  const std::string out = dir.file("out");
  test::write_file(out, {1});
  ::chmod(out.c_str(), 0644);
  auto to_file = decrypt_file(kKey, dir.file("rec"), out, false);
  ASSERT_EQ(to_file.kind, 0) << to_file.payload.s;
  EXPECT_TRUE(to_file.payload.b);
  EXPECT_EQ(test::read_file(out), data);
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Only the permission bits are compared; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = call([&](DartPort p) {
    wire_korvane_api_recording_decrypt_path(p, wire_bytes(kKey), wire_text(dir.file("none")), false);
  });
  // A missing recording fails with a fixed prefix here, while encrypt_file below names the input
  // path in its message.
  EXPECT_EQ(missing.payload.s.rfind("cannot open recording: ", 0), 0u) << missing.payload.s;
  auto no_input = call([&](DartPort p) {
    wire_korvane_api_recording_encrypt_file(p, wire_bytes(kKey), wire_text(dir.file("none")), wire_text(dir.file("x")));
  });
  EXPECT_EQ(no_input.payload.s.rfind("cannot open " + dir.file("none") + ": ", 0), 0u) << no_input.payload.s;
}

TEST(Recording, LiveWritingAndIncompleteRecordings) {
  auto header = call([](DartPort p) { wire_korvane_api_recording_new_header(p); });
  ASSERT_EQ(header.kind, 0);
  // A header is 16 bytes, starting with the 8-byte "KORVREC1" magic seen above.
  ASSERT_EQ(header.payload.bytes.size(), 16u);
  Vec rec = header.payload.bytes;
  for (uint32_t i = 0; i < 3; ++i) {
    auto frame = seal(kKey, header.payload.bytes, i, false, Vec(10, static_cast<uint8_t>(i)));
    ASSERT_EQ(frame.kind, 0) << frame.payload.s;
    // Each sealed frame carries its 4-byte length, the 10 bytes of text and a 16-byte tag: 30
    // bytes.
    EXPECT_EQ(frame.payload.bytes.size(), 4u + 10 + 16);
    rec.insert(rec.end(), frame.payload.bytes.begin(), frame.payload.bytes.end());
  }
  // The writer stopped before a final frame.
  auto allowed = decrypt_bytes(kKey, rec, true);
  ASSERT_EQ(allowed.kind, 0);
  // Three frames of 10 bytes each give 30 bytes of plaintext; payload[1] false marks the recording
  // as not ended.
  EXPECT_EQ(allowed.payload[0].bytes.size(), 30u);
  EXPECT_FALSE(allowed.payload[1].b);
  EXPECT_EQ(decrypt_bytes(kKey, rec, false).payload.s, "recording is incomplete");

  test::TempDir dir;
  test::write_file(dir.file("rec"), rec);
  auto refused = decrypt_file(kKey, dir.file("rec"), dir.file("out"), false);
  EXPECT_EQ(refused.payload.s, "recording is incomplete");
  // A refused decryption leaves neither the output nor its ".part" file behind.
  EXPECT_FALSE(fs::exists(dir.file("out")));
  EXPECT_FALSE(fs::exists(dir.file("out.part")));
  auto partial = decrypt_file(kKey, dir.file("rec"), dir.file("out"), true);
  ASSERT_EQ(partial.kind, 0);
  EXPECT_FALSE(partial.payload.b);
  // With allow_incomplete the file gets the 30 bytes, and the reply's flag says the recording did
  // not end.
  EXPECT_EQ(test::read_file(dir.file("out")).size(), 30u);

  // A cut inside a frame reads like a cut at its start; a header alone is
  // an empty, incomplete recording.
  Vec cut_inside(rec.begin(), rec.end() - 7), cut_at_start(rec.begin(), rec.end() - 30);
  auto inside = decrypt_bytes(kKey, cut_inside, true), at_start = decrypt_bytes(kKey, cut_at_start, true);
  EXPECT_EQ(inside.payload[0].bytes, at_start.payload[0].bytes);
  EXPECT_EQ(inside.payload[1].b, at_start.payload[1].b);
  auto only_header = decrypt_bytes(kKey, header.payload.bytes, true);
  EXPECT_TRUE(only_header.payload[0].bytes.empty());
  EXPECT_FALSE(only_header.payload[1].b);

  // Ending it with a final frame makes it complete.
  auto last = seal(kKey, header.payload.bytes, 3, true, {});
  rec.insert(rec.end(), last.payload.bytes.begin(), last.payload.bytes.end());
  EXPECT_TRUE(decrypt_bytes(kKey, rec, false).payload[1].b);
}

test::Reply encrypt_file(const Vec& key, const std::string& in, const std::string& out) {
  return call([&](DartPort p) {
    wire_korvane_api_recording_encrypt_file(p, wire_bytes(key), wire_text(in), wire_text(out));
  });
}

// What the file writers leave on disk: the output replaced whole on
// success, and as it was after any failure.
TEST(Recording, FileWritersReplaceTheOutputWhole) {
  test::TempDir dir;
  const Vec plain = pattern(3 * MiB + 5);
  // earlier is a valid recording placed at out before each writer runs, so a failed write can be
  // told from one that left the old file alone.
  const Vec earlier = encrypt_bytes(kKey, pattern(100)).payload.bytes;
  const std::string in = dir.file("in"), out = dir.file("out");
  Vec wrong_key = kKey;
  wrong_key[31] ^= 1;

  enum class Writer { Encrypt, Decrypt, DecryptIncomplete };
  struct Case {
    std::string name;
    Writer writer;
    Vec input;              // written at `in`; at `out` too when `same_path`
    bool same_path = false;
    bool linked = false;    // `out` is a link to a file of its own
    rlim_t disk = 0;        // a limit on file sizes, 0: none
    Vec key = kKey;
    std::string error = {};  // empty: success
  };
  const Vec rec = encrypt_bytes(kKey, plain).payload.bytes;
  // Dropping 10 bytes cuts into the final frame, so the recording lacks its end.
  const Vec cut(rec.begin(), rec.end() - 10);
  const std::vector<Case> cases = {
      {.name = "encrypt onto its own input", .writer = Writer::Encrypt, .input = plain, .same_path = true},
      {.name = "decrypt onto its own input", .writer = Writer::Decrypt, .input = rec, .same_path = true},
      {.name = "decrypt onto its own input, wrong key", .writer = Writer::Decrypt, .input = rec, .same_path = true,
       .key = wrong_key, .error = "cannot decrypt this recording (wrong key or damaged file)"},
      {.name = "decrypt a cut recording onto itself", .writer = Writer::Decrypt, .input = cut, .same_path = true,
       .error = "recording is incomplete"},
      {.name = "encrypt, disk full", .writer = Writer::Encrypt, .input = plain, .disk = MiB, .error = "File too large"},
      {.name = "decrypt, disk full", .writer = Writer::Decrypt, .input = rec, .disk = MiB, .error = "File too large"},
      {.name = "decrypt incomplete, disk full", .writer = Writer::DecryptIncomplete, .input = cut, .disk = MiB,
       .error = "File too large"},
      {.name = "encrypt over a link", .writer = Writer::Encrypt, .input = plain, .linked = true},
      {.name = "decrypt over a link", .writer = Writer::Decrypt, .input = rec, .linked = true},
  };
  for (const auto& c : cases) {
    // Every case starts from an empty directory, so a link or an output left by the case before
    // cannot change this one.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    test::write_file(in, c.input);
    // With same_path the writer's output is its own input file.
    const std::string target = c.same_path ? in : out;
    if (c.linked) {
      test::write_file(dir.file("victim"), {9});
      fs::create_symlink(dir.file("victim"), out);
    } else if (!c.same_path) {
      test::write_file(out, earlier);
    }
    // The target's bytes before the call; every failing case must leave them exactly so.
    const Vec before = test::read_file(target);
    test::Reply r;
    {
      // The size limit lives only in this block. It is lifted before the files are read back and
      // before the next case. With 1 MiB, a write past it fails with the "File too large" message.
      std::optional<test::FileSizeLimit> full;
      if (c.disk) full.emplace(c.disk);
      r = c.writer == Writer::Encrypt ? encrypt_file(c.key, in, target)
                                      : decrypt_file(c.key, in, target, c.writer == Writer::DecryptIncomplete);
    }
    // In no case may the temporary ".part" file survive the call.
    EXPECT_FALSE(fs::exists(target + ".part")) << c.name;
    if (c.linked) {
      // Writing over a link must replace the link with a file of its own and leave the file it
      // pointed at as it was.
      EXPECT_EQ(test::read_file(dir.file("victim")), Vec{9}) << c.name;
      EXPECT_FALSE(fs::is_symlink(out)) << c.name;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.kind, 1) << c.name;
      EXPECT_EQ(r.payload.s, c.error) << c.name;
      EXPECT_EQ(test::read_file(target), before) << c.name;
      continue;
    }
    ASSERT_EQ(r.kind, 0) << c.name << ": " << r.payload.s;
    if (c.writer == Writer::Encrypt) {
      // Each encryption draws its own nonce base, so the output is checked by decrypting it rather
      // than by comparing bytes.
      auto back = decrypt_bytes(kKey, test::read_file(target), false);
      ASSERT_EQ(back.kind, 0) << c.name << ": " << back.payload.s;
      EXPECT_EQ(back.payload[0].bytes, plain) << c.name;
    } else {
      // payload.b true says the recording ended with its final frame.
      EXPECT_TRUE(r.payload.b) << c.name;
      EXPECT_EQ(test::read_file(target), plain) << c.name;
    }
  }
}

// A FIFO (or any other file that is not a regular one) as a recording is
// refused at once: reading it would hold a pool thread until a
// writer came.
TEST(Recording, InputsThatAreNotRegularFilesAreRefused) {
  test::TempDir dir;
  const std::string fifo = dir.file("fifo");
  // 0600 lets only the owner use the FIFO; mkfifo returns 0 on success.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void(DartPort)> start;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"decrypt_path", [&](DartPort p) { wire_korvane_api_recording_decrypt_path(p, wire_bytes(kKey), wire_text(fifo), false); },
       "cannot open recording: not a regular file"},
      {"decrypt_file",
       [&](DartPort p) {
         wire_korvane_api_recording_decrypt_file(p, wire_bytes(kKey), wire_text(fifo), wire_text(dir.file("out")), true);
       },
       "cannot open " + fifo + ": not a regular file"},
      {"encrypt_file",
       [&](DartPort p) {
         wire_korvane_api_recording_encrypt_file(p, wire_bytes(kKey), wire_text(fifo), wire_text(dir.file("out")));
       },
       "cannot open " + fifo + ": not a regular file"},
      {"decrypt_path of a directory",
       [&](DartPort p) { wire_korvane_api_recording_decrypt_path(p, wire_bytes(kKey), wire_text(dir.file("")), false); },
       "cannot open recording: Is a directory"},
  };
  for (const auto& c : cases) {
    // The 20-second bound keeps a call that blocks anyway from hanging the test run.
    auto r = call(c.start, std::chrono::seconds(20));
    // Should a call wait on the FIFO after all, a writer that comes and goes
    // lets it go.
    if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    EXPECT_EQ(r.kind, 1) << c.name;
    EXPECT_EQ(r.payload.s, c.error) << c.name;
    // No case may create the output file.
    EXPECT_FALSE(fs::exists(dir.file("out"))) << c.name;
  }
}

TEST(Recording, SealFrameChecksInOrder) {
  Vec header = call([](DartPort p) { wire_korvane_api_recording_new_header(p); }).payload.bytes;
  struct Case {
    Vec key, header;
    size_t size;
    std::string error;
  };
  // Both of the first two cases have a 31-byte key, yet the second reports the frame size: MiB + 1
  // bytes are refused before the key is looked at. Vec(16) is the right size but lacks the magic.
  const std::vector<Case> cases = {
      {Vec(31), header, 1, "recording key must be 32 bytes"},
      {Vec(31), header, MiB + 1, "frame too large"},
      {kKey, Vec(15), 1, "not a KORVREC1 header"},
      {kKey, Vec(16), 1, "not a KORVREC1 header"},
  };
  for (const auto& c : cases) {
    auto r = seal(c.key, c.header, 0, false, Vec(c.size));
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, c.error);
  }
  // The key must be exactly 32 bytes; 33 is refused as 31 is.
  EXPECT_EQ(encrypt_bytes(Vec(33), {}).payload.s, "recording key must be 32 bytes");
  // Bytes after the 16th of the header are ignored.
  Vec longer = header;
  longer.push_back(0xFF);
  // A header of 17 bytes is accepted, since only its first 16 are read.
  EXPECT_EQ(seal(kKey, longer, 0, true, {1}).kind, 0);
}

TEST(Recording, DamageTable) {
  // Four frames: three full 1 MiB ones and a final one of 5 bytes.
  Vec rec = encrypt_bytes(kKey, pattern(3 * MiB + 5)).payload.bytes;
  std::vector<size_t> at;
  // at gets the offset of each frame's length field, walking from the end of the 16-byte header.
  for (size_t pos = 16; pos < rec.size(); pos += 4 + be32(rec, pos)) at.push_back(pos);
  ASSERT_EQ(at.size(), 4u);
  // Flips one bit of a copy of the recording; flip(9) lies past the 8-byte magic.
  auto flip = [&](size_t pos) {
    Vec v = rec;
    v[pos] ^= 0x04;
    return v;
  };
  // Writes len big-endian over the length field of the given frame in a copy.
  auto with_length = [&](size_t frame, uint32_t len) {
    Vec v = rec;
    for (int k = 0; k < 4; ++k) v[at[frame] + k] = static_cast<uint8_t>(len >> (24 - 8 * k));
    return v;
  };
  Vec appended = rec;
  appended.push_back(0);
  Vec other_key = kKey;
  other_key[0] ^= 1;
  struct Case {
    std::string name;
    Vec key, rec;
    std::string error;
  };
  // The first three cases damage the header or the first frame and report "wrong key or damaged
  // file". Damage found in a later frame is reported as a damaged recording. at[1] - 1 is the last
  // byte of the first frame, the end of its tag.
  const std::vector<Case> cases = {
      {"wrong key", other_key, rec, "cannot decrypt this recording (wrong key or damaged file)"},
      {"nonce base altered", kKey, flip(9), "cannot decrypt this recording (wrong key or damaged file)"},
      {"first frame's tag", kKey, flip(at[1] - 1), "cannot decrypt this recording (wrong key or damaged file)"},
      {"third frame's ciphertext", kKey, flip(at[2] + 100), "damaged recording (a frame failed its check)"},
      {"final frame's tag", kKey, flip(rec.size() - 1), "damaged recording (a frame failed its check)"},
      {"byte after the end", kKey, appended, "unexpected data after the end of the recording"},
      {"length over 1 MiB + 16", kKey, with_length(1, MiB + 17), "damaged recording (bad frame length)"},
      {"length under 16", kKey, with_length(0, 15), "damaged recording (bad frame length)"},
      {"wrong magic", kKey, flip(0), "not an encrypted recording"},
      {"shorter than a header", kKey, Vec(rec.begin(), rec.begin() + 15), "not an encrypted recording"},
      {"bad key size", Vec(16), rec, "recording key must be 32 bytes"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    auto r = decrypt_bytes(c.key, c.rec, true);
    EXPECT_EQ(r.kind, 1) << c.name;
    EXPECT_EQ(r.payload.s, c.error) << c.name;
    // The file reader fails the same way, leaves no plaintext behind and
    // an earlier output as it was.
    test::write_file(dir.file("rec"), c.rec);
    // An output of two bytes is written before each call, so it can be seen to be left as it was.
    test::write_file(dir.file("out"), {7, 7});
    auto f = decrypt_file(c.key, dir.file("rec"), dir.file("out"), true);
    EXPECT_EQ(f.payload.s, c.error) << c.name;
    EXPECT_EQ(test::read_file(dir.file("out")), (Vec{7, 7})) << c.name;
    EXPECT_FALSE(fs::exists(dir.file("out.part"))) << c.name;
  }
  // Frames in another order fail their check too.
  Vec swapped = rec;
  // Frames 1 and 2 are both full frames of MiB + 16 bytes, so after the swap every length still
  // parses. Only the frames' checks can catch the change of order.
  std::copy(rec.begin() + at[1], rec.begin() + at[2], swapped.begin() + at[2]);
  std::copy(rec.begin() + at[2], rec.begin() + at[3], swapped.begin() + at[1]);
  EXPECT_EQ(decrypt_bytes(kKey, swapped, true).payload.s, "damaged recording (a frame failed its check)");
}

}  // namespace
}  // namespace korvane
