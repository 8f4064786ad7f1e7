// The host model's pure parts and host-key checking against known_hosts files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "crypto/base64.h"
#include "error.h"
#include "log.h"
#include "ssh/host.h"
#include "ssh/host_keys.h"
#include "support/file_size_limit.h"
#include "support/sshd_server.h"

namespace korvane::ssh {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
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
    fs::path path = known_hosts_path();
    EXPECT_EQ(path.filename(), "known_hosts");
    EXPECT_EQ(path.parent_path().filename(), ".korvane");
  }
}

TEST(SshModel, AddressAndHostText) {
  EXPECT_EQ(address_text("example.org", 22), "example.org:22");
  EXPECT_EQ(address_text("::1", 2222), "::1:2222");
  for (std::string bad : {std::string("a b"), std::string("host\nother:22 AAAA"), std::string("tab\there"),
                          std::string("nul\0x", 5)}) {
    auto r = check_host_text(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string().rfind("SSH connection error: invalid host name", 0), 0u);
  }
  EXPECT_TRUE(check_host_text("host-1.example.org").ok());
  EXPECT_TRUE(check_host_text("fe80::1").ok());
}

TEST(SshModel, HostRecordAndTexts) {
  SshHost h = SshHost::make("n", "h", 22, "u");
  EXPECT_EQ(h.auth_method.kind, AuthMethod::Kind::Password);
  EXPECT_EQ(h.created_at, h.updated_at);
  EXPECT_NE(uuid_text(h.id), uuid_text(SshHost::make("n", "h", 22, "u").id));
  EXPECT_EQ(uuid_text(h.id)[14], '4');
  AuthMethod key{AuthMethod::Kind::PrivateKey, *parse_uuid("0123abcd-0000-4000-8000-00000000000f")};
  EXPECT_EQ(key.debug_text(), "PrivateKey { key_id: 0123abcd-0000-4000-8000-00000000000f }");
  EXPECT_EQ(AuthMethod{AuthMethod::Kind::Agent}.debug_text(), "Agent");
  EXPECT_FALSE(parse_uuid("not-a-uuid"));
  EXPECT_EQ(KorvaneError::ssh_auth("Password required").to_string(), "SSH authentication failed: Password required");
  EXPECT_EQ(KorvaneError::connection_timeout().to_string(), "Connection timeout");
}

