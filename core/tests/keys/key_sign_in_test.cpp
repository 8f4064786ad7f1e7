// Keys generated here sign in to OpenSSH's sshd on 127.0.0.1 through the
// library's own SSH client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "ssh_keys/key_pairs.h"
#include "keys/keygen.h"
#include "ssh/session.h"
#include "support/own_runtime.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

TEST(GeneratedKeySignIn, SshdAcceptsPlainAndProtectedKeys) {
  test::TempDir home, keys;
  setenv("HOME", home.path().c_str(), 1);
  test::SshdServer server;
  test::OwnRuntime runtime(2);
  struct Case {
    FfiKeyType type;
    std::optional<std::string> passphrase;
  };
  int n = 0;
  for (const auto& c : {Case{FfiKeyType::Ed25519, "sign-in pass"}, Case{FfiKeyType::Rsa2048, std::nullopt}}) {
    auto pair = ssh_keys::generate_keypair("sign-in", c.type, c.passphrase);
    ASSERT_TRUE(pair) << pair.error().to_string();
    const std::string path = (keys.path() / ("key" + std::to_string(n++))).string();
    test::write_key_file(path, pair->private_key);
    test::write_key_file(path + ".pub", pair->public_key + "\n");
    server.authorize(path);

    ssh::SshHost host = ssh::SshHost::make("test", "127.0.0.1", server.port(), server.user());
    host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKeyWithPassphrase;
    ssh::SshSession session(std::move(host));
    auto connected = boost::asio::co_spawn(runtime.executor(),
                                           session.connect(std::nullopt, pair->private_key, c.passphrase, std::nullopt),
                                           boost::asio::use_future)
                         .get();
    EXPECT_TRUE(connected) << pair->key_type << ": " << connected.error().to_string();
    EXPECT_TRUE(session.connected());
    session.disconnect();
  }
}

}  // namespace
}  // namespace korvane
