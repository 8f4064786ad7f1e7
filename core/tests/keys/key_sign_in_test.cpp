// Keys generated here sign in to OpenSSH's sshd on 127.0.0.1 through the
// library's own SSH client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>

#include "async/runtime.h"
#include "crypto/ssh_key_pairs.h"
#include "keys/keygen.h"
#include "ssh/session.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

template <class T>
T run(boost::asio::awaitable<T> task) {
  static AsyncRuntime runtime(2);
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      runtime.executor(), [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return result.get();
}

TEST(GeneratedKeySignIn, SshdAcceptsPlainAndProtectedKeys) {
  test::TempDir home, keys;
  setenv("HOME", home.path().c_str(), 1);
  test::SshdServer server;
  struct Case {
    FfiKeyType type;
    std::optional<std::string> passphrase;
  };
  int n = 0;
  for (const auto& c : {Case{FfiKeyType::Ed25519, "sign-in pass"}, Case{FfiKeyType::Rsa2048, std::nullopt}}) {
    auto pair = crypto::generate_keypair("sign-in", c.type, c.passphrase);
    ASSERT_TRUE(pair) << pair.error().to_string();
    const std::string path = (keys.path() / ("key" + std::to_string(n++))).string();
    test::write_key_file(path, pair->private_key);
    test::write_key_file(path + ".pub", pair->public_key + "\n");
    server.authorize(path);

    ssh::SshHost host = ssh::SshHost::make("test", "127.0.0.1", server.port(), server.user());
    host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKeyWithPassphrase;
    ssh::SshSession session(std::move(host));
    auto connected = run(session.connect(std::nullopt, pair->private_key, c.passphrase, std::nullopt));
    EXPECT_TRUE(connected) << pair->key_type << ": " << connected.error().to_string();
    EXPECT_TRUE(session.connected());
    session.disconnect();
  }
}

}  // namespace
}  // namespace korvane
