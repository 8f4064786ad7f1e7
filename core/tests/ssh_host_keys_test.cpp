// The host model's pure parts and host-key checking against known_hosts files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "error.h"
#include "ssh/host.h"
#include "ssh/host_keys.h"
#include "support/file_size_limit.h"
#include "support/sshd_server.h"

namespace korvane::ssh {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

// Writes the text in binary mode, so line ends are not translated, and replaces any old content.
// The stream is a temporary, so the file is closed before the statement ends and the next read
// sees all of it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sets an environment variable for one scope and puts the earlier state back when the scope ends,
// so a test that changes HOME does not leak into later tests.
class EnvVar {
 public:
  // The old value is copied before setenv overwrites it, and a null value unsets the variable.
  // Only the name pointer is kept, so the name must outlive the object.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that did not exist before is unset again rather than left empty.
  ~EnvVar() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SshModel, KnownHostsPathFollowsHome) {
  {
    EnvVar home("HOME", "/some/where");
    EXPECT_EQ(known_hosts_path(), fs::path("/some/where/.korvane/known_hosts"));
  }
  {
    // Empty HOME: the account's home directory from the user database.
    EnvVar home("HOME", "");
    // Only the last two parts are checked, because the account's home differs between machines.
    fs::path path = known_hosts_path();
    EXPECT_EQ(path.filename(), "known_hosts");
    EXPECT_EQ(path.parent_path().filename(), ".korvane");
  }
}

TEST(SshModel, AddressAndHostText) {
  EXPECT_EQ(address_text("example.org", 22), "example.org:22");
  // IPv6 addresses get no brackets: host and port are joined with a colon as they stand.
  EXPECT_EQ(address_text("::1", 2222), "::1:2222");
  // Each text holds a blank, a line feed, a tab or a NUL. The last is built with an explicit
  // length of 5 so the embedded NUL is kept. A line feed in a host would split a known_hosts line
  // in two.
  for (std::string bad : {std::string("a b"), std::string("host\nother:22 AAAA"), std::string("tab\there"),
                          std::string("nul\0x", 5)}) {
    auto r = check_host_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind at position 0 matches only at the start, so this checks the error text's prefix.
    EXPECT_EQ(r.error().to_string().rfind("SSH connection error: invalid host name", 0), 0u);
  }
  EXPECT_TRUE(check_host_text("host-1.example.org").ok());
  EXPECT_TRUE(check_host_text("fe80::1").ok());
}

TEST(SshModel, HostRecordAndTexts) {
  // make defaults to password authentication and gives creation and update the same time.
  SshHost h = SshHost::make("n", "h", 22, "u");
  EXPECT_EQ(h.auth_method.kind, AuthMethod::Kind::Password);
  EXPECT_EQ(h.created_at, h.updated_at);
  EXPECT_NE(uuid_text(h.id), uuid_text(SshHost::make("n", "h", 22, "u").id));
  // In canonical UUID text the character at index 14 is the version digit, and 4 marks a random
  // UUID.
  EXPECT_EQ(uuid_text(h.id)[14], '4');
  AuthMethod key{AuthMethod::Kind::PrivateKey, *parse_uuid("0123abcd-0000-4000-8000-00000000000f")};
  EXPECT_EQ(key.debug_text(), "PrivateKey { key_id: 0123abcd-0000-4000-8000-00000000000f }");
  EXPECT_EQ(AuthMethod{AuthMethod::Kind::Agent}.debug_text(), "Agent");
  EXPECT_FALSE(parse_uuid("not-a-uuid"));
  EXPECT_EQ(KorvaneError::ssh_auth("Password required").to_string(), "SSH authentication failed: Password required");
  EXPECT_EQ(KorvaneError::connection_timeout().to_string(), "Connection timeout");
}

class KnownHosts : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory. The sub/.korvane parents do not exist yet, so
  // first use has to create them. The offered file sits beside known_hosts and records refused
  // keys.
  TempDir dir;
  fs::path file = dir.path() / "sub" / ".korvane" / "known_hosts";
  fs::path offered = dir.path() / "sub" / ".korvane" / "known_hosts.offered";
};

