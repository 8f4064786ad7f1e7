// The key cache and the built-in SSH agent through their exports, with
// OpenSSH's ssh-add and ssh as the agent's clients and sshd as the server.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "crypto/base64.h"
#include "key_cache/key_store.h"
#include "key_agent/agent_server.h"
#include "ssh/agent_client.h"
#include "ssh_keys/key.h"
#include "ssh_keys/openssl_util.h"
#include "ssh_keys/private_key.h"
#include "ssh_keys/signature.h"
#include "ssh_keys/wire.h"
#include "support/fake_gui.h"
#include "support/own_process.h"
#include "support/socket_reads.h"
#include "support/sshd_server.h"
#include "util/fd.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::Reply;
using test::Value;
using test::wire_text;

// Every test program gets its own home and runtime directory, so the
// agent's socket never meets the user's own.
struct Dirs : ::testing::Environment {
  test::TempDir home;
  test::TempDir runtime;
  test::TempDir keys;
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  }
};
Dirs* const dirs = static_cast<Dirs*>(::testing::AddGlobalTestEnvironment(new Dirs));

struct Key {
  fs::path path;
  std::string text;
  std::string public_line;  // "type base64" without the comment
};

Key make(const std::string& name, const std::string& type, const std::string& passphrase = "",
         const std::string& format = "") {
  auto path = test::make_key(dirs->keys.path(), name, type, passphrase, format);
  std::string pub = test::read_text(path.string() + ".pub");
  pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));
  return {path, test::read_text(path), pub};
}

wire_cst_list_prim_u_8_strict* optional_text(const std::optional<std::string>& text) {
  return text ? wire_text(*text) : nullptr;
}

Reply add_key(const std::string& id, const Key& key, bool with_path = true) {
  std::optional<std::string> path;
  if (with_path) path = key.path.string();
  return call([&](DartPort p) {
    wire_korvane_api_agent_add_key(p, wire_text(id), wire_text("name " + id), wire_text(key.text), optional_text(path));
  });
}
Reply unlock(const std::string& id, const std::string& text, const std::optional<std::string>& passphrase) {
  return call([&](DartPort p) {
    wire_korvane_api_agent_unlock_key(p, wire_text(id), wire_text(text), optional_text(passphrase));
  });
}
Reply by_id(void (*fn)(DartPort, wire_cst_list_prim_u_8_strict*), const std::string& id) {
  return call([&](DartPort p) { fn(p, wire_text(id)); });
}
bool is_unlocked(const std::string& id) { return by_id(wire_korvane_api_agent_is_key_unlocked, id).payload.b; }
Reply no_args(void (*fn)(DartPort)) {
  return call([&](DartPort p) { fn(p); });
}
void set_timeout(int64_t secs) {
  call([&](DartPort p) { wire_korvane_api_agent_set_cache_timeout(p, secs); });
}
Reply start_agent(const std::vector<std::string>& ids) {
  return call([&](DartPort p) { wire_korvane_api_start_key_agent(p, test::wire_texts(ids)); });
}

// Record fields in order: id, name, key_type, public_key, fingerprint,
// key_path, is_unlocked, is_encrypted, is_supported.
enum Field { kId, kName, kType, kPublic, kFingerprint, kPath, kUnlocked, kEncrypted, kSupported };

class KeyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    no_args(wire_korvane_api_agent_clear);
    set_timeout(1800);
  }
};

TEST(KeyCacheStore, StartsEmptyWithThirtyMinuteTimeout) {
  key_cache::AgentKeyStore store;
  EXPECT_EQ(store.cache_timeout_secs(), 1800);
  EXPECT_TRUE(store.list_keys().empty());
  EXPECT_EQ(store.expire_keys(), 0u);
}

