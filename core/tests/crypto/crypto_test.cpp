// Vault encryption and password hashing: known answers from the RFCs and
// NIST, the sealed blob against tampering, and the api through its exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/base64.h"
#include "crypto/key_derivation.h"
#include "crypto/password_hash.h"
#include "crypto/sealed_blob.h"
#include "support/hex.h"
#include "support/fake_gui.h"
#include "text_helpers.h"

namespace korvane {
namespace {

using test::from_hex;

std::string hex(std::span<const uint8_t> b) { return to_hex_lower(b); }

// RFC 7914, section 11.
TEST(Pbkdf2, Rfc7914Vectors) {
  // Each call fills all of out, and every expected text below is 128 hex digits, which is the 64
  // bytes the buffer holds.
  uint8_t out[64];
  crypto::pbkdf2_sha256("passwd", Bytes(std::string_view("salt")).span(), 1, out);
  EXPECT_EQ(hex(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // The second vector runs 80000 iterations, so this one call takes most of the test's time.
  crypto::pbkdf2_sha256("Password", Bytes(std::string_view("NaCl")).span(), 80000, out);
  EXPECT_EQ(hex(out),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Test cases 13, 14 and 16 published with GCM's submission to NIST.
TEST(AesGcm, NistVectorsSealAndOpen) {
  // The three cases cover an empty plaintext, one 16-byte block with no aad, and a 60-byte
  // plaintext (120 hex digits) with aad. So the last partial block and the aad input are each
  // checked against a published answer.
  struct Case {
    const char *key, *iv, *plaintext, *aad, *ciphertext, *tag;
  };
  const std::vector<Case> cases = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    // AesGcmKey::create takes the 32 raw key bytes and returns something that tests false when it
    // refuses them, so the ASSERT stops this case before any dereference.
    auto key = crypto::AesGcmKey::create(from_hex(c.key).span());
    ASSERT_TRUE(key);
    Bytes iv = from_hex(c.iv), pt = from_hex(c.plaintext), aad = from_hex(c.aad);
    // GCM output is as long as its input, so ct is sized from pt. The 16-byte tag goes to its own
    // buffer because seal writes through raw pointers and cannot grow either one.
    Bytes ct(pt.size());
    uint8_t tag[16];
    // seal fills ct and tag. Both are compared as lower-case hex against the published texts.
    ASSERT_TRUE(key->seal(iv.span(), aad.span(), pt.span(), ct.data(), tag));
    EXPECT_EQ(hex(ct.span()), c.ciphertext);
    EXPECT_EQ(hex(tag), c.tag);

    // The same key object opens, and refuses a changed tag or aad.
    Bytes back(ct.size());
    // back is reused by the refusals below; their result is only the returned bool, not what open
    // leaves in back.
    EXPECT_TRUE(key->open(iv.span(), aad.span(), ct.span(), tag, back.data()));
    EXPECT_EQ(back, pt);
    // The bit is flipped and then restored, so the aad check below runs with a valid tag. Without
    // the restore, that refusal could come from the tag alone.
    tag[0] ^= 1;
    EXPECT_FALSE(key->open(iv.span(), aad.span(), ct.span(), tag, back.data()));
    tag[0] ^= 1;
    // Appending one zero byte changes both the aad bytes and their length, so the key must refuse
    // even a trailing-zero extension.
    Bytes other_aad = aad;
    other_aad.push_back(0);
    EXPECT_FALSE(key->open(iv.span(), other_aad.span(), ct.span(), tag, back.data()));
  }
}

// Round-tripping each accepted text through encode back to the same text means the decoder takes
// only the form the encoder writes.
TEST(Base64, CanonicalTextsOnly) {
  // "+/+/" checks that the two non-alphanumeric characters of the standard alphabet are accepted,
  // unlike "-_" of the URL alphabet below.
  for (std::string_view ok : {"", "Zg==", "Zm8=", "Zm9v", "+/+/"}) {
    auto d = crypto::base64_decode(ok);
    ASSERT_TRUE(d) << ok;
    EXPECT_EQ(crypto::base64_encode(d->span()), ok);
  }
  // Missing or wrong padding, bits under the padding, white space anywhere,
  // characters of other alphabets.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Zh==", "Zm9=", " Zg==", "Zg==\n", "Zm9v\r\n", "Z===", "Zg=a",
                               "Zm 9v", "Zm-_", "Zg==Zg=="}) {
    // Each rejection must come back as an error value, and the message must not be empty.
    auto d = crypto::base64_decode(bad);
    EXPECT_FALSE(d) << bad;
    // error() is read only when decoding failed; an unexpected success is already reported by the
    // EXPECT above.
    if (!d) {
      EXPECT_FALSE(d.error().empty());
    }
  }
}

// The fixed 28 bytes of overhead are what the positions below treat as a 12-byte nonce in front
// and a 16-byte tag at the end.
TEST(SealedBlob, LayoutAndRoundTrip) {
  Bytes key(32);
  key[0] = 7;
  // An empty plaintext still gets a nonce and a tag, so the blob is 12 + 0 + 16 = 28 bytes, and it
  // opens back to empty.
  auto empty = crypto::encrypt_with_master_key(key.span(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto opened = crypto::decrypt_with_master_key(key.span(), empty->span());
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  Bytes text(std::string_view("vault entry"));
  auto a = crypto::encrypt_with_master_key(key.span(), text.span());
  auto b = crypto::encrypt_with_master_key(key.span(), text.span());
  ASSERT_TRUE(a && b);
  // "vault entry" is 11 bytes, so each blob is 11 + 28 = 39 bytes.
  EXPECT_EQ(a->size(), text.size() + 28);
  EXPECT_NE(*a, *b) << "each sealing draws its own nonce";
  EXPECT_EQ(*crypto::decrypt_with_master_key(key.span(), b->span()), text);

  // The nonce, the ciphertext and the tag are each authenticated; a cut
  // blob and another key fail the same way.
  const std::string failed = "Decryption error: Decryption or authentication failed";
  // With the 39-byte blob these positions are 0, 11, 12, 22, 23 and 38. That is the first and last
  // byte of the nonce, of the ciphertext and of the tag.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, size_t{12} + text.size() - 1, a->size() - 16, a->size() - 1}) {
    Bytes bad = *a;
    bad[pos] ^= 0x80;
    auto r = crypto::decrypt_with_master_key(key.span(), bad.span());
    ASSERT_FALSE(r) << pos;
    EXPECT_EQ(r.error().to_string(), failed) << pos;
  }
  // One byte short still leaves at least 28 bytes, so the length check passes and the failure
  // comes from authentication. The message is therefore the same as for a flipped bit.
  Bytes cut(a->data(), a->size() - 1);
  EXPECT_EQ(crypto::decrypt_with_master_key(key.span(), cut.span()).error().to_string(), failed);
  Bytes other_key = key;
  other_key[31] = 1;
  EXPECT_EQ(crypto::decrypt_with_master_key(other_key.span(), a->span()).error().to_string(), failed);
  // 27 bytes is one under the minimum of 28, so this is refused by its length before any key is
  // used.
  EXPECT_EQ(crypto::decrypt_with_master_key(key.span(), Bytes(27).span()).error().to_string(),
            "Decryption error: Ciphertext too short");

  // The key length is checked in both directions, and the message reports the size that was given.
  Bytes short_key(16);
  EXPECT_EQ(crypto::encrypt_with_master_key(short_key.span(), text.span()).error().to_string(),
            "Encryption error: Master key must be 32 bytes, got 16");
  EXPECT_EQ(crypto::decrypt_with_master_key(short_key.span(), a->span()).error().to_string(),
            "Decryption error: Master key must be 32 bytes, got 16");
}

TEST(KeyMemo, SeparatesPasswordFromSalt) {
  // Joined without a boundary, ("ab", "c") and ("a", "bc") are the same
  // bytes; the memo must still hand each its own key.
  Bytes c(std::string_view("c")), bc(std::string_view("bc"));
  // One iteration keeps the derivations fast; only whether the two memo entries differ matters
  // here.
  auto first = crypto::derive_key_cached("ab", c.span(), 1);
  auto second = crypto::derive_key_cached("a", bc.span(), 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->key, second->key);
  // A memoised key must equal what the uncached derivation gives for the same password, salt and
  // count.
  EXPECT_EQ(second->key, crypto::derive_key("a", bc.span(), 1)->key);
  // Asking again for ("ab", "c") must return the same key as before.
  EXPECT_EQ(first->key, crypto::derive_key_cached("ab", c.span(), 1)->key);
  EXPECT_EQ(first->salt, c);
}

// A missing salt makes derive_key draw 32 new bytes on each call, so two derivations from one
// password give different salts and different keys.
TEST(KeyDerivation, RandomSaltWhenNoneGiven) {
  auto a = crypto::derive_key("pw", std::nullopt, 1);
  auto b = crypto::derive_key("pw", std::nullopt, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->salt.size(), 32u);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->key, b->key);
}

// decrypt_data is given only the password and salt, yet must open a blob sealed under a key
// derived with kLegacyIterations. It must also open one sealed by encrypt_data.
TEST(VaultData, OpensDataOfTheOlderIterationCount) {
  Bytes salt(std::string_view("older salt"));
  auto legacy = crypto::derive_key("master", salt.span(), crypto::kLegacyIterations);
  // The derived key goes straight to the master-key sealer, so it meets that function's 32-byte
  // rule.
  auto sealed = crypto::encrypt_with_master_key(legacy->key, Bytes(std::string_view("old")).span());
  ASSERT_TRUE(sealed);
  auto opened = crypto::decrypt_data("master", salt.span(), sealed->span());
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->str(), "old");
  // A wrong password gives the same authentication failure as damaged data, not a message of its
  // own.
  EXPECT_EQ(crypto::decrypt_data("wrong", salt.span(), sealed->span()).error().to_string(),
            "Decryption error: Decryption or authentication failed");

  auto current = crypto::encrypt_data("master", salt.span(), Bytes(std::string_view("new")).span());
  ASSERT_TRUE(current);
  EXPECT_EQ(crypto::decrypt_data("master", salt.span(), current->span())->str(), "new");
}

TEST(PasswordHash, StoredTextAndItsOlderForms) {
  // The stored text starts with the iteration count and a '$'. Its 76 characters are consistent
  // with "600000$" (7), 24 base64 characters of salt, "$" and 44 of hash: 7 + 24 + 1 + 44.
  std::string stored = crypto::hash_password("hunter2");
  EXPECT_EQ(stored.size(), 76u);
  EXPECT_EQ(stored.rfind("600000$", 0), 0u);
  EXPECT_TRUE(crypto::verify_password("hunter2", stored));
  EXPECT_FALSE(crypto::verify_password("hunter3", stored));
  // Each hash draws a new salt, so hashing the same password twice gives different stored texts.
  EXPECT_NE(stored, crypto::hash_password("hunter2"));

  // The older forms are built by hand from a fixed 16-byte salt: one hash with kLegacyIterations
  // and one with 5 iterations.
  Bytes salt(std::string_view("0123456789abcdef"));
  uint8_t legacy[32];
  crypto::pbkdf2_sha256("pw", salt.span(), crypto::kLegacyIterations, legacy);
  std::string s = crypto::base64_encode(salt.span()), h = crypto::base64_encode(legacy);
  uint8_t five[32];
  crypto::pbkdf2_sha256("pw", salt.span(), 5, five);
  std::string h5 = crypto::base64_encode(five);
  struct Case {
    std::string stored;
    bool matches;
  };
  const std::vector<Case> cases = {
      {s + "$" + h, true},                   // two parts: the older count
      {"abc$" + s + "$" + h, true},          // a count that is not a number: the older count
      {"5$" + s + "$" + h5, true},           // the count as written
      {"100001$" + s + "$" + h, false},
      {"0$" + s + "$" + h, false},
      {"1$2$" + s + "$" + h, false},         // four parts
      {"x", false},
      {"", false},
      {s + "$", false},                      // empty stored hash
      {s + "$" + h + "\n", false},           // not canonical base64
      {"100000$" + s + "$%%%%", false},
  };
  // Every stored form is checked against the password "pw"; the stored text is printed when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(crypto::verify_password("pw", c.stored), c.matches) << c.stored;
}

// ---- through the exports ----

using test::call;
using test::wire_bytes;
using test::wire_text;

// Copies the characters of s into a byte vector, for wire_bytes.
std::vector<uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CryptoExports, DeriveMasterKeyReturnsTheSalt) {
  // kind 0 is a success reply. The export hands back the salt it used as base64, here the one it
  // was given, unchanged.
  auto given = call([](DartPort p) { wire_korvane_api_derive_master_key(p, wire_text("pw"), wire_text("c2FsdA==")); });
  EXPECT_EQ(given.kind, 0);
  EXPECT_EQ(given.payload.s, "c2FsdA==");
  // An empty salt text is echoed as empty rather than replaced with random bytes.
  auto empty = call([](DartPort p) { wire_korvane_api_derive_master_key(p, wire_text("pw"), wire_text("")); });
  EXPECT_EQ(empty.kind, 0);
  EXPECT_EQ(empty.payload.s, "");
  // Passing nullptr instead of a text makes the export draw a salt. Its base64 is 44 characters:
  // 32 bytes make 11 groups of 3, each written as 4 characters.
  auto fresh = call([](DartPort p) { wire_korvane_api_derive_master_key(p, wire_text("pw"), nullptr); });
  EXPECT_EQ(fresh.kind, 0);
  EXPECT_EQ(fresh.payload.s.size(), 44u);
  // Base64 without its padding is refused (kind 1) with a message that begins with "Invalid salt:
  // ".
  auto unpadded = call([](DartPort p) { wire_korvane_api_derive_master_key(p, wire_text("pw"), wire_text("c2FsdA")); });
  EXPECT_EQ(unpadded.kind, 1);
  EXPECT_EQ(unpadded.payload.s.rfind("Invalid salt: ", 0), 0u) << unpadded.payload.s;
}

TEST(CryptoExports, PasswordDataRoundTrip) {
  auto sealed = call([](DartPort p) {
    wire_korvane_api_encrypt_data(p, wire_text("pw"), wire_text("c2FsdA=="), wire_bytes(vec("secret")));
  });
  ASSERT_EQ(sealed.kind, 0);
  // "secret" is 6 bytes, plus the 28 bytes of nonce and tag.
  EXPECT_EQ(sealed.payload.bytes.size(), 6u + 28);
  auto opened = call([&](DartPort p) {
    wire_korvane_api_decrypt_data(p, wire_text("pw"), wire_text("c2FsdA=="), wire_bytes(sealed.payload.bytes));
  });
  ASSERT_EQ(opened.kind, 0);
  EXPECT_EQ(opened.payload.bytes, vec("secret"));
  auto wrong = call([&](DartPort p) {
    // The password differs by one character and the salt is the same, so only authentication can
    // refuse it.
    wire_korvane_api_decrypt_data(p, wire_text("px"), wire_text("c2FsdA=="), wire_bytes(sealed.payload.bytes));
  });
  EXPECT_EQ(wrong.kind, 1);
  EXPECT_EQ(wrong.payload.s, "Decryption error: Decryption or authentication failed");
  auto bad_salt = call([](DartPort p) {
    // The space makes the salt invalid base64, so the call fails on the salt before anything is
    // encrypted.
    wire_korvane_api_encrypt_data(p, wire_text("pw"), wire_text("c2 FsdA=="), wire_bytes(vec("x")));
  });
  EXPECT_EQ(bad_salt.kind, 1);
  EXPECT_EQ(bad_salt.payload.s.rfind("Invalid salt: ", 0), 0u);
}

TEST(CryptoExports, DataKeyRoundTripAndKeyErrors) {
  // The data key comes back as base64 text of 44 characters, the length that 32 bytes give.
  auto dek = call([](DartPort p) { wire_korvane_api_generate_dek(p); });
  ASSERT_EQ(dek.kind, 0);
  ASSERT_EQ(dek.payload.s.size(), 44u);
  // The key text produced by generate_dek is passed back as is; the export decodes it itself.
  auto sealed = call([&](DartPort p) { wire_korvane_api_encrypt_with_key(p, wire_text(dek.payload.s), wire_bytes({1, 2, 3})); });
  ASSERT_EQ(sealed.kind, 0);
  auto opened = call([&](DartPort p) {
    wire_korvane_api_decrypt_with_key(p, wire_text(dek.payload.s), wire_bytes(sealed.payload.bytes));
  });
  ASSERT_EQ(opened.kind, 0);
  EXPECT_EQ(opened.payload.bytes, (std::vector<uint8_t>{1, 2, 3}));

  // key16 is valid base64 of only 16 bytes, so each case below gets past decoding and fails on
  // size or content. These export messages omit the size that the crypto:: functions report.
  const std::string key16 = crypto::base64_encode(Bytes(16).span());
  struct Case {
    bool encrypt;
    std::string key;
    std::vector<uint8_t> data;
    std::string error;
  };
  // A 28-byte input with the short key fails on the key, not the length. 27 bytes with a good key
  // fails on the length. 40 zero bytes pass both checks and fail authentication.
  const std::vector<Case> cases = {
      {true, key16, {1}, "Encryption error: key must be 32 bytes"},
      {false, key16, std::vector<uint8_t>(28), "Decryption error: key must be 32 bytes"},
      {false, dek.payload.s, std::vector<uint8_t>(27), "Decryption error: Ciphertext too short"},
      {false, dek.payload.s, std::vector<uint8_t>(40), "Decryption error: Decryption or authentication failed"},
  };
  for (const auto& c : cases) {
    auto r = call([&](DartPort p) {
      if (c.encrypt) {
        wire_korvane_api_encrypt_with_key(p, wire_text(c.key), wire_bytes(c.data));
      } else {
        wire_korvane_api_decrypt_with_key(p, wire_text(c.key), wire_bytes(c.data));
      }
    });
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, c.error);
  }
  // "a b" is not base64, so the key is refused before the empty data is looked at.
  auto not_base64 = call([](DartPort p) { wire_korvane_api_decrypt_with_key(p, wire_text("a b"), wire_bytes({})); });
  EXPECT_EQ(not_base64.kind, 1);
  EXPECT_EQ(not_base64.payload.s.rfind("Invalid key: ", 0), 0u);
}

TEST(CryptoExports, HashAndVerify) {
  auto hashed = call([](DartPort p) { wire_korvane_api_hash_password(p, wire_text("pw")); });
  ASSERT_EQ(hashed.kind, 0);
  auto yes = call([&](DartPort p) { wire_korvane_api_verify_password(p, wire_text("pw"), wire_text(hashed.payload.s)); });
  auto no = call([&](DartPort p) { wire_korvane_api_verify_password(p, wire_text("px"), wire_text(hashed.payload.s)); });
  // Text that cannot be parsed as a stored hash gives a successful reply with false, not an error
  // reply.
  auto junk = call([](DartPort p) { wire_korvane_api_verify_password(p, wire_text("pw"), wire_text("$$$$")); });
  EXPECT_EQ(yes.kind, 0);
  EXPECT_TRUE(yes.payload.b);
  EXPECT_FALSE(no.payload.b);
  EXPECT_EQ(junk.kind, 0);
  EXPECT_FALSE(junk.payload.b);
}

}  // namespace
}  // namespace korvane
