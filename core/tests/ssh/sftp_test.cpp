// SFTP through the exports, against OpenSSH's sshd (internal-sftp) on
// 127.0.0.1: listings, reads, writes and the single-request operations,
// with the server's own refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;

// One mebibyte, 1 << 20 = 1048576 bytes; the caps below are multiples of it: 64 MiB for a range
// read and 128 MiB for a whole-file read.
constexpr uint64_t kMiB = 1 << 20;

// The function-local static starts one keyed sshd on first use and shares it with every test in
// the process that uses this fixture, so later tests see files and sessions left by earlier ones.
test::KeyedSshd& fixture() {
  static test::KeyedSshd f;
  return f;
}

// A directory the server's user may read and write.
fs::path shared_dir() { return fixture().server.user_dir(); }

// Hands what the test made to the server's user.
void give_to_user(const fs::path& path) { fixture().server.give_to_user(path); }

// The ofstream is a temporary, so it is flushed and closed at the end of its statement, before the
// ownership change and the chmod. The default mode is 0644; the listing test passes 04755 and
// relies on chmod running last.
void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << content;
  give_to_user(path);  // before the mode: a change of owner clears the set-id bits
  ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) { return test::read_text(path); }

// Every session is disconnected when the tests end, before the process's
// exit handlers tear down what the connections use.
std::vector<std::string>& sessions_made() {
  // Each helper here that creates a session appends its id, so DisconnectAll reaches sessions
  // whose connect or open failed too.
  static std::vector<std::string> ids;
  return ids;
}
// TearDown of a global environment runs once, after the last test and before static destruction.
struct DisconnectAll : testing::Environment {
  void TearDown() override {
    for (const auto& id : sessions_made()) {
      call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
    }
  }
};
// Registering during static initialisation hands the environment to gtest, which owns it from then
// on; the pointer is kept only so that the call runs.
const testing::Environment* const kDisconnectAll = testing::AddGlobalTestEnvironment(new DisconnectAll);

// The id is recorded before connecting, so a failed connect is still disconnected at teardown.
// EXPECT is used rather than ASSERT because the function returns a value; on failure the id is
// still returned, and later calls fail with the server's text.
std::string connected_session() {
  Reply created =
      test::create_session({.name = "sftp", .port = fixture().server.port(), .username = fixture().server.user()});
  std::string id = created.payload.s;
  sessions_made().push_back(id);
  Reply connected = test::connect_with_key(id, fixture().key, 40s);
  EXPECT_EQ(connected.kind, 0) << connected.payload.s;
  return id;
}

// Waits up to 60 s for the open, which includes the SFTP handshake; the silent-server test shows
// the handshake itself gives up after 15 s.
Reply sftp_open(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_sftp_open(p, wire_text(id)); }, 60s);
}

// Returns an id whose session is both connected and has SFTP open, ready for the file calls.
std::string sftp_session() {
  std::string id = connected_session();
  Reply opened = sftp_open(id);
  EXPECT_EQ(opened.kind, 0) << opened.payload.s;
  return id;
}

Reply list(const std::string& id, const std::string& path) {
  return call([&](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text(path)); });
}

// The waits only catch a hang: 128 MiB through the bridge under the
// sanitizers on a loaded machine takes a while.
Reply read_file_call(const std::string& id, const std::string& path) {
  return call([&](DartPort p) { wire_korvane_api_sftp_read_file(p, wire_text(id), wire_text(path)); }, 300s);
}

Reply read_range(const std::string& id, const std::string& path, uint64_t offset, uint64_t length) {
  return call(
      [&](DartPort p) { wire_korvane_api_sftp_read_range(p, wire_text(id), wire_text(path), offset, length); }, 300s);
}

// Only starts the write on port p and returns without waiting for the reply. write() waits on it
// through call(), and the interrupted-write test watches the directory while the write is still
// running.
void start_write(DartPort p, const std::string& id, const std::string& path, const std::string& content) {
  auto* data = test::wire_bytes({content.begin(), content.end()});
  wire_korvane_api_sftp_write_file(p, wire_text(id), wire_text(path), data);
}

Reply write(const std::string& id, const std::string& path, const std::string& content) {
  return call([&](DartPort p) { start_write(p, id, path, content); }, 300s);
}