// A key text: base64 of an Ed25519 public-key blob filled with `fill`.
std::string key(char fill) {
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, fill);
  return crypto::base64_encode({reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
}

const std::string kA = key('a'), kB = key('b');

class KnownHosts : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path file = dir.path() / "sub" / ".korvane" / "known_hosts";
  fs::path offered = dir.path() / "sub" / ".korvane" / "known_hosts.offered";

  // Whatever else is in the directory: no temporary file is left behind.
  std::vector<std::string> other_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(file.parent_path())) {
      if (e.path() != file && e.path() != offered) out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST_F(KnownHosts, FirstUseCreatesTheFileThenVerifies) {
  EXPECT_EQ(*check_known_host(file, "h", 22, kA), HostKeyVerdict::Accept);
  EXPECT_EQ(read_text(file), "h:22 " + kA + "\n");
  EXPECT_EQ(*check_known_host(file, "h", 22, kA), HostKeyVerdict::Accept);
  EXPECT_EQ(read_text(file), "h:22 " + kA + "\n");
  // Another port or spelling is another label: learned, not refused.
  EXPECT_EQ(*check_known_host(file, "h", 2222, kB), HostKeyVerdict::Accept);
  EXPECT_EQ(*check_known_host(file, "H", 22, kB), HostKeyVerdict::Accept);
  EXPECT_EQ(read_text(file), "h:22 " + kA + "\nh:2222 " + kB + "\nH:22 " + kB + "\n");
  EXPECT_FALSE(fs::exists(offered));
}

TEST_F(KnownHosts, LineParsing) {
  const std::string a = kA, b = kB;
  const std::string unreadable = "line 1 of " + file.string() + " names h:22 but cannot be read: ";
  struct Case {
    std::string content;
    std::optional<HostKeyVerdict> verdict;  // none: the error below
    std::string error = {};
  } cases[] = {
      {"  h:22\t" + a + " comment\r\n", HostKeyVerdict::Accept},  // leading blanks, tab, comment, CR
      {"h:22 " + b + "\nh:22 " + a + "\n", HostKeyVerdict::Accept},  // any full match wins
      {"h:22 " + b + "\n", HostKeyVerdict::Refuse},                  // label with another key
      {"#h:22 " + b + "\n\n   \nh:22\n", HostKeyVerdict::Accept},   // comment, empty, blank, one field: learned
      {" #h:22 " + b + "\n", HostKeyVerdict::Accept},                // "#" after blanks: a field that matches nothing
      // Bytes that are not UTF-8 in comments.
      {"# caf\xe9\nh:22 " + a + " caf\xe9 \xff\n", HostKeyVerdict::Accept},
      // Lines not of this file's form that name other hosts are skipped.
      {"|1|c2FsdA==|aGFzaA== ssh-ed25519 " + b + "\nother:22 ssh-ed25519 " + b + "\n@cert-authority * " + b + "\n",
       HostKeyVerdict::Accept},
      // A revoked key is refused even where another line trusts it; another
      // key revoked for the host does not concern this one.
      {"h:22 " + a + "\n@revoked h:22 " + a + "\n", std::nullopt,
       "the key that h:22 offers is marked @revoked in line 2 of " + file.string()},
      {"@revoked h:22 " + b + "\n", HostKeyVerdict::Accept},
      // Lines about the host that cannot be read are named, never taken for
      // another key.
      {"h:22 ssh-ed25519 " + a + "\n", std::nullopt, unreadable + "a key type stands before the key"},
      {"h:22 " + a.substr(0, 14) + "\n", std::nullopt, unreadable + "the second field is not a key in base64"},
      {"h:22 \xff\xfe\n", std::nullopt, unreadable + "the second field is not a key in base64"},
      {"@cert-authority h:22 " + b + "\n", std::nullopt, unreadable + "the marker @cert-authority is not read here"},
      {"@revoked h:22 ssh-ed25519 " + a + "\n", std::nullopt,
       unreadable + "a revoked key is written \"@revoked host:port key\""},
      // A readable line about the host decides before an unreadable one.
      {"h:22 " + b + "\nh:22 ssh-ed25519 " + a + "\n", HostKeyVerdict::Refuse},
  };
  for (const auto& c : cases) {
    fs::create_directories(file.parent_path());
    write(file, c.content);
    fs::remove(offered);
    auto v = check_known_host(file, "h", 22, kA);
    if (!c.verdict) {
      ASSERT_FALSE(v.ok()) << c.content;
      EXPECT_EQ(v.error().rfind(c.error, 0), 0u) << v.error();
      EXPECT_EQ(read_text(file), c.content);
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.content << ": " << v.error();
    EXPECT_EQ(*v, c.verdict) << c.content;
    EXPECT_EQ(fs::exists(offered), c.verdict == HostKeyVerdict::Refuse) << c.content;
  }
}

TEST_F(KnownHosts, RefusalIsNotedOncePerLabel) {
  fs::create_directories(file.parent_path());
  const std::string old_key = key('o');
  write(file, "h:22 " + old_key + "\n");
  EXPECT_EQ(*check_known_host(file, "h", 22, kA), HostKeyVerdict::Refuse);
  EXPECT_EQ(read_text(offered), "h:22 " + kA + "\n");
  EXPECT_EQ(*check_known_host(file, "h", 22, kB), HostKeyVerdict::Refuse);
  EXPECT_EQ(read_text(offered), "h:22 " + kB + "\n");
  EXPECT_EQ(read_text(file), "h:22 " + old_key + "\n");  // never rewritten
}

TEST_F(KnownHosts, OfferedKeepsTheLatestFifty) {
  fs::create_directories(file.parent_path());
  for (int i = 0; i < 51; ++i) note_offered_key(file, "host" + std::to_string(i) + ":22", "K");
  std::string text = read_text(offered);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  EXPECT_EQ(text.rfind("host1:22 K\n", 0), 0u);  // host0 dropped
  EXPECT_NE(text.find("host50:22 K\n"), std::string::npos);
}

TEST_F(KnownHosts, UnreadableFileRefusesEveryConnection) {
  fs::create_directories(file);  // a directory in the file's place
  auto dir_in_place = check_known_host(file, "h", 22, kA);
  ASSERT_FALSE(dir_in_place.ok());
  EXPECT_EQ(dir_in_place.error(), "cannot read " + file.string() + ": Is a directory (os error 21)");
  fs::remove(file);
  // A FIFO is refused, not waited on.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = check_known_host(file, "h", 22, kA);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "cannot read " + file.string() + ": not a regular file");
}

// A file in another program's form holds a line for every host its user
// ever reached, and each check reads all of them: they are reported in one
// log line per check, not one each, and the line that names the host still
// decides.
TEST_F(KnownHosts, SkippedLinesAreReportedInOneLogLine) {
  if (!log::installed()) {
    ASSERT_TRUE(log::install(*log::Filter::parse("info"), log::Output::StandardError).ok());
  }
  fs::create_directories(file.parent_path());
  const int foreign = 20000;
  std::string text;
  for (int i = 0; i < foreign; ++i) text += "host" + std::to_string(i) + " ssh-ed25519 " + kB + "\n";
  const std::string skipped = std::to_string(foreign) + " lines of " + file.string() +
                              " are skipped, the first of them line 1: a key type stands before the key\n";
  struct Case {
    std::string name;
    std::string good_line;
    std::optional<HostKeyVerdict> verdict;
    std::string logged;  // after the skipped lines' report
  } cases[] = {
      {"verified", "h:22 " + kA + "\n", HostKeyVerdict::Accept, "Host key verified against known_hosts: h\n"},
      {"changed", "h:22 " + kB + "\n", HostKeyVerdict::Refuse,
       "Host key mismatch for h - key differs from known_hosts entry\n"},
  };
  for (const auto& c : cases) {
    write(file, text + c.good_line);
    for (int check = 0; check < 2; ++check) {
      testing::internal::CaptureStderr();
      auto v = check_known_host(file, "h", 22, kA);
      const std::string logged = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(v.ok()) << c.name << ": " << v.error();
      EXPECT_EQ(*v, c.verdict) << c.name;
      ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 2) << c.name << ": " << logged.substr(0, 1000);
      const size_t second = logged.find('\n') + 1;
      EXPECT_TRUE(logged.substr(0, second).ends_with(skipped)) << logged;
      EXPECT_TRUE(logged.ends_with(c.logged)) << logged;
    }
  }
}

// What the appends to known_hosts leave on disk.
TEST_F(KnownHosts, AppendsLeaveWholeLines) {
  fs::create_directories(file.parent_path());
  const std::string first = "first:22 " + key('f');
  struct Case {
    std::string name;
    std::string before;
    rlim_t room;  // bytes the file may grow by; none when 0
    std::string after;
    bool saved;
  } cases[] = {
      {"a last line without a line feed is ended first", first, 0, first + "\nh:22 " + kA + "\n", true},
      {"a full disk leaves no fragment", first + "\n", 20, first + "\n", false},
      {"a full disk leaves no line feed either", first, 1, first, false},
      {"a full disk on a new file", "", 10, "", false},
  };
  for (const auto& c : cases) {
    write(file, c.before);
    Result<HostKeyVerdict> v = HostKeyVerdict::Refuse;
    {
      std::optional<test::FileSizeLimit> full;
      if (c.room) full.emplace(c.before.size() + c.room);
      v = check_known_host(file, "h", 22, kA);
    }
    EXPECT_EQ(read_text(file), c.after) << c.name;
    if (c.saved) {
      EXPECT_TRUE(v.ok() && *v == HostKeyVerdict::Accept) << c.name;
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error(), "cannot save the new host key to " + file.string() + ": File too large (os error 27)")
        << c.name;
    // Once there is room again, the host is learned, not refused.
    EXPECT_EQ(*check_known_host(file, "h", 22, kA), HostKeyVerdict::Accept) << c.name;
    EXPECT_EQ(*check_known_host(file, "h", 22, kA), HostKeyVerdict::Accept) << c.name;
  }
  // Even a limit of zero bytes fails the append for root.
  fs::remove(file);
  Result<HostKeyVerdict> v = HostKeyVerdict::Refuse;
  {
    test::FileSizeLimit full(0);
    v = check_known_host(file, "h", 22, kA);
  }
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().find("cannot save the new host key"), std::string::npos);
  EXPECT_TRUE(other_files().empty());
}

