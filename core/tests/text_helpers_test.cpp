#include <gtest/gtest.h>

#include "support/host_locale.h"
#include "text_helpers.h"
#include "unicode_text.h"

namespace korvane {
namespace {

TEST(TextHelpers, HexIsLowerCaseWithoutSeparators) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x0A};
  EXPECT_EQ(to_hex_lower(bytes), "00ff0a");
  EXPECT_EQ(to_hex_lower({}), "");
  std::vector<uint8_t> many(32, 0xAB);
  EXPECT_EQ(to_hex_lower(many).size(), 64u);
}

TEST(TextHelpers, KeyTypeFromKeyText) {
  const std::pair<const char*, const char*> cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMII...\n-----END RSA PRIVATE KEY-----", "ssh-rsa"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n-----END OPENSSH PRIVATE KEY-----", "openssh"},
      {"-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----", "unknown"},
      {"Ed25519", "unknown"},
      {"ssh-ed25519", "ssh-ed25519"},
      {"RSA and ECDSA", "ssh-rsa"},
      {"ed25519 rsa", "ssh-ed25519"},
      {"ecdsa-sha2-nistp256", "ecdsa"},
      {"Rsa EcDsa OpenSSH", "unknown"},
      {"", "unknown"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(normalize_key_type(text), expected) << text;
}

// ASCII alone changes case and counts as blank, in any locale the host set:
// in Turkish the C library does not lower 'I' to 'i'.
TEST(TextHelpers, AsciiCaseAndBlanksIgnoreTheHostLocale) {
  for (const char* name : test::kHostLocales) {
    test::HostLocale locale(name);
    ASSERT_TRUE(locale.set());
    SCOPED_TRACE(name);
    EXPECT_EQ(ascii_lower("INFO Integer-\xC3\x9C\xC4\xB0"), "info integer-\xC3\x9C\xC4\xB0");
    EXPECT_TRUE(ascii_iequals("DATETIME", "datetime"));
    EXPECT_TRUE(ascii_iequals("Content-Type:", "CONTENT-TYPE:"));
    EXPECT_FALSE(ascii_iequals("I", "\xC4\xB1"));
    EXPECT_FALSE(ascii_iequals("info", "infos"));
    EXPECT_EQ(ascii_trim(" \t\n\v\f\rx y\xC2\xA0 "), "x y\xC2\xA0");
    EXPECT_TRUE(is_ascii_alnum('I') && is_ascii_alnum('7') && !is_ascii_alnum('\xC4') && !is_ascii_alnum('_'));
  }
}

TEST(TextHelpers, LossyUtf8ReplacesEachBadSequenceOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // cut short: one replacement
      {"\xE2\x82x", "\xEF\xBF\xBDx"},                    // broken inside
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: byte by byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      // Long ASCII runs, passed eight bytes at a time, around and after faults.
      {"0123456789\xFF" "abcdefghijk\xE2\x82", "0123456789\xEF\xBF\xBD" "abcdefghijk\xEF\xBF\xBD"},
      {"abcdefg\xC3\xA9hijklmnopq\x80rstuvwxyz", "abcdefg\xC3\xA9hijklmnopq\xEF\xBF\xBDrstuvwxyz"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(utf8_lossy_owned(std::string(in)), out);  // the form that takes the bytes over
    EXPECT_FALSE(utf8_error(utf8_lossy(in)));
  }
  EXPECT_EQ(utf8_error("a\xFF" "b"), "invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(utf8_error("0123456789\xE2\x82x"), "invalid utf-8 sequence of 2 bytes from index 10");
  EXPECT_EQ(utf8_error("0123456789\xE2\x82"), "incomplete utf-8 byte sequence from index 10");
}

// Trimming and the first word of a console line, on valid text and on bytes
// that are no UTF-8 (server replies, pasted lines): a stray byte is a
// character that is not white space, and nothing is read past the end.
TEST(UnicodeText, TrimAndFirstWord) {
  struct Case {
    std::string text, trimmed, word, rest;
  };
  const std::vector<Case> cases{
      {"  a  b c \t", "a  b c", "a", "b c"},
      {"\u00a0\u3000word\u2029", "word", "word", ""},
      {"q\u00a0rest", "q\u00a0rest", "q", "rest"},
      {"", "", "", ""},
      {" \n ", "", "", ""},
      {"\xa0", "\xa0", "\xa0", ""},                        // a lone continuation byte, not NBSP
      {"\x85 x", "\x85 x", "\x85", "x"},                   // nor NEL
      {" \xc2", "\xc2", "\xc2", ""},                       // a sequence cut at the end
      {"\xc2 x", "\xc2 x", "\xc2", "x"},                   // a lead byte before a space
      {"a \xe3\x80", "a \xe3\x80", "a", "\xe3\x80"},       // U+3000 cut short is no space
      {"\xf8\x80 \xe2\x80\xa8", "\xf8\x80", "\xf8\x80", ""},  // U+2028 at the end is
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.text), c.trimmed) << c.text;
    auto [word, rest] = split_first_word(c.text);
    EXPECT_EQ(word, c.word) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

}  // namespace
}  // namespace korvane
