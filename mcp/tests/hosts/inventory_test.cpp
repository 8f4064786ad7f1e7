// The inventory reader: every field, the errors it names, and that secrets
// stay out of both the messages and the assistant's view.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hosts/config.h"
#include "run_dir.h"

namespace korvane::mcp {
namespace {

namespace fs = std::filesystem;

// The message without its " at line L column C" suffix, or "ok".
std::string outcome(const std::string& document) {
  auto parsed = Inventory::parse(document);
  if (parsed) return "ok";
  std::string message = parsed.error();
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// A document with one host whose members are `members`.
std::string host(const std::string& members) { return R"({"hosts": [{)" + members + "}]}"; }
const std::string kBase = R"("id": "a", "hostname": "h", "username": "u")";
std::string with_auth(const std::string& auth) { return host(kBase + R"(, "auth": )" + auth); }
std::string with_field(const std::string& field) {
  return host(kBase + R"(, "auth": {"type": "agent"}, )" + field);
}

TEST(Inventory, ReadsEveryField) {
  auto parsed = Inventory::parse(R"({"hosts": [
    {"id": "web", "name": "Web", "hostname": "10.0.0.5", "port": 2222, "username": "deploy",
     "auth": {"type": "key", "key_path": "~/.ssh/id", "passphrase": "pp"},
     "cmd_policy": "allowlist", "cmd_allow": ["uptime", "df -h"], "unknown": {"x": [1, 2]}},
    {"id": "p", "hostname": "h2", "username": "u2", "auth": {"password": "pw", "type": "password"}},
    {"id": "g", "name": null, "hostname": "h3", "username": "u3", "auth": {"type": "agent", "public_key": "ssh-ed25519 AAAA"},
     "cmd_policy": null}
  ], "other": 1})");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& hosts = parsed->hosts;
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0].id, "web");
  EXPECT_EQ(hosts[0].name, "Web");
  EXPECT_EQ(hosts[0].hostname, "10.0.0.5");
  EXPECT_EQ(hosts[0].port, 2222);
  EXPECT_EQ(hosts[0].username, "deploy");
  auto* key = std::get_if<AuthConfig::Key>(&hosts[0].auth.method);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_path, "~/.ssh/id");
  EXPECT_EQ(key->passphrase, "pp");
  EXPECT_EQ(hosts[0].cmd_policy, "allowlist");
  EXPECT_EQ(hosts[0].cmd_allow, (std::vector<std::string>{"uptime", "df -h"}));

  EXPECT_EQ(hosts[1].port, 22);
  EXPECT_EQ(hosts[1].name, std::nullopt);
  EXPECT_EQ(hosts[1].cmd_policy, std::nullopt);
  EXPECT_TRUE(hosts[1].cmd_allow.empty());
  auto* password = std::get_if<AuthConfig::Password>(&hosts[1].auth.method);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->password, "pw");

  auto* agent = std::get_if<AuthConfig::Agent>(&hosts[2].auth.method);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->public_key, "ssh-ed25519 AAAA");
  EXPECT_EQ(hosts[2].name, std::nullopt);
  EXPECT_EQ(hosts[2].auth.type_text(), "agent");
}