TEST_F(KnownHosts, FirstUseCreatesTheFileThenVerifies) {
  // With no file yet, the key is accepted and written down as "label key".
  EXPECT_EQ(*check_known_host(file, "h", 22, "KEYA"), HostKeyVerdict::Accept);
  EXPECT_EQ(read_text(file), "h:22 KEYA\n");
  EXPECT_EQ(*check_known_host(file, "h", 22, "KEYA"), HostKeyVerdict::Accept);
  EXPECT_EQ(read_text(file), "h:22 KEYA\n");
  // Another port or spelling is another label: learned, not refused.
  EXPECT_EQ(*check_known_host(file, "h", 2222, "KEYB"), HostKeyVerdict::Accept);
  // Labels compare as exact text, so "H" and "h" are separate entries and each one is appended.
  EXPECT_EQ(*check_known_host(file, "H", 22, "KEYB"), HostKeyVerdict::Accept);
  EXPECT_EQ(read_text(file), "h:22 KEYA\nh:2222 KEYB\nH:22 KEYB\n");
  EXPECT_FALSE(fs::exists(offered));
}

TEST_F(KnownHosts, LineParsing) {
  struct Case {
    const char* content;
    HostKeyVerdict verdict;
  } cases[] = {
      {"  h:22\tKEYA comment\r\n", HostKeyVerdict::Accept},      // leading blanks, tab, comment, CR
      {"h:22 OTHER\nh:22 KEYA\n", HostKeyVerdict::Accept},       // any full match wins
      {"h:22 OTHER\n", HostKeyVerdict::Refuse},                  // label with another key
      {"#h:22 OTHER\n\n   \nh:22\n", HostKeyVerdict::Accept},    // comment, empty, blank, one field: learned
      {" #h:22 OTHER\n", HostKeyVerdict::Accept},                // "#" after blanks: a field that matches nothing
  };
  // Each case rewrites the file and removes the offered file, so a note left by an earlier case
  // cannot count. The offered file must exist exactly when the verdict is Refuse.
  for (const auto& c : cases) {
    fs::create_directories(file.parent_path());
    write(file, c.content);
    fs::remove(offered);
    auto v = check_known_host(file, "h", 22, "KEYA");
    ASSERT_TRUE(v.ok()) << c.content;
    EXPECT_EQ(*v, c.verdict) << c.content;
    EXPECT_EQ(fs::exists(offered), c.verdict == HostKeyVerdict::Refuse) << c.content;
  }
}

TEST_F(KnownHosts, RefusalIsNotedOncePerLabel) {
  fs::create_directories(file.parent_path());
  write(file, "h:22 OLD\n");
  // A refusal leaves known_hosts untouched and writes the label with the offered key to the
  // offered file.
  EXPECT_EQ(*check_known_host(file, "h", 22, "NEW1"), HostKeyVerdict::Refuse);
  EXPECT_EQ(read_text(offered), "h:22 NEW1\n");
  // A second refusal for the same label replaces its line instead of adding a new one.
  EXPECT_EQ(*check_known_host(file, "h", 22, "NEW2"), HostKeyVerdict::Refuse);
  EXPECT_EQ(read_text(offered), "h:22 NEW2\n");
  EXPECT_EQ(read_text(file), "h:22 OLD\n");  // never rewritten
}

TEST_F(KnownHosts, OfferedKeepsTheLatestFifty) {
  fs::create_directories(file.parent_path());
  // With 51 distinct labels and room for 50, the oldest label, host0, is dropped, and the lines
  // stay in the order they were added.
  for (int i = 0; i < 51; ++i) note_offered_key(file, "host" + std::to_string(i) + ":22", "K");
  std::string text = read_text(offered);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  EXPECT_EQ(text.rfind("host1:22 K\n", 0), 0u);  // host0 dropped
  EXPECT_NE(text.find("host50:22 K\n"), std::string::npos);
}

