// Archives and recordings against a second implementation of their formats
// (format_peer.py on Debian's python3-cryptography): each side opens what
// the other wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "backup/keys.h"
#include "support/fake_gui.h"
#include "support/temp_dir.h"
#include "text_helpers.h"

namespace korvane {
namespace {

using test::call;
using test::wire_bytes;
using test::wire_text;
using Vec = std::vector<uint8_t>;

// Holds the child's wait status and its standard output and error merged into one text.
struct PeerRun {
  int status;
  std::string output;
};

// Builds a shell command from the peer path set at build time, with each argument in single
// quotes; stderr is folded into the output so a failed run explains itself.
PeerRun peer(const std::vector<std::string>& args) {
  std::string command = "/usr/bin/python3 '" KORVANE_FORMAT_PEER "'";
  for (const auto& a : args) command += " '" + a + "'";
  // Status stays -1 when popen fails, which makes the caller's check fail.
  PeerRun run{-1, {}};
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) run.output.append(buf, n);
  // pclose gives the wait status, which is 0 only when the peer exited normally with code 0.
  run.status = ::pclose(pipe);
  return run;
}

Vec pattern(size_t n) {
  Vec v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + (i >> 10));
  return v;
}

// 2 MiB + 777 bytes spans two full frames and a partial third, so both sides must handle more than
// one frame size.
const Vec kData = pattern(2 * 0x100000 + 777);

TEST(CrossCheck, BackupArchivesBothWays) {
  test::TempDir dir;
  auto pair = backup::generate_keypair();
  ASSERT_TRUE(pair);

  auto ours = backup::write_archive("cross-check", pair->public_key, {kData.data(), kData.size()});
  ASSERT_TRUE(ours);
  test::write_file(dir.file("ours.kbk"), {ours->begin(), ours->end()});
  PeerRun opened = peer({"backup-open", pair->private_key, dir.file("ours.kbk"), dir.file("ours.out")});
  ASSERT_EQ(opened.status, 0) << opened.output;
  EXPECT_EQ(test::read_file(dir.file("ours.out")), kData);

  test::write_file(dir.file("plain"), kData);
  // The peer seals the same plaintext for the same public key under its own job id, and our export
  // must open it.
  PeerRun sealed = peer({"backup-seal", pair->public_key, "peer-job", dir.file("plain"), dir.file("theirs.kbk")});
  ASSERT_EQ(sealed.status, 0) << sealed.output;
  auto r = call([&](DartPort p) {
    wire_korvane_api_backup_decrypt_archive(p, wire_text(dir.file("theirs.kbk")), wire_text(pair->private_key),
                                            wire_text(dir.file("theirs.out")));
  });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_EQ(r.payload.i, static_cast<int64_t>(kData.size()));
  EXPECT_EQ(test::read_file(dir.file("theirs.out")), kData);
}

TEST(CrossCheck, RecordingsBothWays) {
  test::TempDir dir;
  // The same 32 bytes go to our exports raw and to the peer as lowercase hex.
  const Vec key = pattern(32);
  const std::string key_hex = to_hex_lower(key);
  test::write_file(dir.file("plain"), kData);

  auto written = call([&](DartPort p) {
    wire_korvane_api_recording_encrypt_file(p, wire_bytes(key), wire_text(dir.file("plain")), wire_text(dir.file("ours.rec")));
  });
  ASSERT_EQ(written.kind, 0) << written.payload.s;
  PeerRun opened = peer({"recording-open", key_hex, dir.file("ours.rec"), dir.file("ours.out")});
  ASSERT_EQ(opened.status, 0) << opened.output;
  // The peer prints exactly this line after opening our recording.
  EXPECT_EQ(opened.output, "complete\n");
  EXPECT_EQ(test::read_file(dir.file("ours.out")), kData);

  PeerRun sealed = peer({"recording-seal", key_hex, dir.file("plain"), dir.file("theirs.rec")});
  ASSERT_EQ(sealed.status, 0) << sealed.output;
  auto r = call([&](DartPort p) {
    wire_korvane_api_recording_decrypt_file(p, wire_bytes(key), wire_text(dir.file("theirs.rec")),
                                            wire_text(dir.file("theirs.out")), false);
  });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  // For the recording the peer sealed, the export's reply flag must be true.
  EXPECT_TRUE(r.payload.b);
  EXPECT_EQ(test::read_file(dir.file("theirs.out")), kData);
}

}  // namespace
}  // namespace korvane
