// The secret store against a bus without a Secret Service and against a small
// fake service that locks, prompts, refuses encrypted sessions or hangs.
#include "keystore/keystore.h"

#include <gtest/gtest.h>

#include <memory>

#include "keystore/calls.h"
#include "keystore/session_bus.h"

namespace korvane::test {
namespace {

// Only the bare bus is set up: no Secret Service exists unless a test starts FakeService, which is
// what KeystoreNoService relies on.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateSessionBus);

// Compared verbatim by several tests, so the keystore's wording and these strings must change
// together.
constexpr const char* kDismissed = "keyring locked: unlock prompt dismissed (keyring locked: unlock)";
constexpr const char* kNoPersistent =
    "no default keyring collection: no persistent keyring exists (create one in Passwords and Keys or KWallet "
    "Manager)";

// The fake, started with its behaviour as JSON; gone from the bus when destroyed.
class FakeService {
 public:
  // The JSON config is the fake script's only argument; construction blocks until the fake owns
  // org.freedesktop.secrets, so the first keystore call does not race its startup.
  explicit FakeService(const std::string& config) {
    child_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/python3", KEYSTORE_FAKE_SERVICE, config}, "",
                                     PrivateSessionBus::home() + "/fake-service.log");
    EXPECT_TRUE(wait_for_name("org.freedesktop.secrets", true, std::chrono::seconds(20)));
  }
  // Waiting for the name to be released keeps the next test from finding this fake still on the
  // bus.
  ~FakeService() {
    child_.reset();
    EXPECT_TRUE(wait_for_name("org.freedesktop.secrets", false, std::chrono::seconds(10)));
  }

 private:
  std::unique_ptr<Child> child_;
};

// Shortened step limits for one test; the real ones come back afterwards.
struct StepLimits {
  // The first limit applies to query steps, the second to unlock or write steps.
  StepLimits(std::chrono::milliseconds query, std::chrono::milliseconds unlock_or_write) {
    keystore::set_step_limits_for_testing(query, unlock_or_write);
  }
  // Restores 15 s and 90 s, which must match the keystore's defaults for later tests to run
  // unaffected.
  ~StepLimits() { keystore::set_step_limits_for_testing(std::chrono::seconds(15), std::chrono::seconds(90)); }
};

// Makes a non-error reply visible as its kind, so a failed EXPECT_EQ shows more than an empty
// string.
std::string error_of(const Reply& r) {
  return r.kind == 1 ? r.payload.s : "(no error, kind " + std::to_string(r.kind) + ")";
}

// A login keyring, locked, holding one secret for ("svc", "acct").
std::string locked_login(const std::string& prompt) {
  // The prompt word is spliced into the JSON without escaping, so callers pass plain words such as
  // accept, dismiss, ignore or never.
  return R"({"alias": "/org/freedesktop/secrets/collection/login",
             "collections": {"/org/freedesktop/secrets/collection/login": {"locked": true}},
             "items": [{"collection": "/org/freedesktop/secrets/collection/login",
                        "attributes": {"service": "svc", "account": "acct"}, "secret": "kept"}],
             "prompt": ")" +
         prompt + R"("})";
}

// These cases set the rules: no paths, or only session, give nothing; login beats work; kdewallet
// beats session and work; without either, the first non-session path wins (work before home); only
// the exact name session is skipped, as sessions shows.
TEST(KeystoreCollections, PersistentLoginOrWalletFirst) {
  const std::string base = "/org/freedesktop/secrets/collection/";
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> picked;
  } cases[] = {
      {{}, std::nullopt},
      {{base + "session"}, std::nullopt},
      {{base + "work", base + "login"}, base + "login"},
      {{base + "session", base + "work", base + "kdewallet"}, base + "kdewallet"},
      {{base + "session", base + "work", base + "home"}, base + "work"},
      {{base + "sessions"}, base + "sessions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keystore::pick_collection(c.paths), c.picked) << ::testing::PrintToString(c.paths);
}

// Each call tries one session and then a plain one, and the error names both failures, with the
// second after "; plain session: ".
TEST(KeystoreNoService, EveryCallNamesBothSessionAttempts) {
  EXPECT_FALSE(keystore_probe().payload.b);
  for (const Reply& r :
       {keystore_get("svc", "acct"), keystore_set("svc", "acct", "x"), keystore_delete("svc", "acct")}) {
    ASSERT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s.rfind("secret service unavailable: ", 0), 0u) << r.payload.s;
    EXPECT_NE(r.payload.s.find("; plain session: secret service unavailable: "), std::string::npos) << r.payload.s;
  }
}

// A second set on the same pair must replace the value, and after delete, get must return null.
TEST(KeystoreFake, PlainSessionWhenEncryptionIsRefused) {
  FakeService fake(R"({"alias": "/org/freedesktop/secrets/collection/login",
                       "collections": {"/org/freedesktop/secrets/collection/login": {}}})");
  EXPECT_TRUE(keystore_probe().payload.b);
  ASSERT_EQ(keystore_set("svc", "acct", "first").kind, 0);
  ASSERT_EQ(keystore_set("svc", "acct", "second").kind, 0);
  EXPECT_EQ(keystore_get("svc", "acct").payload.s, "second");
  ASSERT_EQ(keystore_delete("svc", "acct").kind, 0);
  EXPECT_TRUE(keystore_get("svc", "acct").payload.is_null());
}

