// The shipped files as their users run them. The GUI loads
// libkorvane_core.so with dlopen and calls one export of every family through
// it; this program links none of the library's code, so an undefined symbol
// or a missing dependency of the shipped file fails here (it starts the
// desktop servers it needs from test helpers that are not the library's).
// The programs, the library and its RDP module must also have every symbol
// resolved by what they depend on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "remote_desktop/rdp_servers.h"
#include "support/loopback.h"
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

// The RDP stack's and its codecs' shared objects mapped into this process.
std::set<std::string> rdp_stack_objects() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    const std::string name = line.substr(slash + 1);
    for (const char* prefix : {"libfreerdp", "libwinpr", "libavcodec", "libavutil", "libswscale"})
      if (name.rfind(prefix, 0) == 0) found.insert(name);
  }
  return found;
}

bool has_prefix(const std::set<std::string>& names, const std::string& prefix) {
  for (const std::string& name : names)
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

// A GUI that never opens an RDP session maps none of the RDP stack: it is
// the RDP module's, which the first RDP connect loads from beside the
// library; the session then runs on it.
TEST(ShippedLibrary, LoadsTheRdpStackOnlyForAnRdpSession) {
  core();
  EXPECT_EQ(rdp_stack_objects(), std::set<std::string>{});

  test::ShadowServer server(640, 480, "shipped", "shipped-pw");
  auto* config = SHIPPED_EXPORT(core(), wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config)();
  config->protocol = core().text("rdp");
  config->host = core().text("127.0.0.1");
  config->port = server.port();
  config->username = core().text("shipped");
  config->password = core().text("shipped-pw");
  config->domain = core().text("");
  config->trusted_fingerprint = core().text(server.fingerprint());
  Reply connected = core().call(
      [&](DartPort p) { SHIPPED_EXPORT(core(), wire_korvane_api_remote_desktop_connect)(p, config); }, 90s);
  ASSERT_EQ(connected.kind, 0) << connected.payload.s;
  const std::set<std::string> loaded = rdp_stack_objects();
  EXPECT_TRUE(has_prefix(loaded, "libfreerdp2") && has_prefix(loaded, "libavcodec")) << loaded.size();

  auto& gui = test::FakeGui::inbox();
  DartPort stream = gui.open_port();
  Reply subscribed = core().call([&](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_remote_desktop_frames)(p, core().text(connected.payload.s),
                                                                   core().text(std::to_string(stream)));
  });
  ASSERT_EQ(subscribed.kind, 0) << subscribed.payload.s;
  // A picture (kind 1) arrives: the stack decodes what the server sends.
  bool picture = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !picture && std::chrono::steady_clock::now() < deadline;) {
    auto item = gui.next(stream, 1s);
    if (!item) continue;
    ASSERT_NE((*item)[0].i, 2) << "stream closed early";
    picture = (*item)[1][0].i == 1;
  }
  EXPECT_TRUE(picture);
  Reply closed = core().call([&](DartPort p) {
    SHIPPED_EXPORT(core(), wire_korvane_api_remote_desktop_disconnect)(p, core().text(connected.payload.s));
  });
  EXPECT_EQ(closed.kind, 0) << closed.payload.s;
  gui.close_port(stream);
}

// A library installed without its RDP module (or without FreeRDP) still
// loads and serves everything else; an RDP connect then says which file is
// missing and what to do. A copy of the library in a directory of its own
// is such an installation.
TEST(ShippedLibrary, NamesAMissingRdpModule) {
  test::TempDir dir;
  const std::string copy = dir.file("libkorvane_core.so");
  std::filesystem::copy_file(KORVANE_SHARED_LIBRARY, copy);
  static ShippedCore* alone = new ShippedCore(copy);  // never unloaded, as the other
  uint16_t port = 0;
  const int listener = test::listen_loopback(port);
  auto* config = SHIPPED_EXPORT(*alone, wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config)();
  config->protocol = alone->text("rdp");
  config->host = alone->text("127.0.0.1");
  config->port = port;
  config->username = alone->text("someone");
  config->password = alone->text("pw");
  config->domain = alone->text("");
  Reply r = alone->call(
      [&](DartPort p) { SHIPPED_EXPORT(*alone, wire_korvane_api_remote_desktop_connect)(p, config); }, 90s);
  ::close(listener);
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s.rfind("[protocol] Remote Desktop is not available: its module " + dir.file("libkorvane_rdp.so") +
                                  " cannot be loaded (",
                              0),
            0u)
      << r.payload.s;
  EXPECT_NE(r.payload.s.find("Reinstall Korvane so that libkorvane_rdp.so lies beside libkorvane_core.so"),
            std::string::npos)
      << r.payload.s;
}

// `ldd -r` resolves every symbol of a file and its dependencies as the loader
// would, and names what it cannot.
TEST(ShippedFiles, EverySymbolResolves) {
  for (const char* file : {KORVANE_SHARED_LIBRARY, KORVANE_RDP_MODULE, KORVANE_MCP_PROGRAM, KORVANE_DESKTOP_PROGRAM}) {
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