TEST(Inventory, AcceptsAndRefusesWhatTheFormatSays) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "ok"},
      {R"({"Hosts": [1]})", "ok"},
      {"[]", "ok"},
      {R"([[{"id": "a", "hostname": "h", "username": "u", "auth": ["agent"]}]])", "ok"},
      {R"([[], 1])", "invalid length 2, expected struct Inventory with 1 element"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"\xEF\xBB\xBF{}", "unexpected byte-order mark"},
      {"{} {}", "syntax error while parsing value - unexpected '{'; expected end of input"},
      {"null", "invalid type: null, expected struct Inventory"},
      {R"("x")", R"(invalid type: string "x", expected struct Inventory)"},
      {R"({"hosts": null})", "invalid type: null, expected a sequence"},
      {R"({"hosts": {}})", "invalid type: map, expected a sequence"},
      {R"({"hosts": [], "hosts": []})", "duplicate field `hosts`"},
      {R"({"hosts": [5]})", "invalid type: integer `5`, expected struct HostConfig"},
      {host(""), "missing field `id`"},
      {host(R"("id": "a", "username": "u", "auth": {"type": "agent"})"), "missing field `hostname`"},
      {host(R"("id": "a", "hostname": "h", "auth": {"type": "agent"})"), "missing field `username`"},
      {host(kBase), "missing field `auth`"},
      {host(R"("id": 5)"), "invalid type: integer `5`, expected a string"},
      {host(kBase + R"(, "id": "b")"), "duplicate field `id`"},
      {with_field(R"("name": true)"), "invalid type: boolean `true`, expected a string"},
      {with_field(R"("port": 65535)"), "ok"},
      {with_field(R"("port": 0)"), "ok"},
      {with_field(R"("port": 65536)"), "invalid value: integer `65536`, expected u16"},
      {with_field(R"("port": -1)"), "invalid value: integer `-1`, expected u16"},
      {with_field(R"("port": 22.5)"), "invalid type: floating point `22.5`, expected u16"},
      {with_field(R"("port": 22.0)"), "invalid type: floating point `22.0`, expected u16"},
      {with_field(R"("port": "22")"), R"(invalid type: string "22", expected u16)"},
      {with_field(R"("port": null)"), "invalid type: null, expected u16"},
      {with_field(R"("port": 1, "port": 2)"), "duplicate field `port`"},
      {with_field(R"("cmd_policy": 1)"), "invalid type: integer `1`, expected a string"},
      {with_field(R"("cmd_allow": null)"), "invalid type: null, expected a sequence"},
      {with_field(R"("cmd_allow": ["ls", 1])"), "invalid type: integer `1`, expected a string"},
      {with_auth(R"("agent")"), R"(invalid type: string "agent", expected internally tagged enum AuthConfig)"},
      {with_auth("{}"), "missing field `type`"},
      {with_auth(R"({"type": "Key"})"), "unknown variant `Key`, expected one of `key`, `password`, `agent`"},
      {with_auth(R"({"type": "key "})"), "unknown variant `key `, expected one of `key`, `password`, `agent`"},
      {with_auth(R"({"type": 1})"), "invalid type: integer `1`, expected variant identifier"},
      {with_auth(R"({"type": "agent", "type": "agent"})"), "duplicate field `type`"},
      {with_auth(R"({"type": "password"})"), "missing field `password`"},
      {with_auth(R"({"type": "key", "passphrase": null})"), "missing field `key_path`"},
      {with_auth(R"({"key_path": "~/.ssh/id", "type": "key", "extra": [1, 2]})"), "ok"},
      {with_auth(R"({"type": "key", "key_path": "a", "key_path": "b"})"), "duplicate field `key_path`"},
      {with_auth(R"({"type": "key", "key_path": 7})"), "invalid type: integer `7`, expected a string"},
      {with_auth(R"({"type": "agent", "public_key": null})"), "ok"},
      {with_auth(R"({"type": "agent", "public_key": 1})"), "invalid type: integer `1`, expected a string"},
      // Array forms: fields by position, optional trailing ones left off.
      {R"({"hosts": [["a", null, "h", 22, "u", ["password", "pw"], null, []]]})", "ok"},
      {R"({"hosts": [["a", "n", "h", 22, "u", ["key", "/k"]]]})", "ok"},
      {R"({"hosts": [[]]})", "invalid length 0, expected struct HostConfig with 8 elements"},
      {R"({"hosts": [["a"]]})", "invalid length 2, expected struct HostConfig with 8 elements"},
      {R"({"hosts": [["a", null, "h"]]})", "invalid length 4, expected struct HostConfig with 8 elements"},
      {R"({"hosts": [["a", null, "h", 22, "u"]]})", "invalid length 5, expected struct HostConfig with 8 elements"},
      {R"({"hosts": [["a", null, "h", 22, "u", ["agent"], null, [], 9]]})",
       "invalid length 9, expected struct HostConfig with 8 elements"},
      {with_auth("[]"), "missing field `type`"},
      {with_auth(R"(["key"])"), "invalid length 0, expected struct variant AuthConfig::Key with 2 elements"},
      {with_auth(R"(["password"])"), "invalid length 0, expected struct variant AuthConfig::Password with 1 element"},
      {with_auth(R"(["agent", null, 1])"), "invalid length 2, expected struct variant AuthConfig::Agent with 1 element"},
      {with_auth(R"([5])"), "invalid type: integer `5`, expected variant identifier"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(outcome(document), expected) << document;
}

TEST(Inventory, MessagesNameWhereTheReaderStopped) {
  EXPECT_EQ(Inventory::parse(R"({"hosts": [{}]})").error(), "missing field `id` at line 1 column 13");
  EXPECT_EQ(Inventory::parse("{\n  \"hosts\": 5\n}").error(), "invalid type: integer `5`, expected a sequence at line 2 column 12");
  EXPECT_EQ(Inventory::parse("").error().substr(0, 15), "syntax error wh");
  EXPECT_TRUE(Inventory::parse("").error().ends_with(" at line 1 column 0"));
}

TEST(Inventory, SecretsNeverAppearInMessages) {
  const std::string cases[] = {
      with_auth(R"({"type": "password", "password": 424242})"),
      with_auth(R"({"type": "password", "password": 4242.42})"),
      with_auth(R"({"type": "password", "password": true, "extra": 1})"),
      with_auth(R"({"type": "key", "key_path": "/k", "passphrase": 424242})"),
      with_auth(R"(["password", 424242])"),
      with_auth(R"({"type": "password", "password": "424242", "password": "424242"})"),
      // A syntax error inside a secret: the parser's excerpt is left out.
      with_auth(R"({"type": "password", "password": "4242\q42"})"),
      with_auth("{\"type\": \"password\", \"password\": \"4242\x01\"}"),
  };
  for (const auto& document : cases) {
    auto parsed = Inventory::parse(document);
    ASSERT_FALSE(parsed) << document;
    EXPECT_EQ(parsed.error().find("4242"), std::string::npos) << parsed.error();
  }
  EXPECT_EQ(outcome(cases[0]), "invalid type: integer, expected a string");
  EXPECT_EQ(outcome(cases[2]), "invalid type: boolean, expected a string");
}