TEST_F(KnownHosts, UnreadableFileRefusesEveryConnection) {
  // A directory in the file's place makes reading fail. The result is an error, not a verdict.
  fs::create_directories(file);  // a directory in the file's place
  EXPECT_FALSE(check_known_host(file, "h", 22, "KEYA").ok());
  fs::remove(file);
  // Content the reader rejects is also an error, rather than a match or a learned key.
  write(file, "h:22 \xff\xfe\n");
  EXPECT_FALSE(check_known_host(file, "h", 22, "KEYA").ok());
}

TEST_F(KnownHosts, KeyThatCannotBeWrittenDownIsNotTrusted) {
  // Starts as Refuse, so the assertion below can pass only if the call returned an error.
  Result<HostKeyVerdict> v = HostKeyVerdict::Refuse;
  {
    // While this limit holds, the new key cannot be appended, so first use reports an error
    // instead of Accept. The limit ends with the block, before the assertions.
    test::FileSizeLimit full(0);
    v = check_known_host(file, "h", 22, "KEYA");
  }
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().find("cannot save the new host key"), std::string::npos);
}

TEST(SshKeys, FingerprintsMatchSshKeygen) {
  TempDir dir;
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    fs::path key = test::make_key(dir.path(), type, type);
    std::string line = read_text(key.string() + ".pub");
    // ssh-keygen's SHA-256 fingerprint of the same public key file is the reference value.
    auto keygen = test::run_command("ssh-keygen -l -E sha256 -f " + test::shell_quote(key.string() + ".pub"));
    // "<bits> SHA256:<fp> <comment> (<TYPE>)"
    std::string expected = keygen.output.substr(keygen.output.find("SHA256:") + 7);
    // Keeps the fingerprint up to the next blank; the 7 characters of "SHA256:" were skipped on
    // the line above.
    expected = expected.substr(0, expected.find(' '));
    auto fp = pubkey_line_to_fingerprint(line);
    ASSERT_TRUE(fp) << type;
    EXPECT_EQ(*fp, expected) << type;
    // A SHA-256 digest is 32 bytes, which is 43 characters in unpadded base64.
    EXPECT_EQ(fp->size(), 43u);

    ssh_key pub = nullptr;
    // A .pub line reads "algorithm base64 comment". The middle field is imported through libssh,
    // so the helpers that take a key object are checked against the same key.
    std::string b64 = line.substr(line.find(' ') + 1);
    b64 = b64.substr(0, b64.find(' '));
    std::string alg = line.substr(0, line.find(' '));
    ASSERT_EQ(ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(alg.c_str()), &pub), SSH_OK);
    EXPECT_EQ(key_fingerprint(pub), expected);
    EXPECT_EQ(public_key_text(pub), b64);
    EXPECT_EQ(describe_key(pub), alg + " SHA256:" + expected);
    // For RSA the agent name follows the requested hash, and no hash gives the legacy ssh-rsa.
    // Other key types keep their algorithm name whatever hash is asked for.
    if (type == "rsa") {
      EXPECT_EQ(agent_key_name(pub, RsaHash::Sha256), "rsa-sha2-256");
      EXPECT_EQ(agent_key_name(pub, RsaHash::Sha512), "rsa-sha2-512");
      EXPECT_EQ(agent_key_name(pub, std::nullopt), "ssh-rsa");
    } else {
      EXPECT_EQ(agent_key_name(pub, RsaHash::Sha512), alg);
    }
    // The imported key is owned here and is freed on each turn of the loop.
    ssh_key_free(pub);
  }
  // A line with no base64 field, a field that is not base64, and base64 whose bytes are not a key
  // each give no fingerprint.
  EXPECT_FALSE(pubkey_line_to_fingerprint("ssh-ed25519"));
  EXPECT_FALSE(pubkey_line_to_fingerprint("ssh-ed25519 notbase64!"));
  EXPECT_FALSE(pubkey_line_to_fingerprint("ssh-ed25519 aGVsbG8gd29ybGQ="));
}

}  // namespace
}  // namespace korvane::ssh