TEST_F(KeyCache, RecordFollowsRegistrationUnlockAndLock) {
  Key key = make("plain", "ed25519");
  Reply added = add_key("k1", key);
  ASSERT_EQ(added.kind, 0);
  EXPECT_EQ(added.payload[kType].s, "ssh-ed25519");
  std::string pub = test::read_text(key.path.string() + ".pub");
  EXPECT_EQ(added.payload[kPublic].s, pub.substr(0, pub.find_last_not_of("\n") + 1));
  EXPECT_TRUE(added.payload[kFingerprint].s.starts_with("SHA256:"));
  EXPECT_FALSE(added.payload[kUnlocked].b);

  ASSERT_EQ(unlock("k1", key.text, std::nullopt).kind, 0);
  EXPECT_TRUE(by_id(wire_korvane_api_agent_get_key, "k1").payload[kUnlocked].b);
  EXPECT_TRUE(by_id(wire_korvane_api_agent_get_unlocked_key_passphrase, "k1").payload.is_null());

  // Registering again keeps one record, which says "locked" although the
  // cache still holds the unlocked key.
  ASSERT_EQ(add_key("k1", key).kind, 0);
  Reply keys = no_args(wire_korvane_api_agent_get_keys);
  ASSERT_EQ(keys.payload.items.size(), 1u);
  EXPECT_FALSE(keys.payload[0][kUnlocked].b);
  EXPECT_TRUE(is_unlocked("k1"));

  by_id(wire_korvane_api_agent_lock_key, "k1");
  EXPECT_FALSE(is_unlocked("k1"));
  EXPECT_TRUE(by_id(wire_korvane_api_agent_get_unlocked_key, "k1").payload.is_null());

  // Unknown ids: nothing happens, nothing fails.
  EXPECT_EQ(by_id(wire_korvane_api_agent_remove_key, "nope").kind, 0);
  EXPECT_EQ(by_id(wire_korvane_api_agent_lock_key, "nope").kind, 0);
  EXPECT_TRUE(by_id(wire_korvane_api_agent_get_key, "nope").payload.is_null());
  by_id(wire_korvane_api_agent_remove_key, "k1");
  EXPECT_TRUE(no_args(wire_korvane_api_agent_get_keys).payload.items.empty());
}

TEST_F(KeyCache, KeysUnlockedWithoutRecordAreForgottenByLockAllAndClear) {
  Key key = make("unregistered", "ed25519");
  for (auto forget : {wire_korvane_api_agent_lock_all, wire_korvane_api_agent_clear}) {
    ASSERT_EQ(unlock("lone", key.text, std::nullopt).kind, 0);
    EXPECT_TRUE(is_unlocked("lone"));
    EXPECT_EQ(by_id(wire_korvane_api_agent_get_unlocked_key, "lone").payload.s, key.text);
    EXPECT_TRUE(no_args(wire_korvane_api_agent_get_keys).payload.items.empty());
    no_args(forget);
    EXPECT_FALSE(is_unlocked("lone"));
  }
}

TEST_F(KeyCache, FailedUnlockLeavesEarlierEntry) {
  Key key = make("guarded", "ed25519", "right horse");
  ASSERT_EQ(unlock("g", key.text, "right horse").kind, 0);
  for (const std::optional<std::string>& wrong : {std::optional<std::string>("wrong"), std::optional<std::string>()}) {
    Reply failed = unlock("g", key.text, wrong);
    ASSERT_EQ(failed.kind, 1);
    EXPECT_TRUE(failed.payload.s.starts_with("Failed to unlock key: ")) << failed.payload.s;
    EXPECT_NE(failed.payload.s.find("passphrase"), std::string::npos) << failed.payload.s;
  }
  EXPECT_EQ(unlock("g", "not a key", std::nullopt).kind, 1);
  EXPECT_EQ(by_id(wire_korvane_api_agent_get_unlocked_key_passphrase, "g").payload.s, "right horse");
  EXPECT_EQ(by_id(wire_korvane_api_agent_get_unlocked_key, "g").payload.s, key.text);
}

