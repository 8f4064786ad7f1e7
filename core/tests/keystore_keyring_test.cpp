// The secret store against a real keyring daemon on a private session bus,
// cross-checked with secret-tool, another client of the same service.
#include <gtest/gtest.h>

#include <memory>

#include "keystore/calls.h"
#include "keystore/session_bus.h"

namespace korvane::test {
namespace {

// Registered during static initialisation, so gtest runs its SetUp before any test; all tests
// share one keyring daemon and its login keyring, and items persist between tests, which is why
// each test uses its own service name.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new KeyringSessionBus);

// Captures secret-tool's standard output only; its stderr goes to the test's stderr.
Finished secret_tool(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input);
}

TEST(KeystoreKeyring, ProbeFindsTheLoginKeyring) {
  auto r = keystore_probe();
  ASSERT_EQ(r.kind, 0);
  EXPECT_TRUE(r.payload.b);
}

TEST(KeystoreKeyring, SetOverwriteGetDelete) {
  ASSERT_EQ(keystore_set("korvane-test", "alice", "first secret").kind, 0);
  EXPECT_EQ(secret_tool({"lookup", "service", "korvane-test", "account", "alice"}).output, "first secret");

  auto second = keystore_set("korvane-test", "alice", "second ✓ secret");
  ASSERT_EQ(second.kind, 0) << second.payload.s;
  // One item, replaced in place: search lists each item as "[path]" and its fields.
  auto listed = secret_tool({"search", "--all", "service", "korvane-test", "account", "alice"}).output;
  // find and rfind give the same result only when "[/" occurs at most once, that is, when the
  // overwrite left a single item rather than adding a second.
  EXPECT_EQ(listed.find("[/"), listed.rfind("[/")) << listed;
  EXPECT_NE(listed.find("secret = second ✓ secret\n"), std::string::npos) << listed;
  auto got = keystore_get("korvane-test", "alice");
  ASSERT_EQ(got.kind, 0) << got.payload.s;
  EXPECT_EQ(got.payload.s, "second ✓ secret");

  // Another account of the same service is a different item.
  EXPECT_TRUE(keystore_get("korvane-test", "bob").payload.is_null());

  ASSERT_EQ(keystore_delete("korvane-test", "alice").kind, 0);
  EXPECT_TRUE(keystore_get("korvane-test", "alice").payload.is_null());
  // secret-tool lookup exits non-zero when nothing matches.
  EXPECT_NE(secret_tool({"lookup", "service", "korvane-test", "account", "alice"}).exit_code, 0);
  EXPECT_EQ(keystore_delete("korvane-test", "alice").kind, 0) << "deleting nothing succeeds";
}

TEST(KeystoreKeyring, ItemCarriesLabelAndOnlyTheTwoAttributes) {
  ASSERT_EQ(keystore_set("korvane-label", "carol", "x").kind, 0);
  // search on standard error lists label and attributes of each item.
  auto listed = run_program({"sh", "-c", "secret-tool search --all service korvane-label 2>&1"});
  EXPECT_NE(listed.output.find("label = Korvane (carol)"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("attribute.account = carol"), std::string::npos) << listed.output;
  EXPECT_NE(listed.output.find("attribute.service = korvane-label"), std::string::npos) << listed.output;
  EXPECT_EQ(listed.output.find("attribute.xdg:schema"), std::string::npos) << listed.output;
}

TEST(KeystoreKeyring, ReadsWhatAnotherClientStored) {
  ASSERT_EQ(
      secret_tool({"store", "--label=other", "service", "korvane-other", "account", "dave"}, "pässwörd").exit_code, 0);
  auto got = keystore_get("korvane-other", "dave");
  ASSERT_EQ(got.kind, 0) << got.payload.s;
  EXPECT_EQ(got.payload.s, "pässwörd");
}

TEST(KeystoreKeyring, ValueThatIsNotUtf8IsReported) {
  // The byte \xff cannot occur in UTF-8, so the stored value is invalid and get must return kind 1
  // with the message prefix checked below.
  ASSERT_EQ(secret_tool({"store", "--label=raw", "service", "korvane-raw", "account", "erin"}, "ab\xff").exit_code, 0);
  auto got = keystore_get("korvane-raw", "erin");
  ASSERT_EQ(got.kind, 1);
  EXPECT_EQ(got.payload.s.rfind("keyring value is not utf-8: ", 0), 0u) << got.payload.s;
}

}  // namespace
}  // namespace korvane::test