// An alias of "/" means there is no default collection, so the keystore has to pick one among the
// three.
TEST(KeystoreFake, WithoutAliasAPersistentCollectionIsPicked) {
  // Writing to the locked "work" or the session collection would fail at the dismissed prompt.
  FakeService fake(R"({"alias": "/",
                       "collections": {"/org/freedesktop/secrets/collection/session": {"locked": true},
                                       "/org/freedesktop/secrets/collection/work": {"locked": true},
                                       "/org/freedesktop/secrets/collection/login": {}},
                       "prompt": "dismiss"})");
  auto set = keystore_set("svc", "acct", "value");
  EXPECT_EQ(set.kind, 0) << error_of(set);
}

// probe answers false when session is the only collection, matching pick_collection's empty result
// for that case.
TEST(KeystoreFake, OnlyASessionCollectionIsNoPlaceToWrite) {
  FakeService fake(R"({"alias": "/", "collections": {"/org/freedesktop/secrets/collection/session": {}}})");
  EXPECT_FALSE(keystore_probe().payload.b);
  EXPECT_EQ(error_of(keystore_set("svc", "acct", "value")), kNoPersistent);
}

TEST(KeystoreFake, LockedItemIsUnlockedThenRead) {
  FakeService fake(locked_login("accept"));
  auto got = keystore_get("svc", "acct");
  ASSERT_EQ(got.kind, 0) << error_of(got);
  EXPECT_EQ(got.payload.s, "kept");
}

// The missing account still makes get unlock the default collection through the accepted prompt
// before it returns null; that unlock lets the following set succeed without another prompt.
TEST(KeystoreFake, MissingItemUnlocksTheDefaultCollectionFirst) {
  FakeService fake(locked_login("accept"));
  auto got = keystore_get("svc", "someone else");
  ASSERT_EQ(got.kind, 0) << error_of(got);
  EXPECT_TRUE(got.payload.is_null());
  // The collection is open now: a write needs no prompt.
  ASSERT_EQ(keystore_set("svc", "someone else", "new").kind, 0);
  EXPECT_EQ(keystore_get("svc", "someone else").payload.s, "new");
}

TEST(KeystoreFake, DismissedPromptIsNamed) {
  FakeService fake(locked_login("dismiss"));
  EXPECT_EQ(error_of(keystore_get("svc", "acct")), kDismissed);
  EXPECT_EQ(error_of(keystore_get("svc", "missing")), kDismissed);
  EXPECT_EQ(error_of(keystore_set("svc", "acct", "x")), kDismissed);
  EXPECT_EQ(error_of(keystore_delete("svc", "acct")), kDismissed);
  EXPECT_TRUE(keystore_probe().payload.b) << "probing never unlocks";
}

// With "ignore" the prompt completes but the collection stays locked, so the write reports that,
// and a later get fails at the read.
TEST(KeystoreFake, PromptThatLeavesItLocked) {
  FakeService fake(locked_login("ignore"));
  EXPECT_EQ(error_of(keystore_set("svc", "acct", "x")), "keyring locked: still locked after the unlock request");
  // The service itself then refuses to hand out the secret.
  EXPECT_EQ(error_of(keystore_get("svc", "acct")), "keyring locked: keyring read failed");
}

// Matching items sit in the unlocked work collection and the locked login one; delete must unlock
// login and remove both, while the "other" account survives.
TEST(KeystoreFake, DeleteUnlocksAndRemovesEveryMatch) {
  FakeService fake(R"({"alias": "/org/freedesktop/secrets/collection/login",
                       "collections": {"/org/freedesktop/secrets/collection/login": {"locked": true},
                                       "/org/freedesktop/secrets/collection/work": {}},
                       "items": [{"collection": "/org/freedesktop/secrets/collection/work",
                                  "attributes": {"service": "svc", "account": "acct"}, "secret": "a"},
                                 {"collection": "/org/freedesktop/secrets/collection/login",
                                  "attributes": {"service": "svc", "account": "acct"}, "secret": "b"},
                                 {"collection": "/org/freedesktop/secrets/collection/login",
                                  "attributes": {"service": "svc", "account": "other"}, "secret": "c"}],
                       "prompt": "accept"})");
  auto deleted = keystore_delete("svc", "acct");
  ASSERT_EQ(deleted.kind, 0) << error_of(deleted);
  EXPECT_TRUE(keystore_get("svc", "acct").payload.is_null());
  EXPECT_EQ(keystore_get("svc", "other").payload.s, "c");
}

// With a 300 ms query limit and two session attempts each waiting its own limit, get takes at
// least 600 ms; the 10 s bound shows the 90 s limit played no part.
TEST(KeystoreFake, ServiceThatNeverAnswersTimesOutPerStep) {
  FakeService fake(R"({"answers": false})");
  StepLimits limits(std::chrono::milliseconds(300), std::chrono::seconds(90));
  EXPECT_FALSE(keystore_probe().payload.b);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(keystore_get("svc", "acct")),
            "secret service unavailable: timed out; plain session: secret service unavailable: timed out");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(600)) << "each session attempt waits its own limit";
  EXPECT_LT(waited, std::chrono::seconds(10));
}

// Only the unlock limit is short here (500 ms against a 15 s query limit), so the set must fail at
// the unlock step after about half a second.
TEST(KeystoreFake, UnlockPromptLeftOpenTimesOut) {
  FakeService fake(locked_login("never"));
  StepLimits limits(std::chrono::seconds(15), std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(keystore_set("svc", "acct", "x")), "keyring locked: unlock: timed out");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  EXPECT_LT(waited, std::chrono::seconds(10));
}

}  // namespace
}  // namespace korvane::test