// Used for the calls that take just a session id and a path: mkdir, remove_dir and remove_file.
Reply path_call(void (*fn)(DartPort, wire_cst_list_prim_u_8_strict*, wire_cst_list_prim_u_8_strict*),
                const std::string& id, const std::string& path) {
  return call([&](DartPort p) { fn(p, wire_text(id), wire_text(path)); });
}

std::string bytes_text(const Reply& r) { return std::string(r.payload.bytes.begin(), r.payload.bytes.end()); }

// Mirrors one listing item field by field. For modified time, owner and group, only whether the
// item carries a value is kept.
struct Entry {
  std::string name, path;
  bool is_dir, is_symlink;
  int64_t size, permissions;
  std::string permissions_text;
  bool has_modified, has_owner, has_group;
};

// Each item is a list of ten values read by position: name, path, is_dir, is_symlink, size,
// permissions, permissions text, then modified, owner and group, which may be null.
std::vector<Entry> entries_of(const Reply& r) {
  std::vector<Entry> out;
  for (const auto& v : r.payload.items) {
    out.push_back({v[0].s, v[1].s, v[2].b, v[3].b, v[4].i, v[5].i, v[6].s, !v[7].is_null(), !v[8].is_null(),
                   !v[9].is_null()});
  }
  return out;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Bytes in which a piece out of place shows (no period a request size
// divides), of any size.
std::string patterned(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A whole read, ranges across request boundaries and a whole write of
// `content` in `dir` through session `id` move it byte for byte.
void expect_transfers_whole(const std::string& id, const fs::path& dir, const std::string& content) {
  write_file(dir / "source", content);
  Reply whole = read_file_call(id, dir / "source");
  ASSERT_EQ(whole.kind, 0) << whole.payload.s;
  EXPECT_EQ(whole.payload.bytes.size(), content.size());
  EXPECT_TRUE(bytes_text(whole) == content);  // not printed: megabytes

  struct Range {
    uint64_t offset, length;
  } ranges[] = {{1, 2 * kMiB + 3}, {255 * 1024 - 1, 600000}, {32768, 32768}, {content.size() - 10, 100}};
  for (const auto& range : ranges) {
    Reply r = read_range(id, dir / "source", range.offset, range.length);
    ASSERT_EQ(r.kind, 0) << range.offset << "+" << range.length << ": " << r.payload.s;
    EXPECT_TRUE(bytes_text(r) == content.substr(range.offset, range.length)) << range.offset << "+" << range.length;
  }

  Reply written = write(id, dir / "copy", content);
  ASSERT_EQ(written.kind, 0) << written.payload.s;
  EXPECT_TRUE(read_file(dir / "copy") == content);
}

// Before sftp_open, each SFTP call is refused with the same text, and the refused write leaves no
// file behind.
TEST(Sftp, CallsBeforeOpenAndOnUnknownSessions) {
  std::string id = connected_session();
  EXPECT_EQ(list(id, "/").payload.s, "SFTP error: SFTP not initialized");
  EXPECT_EQ(call([&](DartPort p) { wire_korvane_api_sftp_pwd(p, wire_text(id)); }).payload.s,
            "SFTP error: SFTP not initialized");
  EXPECT_EQ(read_file_call(id, "/etc/hostname").payload.s, "SFTP error: SFTP not initialized");
  EXPECT_EQ(write(id, (shared_dir() / "never").string(), "x").payload.s, "SFTP error: SFTP not initialized");
  EXPECT_FALSE(fs::exists(shared_dir() / "never"));

  EXPECT_EQ(sftp_open("no-such-session").payload.s, "Session not found");
  EXPECT_EQ(list("no-such-session", "/").payload.s, "Session not found");
  // A session created under user "nobody" and never connected: open reports that the session is
  // not connected, not that it is unknown.
  Reply created =
      test::create_session({.name = "never connected", .port = fixture().server.port(), .username = "nobody"});
  EXPECT_EQ(sftp_open(created.payload.s).payload.s, "SFTP error: Not connected");

  // A second open replaces the first; both work.
  ASSERT_EQ(sftp_open(id).kind, 0);
  // Opening twice on one session succeeds, and the listing afterwards shows that the second
  // channel answers.
  ASSERT_EQ(sftp_open(id).kind, 0);
  EXPECT_EQ(list(id, shared_dir()).kind, 0);
}

// The expected order puts directories first (C, empty, z), then everything else, including the
// link to a directory (A, b, link, pipe, Été). Within each group, names compare without regard to
// case.
TEST(Sftp, ListingOrderTypesModesAndPaths) {
  fs::path dir = shared_dir() / "tree";
  fs::create_directories(dir / "z");
  fs::create_directories(dir / "C");
  fs::create_directories(dir / "empty");
  ::chmod((dir / "C").c_str(), 0755);
  write_file(dir / "b", "bee", 0640);
  write_file(dir / "A", "", 04755);
  write_file(dir / "\xC3\x89t\xC3\xA9", "summer");  // "Été": lower-cased "été" sorts after "b"
  // A link to a directory is listed as a link and not as a directory, so it sorts among the files.
  fs::create_directory_symlink(dir / "z", dir / "link");
  // A FIFO is neither a directory nor a link, yet it still gets a permissions text.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  give_to_user(dir);

  std::string id = sftp_session();
  // The trailing "//" is not carried into the entries: each path is the directory, one slash and
  // the name.
  Reply r = list(id, dir.string() + "//");
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  auto entries = entries_of(r);
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"C", "empty", "z", "A", "b", "link", "pipe", "\xC3\x89t\xC3\xA9"}));
  for (const auto& e : entries) {
    EXPECT_EQ(e.path, dir.string() + "/" + e.name);
    EXPECT_TRUE(e.has_modified && e.has_owner && e.has_group) << e.name;
  }
  auto find = [&](const std::string& name) {
    return *std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
  };
  Entry c = find("C");
  EXPECT_TRUE(c.is_dir);
  EXPECT_EQ(c.permissions, 040755);
  EXPECT_EQ(c.permissions_text, "rwxr-xr-x");
  Entry b = find("b");
  EXPECT_FALSE(b.is_dir || b.is_symlink);
  EXPECT_EQ(b.size, 3);
  EXPECT_EQ(b.permissions, 0100640);
  EXPECT_EQ(b.permissions_text, "rw-r-----");
  EXPECT_EQ(find("A").permissions_text, "rwxr-xr-x");  // the set-user-id bit is not shown
  Entry link = find("link");
  EXPECT_TRUE(link.is_symlink);
  EXPECT_FALSE(link.is_dir);
  Entry pipe = find("pipe");
  EXPECT_FALSE(pipe.is_dir || pipe.is_symlink);
  EXPECT_EQ(pipe.permissions_text, "rw-------");

  Reply empty = list(id, (dir / "empty").string());
  ASSERT_EQ(empty.kind, 0);
  EXPECT_TRUE(empty.payload.items.empty());

  // Relative paths are the server's to resolve, against the starting directory.
  Reply here = list(id, ".");
  ASSERT_EQ(here.kind, 0) << here.payload.s;
  for (const auto& e : entries_of(here)) {
    EXPECT_EQ(e.path, "./" + e.name);
    EXPECT_NE(e.name, ".");
    EXPECT_NE(e.name, "..");
  }
  Reply root = list(id, "/");
  ASSERT_EQ(root.kind, 0);
  // Listing "/" joins as "/name", not "//name".
  EXPECT_EQ(entries_of(root).front().path, "/" + entries_of(root).front().name);
}

