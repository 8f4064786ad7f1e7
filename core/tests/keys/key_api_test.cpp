// Key generation and inspection through their exports, as the GUI calls
// them; generated keys are checked with ssh-keygen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <regex>
#include <sstream>

#include "crypto/base64.h"
#include "keys/keygen.h"
#include "support/sshd_server.h"
#include "support/fake_gui.h"

namespace korvane {
namespace {

using test::call;
using test::wire_text;

constexpr char kSalt[] = "c2FsdHNhbHRzYWx0c2FsdA==";  // 16 bytes

std::string public_of(const std::string& private_key, const std::string& passphrase = "") {
  test::TempDir scratch;
  const std::string path = (scratch.path() / "key").string();
  test::write_key_file(path, private_key);
  auto shown = test::run_command("ssh-keygen -y -P " + test::shell_quote(passphrase) + " -f " + test::shell_quote(path));
  EXPECT_EQ(shown.status, 0) << shown.output;
  return test::trimmed(shown.output);
}

TEST(GenerateKeypairExport, RecordFieldsInOrder) {
  auto reply = call([](DartPort p) { wire_korvane_api_generate_keypair(p, wire_text("work"), 0, nullptr); });
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  ASSERT_EQ(reply.payload.items.size(), 4u);
  EXPECT_EQ(reply.payload[0].s, "ed25519");
  EXPECT_TRUE(reply.payload[1].s.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_TRUE(reply.payload[2].s.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(reply.payload[2].s.ends_with(" work"));
  EXPECT_TRUE(reply.payload[3].s.starts_with("SHA256:"));
  EXPECT_EQ(public_of(reply.payload[1].s), reply.payload[2].s);
}

TEST(GenerateKeypairExport, UnknownKeyTypeIsRefusedWhileDecoding) {
  auto reply = call([](DartPort p) { wire_korvane_api_generate_keypair(p, wire_text("x"), 3, nullptr); });
  EXPECT_EQ(reply.kind, 3);
  EXPECT_EQ(reply.payload.s, "internal error: entered unreachable code: Invalid variant for FfiKeyType: 3");
}

TEST(GenerateSshKeyExport, ReturnsThePrivateKeySealedUnderTheVaultKey) {
  const std::time_t before = std::time(nullptr);
  auto reply = call([](DartPort p) {
    wire_korvane_api_generate_ssh_key(p, wire_text("laptop"), 2, wire_text("vault pw"), wire_text(kSalt));
  });
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  ASSERT_EQ(reply.payload.items.size(), 7u);
  const auto& key = reply.payload;
  EXPECT_TRUE(std::regex_match(key[0].s, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key[0].s;
  EXPECT_EQ(key[1].s, "laptop");
  EXPECT_EQ(key[2].s, "RSA 4096");
  EXPECT_TRUE(key[3].s.starts_with("ssh-rsa "));
  EXPECT_TRUE(key[3].s.ends_with(" laptop"));
  EXPECT_TRUE(key[4].s.starts_with("SHA256:"));
  EXPECT_GE(key[5].i, before);
  EXPECT_LE(key[5].i, std::time(nullptr));

  // The sealed blob opens with the same password and salt, and holds the
  // private half of the public key returned.
  auto sealed = crypto::base64_decode(key[6].s);
  ASSERT_TRUE(sealed);
  auto opened = call([&](DartPort p) {
    wire_korvane_api_decrypt_data(p, wire_text("vault pw"), wire_text(kSalt),
                                  test::wire_bytes({sealed->begin(), sealed->end()}));
  });
  ASSERT_EQ(opened.kind, 0) << opened.payload.s;
  const std::string private_key(opened.payload.bytes.begin(), opened.payload.bytes.end());
  EXPECT_EQ(public_of(private_key), key[3].s);
  test::TempDir scratch;
  const std::string path = (scratch.path() / "sealed").string();
  test::write_key_file(path, private_key);
  auto listed = test::run_command("ssh-keygen -l -E sha256 -f " + test::shell_quote(path));
  EXPECT_TRUE(listed.output.starts_with("4096 " + key[4].s + " laptop")) << listed.output;
}

TEST(GenerateSshKeyExport, SaltThatIsNotBase64) {
  auto reply = call([](DartPort p) {
    wire_korvane_api_generate_ssh_key(p, wire_text("n"), 0, wire_text("pw"), wire_text("c2Fsd A=="));
  });
  ASSERT_EQ(reply.kind, 1);
  EXPECT_TRUE(reply.payload.s.starts_with("Invalid salt: ")) << reply.payload.s;
}

TEST(InspectAndPublicKeyExports, ProtectedKeyWithAndWithoutItsPassphrase) {
  auto made = call([](DartPort p) {
    wire_korvane_api_generate_keypair(p, wire_text("c"), 0, wire_text("p4ssphrase"));
  });
  ASSERT_EQ(made.kind, 0);
  const std::string text = made.payload[1].s;
  EXPECT_EQ(public_of(text, "p4ssphrase"), made.payload[2].s);

  auto inspected = call([&](DartPort p) {
    wire_korvane_api_inspect_private_key(p, wire_text(text), wire_text("p4ssphrase"));
  });
  ASSERT_EQ(inspected.kind, 0) << inspected.payload.s;
  EXPECT_EQ(inspected.payload[3].s, made.payload[3].s);

  auto refused = call([&](DartPort p) { wire_korvane_api_inspect_private_key(p, wire_text(text), wire_text("")); });
  ASSERT_EQ(refused.kind, 1);
  EXPECT_TRUE(refused.payload.s.starts_with("Key generation error: Cannot parse private key: ")) << refused.payload.s;

  // The public half needs no passphrase; random text gives no value.
  auto pub = call([&](DartPort p) { wire_korvane_api_public_key_from_pem(p, wire_text(text), nullptr); });
  ASSERT_EQ(pub.kind, 0);
  std::istringstream words(made.payload[2].s);
  std::string type, blob;
  words >> type >> blob;
  EXPECT_EQ(pub.payload.s, type + " " + blob);
  auto none = call([](DartPort p) { wire_korvane_api_public_key_from_pem(p, wire_text("qwerty"), nullptr); });
  ASSERT_EQ(none.kind, 0);
  EXPECT_TRUE(none.payload.is_null());
}

TEST(Ed25519VerifyExport, AnswersWithABool) {
  // RFC 8032, test 2.
  const std::string key = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
  const std::string sig =
      "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
  auto good = call([&](DartPort p) {
    wire_korvane_api_ed25519_verify(p, wire_text(key), test::wire_bytes({0x72}), wire_text(sig));
  });
  ASSERT_EQ(good.kind, 0);
  EXPECT_TRUE(good.payload.b);
  auto bad = call([&](DartPort p) {
    wire_korvane_api_ed25519_verify(p, wire_text(key), test::wire_bytes({0x73}), wire_text(sig));
  });
  ASSERT_EQ(bad.kind, 0);
  EXPECT_FALSE(bad.payload.b);
}

}  // namespace
}  // namespace korvane