TEST_F(KeyCache, UnlockNamesTheTypeOfAKeyThatCouldNotBeReadAtRegistration) {
  Key key = make("rsa-locked", "rsa", "pw");
  Reply added = add_key("r", key, false);
  ASSERT_EQ(added.kind, 0);
  EXPECT_TRUE(added.payload[kEncrypted].b);
  EXPECT_EQ(added.payload[kPublic].s, "(public key not available)");
  ASSERT_EQ(unlock("r", key.text, "pw").kind, 0);
  Value record = by_id(wire_korvane_api_agent_get_key, "r").payload;
  EXPECT_EQ(record[kType].s, "ssh-rsa");
  EXPECT_TRUE(record[kUnlocked].b);
  // The cache gives back the text it was given: still encrypted.
  EXPECT_EQ(by_id(wire_korvane_api_agent_get_unlocked_key, "r").payload.s, key.text);
}

TEST_F(KeyCache, ExpiryTakesOnlyOldPassphraseKeys) {
  Key guarded = make("old", "ed25519", "pw");
  Key plain = make("plain-old", "ed25519");
  add_key("old", guarded);
  ASSERT_EQ(unlock("old", guarded.text, "pw").kind, 0);
  ASSERT_EQ(unlock("again", guarded.text, "pw").kind, 0);
  ASSERT_EQ(unlock("plain", plain.text, std::nullopt).kind, 0);
  EXPECT_EQ(no_args(wire_korvane_api_agent_expire_keys).payload.i, 0);
  // Ages are counted in whole seconds, so a key unlocked just now may already
  // be a second old: a timeout of two keeps "again" below it.
  std::this_thread::sleep_for(2100ms);
  // Unlocking again restarts a key's age.
  ASSERT_EQ(unlock("again", guarded.text, "pw").kind, 0);
  for (int64_t off : {0, -5}) {
    set_timeout(off);
    EXPECT_EQ(no_args(wire_korvane_api_agent_get_cache_timeout).payload.i, off);
    EXPECT_EQ(no_args(wire_korvane_api_agent_expire_keys).payload.i, 0);
  }
  set_timeout(2);
  EXPECT_EQ(no_args(wire_korvane_api_agent_expire_keys).payload.i, 1);
  EXPECT_FALSE(is_unlocked("old"));
  EXPECT_FALSE(by_id(wire_korvane_api_agent_get_key, "old").payload[kUnlocked].b);
  EXPECT_TRUE(is_unlocked("again"));
  EXPECT_TRUE(is_unlocked("plain"));
}

// ---- the built-in agent ----

std::string socket_path() { return no_args(wire_korvane_api_key_agent_endpoint).payload.s; }

test::CommandResult with_agent(const std::string& command) {
  return test::run_command("SSH_AUTH_SOCK=" + test::shell_quote(socket_path()) + " " + command + " 2>&1");
}

int mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Unlocks keys under their names and starts the agent with the given ones.
void unlock_all(const std::vector<std::pair<std::string, Key>>& keys) {
  for (const auto& [id, key] : keys) ASSERT_EQ(unlock(id, key.text, std::nullopt).kind, 0);
}

TEST(BuiltInAgent, PreparesAPrivateSocketAndReplacesALeftover) {
  EXPECT_FALSE(no_args(wire_korvane_api_is_key_agent_running).payload.b);
  fs::path path = socket_path();
  EXPECT_EQ(path, dirs->runtime.path() / "korvane" / "ssh-agent.sock");
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "stale";

  Reply started = start_agent({"nobody-unlocked-this"});
  ASSERT_EQ(started.kind, 0) << started.payload.s;
  EXPECT_TRUE(no_args(wire_korvane_api_is_key_agent_running).payload.b);
  EXPECT_EQ(mode_of(path.parent_path()), 0700);
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_TRUE(fs::is_socket(path));
  auto listed = with_agent("ssh-add -l");
  EXPECT_EQ(listed.status, 1) << listed.output;
  EXPECT_NE(listed.output.find("no identities"), std::string::npos) << listed.output;
}

