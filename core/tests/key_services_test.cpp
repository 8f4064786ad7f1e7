// The agent socket path and the password generator, called through their
// exports as the GUI calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/fake_gui.h"

namespace korvane {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!@#$%^&*()-_=+[]{}|;:,.<>?";

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string endpoint() {
  auto reply = test::call([](DartPort p) { wire_korvane_api_key_agent_endpoint(p); });
  EXPECT_EQ(reply.kind, 0);
  return reply.payload.s;
}

test::Reply password(uint32_t length) {
  return test::call([&](DartPort p) { wire_korvane_api_generate_random_password(p, length); });
}

TEST(KeyAgentEndpoint, RuntimeDirectoryThenHomeThenCurrentDirectory) {
  struct Case {
    std::optional<std::string> runtime, home;
    std::string expected;
  } cases[] = {
      {"/run/user/1000", "/home/u", "/run/user/1000/korvane/ssh-agent.sock"},
      {"relative/dir", "/home/u", "/home/u/.korvane/ssh-agent.sock"},
      {"", "/home/u", "/home/u/.korvane/ssh-agent.sock"},
      {std::nullopt, "/home/u", "/home/u/.korvane/ssh-agent.sock"},
      {std::nullopt, "rel", "rel/.korvane/ssh-agent.sock"},
      {"/run/\xFF", "/home/u", "/run/\xEF\xBF\xBD/korvane/ssh-agent.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(endpoint(), c.expected) << c.runtime.value_or("(unset)");
  }
}

TEST(KeyAgentEndpoint, EmptyHomeFallsBackToTheAccount) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv home("HOME", "");
  std::string path = endpoint();
  // Either the account's home or, for an account without one, the current directory.
  EXPECT_TRUE(path.ends_with("/.korvane/ssh-agent.sock") || path == "./ssh-agent.sock") << path;
  EXPECT_NE(path, "/.korvane/ssh-agent.sock");
}

TEST(RandomPassword, LengthAndAlphabet) {
  for (uint32_t length : {0u, 1u, 20u, 1000u, 4096u}) {
    auto reply = password(length);
    ASSERT_EQ(reply.kind, 0);
    EXPECT_EQ(reply.payload.s.size(), length);
    EXPECT_EQ(reply.payload.s.find_first_not_of(kAlphabet), std::string::npos) << reply.payload.s;
  }
}

TEST(RandomPassword, LengthOverTheLimitIsRefused) {
  for (uint32_t length : {4097u, 4000000000u}) {
    auto reply = password(length);
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload.s, "password length " + std::to_string(length) + " is over the limit of 4096");
  }
}

TEST(RandomPassword, NoCharacterIsFavoured) {
  // 88,000 draws, 1,000 expected per character. The statistic follows a
  // chi-square law with 87 degrees of freedom (mean 87, deviation 13); a fair
  // generator exceeds 160 about once in a million runs, while plain modulo
  // reduction of bytes (3/256 against 2/256) lands in the thousands.
  std::map<char, int> counts;
  for (int call = 0; call < 22; ++call) {
    auto reply = password(4000);
    ASSERT_EQ(reply.kind, 0);
    for (char c : reply.payload.s) ++counts[c];
  }
  ASSERT_EQ(counts.size(), kAlphabet.size());
  const double expected = 1000.0;
  double chi_square = 0;
  for (auto [c, n] : counts) chi_square += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi_square, 160.0);
}

}  // namespace
}  // namespace korvane