// Only a lower bound is checked, so a slow machine cannot fail this; a missing directory must not
// be reported before the retries have run.
TEST(Sftp, MissingDirectoryFailsAfterTheRetries) {
  std::string id = sftp_session();
  auto start = std::chrono::steady_clock::now();
  Reply r = list(id, (shared_dir() / "no-such-dir").string());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.payload.s, "SFTP error: Failed to read directory: No such file");
  EXPECT_GE(waited, 500ms);  // two pauses of 250 ms between three attempts
}

// exec output keeps the newline that pwd prints, so it is added to the SFTP answer before
// comparing.
TEST(Sftp, CurrentDirectoryIsTheStartingDirectory) {
  std::string id = sftp_session();
  Reply pwd = call([&](DartPort p) { wire_korvane_api_sftp_pwd(p, wire_text(id)); });
  ASSERT_EQ(pwd.kind, 0) << pwd.payload.s;
  Reply shell_pwd = call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text("pwd")); });
  EXPECT_EQ(pwd.payload.s + "\n", shell_pwd.payload.s);
}

TEST(Sftp, ReadsRangesAndTheirLimits) {
  fs::path dir = shared_dir();
  std::string fifty;
  // Fifty bytes: A through Z, then A through X.
  for (int i = 0; i < 50; ++i) fifty += static_cast<char>('A' + i % 26);
  write_file(dir / "fifty", fifty);
  write_file(dir / "empty-file", "");
  std::string id = sftp_session();

  Reply empty = read_file_call(id, dir / "empty-file");
  ASSERT_EQ(empty.kind, 0) << empty.payload.s;
  EXPECT_TRUE(empty.payload.bytes.empty());
  EXPECT_EQ(bytes_text(read_file_call(id, dir / "fifty")), fifty);
  EXPECT_EQ(read_file_call(id, dir / "missing").payload.s, "SFTP error: Failed to open file: No such file");

  struct Case {
    uint64_t offset, length;
    std::string expected;
  } cases[] = {
      {10, 100, fifty.substr(10)}, {50, 10, ""}, {400, 10, ""}, {0, 0, ""}, {5, 3, fifty.substr(5, 3)},
      {0, 64 * kMiB, fifty},  // the range cap itself is accepted
  };
  for (const auto& c : cases) {
    Reply r = read_range(id, dir / "fifty", c.offset, c.length);
    ASSERT_EQ(r.kind, 0) << c.offset << "+" << c.length << ": " << r.payload.s;
    EXPECT_EQ(bytes_text(r), c.expected) << c.offset << "+" << c.length;
  }
  EXPECT_EQ(read_range(id, dir / "fifty", 0, 64 * kMiB + 1).payload.s, "SFTP error: Requested range is too large.");
  // With a missing file, the open failure is reported even when the length is over the cap, and
  // even when it is zero.
  EXPECT_EQ(read_range(id, dir / "missing", 0, 64 * kMiB + 1).payload.s,
            "SFTP error: Failed to open file: No such file");
  EXPECT_EQ(read_range(id, dir / "missing", 0, 0).payload.s, "SFTP error: Failed to open file: No such file");
}