TEST(BuiltInAgent, FailedFirstStartCanBeRetried) {
  // A socket path longer than a Unix socket address can hold cannot be bound.
  fs::path deep = dirs->runtime.path() / std::string(120, 'd');
  setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
  Reply failed = start_agent({});
  setenv("XDG_RUNTIME_DIR", dirs->runtime.path().c_str(), 1);
  ASSERT_EQ(failed.kind, 1);
  EXPECT_TRUE(failed.payload.s.starts_with("cannot bind agent socket " + (deep / "korvane/ssh-agent.sock").string() + ": "))
      << failed.payload.s;
  EXPECT_FALSE(no_args(wire_korvane_api_is_key_agent_running).payload.b);
  EXPECT_EQ(start_agent({}).kind, 0);
  EXPECT_TRUE(no_args(wire_korvane_api_is_key_agent_running).payload.b);
}

TEST(BuiltInAgent, ServesExactlyTheNamedKeysToOpenSsh) {
  test::SshdServer server;
  Key ed = make("agent-ed", "ed25519");
  Key rsa = make("agent-rsa", "rsa", "", "PEM");
  Key ecdsa = make("agent-ecdsa", "ecdsa");
  server.authorize(rsa.path);
  unlock_all({{"ed", ed}, {"rsa", rsa}, {"ecdsa", ecdsa}});
  ASSERT_EQ(start_agent({"ed", "rsa", "ecdsa", "not-unlocked"}).kind, 0);

  // Identities carry no comment; every key signs.
  auto listed = with_agent("ssh-add -L");
  ASSERT_EQ(listed.status, 0) << listed.output;
  for (const Key* key : {&ed, &rsa, &ecdsa}) {
    EXPECT_NE(listed.output.find(key->public_line + " \n"), std::string::npos) << listed.output;
    auto tested = with_agent("ssh-add -T " + test::shell_quote(key->path.string() + ".pub"));
    EXPECT_EQ(tested.status, 0) << tested.output;
  }
  std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                    "-o PreferredAuthentications=publickey -i " + test::shell_quote((dirs->keys.path() / "none").string()) +
                    " -p " + std::to_string(server.port()) + " " + server.user() + "@127.0.0.1 echo signed-in";
  auto signed_in = with_agent(ssh);
  EXPECT_NE(signed_in.output.find("signed-in"), std::string::npos) << signed_in.output;

  // One id fewer: the key leaves the agent and no longer signs.
  ASSERT_EQ(start_agent({"ed", "ecdsa"}).kind, 0);
  listed = with_agent("ssh-add -L");
  EXPECT_EQ(listed.output.find(rsa.public_line), std::string::npos) << listed.output;
  EXPECT_NE(with_agent("ssh-add -T " + test::shell_quote(rsa.path.string() + ".pub")).status, 0);
  EXPECT_EQ(with_agent(ssh).output.find("signed-in"), std::string::npos);
}

TEST(BuiltInAgent, ConfirmedKeysOfOtherProgramsSignOnlyWhenTheAppNamesThem) {
  ASSERT_EQ(start_agent({}).kind, 0);
  Key outside = make("outside", "ed25519");
  Key plain = make("outside-plain", "ed25519");
  std::string pub = test::shell_quote(outside.path.string() + ".pub");
  ASSERT_EQ(with_agent("ssh-add -c " + test::shell_quote(outside.path.string())).status, 0);
  ASSERT_EQ(with_agent("ssh-add " + test::shell_quote(plain.path.string())).status, 0);
  EXPECT_NE(with_agent("ssh-add -T " + pub).status, 0);
  EXPECT_EQ(with_agent("ssh-add -T " + test::shell_quote(plain.path.string() + ".pub")).status, 0);

  unlock_all({{"outside", outside}});
  ASSERT_EQ(start_agent({"outside"}).kind, 0);
  EXPECT_EQ(with_agent("ssh-add -T " + pub).status, 0);
  // The start removed every plain key that was loaded, the other program's too.
  EXPECT_EQ(with_agent("ssh-add -L").output.find(plain.public_line), std::string::npos);
}

TEST(BuiltInAgent, KeysWithALifetimeLeaveOnTime) {
  ASSERT_EQ(start_agent({}).kind, 0);
  Key key = make("short-lived", "ed25519");
  ASSERT_EQ(with_agent("ssh-add -t 1 " + test::shell_quote(key.path.string())).status, 0);
  EXPECT_NE(with_agent("ssh-add -L").output.find(key.public_line), std::string::npos);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(with_agent("ssh-add -L").output.find(key.public_line), std::string::npos);
}

