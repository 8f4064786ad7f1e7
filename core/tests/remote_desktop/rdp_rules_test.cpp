// The RDP client's own rules, apart from the stack: who signs in, the sizes
// asked for, the server's name, the certificate pin, the texts of connect
// failures, and the translation of the GUI's input.
#include <gtest/gtest.h>

#include <freerdp/error.h>

#include <fstream>

#include "process.h"
#include "run_dir.h"
#include "remote_desktop/rdp/connection_rules.h"
#include "remote_desktop/rdp/input.h"

namespace korvane::remote_desktop::rdp {
namespace {

using Ops = std::vector<Operation>;

TEST(RdpRules, UserAndDomain) {
  struct Case {
    const char* user;
    const char* domain;
    const char* sent_user;
    std::optional<std::string> sent_domain;
  };
  for (const Case& c : {Case{"CORP\\alice", "", "alice", "CORP"}, Case{"CORP\\alice", "LAB", "CORP\\alice", "LAB"},
                        Case{" alice ", "  ", "alice", std::nullopt}, Case{"\\alice", "", "\\alice", std::nullopt},
                        Case{"CORP\\", "", "CORP\\", std::nullopt}}) {
    SessionConfig config;
    config.username = c.user;
    config.domain = c.domain;
    config.password = " pw ";
    Credentials who = credentials(config);
    EXPECT_EQ(who.username, c.sent_user) << c.user;
    EXPECT_EQ(who.domain, c.sent_domain) << c.user;
    EXPECT_EQ(who.password, " pw ");
  }
}

TEST(RdpRules, Sizes) {
  using Size = std::pair<uint16_t, uint16_t>;
  // Zero asks for the 1280x800 default. The width 1001 comes back as 1000. Each side is raised to
  // at least 200 and held to at most 8192 wide and 4320 high, and each side is clamped on its own,
  // so 8192x8192 becomes 8192x4320.
  EXPECT_EQ(connect_size(0, 0), Size(1280, 800));
  EXPECT_EQ(connect_size(1001, 700), Size(1000, 700));
  EXPECT_EQ(connect_size(150, 100), Size(200, 200));
  EXPECT_EQ(connect_size(9000, 9000), Size(8192, 4320));
  EXPECT_EQ(connect_size(8192, 8192), Size(8192, 4320));
  // Resizing applies the same 1001-to-1000 step, the same minimum of 200 and the same 8192x4320
  // maximum as connecting.
  EXPECT_EQ(resize_size(1001, 150), Size(1000, 200));
  EXPECT_EQ(resize_size(9000, 9000), Size(8192, 4320));
}

TEST(RdpRules, ServerName) {
  // Surrounding spaces and IPv6 brackets are stripped. A name with a space, a leading hyphen or no
  // characters at all maps to the reserved rdp.invalid.
  EXPECT_EQ(server_name(" [fe80::1] "), "fe80::1");
  EXPECT_EQ(server_name("host.example.net"), "host.example.net");
  EXPECT_EQ(server_name("10.0.0.5"), "10.0.0.5");
  EXPECT_EQ(server_name("bad host!"), "rdp.invalid");
  EXPECT_EQ(server_name("-bad.example"), "rdp.invalid");
  EXPECT_EQ(server_name(""), "rdp.invalid");
}

TEST(RdpRules, CertificatePin) {
  const std::string dir = test_support::make_temp_dir("rdp-cert");
  // Makes a one-day self-signed certificate with the system openssl, with PATH narrowed. The wait
  // allows 60 seconds and requires exit status 0.
  test_support::Process openssl("/usr/bin/openssl",
                                {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                 dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "1", "-subj", "/CN=x"},
                                test_support::Env{{"PATH", "/usr/bin:/bin"}}, dir + "/openssl");
  ASSERT_EQ(openssl.wait(std::chrono::seconds(60)), 0);
  // check_certificate turns the PEM into DER, and the DER's fingerprint is 64 hex characters.
  auto der = check_certificate(test_support::read_file(dir + "/cert.pem"));
  ASSERT_TRUE(der) << der.error();
  const std::string fingerprint = certificate_fingerprint(der->span());
  ASSERT_EQ(fingerprint.size(), 64u);

  // Rebuilds the fingerprint as upper-case pairs joined by colons, so ab12... becomes AB:12:....
  // This shows that case, colons and surrounding whitespace are ignored when comparing.
  std::string colons;
  for (size_t i = 0; i < fingerprint.size(); i += 2) {
    if (!colons.empty()) colons += ':';
    colons += static_cast<char>(std::toupper(fingerprint[i]));
    colons += static_cast<char>(std::toupper(fingerprint[i + 1]));
  }
  EXPECT_TRUE(check_fingerprint(" " + colons + "\n", fingerprint));
  EXPECT_TRUE(check_fingerprint(fingerprint, fingerprint));
  // Nothing trusted yet is no trust at all: the fingerprint is shown instead.
  for (const char* nothing : {"", " : : ", "\t"}) {
    auto refused = check_fingerprint(nothing, fingerprint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "[cert-changed] " + fingerprint);
  }
  // A different pin is refused with the same [cert-changed] text, which carries the server's real
  // fingerprint.
  auto changed = check_fingerprint(std::string(64, '0'), fingerprint);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "[cert-changed] " + fingerprint);