// Exactly 128 MiB (134217728 bytes) is read whole; one byte more is refused with the cap text.
TEST(Sftp, WholeFileReadCap) {
  fs::path dir = shared_dir();
  // Sparse: no disk is spent on them.
  for (auto [name, size] : {std::pair{"cap", 128 * kMiB}, std::pair{"over-cap", 128 * kMiB + 1}}) {
    write_file(dir / name, "");
    fs::resize_file(dir / name, size);
  }
  std::string id = sftp_session();
  Reply at_cap = read_file_call(id, dir / "cap");
  ASSERT_EQ(at_cap.kind, 0) << at_cap.payload.s;
  EXPECT_EQ(at_cap.payload.bytes.size(), 128 * kMiB);
  EXPECT_EQ(read_file_call(id, dir / "over-cap").payload.s,
            "SFTP error: File is too large to open in memory (over 128 MB).");
}

// 3 MiB + 12345 bytes is not a multiple of any power-of-two request size, so the last request is
// always a short one.
TEST(Sftp, TransfersOfManyRequestsArriveWholeAndInOrder) {
  fs::path dir = shared_dir() / "whole";
  fs::create_directories(dir);
  give_to_user(dir);
  expect_transfers_whole(sftp_session(), dir, patterned(3 * kMiB + 12345));
}

