// Key files against ssh-keygen as the reference: keys it writes are read,
// inspected and fingerprinted as it does; keys written here are accepted by
// it and laid out like its own; bcrypt-pbkdf and Ed25519 known answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "key_cache/key_files.h"
#include "crypto/base64.h"
#include "ssh_keys/key_pairs.h"
#include "keys/keygen.h"
#include "support/sshd_server.h"
#include "ssh_keys/bcrypt_pbkdf.h"
#include "ssh_keys/openssh_file.h"
#include "ssh_keys/private_key.h"
#include "ssh_keys/wire.h"
#include "support/hex.h"
#include "text_helpers.h"

namespace korvane {
namespace {

using test::from_hex;
using test::trimmed;

// Vectors of the OpenBSD reference implementation.
TEST(BcryptPbkdf, ReferenceVectors) {
  struct Case {
    uint32_t rounds;
    std::string passphrase, salt, expected;
  };
  const Case cases[] = {
      {12, "password", "salt", "1ae42c05d487bc02f64921a4ebe4ea93bcacfe135fda99974c06b7b01fae149a"},
      {3, std::string("passwordy\0PASSWORD\0", 19), std::string("salty\0SALT\0", 11),
       "7f310bd3e78c3280c59ce4595211a2928e8d4ec744c1ed2efc9f764e3388e0ad"},
      {8, "секретное слово", "посолить немножко",
       "8df43fc6fe131fc47f0c9e39224bd94c70b6fcc8ee8135faddf61156e6cb2733ea765f315a3e1e4afc35bf8687d189254c1e05a6"
       "fe80c0617f9183d67260d6a115c6c94e3603e2303fbb43a76a64523ffda686b1d4518543"},
  };
  for (const auto& c : cases) {
    Bytes out(c.expected.size() / 2);
    ASSERT_TRUE(ssh_keys::bcrypt_pbkdf(c.passphrase, Bytes(c.salt).span(), c.rounds, {out.data(), out.size()}));
    EXPECT_EQ(to_hex_lower(out.span()), c.expected) << c.rounds << " rounds";
  }
  uint8_t out[32];
  EXPECT_FALSE(ssh_keys::bcrypt_pbkdf("", Bytes(std::string_view("salt")).span(), 4, out));
  EXPECT_FALSE(ssh_keys::bcrypt_pbkdf("password", {}, 4, out));
  EXPECT_FALSE(ssh_keys::bcrypt_pbkdf("password", Bytes(std::string_view("salt")).span(), 0, out));
}


constexpr char kPassphrase[] = "correct horse";

// "type base64" of a public key line, without its comment.
std::string type_and_blob(const std::string& line) {
  std::istringstream words(line);
  std::string type, blob;
  words >> type >> blob;
  return type + " " + blob;
}

// ---- keys written by ssh-keygen ----

struct Kind {
  const char* name;
  const char* keygen_args;
  const char* label;  // key_type of inspect_private_key
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

class KeygenKeys : public ::testing::TestWithParam<Kind> {};

TEST_P(KeygenKeys, ReadInspectedAndFingerprintedAsSshKeygenDoes) {
  const Kind& kind = GetParam();
  test::TempDir scratch;
  const std::string dir = scratch.path().string();
  const bool ed25519 = std::string_view(kind.label) == "ed25519";
  for (std::string format : {"openssh", "PEM", "PKCS8"}) {
    // ssh-keygen writes Ed25519 keys in its own format whatever -m says.
    if (ed25519 && format != "openssh") continue;
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(format + (encrypted ? ", encrypted" : ", plain"));
      const std::string path = dir + "/" + format + (encrypted ? "_enc" : "_plain");
      auto made = test::run_command("ssh-keygen -q " + std::string(kind.keygen_args) + (format == "openssh" ? "" : " -m " + format) +
                      " -N " + test::shell_quote(encrypted ? kPassphrase : "") + " -C ref@keygen -f " + test::shell_quote(path));
      ASSERT_EQ(made.status, 0) << made.output;
      const std::string text = test::read_text(path);
      const std::string pub_line = trimmed(test::read_text(path + ".pub"));
      const std::string fingerprint = test::keygen_fingerprint(path + ".pub");
      const std::optional<std::string> pass = encrypted ? std::optional<std::string>(kPassphrase) : std::nullopt;

      auto pair = ssh_keys::inspect_private_key(text, pass);
      ASSERT_TRUE(pair) << pair.error().to_string();
      EXPECT_EQ(pair->key_type, kind.label);
      EXPECT_EQ(pair->private_key, text);
      EXPECT_EQ(pair->public_key, type_and_blob(pub_line) + " korvane");
      EXPECT_EQ(pair->fingerprint, fingerprint);

      // Only an unencrypted OpenSSH file shows its comment without the passphrase.
      const bool comment_readable = format == "openssh" && !encrypted;
      EXPECT_EQ(ssh_keys::public_key_from_pem(text, pass), comment_readable ? pub_line : type_and_blob(pub_line));

      auto described = key_cache::describe_key_file("id", "name", text, path);
      EXPECT_EQ(described.is_encrypted, encrypted);
      EXPECT_TRUE(described.is_supported);
      EXPECT_EQ(described.public_key, pub_line);
      EXPECT_EQ(described.fingerprint, fingerprint);
      if (!encrypted) {
        EXPECT_EQ(described.key_type, pub_line.substr(0, pub_line.find(' ')));
        continue;
      }

      // The public half of an OpenSSH file needs no passphrase; PEM hides it.
      EXPECT_EQ(ssh_keys::public_key_from_pem(text, std::nullopt),
                format == "openssh" ? std::optional(type_and_blob(pub_line)) : std::nullopt);
      for (auto wrong : {std::optional<std::string>("not the passphrase"), std::optional<std::string>()}) {
        auto refused = ssh_keys::inspect_private_key(text, wrong);
        ASSERT_FALSE(refused);
        const std::string message = refused.error().to_string();
        EXPECT_TRUE(message.starts_with("Key generation error: Cannot parse private key: ")) << message;
        EXPECT_NE(message.find("passphrase"), std::string::npos) << message;
        EXPECT_EQ(message.find("unsupported"), std::string::npos) << message;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, KeygenKeys,
                         ::testing::Values(Kind{"Ed25519", "-t ed25519", "ed25519"},
                                           Kind{"Rsa", "-t rsa -b 2048", "rsa"},
                                           Kind{"EcdsaP256", "-t ecdsa -b 256", "ecdsa-p256"},
                                           Kind{"EcdsaP384", "-t ecdsa -b 384", "ecdsa-p384"},
                                           Kind{"EcdsaP521", "-t ecdsa -b 521", "ecdsa-p521"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeygenKeys, CipherUnavailableHereMakesTheKeyUnsupported) {
  test::TempDir scratch;
  const std::string path = (scratch.path() / "chacha").string();
  auto made = test::run_command("ssh-keygen -q -t ed25519 -Z chacha20-poly1305@openssh.com -N " + test::shell_quote(kPassphrase) + " -f " +
                  test::shell_quote(path));
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string text = test::read_text(path);
  EXPECT_TRUE(ssh_keys::is_private_key_encrypted(text));
  EXPECT_FALSE(ssh_keys::key_protection(text).supported);
  EXPECT_FALSE(key_cache::describe_key_file("id", "chacha", text, path).is_supported);
  auto refused = ssh_keys::inspect_private_key(text, kPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("unsupported cipher of an encrypted key: chacha20-poly1305@openssh.com"), std::string::npos);
}

TEST(KeygenKeys, PuttyFilesOfTheSameKeyAgree) {
  test::TempDir scratch;
  const std::string dir = scratch.path().string();
  auto made = test::run_command("ssh-keygen -q -t ed25519 -N '' -C ref -f " + test::shell_quote(dir + "/key"));
  ASSERT_EQ(made.status, 0) << made.output;
  test::write_key_file(dir + "/pass", "putty pass\n");
  const std::string key = test::shell_quote(dir + "/key");
  auto v3 = test::run_command("puttygen " + key + " -O private -o " + test::shell_quote(dir + "/v3.ppk") +
                              " --new-passphrase " + test::shell_quote(dir + "/pass"));
  auto v2 = test::run_command("puttygen " + key + " -O private --ppk-param version=2 -o " +
                              test::shell_quote(dir + "/v2.ppk"));
  ASSERT_EQ(v3.status, 0) << v3.output;
  ASSERT_EQ(v2.status, 0) << v2.output;
  const std::string fingerprint = test::keygen_fingerprint(dir + "/key.pub");

  const std::string encrypted = test::read_text(dir + "/v3.ppk");
  auto described = key_cache::describe_key_file("id", "v3", encrypted, std::nullopt);
  EXPECT_TRUE(described.is_encrypted);
  EXPECT_TRUE(described.is_supported);
  auto pair = ssh_keys::inspect_private_key(encrypted, "putty pass");
  ASSERT_TRUE(pair) << pair.error().to_string();
  EXPECT_EQ(pair->key_type, "ed25519");
  EXPECT_EQ(pair->fingerprint, fingerprint);
  EXPECT_EQ(pair->private_key, encrypted);
  auto refused = ssh_keys::inspect_private_key(encrypted, "not it");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("passphrase"), std::string::npos);

  const std::string plain = test::read_text(dir + "/v2.ppk");
  described = key_cache::describe_key_file("id", "v2", plain, std::nullopt);
  EXPECT_FALSE(described.is_encrypted);
  EXPECT_EQ(described.key_type, "ssh-ed25519");
  pair = ssh_keys::inspect_private_key(plain, std::nullopt);
  ASSERT_TRUE(pair) << pair.error().to_string();
  EXPECT_EQ(pair->fingerprint, fingerprint);
}

// A key file asking Argon2 for more memory than a machine has is called
// unsupported, in the key list and when opened, without allocating it.
TEST(KeygenKeys, PuttyFileAskingForHugeArgon2MemoryIsRefused) {
  test::TempDir scratch;
  const std::string dir = scratch.path().string();
  auto made = test::run_command("ssh-keygen -q -t ed25519 -N '' -f " + test::shell_quote(dir + "/key"));
  ASSERT_EQ(made.status, 0) << made.output;
  test::write_key_file(dir + "/pass", "putty pass\n");
  auto v3 = test::run_command("puttygen " + test::shell_quote(dir + "/key") + " -O private -o " +
                              test::shell_quote(dir + "/v3.ppk") + " --new-passphrase " + test::shell_quote(dir + "/pass"));
  ASSERT_EQ(v3.status, 0) << v3.output;
  std::string text = test::read_text(dir + "/v3.ppk");
  const size_t at = text.find("Argon2-Memory: ");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, text.find('\n', at) - at, "Argon2-Memory: 4294967295");

  EXPECT_FALSE(key_cache::describe_key_file("id", "huge", text, std::nullopt).is_supported);
  auto refused = ssh_keys::inspect_private_key(text, "putty pass");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("unsupported Argon2 memory size"), std::string::npos);
}

// Each reader tells why a key does not open in the same few kinds, which
// the key list's flags and the sign-in both rest on.
TEST(DecodeErrors, EveryFormatGivesTheSameKinds) {
  test::TempDir scratch;
  const std::string dir = scratch.path().string();
  auto keygen = [&](const std::string& name, const std::string& args) {
    auto made = test::run_command("ssh-keygen -q " + args + " -N " + test::shell_quote(kPassphrase) + " -f " +
                                  test::shell_quote(dir + "/" + name));
    EXPECT_EQ(made.status, 0) << made.output;
    return test::read_text(dir + "/" + name);
  };
  test::write_key_file(dir + "/pass", std::string(kPassphrase) + "\n");
  ASSERT_EQ(test::run_command("ssh-keygen -q -t ed25519 -N '' -f " + test::shell_quote(dir + "/plain")).status, 0);
  auto v3 = test::run_command("puttygen " + test::shell_quote(dir + "/plain") + " -O private -o " +
                              test::shell_quote(dir + "/v3.ppk") + " --new-passphrase " + test::shell_quote(dir + "/pass"));
  ASSERT_EQ(v3.status, 0) << v3.output;
  const std::string putty = test::read_text(dir + "/v3.ppk");
  std::string putty_des = putty;
  putty_des.replace(putty_des.find("Encryption: aes256-cbc"), 22, "Encryption: des-cbc");
  std::string openssh_cut = test::read_text(dir + "/plain");
  openssh_cut.erase(openssh_cut.size() / 2, 40);

  using Kind = ssh_keys::KeyError::Kind;
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> passphrase;
    Kind kind;
    bool encrypted;
  };
  const std::string openssh = keygen("openssh", "-t ecdsa");
  const std::string pem = keygen("pem", "-t rsa -b 2048 -m PEM");
  const std::string pkcs8 = keygen("pkcs8", "-t ecdsa -m PKCS8");
  const Case cases[] = {
      {"OpenSSH, no passphrase", openssh, std::nullopt, Kind::NeedsPassphrase, true},
      {"OpenSSH, empty passphrase", openssh, "", Kind::NeedsPassphrase, true},
      {"OpenSSH, wrong passphrase", openssh, "not it", Kind::WrongPassphrase, true},
      {"OpenSSH, cipher not run here", keygen("chacha", "-t ed25519 -Z chacha20-poly1305@openssh.com"), kPassphrase,
       Kind::Unsupported, true},
      {"OpenSSH, cut short", openssh_cut, std::nullopt, Kind::Malformed, false},
      // Refused before deriving anything, with or without a passphrase.
      {"OpenSSH, endless rounds", test::with_bcrypt_rounds(openssh, 0xFFFFFFFF), kPassphrase, Kind::Unsupported, true},
      {"OpenSSH, rounds beyond the bound", test::with_bcrypt_rounds(openssh, ssh_keys::kMaxBcryptRounds + 1),
       std::nullopt, Kind::Unsupported, true},
      {"PEM, no passphrase", pem, std::nullopt, Kind::NeedsPassphrase, true},
      {"PEM, wrong passphrase", pem, "not it", Kind::WrongPassphrase, true},
      {"PKCS#8, no passphrase", pkcs8, std::nullopt, Kind::NeedsPassphrase, true},
      {"PKCS#8, wrong passphrase", pkcs8, "not it", Kind::WrongPassphrase, true},
      {"PKCS#8, endless iterations", test::pkcs8_with_iterations(0x7FFFFFFF), kPassphrase, Kind::Unsupported, true},
      {"PKCS#8, iterations beyond the bound", test::pkcs8_with_iterations((1 << 24) + 1), std::nullopt,
       Kind::Unsupported, true},
      {"PKCS#8, iterations a tool chooses", test::pkcs8_with_iterations(600000), std::nullopt, Kind::NeedsPassphrase,
       true},
      {"PuTTY, no passphrase", putty, std::nullopt, Kind::NeedsPassphrase, true},
      {"PuTTY, wrong passphrase", putty, "not it", Kind::WrongPassphrase, true},
      {"PuTTY, cipher not run here", putty_des, kPassphrase, Kind::Unsupported, true},
      {"PuTTY, unknown version", "PuTTY-User-Key-File-9: ssh-ed25519\n", std::nullopt, Kind::Unsupported, false},
      {"no key at all", "hello", std::nullopt, Kind::Malformed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> pass;
    if (c.passphrase) pass = *c.passphrase;
    auto refused = ssh_keys::decode_private_key(c.text, pass);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind) << refused.error().message;
    EXPECT_EQ(refused.error().encrypted, c.encrypted) << refused.error().message;
    EXPECT_FALSE(refused.error().message.empty());
    // The key list's flags are these answers.
    EXPECT_EQ(ssh_keys::is_private_key_encrypted(c.text), c.encrypted);
    if (c.encrypted) {
      EXPECT_EQ(ssh_keys::key_protection(c.text).supported, c.kind != Kind::Unsupported);
    }
  }
  EXPECT_TRUE(ssh_keys::decode_private_key(openssh, kPassphrase));
  EXPECT_TRUE(ssh_keys::decode_private_key(putty, kPassphrase));
  EXPECT_TRUE(ssh_keys::decode_private_key(keygen("3des", "-t ed25519 -Z 3des-cbc"), kPassphrase));
}

// ---- keys generated here ----

TEST(GeneratedKeys, SshKeygenOpensThemAndAgreesOnFingerprints) {
  test::TempDir scratch;
  const std::string dir = scratch.path().string();
  struct Case {
    FfiKeyType type;
    std::optional<std::string> passphrase;
    const char* algorithm;
    const char* label;
  };
  const Case cases[] = {
      {FfiKeyType::Ed25519, std::nullopt, "ssh-ed25519", "ed25519"},
      {FfiKeyType::Ed25519, kPassphrase, "ssh-ed25519", "ed25519"},
      {FfiKeyType::Rsa2048, std::nullopt, "ssh-rsa", "rsa"},
      {FfiKeyType::Rsa2048, kPassphrase, "ssh-rsa", "rsa"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.algorithm) + (c.passphrase ? " with passphrase" : ""));
    auto pair = ssh_keys::generate_keypair("work", c.type, c.passphrase);
    ASSERT_TRUE(pair) << pair.error().to_string();
    EXPECT_EQ(pair->key_type, c.label);
    EXPECT_TRUE(pair->public_key.starts_with(std::string(c.algorithm) + " "));
    EXPECT_TRUE(pair->public_key.ends_with(" work"));
    EXPECT_EQ(pair->fingerprint.size(), 50u);
    EXPECT_EQ(pair->private_key.find('\r'), std::string::npos);

    const std::string path = dir + "/key" + std::to_string(n++);
    test::write_key_file(path, pair->private_key);
    auto shown = test::run_command("ssh-keygen -y -P " + test::shell_quote(c.passphrase.value_or("")) + " -f " + test::shell_quote(path));
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_EQ(trimmed(shown.output), pair->public_key);
    EXPECT_EQ(test::keygen_fingerprint(path), pair->fingerprint);
    if (c.passphrase) {
      EXPECT_NE(test::run_command("ssh-keygen -y -P 'not it' -f " + test::shell_quote(path)).status, 0);
    }

    auto inspected = ssh_keys::inspect_private_key(pair->private_key, c.passphrase);
    ASSERT_TRUE(inspected) << inspected.error().to_string();
    EXPECT_EQ(inspected->private_key, pair->private_key);
    EXPECT_EQ(inspected->fingerprint, pair->fingerprint);
    EXPECT_EQ(inspected->public_key, type_and_blob(pair->public_key) + " korvane");
  }
}

TEST(GeneratedKeys, EmptyPassphraseLeavesTheKeyUnencrypted) {
  auto pair = ssh_keys::generate_keypair("", FfiKeyType::Ed25519, "");
  ASSERT_TRUE(pair);
  EXPECT_FALSE(ssh_keys::is_private_key_encrypted(pair->private_key));
  EXPECT_EQ(pair->public_key.find(' ', pair->public_key.find(' ') + 1), std::string::npos);  // no comment
  EXPECT_TRUE(ssh_keys::inspect_private_key(pair->private_key, std::nullopt));
}

struct Layout {
  std::string cipher, kdf;
  size_t salt_size = 0;
  uint32_t rounds = 0;
  size_t line_width = 0;
  bool lf_lines = false;  // every line, the last included, ends with LF alone
  bool operator==(const Layout&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Layout& l) {
  return os << l.cipher << "/" << l.kdf << " salt " << l.salt_size << " rounds " << l.rounds << " width "
            << l.line_width << (l.lf_lines ? " LF" : " not LF");
}

Layout layout_of(const std::string& text) {
  Layout l;
  auto data = ssh_keys::unarmour_openssh(text);
  if (!data) return l;
  ssh_keys::WireReader in(data->span());
  in.raw(ssh_keys::kOpensshMagic.size());
  l.cipher = std::string(in.text().value_or(""));
  l.kdf = std::string(in.text().value_or(""));
  ssh_keys::WireReader options(in.string().value_or(std::span<const uint8_t>{}));
  l.salt_size = options.string().value_or(std::span<const uint8_t>{}).size();
  l.rounds = options.u32().value_or(0);

  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  l.lf_lines = text.ends_with('\n') && text.find('\r') == std::string::npos && lines.size() > 3;
  if (!l.lf_lines) return l;
  l.line_width = lines[1].size();
  for (size_t i = 1; i + 2 < lines.size(); ++i) l.lf_lines = l.lf_lines && lines[i].size() == l.line_width;
  return l;
}

TEST(GeneratedKeys, PassphraseProtectedFileIsLaidOutAsSshKeygenWritesIt) {
  test::TempDir scratch;
  const std::string path = (scratch.path() / "reference").string();
  auto made = test::run_command("ssh-keygen -q -t ed25519 -N " + test::shell_quote(kPassphrase) + " -f " + test::shell_quote(path));
  ASSERT_EQ(made.status, 0) << made.output;
  auto pair = ssh_keys::generate_keypair("work", FfiKeyType::Ed25519, kPassphrase);
  ASSERT_TRUE(pair);
  const Layout ours = layout_of(pair->private_key);
  EXPECT_EQ(ours, layout_of(test::read_text(path)));
  EXPECT_EQ(ours, (Layout{"aes256-ctr", "bcrypt", 16, 16, 70, true}));
}

// ---- the padding repair ----

// The parts of an unencrypted OpenSSH key file, to build damaged variants.
struct Container {
  Bytes head;  // magic, cipher, KDF, KDF options, key count
  Bytes public_blob;
  Bytes section;
};

Container split(const std::string& text) {
  Container c;
  Bytes data = *ssh_keys::unarmour_openssh(text);
  ssh_keys::WireReader in(data.span());
  in.raw(ssh_keys::kOpensshMagic.size());
  in.text();
  in.text();
  in.string();
  in.u32();
  c.head = Bytes(data.span().first(in.offset()));
  c.public_blob = Bytes(*in.string());
  c.section = Bytes(*in.string());
  return c;
}

std::string armoured(const Container& c, size_t width) {
  ssh_keys::WireWriter w;
  w.raw(c.head.span());
  w.string(c.public_blob.span());
  w.string(c.section.span());
  std::string body = crypto::base64_encode(w.bytes().span());
  std::string text = std::string(ssh_keys::kOpensshBegin) + "\n";
  for (size_t i = 0; i < body.size(); i += width) text += body.substr(i, width) + "\n";
  return text + std::string(ssh_keys::kOpensshEnd) + "\n";
}

// The section without its padding, padded again with 1, 2, ... until its
// length is a multiple of `block` and at least `at_least` bytes were added.
Bytes repadded(const Bytes& section, size_t block, size_t at_least = 0) {
  Bytes out(section.span().first(section.size() - section[section.size() - 1]));
  for (uint8_t pad = 1; out.size() % block != 0 || pad <= at_least; ++pad) out.push_back(pad);
  return out;
}

TEST(InspectRepair, OverPaddedSectionIsRepaired) {
  auto pair = ssh_keys::generate_keypair("padded", FfiKeyType::Ed25519, std::nullopt);
  ASSERT_TRUE(pair);
  Container c = split(pair->private_key);
  c.section = repadded(c.section, 16, 8);
  const std::string over_padded = armoured(c, 64);
  ASSERT_FALSE(ssh_keys::read_openssh(over_padded, std::nullopt));

  auto repaired = ssh_keys::inspect_private_key(over_padded, std::nullopt);
  ASSERT_TRUE(repaired) << repaired.error().to_string();
  // Minimal padding again, armoured in 70-character lines: the original text.
  EXPECT_EQ(repaired->private_key, pair->private_key);
  EXPECT_EQ(repaired->fingerprint, pair->fingerprint);
  EXPECT_EQ(layout_of(repaired->private_key).line_width, 70u);
}

TEST(InspectRepair, FirstErrorIsReportedWhenTheRepairDoesNotHelp) {
  auto pair = ssh_keys::generate_keypair("a", FfiKeyType::Ed25519, std::nullopt);
  auto other = ssh_keys::generate_keypair("b", FfiKeyType::Ed25519, std::nullopt);
  ASSERT_TRUE(pair && other);
  Container c = split(pair->private_key);
  c.public_blob = split(other->private_key).public_blob;
  c.section = repadded(c.section, 16, 8);

  auto refused = ssh_keys::inspect_private_key(armoured(c, 70), std::nullopt);
  ASSERT_FALSE(refused);
  const std::string message = refused.error().to_string();
  EXPECT_TRUE(message.starts_with("Key generation error: Cannot parse private key: ")) << message;
  EXPECT_NE(message.find("padding"), std::string::npos) << message;
  // The repaired text fails for another reason, which is not the one shown.
  c.section = repadded(c.section, 8);
  auto second = ssh_keys::read_openssh(armoured(c, 70), std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message.find("padding"), std::string::npos);
  EXPECT_EQ(message.find(second.error().message), std::string::npos);
}

TEST(InspectPrivateKey, RsaKeyNamedAfterASignatureAlgorithmIsShownAsSshRsa) {
  auto pair = ssh_keys::generate_keypair("r", FfiKeyType::Rsa2048, std::nullopt);
  ASSERT_TRUE(pair);
  Container c = split(pair->private_key);
  ssh_keys::WireReader in(c.section.span());
  in.u32();
  in.u32();
  in.text();
  ssh_keys::WireWriter section;
  section.raw(c.section.span().first(8));
  section.text("rsa-sha2-512");
  section.raw(c.section.span().subspan(in.offset()));
  c.section = repadded(section.bytes(), 8);

  auto inspected = ssh_keys::inspect_private_key(armoured(c, 70), std::nullopt);
  ASSERT_TRUE(inspected) << inspected.error().to_string();
  EXPECT_EQ(inspected->key_type, "rsa");
  EXPECT_EQ(inspected->public_key, type_and_blob(pair->public_key) + " korvane");
  EXPECT_EQ(inspected->fingerprint, pair->fingerprint);
}

TEST(InspectPrivateKey, TextsThatAreNoKey) {
  for (std::string text : {"hello", "", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot base64!\n-----END OPENSSH PRIVATE KEY-----\n",
                           "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
    auto refused = ssh_keys::inspect_private_key(text, std::nullopt);
    ASSERT_FALSE(refused) << text;
    EXPECT_TRUE(refused.error().to_string().starts_with("Key generation error: Cannot parse private key: "));
    EXPECT_EQ(ssh_keys::public_key_from_pem(text, std::nullopt), std::nullopt);
    EXPECT_FALSE(ssh_keys::is_private_key_encrypted(text));
  }
}

// ---- Ed25519 signatures ----

std::string b64(std::string_view hex) { return crypto::base64_encode(from_hex(hex).span()); }

TEST(Ed25519Verify, Rfc8032VectorsAndRefusals) {
  struct Vector {
    const char *public_key, *message, *signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    Bytes message = from_hex(v.message);
    EXPECT_TRUE(ssh_keys::ed25519_verify(b64(v.public_key), message.span(), b64(v.signature))) << v.message;
    EXPECT_TRUE(ssh_keys::ed25519_verify(" " + b64(v.public_key) + "\n", message.span(), "\t" + b64(v.signature)));
    Bytes changed = message;
    changed.push_back(0);
    EXPECT_FALSE(ssh_keys::ed25519_verify(b64(v.public_key), changed.span(), b64(v.signature)));
  }
  const Vector& v = vectors[1];
  Bytes message = from_hex(v.message);
  const std::string key = b64(v.public_key), sig = b64(v.signature);
  EXPECT_FALSE(ssh_keys::ed25519_verify(b64(std::string(v.public_key).substr(2)), message.span(), sig));  // 31 bytes
  EXPECT_FALSE(ssh_keys::ed25519_verify(key, message.span(), b64(std::string(v.signature).substr(2))));  // 63 bytes
  EXPECT_FALSE(ssh_keys::ed25519_verify("not base64!", message.span(), sig));
  EXPECT_FALSE(ssh_keys::ed25519_verify(key, message.span(), "not base64!"));
  EXPECT_FALSE(ssh_keys::ed25519_verify(b64(vectors[0].public_key), message.span(), sig));  // another key
}

}  // namespace
}  // namespace korvane