// What noting a refused key leaves in known_hosts.offered.
TEST_F(KnownHosts, OfferedIsReplacedWhole) {
  fs::create_directories(file.parent_path());
  const fs::path victim = dir.path() / "victim";
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  const std::string earlier = "other:22 " + kB + "\n";
  struct Case {
    std::string name;
    bool linked;   // offered is a link to `victim`
    rlim_t limit;  // a limit on file sizes; none when 0
    std::string after;
  } cases[] = {
      {"a link is replaced, not written through", true, 0, "h:22 " + kA + "\n"},
      {"a full disk leaves the earlier notes", false, 10, earlier},
      {"noted", false, 0, earlier + "h:22 " + kA + "\n"},
  };
  for (const auto& c : cases) {
    fs::remove(offered);
    write(victim, hundred);
    if (c.linked) {
      fs::create_symlink(victim, offered);
    } else {
      write(offered, earlier);
    }
    {
      std::optional<test::FileSizeLimit> full;
      if (c.limit) full.emplace(c.limit);
      note_offered_key(file, "h:22", kA);
    }
    EXPECT_EQ(read_text(victim), hundred) << c.name;
    EXPECT_FALSE(fs::is_symlink(offered)) << c.name;
    EXPECT_EQ(read_text(offered), c.after) << c.name;
    EXPECT_TRUE(other_files().empty()) << c.name;
  }
}