// The Python server named by KORVANE_REORDERING_SFTP_SERVER runs as the sftp subsystem of a second
// sshd. It takes the log path as its argument and writes one "kind length" pair per request.
TEST(Sftp, PiecesAnsweredOutOfOrderAndShortFallIntoPlaceWithinTheServersLimits) {
  fs::path dir = shared_dir() / "reordered";
  fs::create_directories(dir);
  fs::copy_file(KORVANE_REORDERING_SFTP_SERVER, dir / "server.py");
  give_to_user(dir);
  fs::path requests = dir / "requests.log";
  test::KeyedSshd reordering({"Subsystem sftp /usr/bin/python3 " + (dir / "server.py").string() + " " +
                              requests.string()});
  Reply created = test::create_session(
      {.name = "reordering", .port = reordering.server.port(), .username = reordering.server.user()});
  std::string id = created.payload.s;
  sessions_made().push_back(id);
  // This waits with connect_with_key's own default timeout, not the 40 s used for the shared
  // fixture.
  ASSERT_EQ(test::connect_with_key(id, reordering.key).kind, 0);
  ASSERT_EQ(sftp_open(id).kind, 0);

  expect_transfers_whole(id, dir, patterned(kMiB + 777));

  // The server takes 50000 bytes a read and 40000 a write in packets of
  // 45000: reads are held to what such a packet leaves room for; writes
  // carry 32 KiB, within its limit.
  std::map<std::string, size_t> largest;
  std::ifstream log(requests);
  std::string kind;
  size_t length;
  while (log >> kind >> length) largest[kind] = std::max(largest[kind], length);
  EXPECT_EQ(largest["read"], 45000u - 1024);
  EXPECT_EQ(largest["write"], 32768u);
}

// Each write is checked against a file in the directory as the server's user sees it.
TEST(Sftp, WritesReplaceContentAndKeepTheFile) {
  fs::path dir = shared_dir() / "writes";
  fs::create_directories(dir);
  give_to_user(dir);
  write_file(dir / "kept-mode", "old content that is longer", 0640);
  write_file(dir / "target", "through the link");
  fs::create_symlink(dir / "target", dir / "link");
  give_to_user(dir / "link");
  std::string id = sftp_session();

  ASSERT_EQ(write(id, dir / "new", "fresh").kind, 0);
  EXPECT_EQ(read_file(dir / "new"), "fresh");

  // The stat taken before the write gives the mode, owner, group and inode that the replacement is
  // compared with.
  struct stat before {};
  ::stat((dir / "kept-mode").c_str(), &before);
  Reply replaced = write(id, dir / "kept-mode", "new");
  ASSERT_EQ(replaced.kind, 0) << replaced.payload.s;
  EXPECT_EQ(read_file(dir / "kept-mode"), "new");
  struct stat after {};
  ::stat((dir / "kept-mode").c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // A different inode shows that the new content went into a new file renamed over the old one,
  // while the mode, uid and gid were carried across.
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten

  // A file whose owner the server's user cannot give a new file is written
  // in place, keeping its owner.
  std::set<std::string> expected{"kept-mode", "link", "new", "target"};
  // This case runs only when the tests are root and the server's user is not. It puts a root-owned
  // 0666 file in the shared directory and expects it in the final listing.
  if (::geteuid() == 0 && fixture().server.user() != "root") {
    write_file(dir / "roots", "root's", 0666);
    test::run_command("chown root:root " + test::shell_quote((dir / "roots").string()));
    ASSERT_EQ(write(id, dir / "roots", "written").kind, 0);
    EXPECT_EQ(read_file(dir / "roots"), "written");
    EXPECT_EQ(fs::status(dir / "roots").permissions(), fs::perms(0666));
    struct stat roots {};
    ::stat((dir / "roots").c_str(), &roots);
    EXPECT_EQ(roots.st_uid, 0u);
    expected.insert("roots");
  }

  // Writing empty content leaves a zero-length file, not an error or the old bytes.
  ASSERT_EQ(write(id, dir / "kept-mode", "").kind, 0);
  EXPECT_EQ(fs::file_size(dir / "kept-mode"), 0u);

  // Writing through a link changes the file it names and keeps the link.
  ASSERT_EQ(write(id, dir / "link", "changed").kind, 0);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "changed");

  // Nothing is left beside the files.
  std::set<std::string> names;
  // The directory holds exactly the expected names, so no temporary file from the replaced writes
  // or the in-place write is left.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, expected);

  // A missing parent directory fails at file creation with the server's "No such file".
  EXPECT_EQ(write(id, dir / "no-such-dir" / "x", "x").payload.s, "SFTP error: Failed to create file: No such file");
}