TEST(BuiltInAgent, RefusesADegenerateKeyAndKeepsServingTheOthers) {
  ASSERT_EQ(start_agent({}).kind, 0);
  Key good = make("beside-broken", "ed25519");
  ASSERT_EQ(with_agent("ssh-add " + test::shell_quote(good.path.string())).status, 0);

  // Modulus 0x0f, exponent 1, q empty.
  ssh_keys::WireWriter add;
  add.raw(Bytes{ssh::SSH_AGENTC_ADD_IDENTITY}.span());
  add.text("ssh-rsa");
  for (const Bytes& field : {Bytes{0x0f}, Bytes{0x01}, Bytes{0x01}, Bytes{0x01}, Bytes{0x0f}, Bytes{}}) {
    add.string(field.span());
  }
  add.text("broken");
  auto client = ssh::AgentClient::connect(socket_path());
  ASSERT_TRUE(client.ok()) << client.error();
  auto added = client->change(add.bytes().span());
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_FALSE(*added);

  auto listed = with_agent("ssh-add -L");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find(good.public_line), std::string::npos) << listed.output;
  EXPECT_EQ(listed.output.find("broken"), std::string::npos) << listed.output;
}

TEST(BuiltInAgent, LeavesTheSocketOfALiveAgentAlone) {
  fs::path path = socket_path();
  fs::create_directories(path.parent_path());
  UniqueFd live(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(live.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(live.get(), 4), 0);

  Reply refused = start_agent({});
  ASSERT_EQ(refused.kind, 1);
  EXPECT_EQ(refused.payload.s, "cannot bind agent socket " + path.string() + ": another agent is listening there");
  EXPECT_FALSE(no_args(wire_korvane_api_is_key_agent_running).payload.b);
  // The other agent still gets its clients.
  EXPECT_TRUE(ssh::AgentClient::connect(path.string()).ok());
  UniqueFd accepted(::accept4(live.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);

  // Once it has gone, its leftover socket is replaced.
  live.reset();
  ASSERT_EQ(start_agent({}).kind, 0);
  EXPECT_TRUE(with_agent("ssh-add -l").output.find("no identities") != std::string::npos);
}

using test::read_all;

// A thousand clients at once, each with a sign request waiting: every one is
// answered, and once they have gone the agent holds no descriptor of theirs.
TEST(BuiltInAgent, AnswersAThousandConcurrentSignRequests) {
  constexpr size_t kClients = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 3 * kClients) GTEST_SKIP() << "the descriptor limit is below " << 3 * kClients;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 3 * kClients);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  Key key = make("busy", "ed25519");
  unlock_all({{"busy", key}});
  ASSERT_EQ(start_agent({"busy"}).kind, 0);
  auto blob = crypto::base64_decode(key.public_line.substr(key.public_line.find(' ') + 1));
  ASSERT_TRUE(blob.ok());
  ssh_keys::WireWriter body;
  body.raw(Bytes{ssh::SSH_AGENTC_SIGN_REQUEST}.span());
  body.string(blob->span());
  body.text("data to sign");
  body.u32(0);
  ssh_keys::WireWriter request;
  request.string(body.bytes().span());

  const size_t before = test::open_descriptors();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  std::vector<UniqueFd> clients;
  clients.reserve(kClients);
  for (size_t i = 0; i < kClients; ++i) {
    UniqueFd& fd = clients.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << i;
    ASSERT_TRUE(write_all(fd.get(), request.bytes().span(), -1ms, nullptr).ok()) << i;
  }
  size_t signed_count = 0;
  for (const UniqueFd& client : clients) {
    const int fd = client.get();
    uint8_t header[4];
    if (!read_all(fd, header)) continue;
    Bytes answer((size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3]);
    if (read_all(fd, {answer.data(), answer.size()}) && !answer.empty() && answer[0] == ssh::SSH_AGENT_SIGN_RESPONSE) {
      ++signed_count;
    }
  }
  EXPECT_EQ(signed_count, kClients);
  clients.clear();

  // The agent closes its ends as it notices the clients went away.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (test::open_descriptors() > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(test::open_descriptors(), before);
}

