// The shipped files as their users run them. The GUI loads
// libkorvane_core.so with dlopen and calls one export of every family through
// it; this program links none of the library's code, so an undefined symbol
// or a missing dependency of the shipped file fails here. The programs and
// the library must also have every symbol resolved by what they depend on.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/shipped_core.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::Reply;
using test::ShippedCore;

ShippedCore& core() {
  static ShippedCore* loaded = new ShippedCore(KORVANE_SHARED_LIBRARY);
  return *loaded;
}

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ShippedLibrary, LoadsWithEverySymbolResolved) {
  ASSERT_NO_THROW(core());
}

TEST(ShippedLibrary, ReportsItsVersion) {
  Reply r = core().call([](DartPort p) { SHIPPED_EXPORT(core(), wire_korvane_api_get_version)(p); });
  ASSERT_EQ(r.kind, 0);
  EXPECT_EQ(r.payload.s, KORVANE_VERSION);
}

TEST(ShippedLibrary, SealsAndOpensWithADataKey) {
  Reply key = core().call([](DartPort p) { SHIPPED_EXPORT(core(), wire_korvane_api_generate_dek)(p); });
  ASSERT_EQ(key.kind, 0);
  ASSERT_EQ(key.payload.s.size(), 44u);  // base64 of 32 bytes
  Reply sealed = core().call([&](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_encrypt_with_key)(p, core().text(key.payload.s), core().text("secret"));
  });
  ASSERT_EQ(sealed.kind, 0) << sealed.payload.s;
  EXPECT_EQ(sealed.payload.bytes.size(), 12u + 6u + 16u);  // nonce, ciphertext, tag
  Reply opened = core().call([&](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_decrypt_with_key)(p, core().text(key.payload.s),
                                                              core().text(as_text(sealed.payload.bytes)));
  });
  ASSERT_EQ(opened.kind, 0) << opened.payload.s;
  EXPECT_EQ(as_text(opened.payload.bytes), "secret");
}

TEST(ShippedLibrary, RunsALocalTerminal) {
  Reply opened = core().call([](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_local_terminal_open)(p, core().text("shipped"), core().text("/bin/sh"),
                                                                 nullptr, 80, 24);
  });
  ASSERT_EQ(opened.kind, 0) << opened.payload.s;
  auto& gui = test::FakeGui::inbox();
  DartPort stream = gui.open_port();
  Reply attached = core().call([&](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_local_terminal_output_stream)(p, core().text("shipped"),
                                                                          core().text(std::to_string(stream)));
  });
  ASSERT_EQ(attached.kind, 0) << attached.payload.s;
  Reply written = core().call([](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_local_terminal_write)(p, core().text("shipped"),
                                                                  core().text("echo shipped-$((6*7))\n"));
  });
  ASSERT_EQ(written.kind, 0) << written.payload.s;
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (output.find("shipped-42") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto item = gui.next(stream, 1s);
    if (!item) continue;
    ASSERT_NE((*item)[0].i, 2) << "stream closed early: " << output;
    output += as_text((*item)[1].bytes);
  }
  EXPECT_NE(output.find("shipped-42"), std::string::npos) << output;
  Reply closed = core().call([](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_local_terminal_close)(p, core().text("shipped"));
  });
  EXPECT_EQ(closed.kind, 0) << closed.payload.s;
  gui.close_port(stream);
}

TEST(ShippedLibrary, OpensAndQueriesASqliteDatabase) {
  test::TempDir dir;
  std::string path = dir.file("shipped.db");
  test::write_file(path, {});  // an empty file is an empty database; opening never creates one
  Reply opened = core().call([&](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_db_open)(p, core().text("shipped-db"), core().text("sqlite"),
                                                     core().text(""), 0, core().text(path), core().text(""),
                                                     core().text(""), core().text(""));
  });
  ASSERT_EQ(opened.kind, 0) << opened.payload.s;
  Reply queried = core().call([](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_db_query)(p, core().text("shipped-db"),
                                                      core().text("select sqlite_version() >= '3.44' as recent"),
                                                      10, core().text(""));
  });
  ASSERT_EQ(queried.kind, 0) << queried.payload.s;
  EXPECT_EQ(queried.payload[0][0].s, "recent");
  EXPECT_EQ(queried.payload[2].s, R"([["1"]])");  // the bundled SQLite, not the system's
  Reply closed = core().call([](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_db_close)(p, core().text("shipped-db"));
  });
  EXPECT_EQ(closed.kind, 0) << closed.payload.s;
}

TEST(ShippedLibrary, GeneratesAnSshKeyPair) {
  Reply r = core().call([](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_generate_keypair)(p, core().text("shipped"), 0, nullptr);
  });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  EXPECT_NE(r.payload[1].s.find("-----BEGIN OPENSSH PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(r.payload[2].s.rfind("ssh-ed25519 ", 0), 0u) << r.payload[2].s;
  EXPECT_EQ(r.payload[3].s.rfind("SHA256:", 0), 0u) << r.payload[3].s;
}

// `ldd -r` resolves every symbol of a file and its dependencies as the loader
// would, and names what it cannot.
TEST(ShippedFiles, EverySymbolResolves) {
  for (const char* file : {KORVANE_SHARED_LIBRARY, KORVANE_MCP_PROGRAM, KORVANE_DESKTOP_PROGRAM}) {
    std::string output;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((std::string("ldd -r '") + file + "' 2>&1").c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
    int status = pclose(pipe.release());
    EXPECT_EQ(status, 0) << file << "\n" << output;
    EXPECT_EQ(output.find("undefined symbol"), std::string::npos) << file << "\n" << output;
    EXPECT_EQ(output.find("not found"), std::string::npos) << file << "\n" << output;
  }
}

}  // namespace
}  // namespace korvane