TEST(Sftp, DirectoriesRenamesRemovalsAndTheServersRefusals) {
  fs::path dir = shared_dir() / "ops";
  fs::create_directories(dir / "full");
  write_file(dir / "full" / "inside", "x");
  write_file(dir / "one", "1");
  write_file(dir / "two", "2");
  give_to_user(dir);
  std::string id = sftp_session();

  EXPECT_EQ(path_call(wire_korvane_api_sftp_mkdir, id, dir / "made").kind, 0);
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  // A second mkdir on an existing directory gets OpenSSH's generic "Failure" status, not a
  // distinct "exists" text.
  EXPECT_EQ(path_call(wire_korvane_api_sftp_mkdir, id, dir / "made").payload.s,
            "SFTP error: Failed to create directory: Failure");
  EXPECT_EQ(path_call(wire_korvane_api_sftp_remove_dir, id, dir / "made").kind, 0);
  EXPECT_FALSE(fs::exists(dir / "made"));
  // A non-empty directory is refused with the same generic "Failure".
  EXPECT_EQ(path_call(wire_korvane_api_sftp_remove_dir, id, dir / "full").payload.s,
            "SFTP error: Failed to remove directory: Failure");
  EXPECT_EQ(path_call(wire_korvane_api_sftp_remove_file, id, dir / "missing").payload.s,
            "SFTP error: Failed to remove file: No such file");
  EXPECT_EQ(path_call(wire_korvane_api_sftp_remove_file, id, dir / "two").kind, 0);
  EXPECT_FALSE(fs::exists(dir / "two"));

  auto rename = [&](const fs::path& from, const fs::path& to) {
    return call([&](DartPort p) { wire_korvane_api_sftp_rename(p, wire_text(id), wire_text(from.string()), wire_text(to.string())); });
  };
  // "two" was removed above, so this rename has a free target.
  EXPECT_EQ(rename(dir / "one", dir / "two").kind, 0);
  EXPECT_EQ(read_file(dir / "two"), "1");
  write_file(dir / "three", "3");
  // Renaming onto an existing file is refused, and the target keeps its content "3".
  EXPECT_EQ(rename(dir / "two", dir / "three").payload.s, "SFTP error: Failed to rename: Failure");
  EXPECT_EQ(read_file(dir / "three"), "3");
}

// A name that is not UTF-8 is listed with U+FFFD. A path holding NUL names
// no file: every operation refuses it before sending anything, so the SFTP
// session (which OpenSSH's server would end) stays usable.
TEST(Sftp, NamesThatAreNotUtf8AndPathsHoldingNul) {
  fs::path dir = shared_dir() / "bytes";
  fs::create_directories(dir);
  // 0xE9 on its own is not valid UTF-8, so the listed name ends in EF BF BD, the UTF-8 bytes of
  // U+FFFD, and the path is built from that replaced name.
  write_file(dir / "caf\xE9", "latin");
  give_to_user(dir);
  std::string id = sftp_session();
  Reply listed = list(id, dir.string());
  ASSERT_EQ(listed.kind, 0) << listed.payload.s;
  ASSERT_EQ(entries_of(listed).size(), 1u);
  EXPECT_EQ(entries_of(listed)[0].name, "caf\xEF\xBF\xBD");
  EXPECT_EQ(entries_of(listed)[0].path, dir.string() + "/caf\xEF\xBF\xBD");

  // The NUL follows the slash and the 'x', so its zero-based offset is the directory's length plus
  // 2; a 12-byte directory gives "byte 14".
  const std::string nul = dir.string() + std::string("/x\0y", 4);
  const std::string why = ": the path holds a NUL byte at byte " + std::to_string(dir.string().size() + 2) +
                          ", which no file name can hold; nothing was sent";
  auto rename = [&](const std::string& from, const std::string& to) {
    return call([&](DartPort p) { wire_korvane_api_sftp_rename(p, wire_text(id), wire_text(from), wire_text(to)); });
  };
  // Every refused call runs in array order on the same SFTP session before any result is checked.
  // Both argument positions of rename are covered.
  const std::pair<Reply, std::string> refused[] = {
      {list(id, nul), "Failed to read directory"},
      {read_file_call(id, nul), "Failed to open file"},
      {read_range(id, nul, 0, 10), "Failed to open file"},
      {write(id, nul, "data"), "Failed to create file"},
      {path_call(wire_korvane_api_sftp_mkdir, id, nul), "Failed to create directory"},
      {path_call(wire_korvane_api_sftp_remove_dir, id, nul), "Failed to remove directory"},
      {path_call(wire_korvane_api_sftp_remove_file, id, nul), "Failed to remove file"},
      {rename(nul, (dir / "z").string()), "Failed to rename"},
      {rename((dir / "z").string(), nul), "Failed to rename"},
  };
  for (const auto& [reply, what] : refused) {
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload.s, "SFTP error: " + what + why);
  }
  // The session still lists and writes afterwards, so no refused call ended it, and the file with
  // the odd name is untouched.
  EXPECT_TRUE(fs::exists(dir / "caf\xE9"));
  Reply after = list(id, dir.string());
  EXPECT_EQ(after.kind, 0) << after.payload.s;
  EXPECT_EQ(write(id, (dir / "after").string(), "still").kind, 0);
  EXPECT_EQ(read_file(dir / "after"), "still");
}