// The protocol table on its own: lock and unlock, refused requests.
TEST(AgentIdentityTable, LockHidesAndRefusesUntilTheRightPassphrase) {
  key_agent::IdentityTable table([](const ssh_keys::PrivateKey&) { return false; });
  Key key = make("table", "ed25519");
  auto decoded = ssh_keys::decode_private_key(key.text, std::nullopt);
  ASSERT_TRUE(decoded.ok());
  ssh_keys::WireWriter add;
  add.raw(Bytes{ssh::SSH_AGENTC_ADD_IDENTITY}.span());
  add.text(decoded->algorithm);
  ASSERT_TRUE(ssh_keys::write_private_fields(add, *decoded).ok());
  add.text("a comment");
  ASSERT_EQ(table.handle(add.bytes().span())[0], ssh::SSH_AGENT_SUCCESS);

  auto message = [](uint8_t type, std::string_view text) {
    ssh_keys::WireWriter w;
    w.raw(Bytes{type}.span());
    w.text(text);
    return w.take();
  };
  auto count = [&] {
    Bytes answer = table.handle(Bytes{ssh::SSH_AGENTC_REQUEST_IDENTITIES}.span());
    return ssh::identities_in_answer(answer.span()).size();
  };
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(table.handle(message(ssh::SSH_AGENTC_LOCK, "secret").span())[0], ssh::SSH_AGENT_SUCCESS);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(table.handle(message(ssh::SSH_AGENTC_LOCK, "again").span())[0], ssh::SSH_AGENT_FAILURE);
  EXPECT_EQ(table.handle(message(ssh::SSH_AGENTC_UNLOCK, "wrong").span())[0], ssh::SSH_AGENT_FAILURE);
  EXPECT_EQ(table.handle(Bytes{ssh::SSH_AGENTC_REMOVE_ALL_IDENTITIES}.span())[0], ssh::SSH_AGENT_FAILURE);
  EXPECT_EQ(table.handle(message(ssh::SSH_AGENTC_UNLOCK, "secret").span())[0], ssh::SSH_AGENT_SUCCESS);
  EXPECT_EQ(count(), 1u);
  // Unknown requests and unknown constraints are refused.
  EXPECT_EQ(table.handle(Bytes{27}.span())[0], ssh::SSH_AGENT_FAILURE);
  Bytes constrained = add.bytes();
  constrained[0] = ssh::SSH_AGENTC_ADD_ID_CONSTRAINED;
  constrained.append(Bytes{ssh::SSH_AGENT_CONSTRAIN_EXTENSION}.span());
  EXPECT_EQ(table.handle(constrained.span())[0], ssh::SSH_AGENT_FAILURE);
}

// An add message for `algorithm` whose fields are the given mpints, or raw
// strings where the value is a Bytes.
Bytes add_message(std::string_view algorithm, const std::vector<std::variant<const BIGNUM*, Bytes, std::string>>& fields) {
  ssh_keys::WireWriter add;
  add.raw(Bytes{ssh::SSH_AGENTC_ADD_IDENTITY}.span());
  add.text(algorithm);
  for (const auto& field : fields) {
    if (auto* bn = std::get_if<const BIGNUM*>(&field)) add.mpint(*bn);
    if (auto* raw = std::get_if<Bytes>(&field)) add.string(raw->span());
    if (auto* text = std::get_if<std::string>(&field)) add.text(*text);
  }
  add.text("comment");
  return add.take();
}

