// What the key list learns about private-key files, and the scan of ~/.ssh
// through its export, with HOME pointing at a scratch directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <map>

#include "key_cache/key_files.h"
#include "keys/keygen.h"
#include "ssh_keys/private_key.h"
#include "support/sshd_server.h"
#include "support/fake_gui.h"

namespace korvane {
namespace {

using test::trimmed;

constexpr char kPassphrase[] = "correct horse";

void keygen(const std::string& args, const std::string& path) {
  auto made = test::run_command("ssh-keygen -q " + args + " -f " + test::shell_quote(path));
  ASSERT_EQ(made.status, 0) << made.output;
}

TEST(KeyTypeName, FirstWordFoundWins) {
  const std::pair<std::string, std::string> cases[] = {
      {"x ED25519 RSA", "ssh-ed25519"}, {"ed25519", "ssh-ed25519"},     {"BEGIN RSA PRIVATE KEY", "ssh-rsa"},
      {"rsa ecdsa", "ssh-rsa"},         {"ECDSA", "ecdsa-sha2-nistp256"}, {"ecdsa DSA", "ecdsa-sha2-nistp256"},
      {"BEGIN DSA", "ssh-dss"},         {"dsa", "ssh-dss"},               {"Rsa Dsa", "unknown"},
      {"", "unknown"},
      // Traditional PEM markers name RSA but not EC; a word in another case
      // does not count.
      {"-----BEGIN RSA PRIVATE KEY-----\nMII...\n-----END RSA PRIVATE KEY-----", "ssh-rsa"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----", "unknown"},
      {"Ed25519", "unknown"},
      {"ssh-ed25519", "ssh-ed25519"},
      {"RSA and ECDSA", "ssh-rsa"},
      {"ed25519 rsa", "ssh-ed25519"},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(ssh_keys::key_type_name(text), name) << text;
}

TEST(DescribeKeyFile, TextsThatAreNoKeyStillGetARecord) {
  test::TempDir scratch;
  const std::string dir = scratch.path().string();
  test::write_key_file(dir + "/lonely.pub", "  ssh-ed25519  \n");

  auto junk = key_cache::describe_key_file("id-1", "Junk", "just some words", std::nullopt);
  EXPECT_EQ(junk.id, "id-1");
  EXPECT_EQ(junk.name, "Junk");
  EXPECT_EQ(junk.key_type, "unknown");
  EXPECT_FALSE(junk.is_encrypted);
  EXPECT_TRUE(junk.is_supported);
  EXPECT_FALSE(junk.is_unlocked);
  EXPECT_EQ(junk.public_key, "(public key not available)");
  EXPECT_EQ(junk.fingerprint, "(unknown)");
  EXPECT_EQ(junk.key_path, std::nullopt);

  // A legacy encrypted PEM header decides without any decoding.
  auto legacy = key_cache::describe_key_file("id-2", "Legacy",
                                         "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nxx\n",
                                         dir + "/lonely");
  EXPECT_TRUE(legacy.is_encrypted);
  EXPECT_EQ(legacy.key_type, "ssh-rsa");
  EXPECT_EQ(legacy.public_key, "ssh-ed25519");  // the one-word companion, trimmed
  EXPECT_EQ(legacy.fingerprint, "(unknown)");
  EXPECT_EQ(legacy.key_path, dir + "/lonely");

  auto missing = key_cache::describe_key_file("id-3", "Missing", "x", dir + "/nothing-here");
  EXPECT_EQ(missing.public_key, "(public key not available)");
  EXPECT_EQ(missing.fingerprint, "(unknown)");
}

TEST(DescribeKeyFile, EncryptedOpensshKeyIsFoundThroughTheDecoderAndProbed) {
  test::TempDir scratch;
  const std::string path = (scratch.path() / "id_ecdsa").string();
  keygen("-t ecdsa -N " + test::shell_quote(kPassphrase), path);
  const std::string text = test::read_text(path);
  ASSERT_EQ(text.find("ENCRYPTED"), std::string::npos);
  auto record = key_cache::describe_key_file("id", "name", text, path);
  EXPECT_TRUE(record.is_encrypted);
  EXPECT_TRUE(record.is_supported);
  EXPECT_EQ(record.key_type, ssh_keys::key_type_name(text));
  EXPECT_EQ(record.public_key, trimmed(test::read_text(path + ".pub")));
  EXPECT_EQ(record.fingerprint, test::keygen_fingerprint(path + ".pub"));
}

class ScanSshDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_.path().string();
    ::setenv("HOME", home_.c_str(), 1);
    ssh_ = home_ + "/.ssh";
  }

  test::Reply scan() {
    return test::call([](DartPort p) { wire_korvane_api_agent_scan_ssh_directory(p); });
  }

  test::TempDir scratch_;
  std::string home_, ssh_;
};

TEST_F(ScanSshDirectory, OffersPrivateKeyFilesOnlyAndNeverStallsOnSpecialFiles) {
  ASSERT_EQ(::mkdir(ssh_.c_str(), 0700), 0);
  keygen("-t ed25519 -N '' -C me@host", ssh_ + "/id_ed25519");
  keygen("-t rsa -b 2048 -m PEM -N " + test::shell_quote(kPassphrase), ssh_ + "/id_rsa_legacy");
  keygen("-t ecdsa -N " + test::shell_quote(kPassphrase), ssh_ + "/id_ecdsa_enc");
  std::filesystem::remove(ssh_ + "/id_ecdsa_enc.pub");
  const std::string key_text = test::read_text(ssh_ + "/id_ed25519");

  // Names that are never offered, whatever they hold.
  for (const char* name : {"config", "known_hosts", "authorized_keys", "id_rsa-cert.pub", "work.ppk", "other.pub"}) {
    test::write_key_file(ssh_ + "/" + name, key_text);
  }
  ASSERT_EQ(::mkdir((ssh_ + "/sub").c_str(), 0700), 0);
  test::write_key_file(ssh_ + "/sub/id_inner", key_text);
  test::write_key_file(ssh_ + "/notes.txt", "no key in here\n");
  test::write_key_file(ssh_ + "/public.pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  // Planted files that must not hang the scan or fill memory.
  ASSERT_EQ(::mkfifo((ssh_ + "/fifo_key").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (ssh_ + "/device_key").c_str()), 0);
  test::write_key_file(ssh_ + "/huge_key", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  ASSERT_EQ(::truncate((ssh_ + "/huge_key").c_str(), off_t{256} << 20), 0);
  test::write_key_file(ssh_ + "/id_fifo_pub", key_text);
  ASSERT_EQ(::mkfifo((ssh_ + "/id_fifo_pub.pub").c_str(), 0600), 0);
  // Symbolic links to key files are followed.
  ASSERT_EQ(::symlink((ssh_ + "/id_ed25519").c_str(), (ssh_ + "/linked_key").c_str()), 0);

  auto reply = scan();
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  std::map<std::string, test::Value> by_name;
  for (const auto& item : reply.payload.items) {
    ASSERT_EQ(item.items.size(), 6u);
    EXPECT_EQ(item[0].s, ssh_ + "/" + item[1].s);
    by_name[item[1].s] = item;
  }
  std::vector<std::string> names;
  for (const auto& [name, _] : by_name) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"id_ecdsa_enc", "id_ed25519", "id_fifo_pub", "id_rsa_legacy", "linked_key"}));