TEST(Sftp, AnInterruptedWriteLeavesTheOriginalIntact) {
  fs::path dir = shared_dir() / "cut";
  fs::create_directories(dir);
  give_to_user(dir);
  write_file(dir / "precious", "the original", 0600);
  std::string id = sftp_session();

  auto& gui = FakeGui::instance();
  DartPort port = gui.open_port();
  // 128 MiB of 'n' is enough that the transfer is still running when the server is killed.
  start_write(port, id, dir / "precious", std::string(128 * kMiB, 'n'));
  // Once the new content is on its way, the server goes away.
  bool started = false;
  // Polls every 50 ms, for up to 1200 rounds (about 60 s), until a file other than "precious"
  // holds bytes: the new content being written beside the original.
  for (int i = 0; i < 1200 && !started; ++i) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != "precious" && e.file_size() > 0) started = true;
    }
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started);
  // Kills every session process of the shared server, which cuts this write partway through.
  fixture().server.signal_sessions(SIGKILL);
  auto reply = gui.next_reply(port, 300s);
  gui.close_port(port);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, 1);
  EXPECT_TRUE(reply->payload.s.starts_with("SFTP error: Failed to write file: ")) << reply->payload.s;
  // The original keeps both its content and its 0600 mode, so the partial new file never took its
  // place.
  EXPECT_EQ(read_file(dir / "precious"), "the original");
  EXPECT_EQ(fs::status(dir / "precious").permissions(), fs::perms(0600));
}

TEST(Sftp, TheShellKeepsStreamingDuringAListingAndADownload) {
  // Skips the test when the sshd cannot allocate terminals, since the shell needs one.
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  fs::path dir = shared_dir();
  write_file(dir / "hundred", "");
  fs::resize_file(dir / "hundred", 100 * kMiB);
  std::string id = sftp_session();
  ASSERT_EQ(call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 80, 24); }).kind, 0);
  auto& gui = FakeGui::instance();
  DartPort stream = gui.open_port();
  ASSERT_EQ(call([&](DartPort p) {
              // The output stream is named by its port number passed as text; each item on it
              // carries the output bytes at index 1.
              wire_korvane_api_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(stream)));
            }).kind,
            0);
  std::string loop = "while :; do echo tick; sleep 0.02; done\n";
  ASSERT_EQ(call([&](DartPort p) {
              wire_korvane_api_write_to_terminal(p, wire_text(id), test::wire_bytes({loop.begin(), loop.end()}));
            }).kind,
            0);
  // The loop runs before the transfers start.
  std::string seen;
  // The terminal turns "\n" into "\r\n", so two ticks in a row show the loop is running before the
  // transfers start.
  while (seen.find("tick\r\ntick") == std::string::npos) {
    auto item = gui.next(stream, 20s);
    ASSERT_TRUE(item);
    seen.append((*item)[1].bytes.begin(), (*item)[1].bytes.end());
  }

  DartPort download = gui.open_port();
  DartPort listing = gui.open_port();
  // The download and the listing are only started here; each replies on its own port while the
  // shell stream keeps running.
  wire_korvane_api_sftp_read_file(download, wire_text(id), wire_text((dir / "hundred").string()));
  wire_korvane_api_sftp_list_dir(listing, wire_text(id), wire_text("/"));
  // Output that arrives while the download runs.
  size_t during = 0;
  std::optional<Reply> done;
  // Polls the download every 10 ms and drains the stream each round, counting shell bytes that
  // arrive while the download is in progress.
  while (!(done = gui.next_reply(download, 10ms))) {
    for (const auto& item : gui.drain(stream)) during += item[1].bytes.size();
  }
  gui.close_port(download);
  ASSERT_EQ(done->kind, 0) << done->payload.s;
  EXPECT_EQ(done->payload.bytes.size(), 100 * kMiB);
  auto listed = gui.next_reply(listing, 60s);
  gui.close_port(listing);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->kind, 0);
  // A nonzero count shows that shell output was delivered during the 100 MiB read.
  EXPECT_GT(during, 0u);
  gui.close_port(stream);
}