// The checks an agent makes before holding a key: each of these is refused.
TEST(AgentIdentityTable, RefusesKeysThatCannotSign) {
  key_agent::IdentityTable table([](const ssh_keys::PrivateKey&) { return true; });
  std::vector<std::pair<std::string, Bytes>> cases;

  ssh_keys::EvpPkey small(EVP_RSA_gen(768));
  ASSERT_TRUE(small);
  ssh_keys::PrivateKey small_key{std::move(small), "ssh-rsa", ""};
  ssh_keys::WireWriter small_fields;
  ASSERT_TRUE(ssh_keys::write_private_fields(small_fields, small_key).ok());
  Bytes small_message{ssh::SSH_AGENTC_ADD_IDENTITY};
  ssh_keys::WireWriter name;
  name.text("ssh-rsa");
  small_message.append(name.bytes().span());
  small_message.append(small_fields.bytes().span());
  ssh_keys::WireWriter comment;
  comment.text("small");
  small_message.append(comment.bytes().span());
  cases.emplace_back("768-bit RSA", std::move(small_message));

  ssh_keys::EvpPkey rsa(EVP_RSA_gen(2048));
  ASSERT_TRUE(rsa);
  auto n = ssh_keys::key_bn(rsa.get(), OSSL_PKEY_PARAM_RSA_N), e = ssh_keys::key_bn(rsa.get(), OSSL_PKEY_PARAM_RSA_E),
       d = ssh_keys::key_bn(rsa.get(), OSSL_PKEY_PARAM_RSA_D), p = ssh_keys::key_bn(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
       q = ssh_keys::key_bn(rsa.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
       iqmp = ssh_keys::key_bn(rsa.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  ssh_keys::Bignum wrong_d(BN_dup(d.get()));
  ASSERT_TRUE(BN_add_word(wrong_d.get(), 2));
  cases.emplace_back("RSA whose d is not the inverse of e",
                     add_message("ssh-rsa", {n.get(), e.get(), wrong_d.get(), iqmp.get(), p.get(), q.get()}));
  ssh_keys::Bignum one(BN_new());
  ASSERT_TRUE(BN_one(one.get()));
  cases.emplace_back("RSA with exponent 1", add_message("ssh-rsa", {n.get(), one.get(), one.get(), iqmp.get(), p.get(), q.get()}));
  cases.emplace_back("RSA without q", add_message("rsa-sha2-256", {n.get(), e.get(), d.get(), iqmp.get(), p.get(), Bytes{}}));

  Key ecdsa = make("table-ecdsa", "ecdsa");
  auto ec = ssh_keys::decode_private_key(ecdsa.text, std::nullopt);
  ASSERT_TRUE(ec.ok());
  Bytes point(133);
  size_t point_size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec->pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &point_size), 1);
  point.resize(point_size);
  auto scalar = ssh_keys::key_bn(ec->pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  Bytes off_curve = point;
  off_curve[point_size - 1] ^= 1;
  cases.emplace_back("ECDSA point off the curve",
                     add_message(ec->algorithm, {std::string("nistp256"), off_curve, scalar.get()}));
  ssh_keys::Bignum zero(BN_new());
  BN_zero(zero.get());
  cases.emplace_back("ECDSA scalar zero", add_message(ec->algorithm, {std::string("nistp256"), point, zero.get()}));

  Bytes short_public(31);
  Bytes both(64);
  cases.emplace_back("Ed25519 public key of 31 bytes", add_message("ssh-ed25519", {short_public, both}));

  for (const auto& [what, message] : cases) {
    EXPECT_EQ(table.handle(message.span())[0], ssh::SSH_AGENT_FAILURE) << what;
  }
  Bytes answer = table.handle(Bytes{ssh::SSH_AGENTC_REQUEST_IDENTITIES}.span());
  EXPECT_TRUE(ssh::identities_in_answer(answer.span()).empty());

  // The same keys with their own values are held.
  EXPECT_EQ(table.handle(add_message("ssh-rsa", {n.get(), e.get(), d.get(), iqmp.get(), p.get(), q.get()}).span())[0],
            ssh::SSH_AGENT_SUCCESS);
  EXPECT_EQ(table.handle(add_message(ec->algorithm, {std::string("nistp256"), point, scalar.get()}).span())[0],
            ssh::SSH_AGENT_SUCCESS);
}

}  // namespace
}  // namespace korvane