TEST(SshKeys, FingerprintsMatchSshKeygen) {
  TempDir dir;
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    fs::path key = test::make_key(dir.path(), type, type);
    std::string line = read_text(key.string() + ".pub");
    auto keygen = test::run_command("ssh-keygen -l -E sha256 -f " + test::shell_quote(key.string() + ".pub"));
    // "<bits> SHA256:<fp> <comment> (<TYPE>)"
    std::string expected = keygen.output.substr(keygen.output.find("SHA256:") + 7);
    expected = expected.substr(0, expected.find(' '));
    auto fp = pubkey_line_to_fingerprint(line);
    ASSERT_TRUE(fp) << type;
    EXPECT_EQ(*fp, expected) << type;
    EXPECT_EQ(fp->size(), 43u);

    ssh_key pub = nullptr;
    std::string b64 = line.substr(line.find(' ') + 1);
    b64 = b64.substr(0, b64.find(' '));
    std::string alg = line.substr(0, line.find(' '));
    ASSERT_EQ(ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(alg.c_str()), &pub), SSH_OK);
    EXPECT_EQ(key_fingerprint(pub), expected);
    EXPECT_EQ(public_key_text(pub), b64);
    EXPECT_EQ(describe_key(pub), alg + " SHA256:" + expected);
    if (type == "rsa") {
      EXPECT_EQ(agent_key_name(pub, RsaHash::Sha256), "rsa-sha2-256");
      EXPECT_EQ(agent_key_name(pub, RsaHash::Sha512), "rsa-sha2-512");
      EXPECT_EQ(agent_key_name(pub, std::nullopt), "ssh-rsa");
    } else {
      EXPECT_EQ(agent_key_name(pub, RsaHash::Sha512), alg);
    }
    ssh_key_free(pub);
  }
  EXPECT_FALSE(pubkey_line_to_fingerprint("ssh-ed25519"));
  EXPECT_FALSE(pubkey_line_to_fingerprint("ssh-ed25519 notbase64!"));
  EXPECT_FALSE(pubkey_line_to_fingerprint("ssh-ed25519 aGVsbG8gd29ybGQ="));
}

}  // namespace
}  // namespace korvane::ssh