TEST(Sftp, AServerThatNeverAnswersTheHandshakeHoldsNoOtherCall) {
  // A subsystem that reads what it gets and never answers.
  test::KeyedSshd silent({"Subsystem sftp /bin/cat >/dev/null"});
  Reply created =
      test::create_session({.name = "silent", .port = silent.server.port(), .username = silent.server.user()});
  std::string id = created.payload.s;
  sessions_made().push_back(id);
  ASSERT_EQ(test::connect_with_key(id, silent.key).kind, 0);
  // The second session is on the shared fixture, so its calls do not pass through the silent
  // server.
  std::string other = sftp_session();

  auto& gui = FakeGui::instance();
  DartPort opening = gui.open_port();
  wire_korvane_api_sftp_open(opening, wire_text(id));
  // Meanwhile the other session's calls are answered.
  Reply pwd = call([&](DartPort p) { wire_korvane_api_sftp_pwd(p, wire_text(other)); }, 10s);
  EXPECT_EQ(pwd.kind, 0);
  // A zero wait checks that the open is still pending after the other session's call was answered.
  EXPECT_FALSE(gui.next_reply(opening, 0ms));
  auto opened = gui.next_reply(opening, 60s);
  gui.close_port(opening);
  ASSERT_TRUE(opened);
  // When the handshake times out, no SFTP is left set up on the session, so later calls get the
  // not-initialized text.
  EXPECT_EQ(opened->payload.s, "SFTP error: Failed to create SFTP session: no answer within 15 seconds");
  EXPECT_EQ(list(id, "/").payload.s, "SFTP error: SFTP not initialized");
}

// Servers that break the protocol: the calls waiting on them fail with a
// text that says how, rather than waiting for ever or growing without end.
TEST(Sftp, ServersBreakingTheProtocolFailTheCallsWaiting) {
  fs::path dir = shared_dir() / "hostile";
  fs::create_directories(dir);
  fs::copy_file(KORVANE_HOSTILE_SFTP_SERVER, dir / "server.py");
  give_to_user(dir);
  // Each hostile mode runs under its own sshd, and SFTP opening must succeed first, so only the
  // requests after the handshake meet the broken answers.
  auto open_on = [&](test::KeyedSshd& server) {
    Reply created = test::create_session({.name = "hostile", .port = server.server.port(), .username = server.server.user()});
    std::string id = created.payload.s;
    sessions_made().push_back(id);
    EXPECT_EQ(test::connect_with_key(id, server.key).kind, 0);
    EXPECT_EQ(sftp_open(id).kind, 0);
    return id;
  };
  const std::string script = "Subsystem sftp /usr/bin/python3 " + (dir / "server.py").string();
  {
    test::KeyedSshd other_ids({script + " other-ids"});
    std::string id = open_on(other_ids);
    const std::string broken = "the SFTP server answered request 1000, which was never sent";
    // The same text comes back for pwd and then for the listing, so the session keeps failing the
    // same way rather than hanging.
    Reply pwd = call([&](DartPort p) { wire_korvane_api_sftp_pwd(p, wire_text(id)); }, 60s);
    EXPECT_EQ(pwd.payload.s, "SFTP error: Failed to get current directory: " + broken);
    EXPECT_EQ(list(id, "/").payload.s, "SFTP error: Failed to read directory: " + broken);
  }
  {
    test::KeyedSshd endless({script + " endless-listing"});
    std::string id = open_on(endless);
    Reply listed = call([&](DartPort p) { wire_korvane_api_sftp_list_dir(p, wire_text(id), wire_text("/")); }, 300s);
    // The listing stops at 1000000 entries rather than growing without limit.
    EXPECT_EQ(listed.payload.s,
              "SFTP error: Failed to read directory: the server listed more than 1000000 entries without reaching "
              "the end of the directory");
  }
}

}  // namespace
}  // namespace korvane