  const auto& ed = by_name["id_ed25519"];
  EXPECT_EQ(ed[2].s, "ssh-ed25519");
  EXPECT_FALSE(ed[3].b);
  EXPECT_EQ(ed[4].s, trimmed(test::read_text(ssh_ + "/id_ed25519.pub")));
  EXPECT_EQ(ed[5].s, test::keygen_fingerprint(ssh_ + "/id_ed25519.pub"));
  EXPECT_EQ(ed[5].s.size(), 50u);

  const auto& legacy = by_name["id_rsa_legacy"];
  EXPECT_EQ(legacy[2].s, "ssh-rsa");
  EXPECT_TRUE(legacy[3].b);
  EXPECT_EQ(legacy[5].s, test::keygen_fingerprint(ssh_ + "/id_rsa_legacy.pub"));

  const auto& enc = by_name["id_ecdsa_enc"];
  EXPECT_TRUE(enc[3].b);
  EXPECT_EQ(enc[2].s, ssh_keys::key_type_name(test::read_text(ssh_ + "/id_ecdsa_enc")));
  for (const char* name : {"id_ecdsa_enc", "linked_key", "id_fifo_pub"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(by_name[name][4].is_null());
    EXPECT_EQ(by_name[name][5].s, "(unknown)");
  }
  EXPECT_EQ(by_name["linked_key"][2].s, "ssh-ed25519");
}

// The scan tells encrypted keys from their headers: a key asking for more
// bcrypt rounds than anyone would wait for (here 2^32-1, a damaged field)
// answers at once, and several such scans leave the pool free for other
// calls.
TEST_F(ScanSshDirectory, KeysAskingForEndlessRoundsAnswerAtOnce) {
  ASSERT_EQ(::mkdir(ssh_.c_str(), 0700), 0);
  keygen("-t ed25519 -N " + test::shell_quote(kPassphrase), ssh_ + "/id_template");
  const std::string text = test::read_text(ssh_ + "/id_template");
  std::filesystem::remove(ssh_ + "/id_template");
  std::filesystem::remove(ssh_ + "/id_template.pub");
  test::write_key_file(ssh_ + "/id_endless", test::with_bcrypt_rounds(text, 0xFFFFFFFF));
  test::write_key_file(ssh_ + "/id_slow", test::with_bcrypt_rounds(text, 1000));

  EXPECT_FALSE(key_cache::describe_key_file("id", "endless", test::with_bcrypt_rounds(text, 0xFFFFFFFF), std::nullopt)
                   .is_supported);
  EXPECT_TRUE(key_cache::describe_key_file("id", "slow", test::with_bcrypt_rounds(text, 1000), std::nullopt)
                  .is_supported);

  const auto started = std::chrono::steady_clock::now();
  constexpr size_t kScans = 8;
  auto replies = test::burst(kScans + 1, [](DartPort p, size_t k) {
    if (k < kScans) {
      wire_korvane_api_agent_scan_ssh_directory(p);
    } else {
      wire_korvane_api_generate_dek(p);
    }
  });
  const auto took = std::chrono::steady_clock::now() - started;
  for (size_t k = 0; k < kScans; ++k) {
    ASSERT_EQ(replies[k].kind, 0) << replies[k].payload.s;
    ASSERT_EQ(replies[k].payload.items.size(), 2u);
    for (const auto& item : replies[k].payload.items) EXPECT_TRUE(item[3].b) << item[1].s;
  }
  EXPECT_EQ(replies[kScans].kind, 0);
  // Deriving even once would take days; the bound leaves room for a loaded
  // machine under the sanitizers.
  EXPECT_LT(took, std::chrono::seconds(20));
  std::cout << "[          ] " << kScans << " scans and a call: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(ScanSshDirectory, MissingDirectoryIsEmptyAndUnlistableOneFails) {
  auto empty = scan();
  ASSERT_EQ(empty.kind, 0);
  EXPECT_EQ(empty.payload.type, DartCObject_kArray);
  EXPECT_TRUE(empty.payload.items.empty());

  test::write_key_file(ssh_, "not a directory");
  auto failed = scan();
  ASSERT_EQ(failed.kind, 1);
  EXPECT_EQ(failed.payload.s, "Failed to read .ssh directory: Not a directory");
}

TEST(AgentIsKeyEncrypted, ThroughTheExport) {
  auto encrypted = test::call([](DartPort p) {
    wire_korvane_api_agent_is_key_encrypted(p, test::wire_text("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  });
  ASSERT_EQ(encrypted.kind, 0);
  EXPECT_TRUE(encrypted.payload.b);
  auto plain = test::call([](DartPort p) { wire_korvane_api_agent_is_key_encrypted(p, test::wire_text("hello")); });
  ASSERT_EQ(plain.kind, 0);
  EXPECT_FALSE(plain.payload.b);
}

}  // namespace
}  // namespace korvane