TEST(Inventory, RedactedViewShowsTheDisplayNameAndNoSecret) {
  auto parsed = Inventory::parse(R"({"hosts": [
    {"id": "a", "name": "", "hostname": "h1", "username": "u", "auth": {"type": "password", "password": "SECRET1"},
     "cmd_policy": "allowlist", "cmd_allow": ["SECRET-CMD"]},
    {"id": "a", "name": null, "hostname": "h2", "port": 0, "username": "u",
     "auth": {"type": "key", "key_path": "/SECRET/PATH", "passphrase": "SECRET2"}},
    {"id": "c", "name": "Named", "hostname": "h3", "username": "u", "auth": {"type": "agent", "public_key": "SECRET3"}}
  ]})");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->hosts[0].redacted().dump(),
            R"({"id":"a","name":"","hostname":"h1","port":22,"username":"u","auth":"password"})");
  EXPECT_EQ(parsed->hosts[1].redacted().dump(),
            R"({"id":"a","name":"h2","hostname":"h2","port":0,"username":"u","auth":"key"})");
  EXPECT_EQ(parsed->hosts[2].redacted().dump(),
            R"({"id":"c","name":"Named","hostname":"h3","port":22,"username":"u","auth":"agent"})");
  for (const auto& h : parsed->hosts) EXPECT_EQ(h.redacted().dump().find("SECRET"), std::string::npos);

  // Two hosts with one id: the first is found.
  EXPECT_EQ(parsed->get("a")->hostname, "h1");
  EXPECT_EQ(parsed->get("c")->hostname, "h3");
  EXPECT_EQ(parsed->get("A"), nullptr);
  EXPECT_EQ(parsed->get("a "), nullptr);
}

// HOME for one test, restored afterwards.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_ = home;
    dir_ = test_support::make_temp_dir("home");
    setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("HOME", saved_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(dir_);
  }
  void write(const std::string& bytes) {
    fs::create_directories(dir_ / ".korvane");
    std::ofstream(file(), std::ios::binary) << bytes;
  }
  fs::path file() const { return dir_ / ".korvane" / "mcp_hosts.json"; }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(HomeEnv, LoadsFromTheDataDirectoryUnderHome) {
  EXPECT_EQ(inventory_path(), file());
  auto missing = Inventory::load();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->hosts.empty());

  write(R"({"hosts": [{"id": "a", "hostname": "h", "username": "u", "auth": {"type": "agent"}}]})");
  auto loaded = Inventory::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->hosts.size(), 1u);

  write("not json");
  auto bad = Inventory::load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid " + file().string() + ": syntax error")) << bad.error();

  write("{\"hosts\": [\"\xFF\"]}");
  EXPECT_EQ(Inventory::load().error(), "stream did not contain valid UTF-8");

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(Inventory::load().error(), "Is a directory (os error 21)");
}

// Only regular files are read, and only up to a size: a FIFO without a writer
// would hold the reader for ever, a device could give bytes without end.
TEST_F(HomeEnv, ReadsOnlyRegularFilesOfBoundedSize) {
  fs::create_directories(dir_ / ".korvane");
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(Inventory::load().error(), "not a regular file");
  fs::remove(file());

  fs::create_symlink("/dev/zero", file());
  EXPECT_EQ(Inventory::load().error(), "not a regular file");
  fs::remove(file());

  const std::string document = R"({"hosts": []})";
  write(document + std::string(kMaxReadFile - document.size(), ' '));
  EXPECT_TRUE(Inventory::load());
  write(document + std::string(kMaxReadFile - document.size() + 1, ' '));
  EXPECT_EQ(Inventory::load().error(), "larger than 16 MiB");

  // Key files go through the same reader.
  EXPECT_EQ(read_utf8_file("/dev/zero").error(), "not a regular file");
}

TEST_F(HomeEnv, TildeExpandsToHome) {
  setenv("HOME", "/home/u", 1);
  const std::pair<std::string, std::string> cases[] = {
      {"~/.ssh/id", "/home/u/.ssh/id"},
      {"~\\keys\\id", "/home/u/keys\\id"},
      {"~/", "/home/u/"},
      {"~//etc/key", "/etc/key"},
      {"~", "~"},
      {"~root/x", "~root/x"},
      {"/etc/key", "/etc/key"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(expand_tilde(in).string(), out) << in;
  setenv("HOME", "", 1);
  // Without HOME the account's home directory serves.
  EXPECT_NE(inventory_path().string(), "/.korvane/mcp_hosts.json");
  EXPECT_TRUE(inventory_path().string().ends_with("/.korvane/mcp_hosts.json"));
}

}  // namespace
}  // namespace korvane::mcp