  // Base64 that is not a certificate and an empty input both give the [protocol]
  // unreadable-certificate text.
  EXPECT_EQ(check_certificate("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error(),
            "[protocol] the RDP server sent an unreadable certificate");
  EXPECT_EQ(check_certificate("").error(), "[protocol] the RDP server sent an unreadable certificate");
}

// The stack's text for a code is passed in by the RDP module, which alone
// links the stack.
TEST(RdpRules, ConnectErrors) {
  struct Case {
    uint32_t code;
    const char* code_text;
    const char* logged;
    const char* text;
  };
  for (const Case& c : {
           // Logon failure and wrong password share one text. A logged 'Error: X' line from
           // negotiation is reported as the server declining X. A transport failure, a failed
           // post-connect and a reset connection all read as a close during sign-in. Otherwise an
           // undefined code reports the logged text, or the stack's own text when nothing was
           // logged. TLS failures append the stack's text.
           Case{FREERDP_ERROR_CONNECT_LOGON_FAILURE, "logon failure", "",
                "[auth] the server did not accept the user name or password"},
           Case{FREERDP_ERROR_CONNECT_WRONG_PASSWORD, "wrong password", "",
                "[auth] the server did not accept the user name or password"},
           Case{FREERDP_ERROR_CONNECT_ACCESS_DENIED, "access denied", "",
                "[auth] access denied \u2014 the account may not be allowed to sign in over Remote Desktop"},
           Case{FREERDP_ERROR_CONNECT_ACCOUNT_LOCKED_OUT, "the account is locked out", "",
                "[auth] Network Level Authentication failed: the account is locked out"},
           Case{FREERDP_ERROR_SECURITY_NEGO_CONNECT_FAILED, "nego failed", "Error: HYBRID_REQUIRED_BY_SERVER",
                "[protocol] the server declined: HYBRID_REQUIRED_BY_SERVER"},
           Case{FREERDP_ERROR_CONNECT_TRANSPORT_FAILED, "transport failed", "",
                "[protocol] the server closed the connection during sign-in"},
           Case{FREERDP_ERROR_CONNECT_FAILED, "The connection failed.", "freerdp_post_connect failed",
                "[protocol] the server closed the connection during sign-in"},
           Case{FREERDP_ERROR_CONNECT_UNDEFINED, "undefined", "read: Connection reset by peer",
                "[protocol] the server closed the connection during sign-in"},
           Case{FREERDP_ERROR_CONNECT_UNDEFINED, "undefined", "Something Odd", "[protocol] Something Odd"},
           Case{FREERDP_ERROR_CONNECT_UNDEFINED, "Something Else", "", "[protocol] Something Else"},
           Case{FREERDP_ERROR_TLS_CONNECT_FAILED, "tls failed", "", "[protocol] TLS with the RDP server failed: tls failed"},
       })
    EXPECT_EQ(explain_connect_error(c.code, c.code_text, c.logged), c.text) << c.code_text;
}

TEST(RdpInput, Scancodes) {
  struct Case {
    uint32_t code;
    std::optional<Scancode> scancode;
  };
  // Each code is checked against its expected scancode. Codes such as 72 and 0x00080004 have none
  // and must give nullopt.
  for (const Case& c : {Case{4, Scancode{0x1E, false}}, Case{29, Scancode{0x2C, false}},
                        Case{30, Scancode{0x02, false}}, Case{39, Scancode{0x0B, false}},
                        Case{0x00070050, Scancode{0x4B, true}}, Case{58, Scancode{0x3B, false}},
                        Case{69, Scancode{0x58, false}}, Case{88, Scancode{0x1C, true}},
                        Case{104, Scancode{0x64, false}}, Case{115, Scancode{0x76, false}},
                        Case{228, Scancode{0x1D, true}}, Case{231, Scancode{0x5C, true}}, Case{72, std::nullopt},
                        Case{0x00080004, std::nullopt}}) {
    EXPECT_EQ(scancode_for(c.code), c.scancode) << c.code;
  }
}

TEST(RdpInput, KeysAreReleasedAsPressed) {
  InputState input;
  // A key with a scancode sends only the scancode, whatever character comes with it, and its
  // release sends the same scancode.
  EXPECT_EQ(input.key({4, 'a', true}), (Ops{KeyOp{0x1E, false, true}}));
  EXPECT_EQ(input.key({4, 0, false}), (Ops{KeyOp{0x1E, false, false}}));
  // No scancode: the character, and its release even without one.
  EXPECT_EQ(input.key({0, 233, true}), (Ops{UnicodeOp{233, true}}));
  EXPECT_EQ(input.key({0, 233, false}), (Ops{UnicodeOp{233, false}}));
  EXPECT_EQ(input.key({0x00080004, 0x20AC, true}), (Ops{UnicodeOp{0x20AC, true}}));
  // This release sends 0x20AC, remembered from the press, and not the 'x' in the release event.
  EXPECT_EQ(input.key({0x00080004, 'x', false}), (Ops{UnicodeOp{0x20AC, false}}));
  // Control characters and keys without a scancode send nothing.
  EXPECT_TRUE(input.key({72, 7, true}).empty());
  EXPECT_TRUE(input.key({0, 0xD800, true}).empty());
  // The sequence is three presses followed by the releases in reverse order.
  EXPECT_EQ(ctrl_alt_del_sequence(),
            (Ops{KeyOp{0x1D, false, true}, KeyOp{0x38, false, true}, KeyOp{0x53, true, true},
                                    KeyOp{0x53, true, false}, KeyOp{0x38, false, false}, KeyOp{0x1D, false, false}}));
  // What is held when the session ends is let go.
  input.key({225, 0, true});
  // A buttons value of 1 presses the left button at (10,10) in a 100x100 session.
  input.pointer({10, 10, 1, 0, 0}, 100, 100);
  // release_all lets go of the held key and the held button and forgets them, so a second call has
  // nothing left to release.
  EXPECT_EQ(input.release_all(), (Ops{KeyOp{0x2A, false, false}, ButtonOp{Button::Left, false}}));
  EXPECT_TRUE(input.release_all().empty());
}

TEST(RdpInput, Pointer) {
  InputState input;
  // Positions are clamped to one less than the session width and height.
  EXPECT_EQ(input.pointer({5000, 5000, 0, 0, 0}, 1920, 1080), (Ops{MoveOp{1919, 1079}}));
  EXPECT_EQ(input.pointer({1, 2, 1, 0, 0}, 1920, 1080),
            (Ops{MoveOp{1, 2}, ButtonOp{Button::Left, true}}));
  // Left and middle after left: only the middle changes.
  EXPECT_EQ(input.pointer({1, 2, 5, 0, 0}, 1920, 1080),
            (Ops{MoveOp{1, 2}, ButtonOp{Button::Middle, true}}));
  // 0x18 no longer has bits 1 and 4 set, so left and middle are released before the two new
  // buttons are pressed.
  EXPECT_EQ(input.pointer({1, 2, 0x18, 0, 0}, 1920, 1080),
            (Ops{MoveOp{1, 2}, ButtonOp{Button::Left, false}, ButtonOp{Button::Middle, false},
                                    ButtonOp{Button::Back, true}, ButtonOp{Button::Forward, true}}));
  // The fifth field drives the wheel flagged false, at 120 per step with its sign reversed. The
  // fourth field drives the wheel flagged true, with its sign kept. No button op is sent because
  // the buttons are unchanged.
  EXPECT_EQ(input.pointer({1, 2, 0x18, -1, 1}, 1920, 1080),
            (Ops{MoveOp{1, 2}, WheelOp{false, -120}, WheelOp{true, -120}}));
  // Three steps would give -360, but the value is held at -255.
  EXPECT_EQ(input.pointer({1, 2, 0x18, 0, 3}, 1920, 1080),
            (Ops{MoveOp{1, 2}, WheelOp{false, -255}}));
  EXPECT_EQ(input.pointer({1, 2, 0x18, 0, -1}, 1920, 1080),
            (Ops{MoveOp{1, 2}, WheelOp{false, 120}}));
}

}  // namespace
}  // namespace korvane::remote_desktop::rdp
