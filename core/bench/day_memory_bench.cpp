// What a GUI process that stays open for days keeps of each day's work. One
// process calls init_korvane as the GUI does, then lives through days in
// which every kind of session works side by side, each on a thread of its
// own, through the exports against real peers on 127.0.0.1: two SSH shells
// streaming output and a series of exec_command; a local terminal streaming
// output; an SFTP download and upload; a local forward carrying bulk data
// both ways; a PostgreSQL query of a million rows and a Redis browse of
// 100,000 keys; a VNC and an RDP session on 1920x1080 desktops that keep
// changing. Then every session, stream and forward is closed and the
// process idles. Each day prints its peak resident memory, the resident
// memory after the idle and what malloc holds then (in use, free, arenas,
// what is resident in its heaps), and what a host's own picture-sized block
// costs then, beside its cost before the library's first call; the aims
// follow. A kind whose peer cannot start here is left out, said
// so; the status is not 0 only when a kind failed to work.
// Options: --days N (3), --scale F (1, multiplies every data size),
// --only KIND[,KIND] (shell, exec, terminal, sftp, forward, postgres,
// redis, vnc, rdp), --desktop-seconds N (30), --idle-seconds N (10).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arena_tops.h"
#include "bench_support.h"
#include "bulk_server.h"
#include "db/db_calls.h"
#include "db/servers.h"
#include "remote_desktop/desktop_client.h"
#include "remote_desktop/rdp_servers.h"
#include "remote_desktop/vnc_servers.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "support/ssh_calls.h"
#include "screen_drawer.h"
#include "util/heap.h"
#include "support/sshd_server.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::peak_mib;
using bench::reset_peak;
using bench::resident_mib;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;
namespace fs = std::filesystem;

constexpr uint16_t kWidth = 1920, kHeight = 1080;
constexpr double kMiB = 1 << 20;
// The most one sftp_read_file returns: the download's 256 MiB are files of
// at most this, each read whole.
constexpr size_t kWholeReadCap = size_t{128} << 20;
// A desktop session holds about this many whole pictures at once: the
// GUI's, the session's own, and frames on their way.
constexpr int kPicturesHeld = 4;
constexpr const char* kRdpUser = "bench";
constexpr const char* kRdpPassword = "bench-pw";
// '_' is not in base64's alphabet, and the mark as typed, which the
// terminal echoes, is not the mark.
constexpr const char* kMark = "__END_2__";

[[gnu::format(printf, 1, 2)]] std::string text(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return line;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// ---- the process's memory ----

struct Memory {
  double resident = 0;
  double in_use = 0;     // handed out by malloc, from its arenas and mapped alone
  double free_in_arenas = 0;  // free inside malloc's arenas, its pages given back to the system or not
  int arenas = 0;
  double main_heap = 0;     // resident in the main arena's heap
  double thread_heaps = 0;  // resident in the heaps of the other arenas
};

// What is resident in malloc's heaps, from /proc/self/smaps: the main
// arena's is "[heap]", every other arena's its own mappings.
void heap_residents(Memory& m) {
  std::ifstream smaps("/proc/self/smaps");
  enum { kOther, kMain, kThread } kind = kOther;
  for (std::string line; std::getline(smaps, line);) {
    if (const auto mapping = bench::parse_mapping(line)) {
      kind = mapping->path == "[heap]" ? kMain : bench::is_arena_heap(*mapping) ? kThread : kOther;
      continue;
    }
    unsigned long long kb = 0;
    if (kind != kOther && std::sscanf(line.c_str(), "Rss: %llu kB", &kb) == 1)
      (kind == kMain ? m.main_heap : m.thread_heaps) += double(kb) / 1024;
  }
}

Memory memory() {
  const struct mallinfo2 counts = mallinfo2();
  char* xml = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&xml, &size);
  malloc_info(0, out);
  std::fclose(out);
  int arenas = 0;
  for (const char* at = xml; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++arenas;
  std::free(xml);
  Memory m{resident_mib(), double(counts.uordblks + counts.hblkhd) / kMiB, double(counts.fordblks) / kMiB, arenas};
  heap_residents(m);
  return m;
}

// ---- what a host pays for a block of its own ----

// A GUI turning each remote-desktop frame into an image of its own takes a
// new picture-sized block with malloc, copies the picture in and frees it.
// What that costs is the host's business, but the library lives in the
// host's process and must not make it dearer: malloc's settings are the
// process's, and so is the memory it keeps for the next such block. The
// median of kHostBlocks blocks, in ms.
constexpr size_t kHostBlock = size_t{kWidth} * kHeight * 4;
constexpr int kHostBlocks = 50;

double host_block_ms() {
  static const std::vector<uint8_t> picture(kHostBlock, 0x5a);
  std::vector<double> times;
  for (int i = 0; i < kHostBlocks; ++i) {
    const auto start = Clock::now();
    auto* block = static_cast<uint8_t*>(std::malloc(kHostBlock));
    if (block == nullptr) throw std::bad_alloc();
    std::memcpy(block, picture.data(), kHostBlock);
    // Kept from being optimised away with the copy before it.
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + kHostBlocks / 2, times.end());
  return times[kHostBlocks / 2];
}

// ---- what a day moves, and the peers ----

struct Sizes {
  size_t shell_output = 330'000'000;  // each of the two shells
  int exec_commands = 26;
  size_t exec_output = 1'000'000;  // each command
  size_t terminal_output = 330'000'000;
  size_t sftp_file = size_t{256} << 20;
  size_t forward_bytes = size_t{1} << 30;  // half each way
  size_t postgres_rows = 1'000'000;
  size_t redis_keys = 100'000;
  int desktop_seconds = 30;

  void scale(double f) {
    for (size_t* size :
         {&shell_output, &exec_output, &terminal_output, &sftp_file, &forward_bytes, &postgres_rows, &redis_keys})
      *size = std::max<size_t>(1, size_t(double(*size) * f));
  }
};

struct Peers {
  std::optional<test::KeyedSshd> sshd;
  std::optional<test::TempDir> files;  // the SFTP files, the sshd account's
  std::vector<fs::path> downloads;     // the files downloaded, each read whole
  std::optional<bench::LoopbackServer> bulk;  // the forward's far end
  std::optional<test::PostgresServer> postgres;
  std::optional<test::RedisServer> redis;
  std::optional<test::X11vncServer> vnc;
  std::optional<test::ShadowServer> rdp;
  // Each lets its desktop change while a session watches it (SIGCONT).
  // Forked before the library starts any thread.
  std::optional<bench::PausedDrawer> vnc_drawer, rdp_drawer;
};

void make_sftp_files(Peers& p, size_t bytes) {
  p.files.emplace();
  const size_t count = (bytes + kWholeReadCap - 1) / kWholeReadCap;
  for (size_t k = 0; k < count; ++k) {
    const fs::path& file = p.downloads.emplace_back(p.files->path() / ("download-" + std::to_string(k) + ".bin"));
    const size_t size = bytes / count + (k + 1 == count ? bytes % count : 0);
    const auto made =
        test::run_command("head -c " + std::to_string(size) + " /dev/urandom > " + test::shell_quote(file.string()));
    if (made.status != 0) throw std::runtime_error("cannot make " + file.string() + ": " + made.output);
  }
  test::run_command("chown -R " + p.sshd->server.user() + ": " + test::shell_quote(p.files->path().string()));
}

// The keys a browse lists, "key:N" holding "valueN", set by the server
// itself: the library's memory starts from none of it.
void fill_redis(const test::RedisServer& redis, size_t keys) {
  const std::string cli = "redis-cli -p " + std::to_string(redis.port()) + " -a " +
                          test::shell_quote(test::kDbPassword) + " --no-auth-warning ";
  const std::string script =
      "for i = 0, " + std::to_string(keys - 1) + " do redis.call('SET', 'key:' .. i, 'value' .. i) end";
  test::run_command(cli + "EVAL " + test::shell_quote(script) + " 0");
  const auto size = test::run_command(cli + "DBSIZE");
  if (size.status != 0 || std::strtoull(size.output.c_str(), nullptr, 10) != keys)
    throw std::runtime_error("filling Redis failed: " + size.output);
}

// ---- the kinds of session ----

struct Outcome {
  std::string failure;  // empty when the kind worked
  std::string summary;
  double holds_mib = 0;  // the most it holds at once
};
Outcome worked(std::string summary, double holds_mib = 0) { return {"", std::move(summary), holds_mib}; }
Outcome failed(std::string why) { return {std::move(why), "", 0}; }

// A session signed in to the sshd with its key; "" with `error` set when not.
std::string signed_in(const test::KeyedSshd& sshd, std::string& error) {
  return test::signed_in_session({.name = "day", .port = sshd.server.port(), .username = sshd.server.user()}, sshd.key,
                                 error);
}

void disconnect(const std::string& id) { test::disconnect_session(id); }

// A command line that prints about `bytes` bytes to a terminal, then the
// mark: base64 writes 76 characters a line for 57 bytes, and the terminal
// ends each line with "\r\n".
std::string printing(size_t bytes) {
  return "head -c " + std::to_string(bytes / 78 * 57) + " /dev/zero | base64; echo __END_$((1+1))__\n";
}

// Takes a terminal's output stream until the mark, each item dropped at
// once, as by a GUI that shows and forgets; the bytes taken, or nothing when
// the stream ended or fell silent first.
std::optional<size_t> take_until_mark(DartPort stream) {
  size_t received = 0;
  std::string tail;
  for (;;) {
    auto item = FakeGui::instance().next(stream, 60s);
    if (!item || (*item)[0].i != 0) return std::nullopt;
    const auto& bytes = (*item)[1].bytes;
    received += bytes.size();
    tail.append(bytes.begin(), bytes.end());
    if (tail.find(kMark) != std::string::npos) return received;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
}

// Whether the stream ended, as it must with its session.
bool stream_ends(DartPort stream) {
  while (auto item = FakeGui::instance().next(stream, 30s)) {
    if ((*item)[0].i == 2) return true;
  }
  return false;
}

Outcome ssh_shell(const test::KeyedSshd& sshd, size_t bytes) {
  std::string error;
  const std::string id = signed_in(sshd, error);
  if (id.empty()) return failed(error);
  DartPort stream = FakeGui::instance().open_port();
  const std::string command = printing(bytes);
  std::optional<size_t> taken;
  if (test::type_in_new_shell(id, stream, command)) taken = take_until_mark(stream);
  disconnect(id);
  const bool ended = stream_ends(stream);
  FakeGui::instance().close_port(stream);
  if (!taken) return failed("the shell's output stopped before its end");
  if (!ended) return failed("the output stream did not end with the session");
  return worked(text("%.1f MB", double(*taken) / 1e6));
}

Outcome shells(Peers& p, const Sizes& s) {
  const auto start = Clock::now();
  Outcome first, second;
  std::thread beside([&] {
    second = ssh_shell(*p.sshd, s.shell_output);
    heap::give_back_thread_top();  // as the day's threads do (main)
  });
  first = ssh_shell(*p.sshd, s.shell_output);
  beside.join();
  if (!first.failure.empty()) return first;
  if (!second.failure.empty()) return second;
  return worked(text("two shells, %s and %s through their output streams in %.1f s", first.summary.c_str(),
                     second.summary.c_str(), seconds_since(start)));
}

Outcome exec_series(Peers& p, const Sizes& s) {
  const auto start = Clock::now();
  std::string error;
  const std::string id = signed_in(*p.sshd, error);
  if (id.empty()) return failed(error);
  // base64 writes 77 characters a line for 57 bytes.
  const std::string command = "head -c " + std::to_string(s.exec_output / 77 * 57) + " /dev/zero | base64";
  size_t total = 0;
  for (int k = 0; k < s.exec_commands && error.empty(); ++k) {
    Reply ran = call([&](DartPort p) { wire_korvane_api_exec_command(p, wire_text(id), wire_text(command)); }, 120s);
    if (ran.kind != 0 || ran.payload.s.empty()) error = "exec_command: " + ran.payload.s;
    total += ran.payload.s.size();
  }
  disconnect(id);
  if (!error.empty()) return failed(error);
  return worked(
      text("%d commands, %.1f MB of output in %.1f s", s.exec_commands, double(total) / 1e6, seconds_since(start)),
      double(total) / s.exec_commands / kMiB);
}

Outcome local_terminal(Peers&, const Sizes& s) {
  const auto start = Clock::now();
  const std::string id = "day-terminal";
  if (Reply opened = call([&](DartPort p) {
        wire_korvane_api_local_terminal_open(p, wire_text(id), wire_text("/bin/sh"), nullptr, 200, 50);
      });
      opened.kind != 0)
    return failed("local_terminal_open: " + opened.payload.s);
  DartPort stream = FakeGui::instance().open_port();
  const std::string command = printing(s.terminal_output);
  std::optional<size_t> taken;
  if (call([&](DartPort p) {
        wire_korvane_api_local_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(stream)));
      }).kind == 0 &&
      call([&](DartPort p) {
        wire_korvane_api_local_terminal_write(p, wire_text(id), test::wire_bytes({command.begin(), command.end()}));
      }).kind == 0)
    taken = take_until_mark(stream);
  const Reply closed = call([&](DartPort p) { wire_korvane_api_local_terminal_close(p, wire_text(id)); });
  const bool ended = stream_ends(stream);
  FakeGui::instance().close_port(stream);
  if (!taken) return failed("the terminal's output stopped before its end");
  if (closed.kind != 0) return failed("local_terminal_close: " + closed.payload.s);
  if (!ended) return failed("the output stream did not end with the terminal");
  return worked(text("%.1f MB through the output stream in %.1f s", double(*taken) / 1e6, seconds_since(start)));
}

Outcome sftp(Peers& p, const Sizes& s) {
  const auto start = Clock::now();
  std::string error;
  const std::string id = signed_in(*p.sshd, error);
  if (id.empty()) return failed(error);
  if (Reply opened = call([&](DartPort port) { wire_korvane_api_sftp_open(port, wire_text(id)); }); opened.kind != 0)
    error = "sftp_open: " + opened.payload.s;
  for (const fs::path& file : p.downloads) {
    if (!error.empty()) break;
    Reply read = call(
        [&](DartPort port) { wire_korvane_api_sftp_read_file(port, wire_text(id), wire_text(file.string())); }, 600s);
    if (read.kind != 0 || read.payload.bytes.size() != fs::file_size(file))
      error = "sftp_read_file: " + (read.kind != 0 ? read.payload.s : std::string("short"));
  }
  // The upload is the downloads' bytes, which the GUI hands over in one
  // argument block.
  const fs::path target = p.files->path() / "uploaded.bin";
  if (error.empty()) {
    auto* data = wire_korvane_cst_new_list_prim_u_8_loose(int32_t(s.sftp_file));
    size_t at = 0;
    for (const fs::path& file : p.downloads) {
      std::ifstream(file, std::ios::binary)
          .read(reinterpret_cast<char*>(data->ptr + at), std::streamsize(fs::file_size(file)));
      at += fs::file_size(file);
    }
    Reply written = call(
        [&](DartPort port) { wire_korvane_api_sftp_write_file(port, wire_text(id), wire_text(target.string()), data); },
        600s);
    if (written.kind != 0 || fs::file_size(target) != s.sftp_file) error = "sftp_write_file: " + written.payload.s;
  }
  disconnect(id);
  if (!error.empty()) return failed(error);
  return worked(text("%.0f MiB downloaded (%zu whole-file reads) and uploaded in %.1f s", double(s.sftp_file) / kMiB,
                     p.downloads.size(), seconds_since(start)),
                double(s.sftp_file) / kMiB);
}

Outcome forward(Peers& p, const Sizes& s) {
  const auto start = Clock::now();
  std::string error;
  const std::string id = signed_in(*p.sshd, error);
  if (id.empty()) return failed(error);
  Reply tunnel = call([&](DartPort port) {
    wire_korvane_api_start_local_forward(port, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"),
                                         p.bulk->port());
  });
  if (tunnel.kind == 0) {
    const uint16_t listen_port = test::port_of(tunnel.payload[2].s);
    const int64_t half = int64_t(s.forward_bytes / 2);
    if (!bench::carry_bulk(listen_port, half, true) || !bench::carry_bulk(listen_port, half, false))
      error = "the forward broke off";
    Reply stopped = call([&](DartPort port) { wire_korvane_api_stop_forward(port, wire_text(tunnel.payload[0].s)); });
    if (error.empty() && stopped.kind != 0) error = "stop_forward: " + stopped.payload.s;
  } else {
    error = "start_local_forward: " + tunnel.payload.s;
  }
  disconnect(id);
  if (!error.empty()) return failed(error);
  return worked(text("%.0f MiB each way in %.1f s", double(s.forward_bytes / 2) / kMiB, seconds_since(start)));
}

// A query or browse on a connection opened for it and closed after; the
// reply's rows as JSON text.
Outcome listing(const std::string& id, const test::OpenArgs& args, const std::string& query, int32_t max_rows,
                const char* what) {
  const auto start = Clock::now();
  if (Reply opened = test::db_open(id, args); opened.kind != 0) return failed("db_open: " + opened.payload.s);
  Reply rows =
      call([&](DartPort p) { wire_korvane_api_db_query(p, wire_text(id), wire_text(query), max_rows, wire_text("")); },
           600s);
  const Reply closed = test::db_close(id);
  if (rows.kind != 0) return failed("db_query: " + rows.payload.s);
  if (rows.payload[5].b) return failed("db_query: the rows were cut short");
  if (closed.kind != 0) return failed("db_close: " + closed.payload.s);
  const double text_mib = double(rows.payload[2].s.size()) / kMiB;
  return worked(text("%s, %.0f MiB of text, in %.1f s", what, text_mib, seconds_since(start)), text_mib);
}

Outcome postgres(Peers& p, const Sizes& s) {
  const std::string rows = std::to_string(s.postgres_rows);
  return listing("day-postgres",
                 {.engine = "postgres",
                  .port = p.postgres->port(),
                  .database = "app",
                  .user = test::kDbUser,
                  .password = test::kDbPassword},
                 "SELECT g, g * 2, g::text || 'x', 'name ' || g, g % 2 = 0, g * 1.5::float8, "
                 "date '2024-01-01' + g % 1000, md5(g::text) FROM generate_series(1, " +
                     rows + ") g",
                 -1, (rows + " rows").c_str());
}

Outcome redis(Peers& p, const Sizes& s) {
  const std::string keys = std::to_string(s.redis_keys);
  return listing("day-redis", {.engine = "redis", .port = p.redis->port(), .password = test::kDbPassword}, "KEYS *",
                 int32_t(s.redis_keys), (keys + " keys browsed").c_str());
}

Outcome desktop(const test::DesktopConfig& config, const bench::PausedDrawer& drawer, int seconds) {
  drawer.resume();
  Reply connected = test::connect_desktop(config);
  size_t frames = 0;
  bool ended = false;
  if (connected.kind == 0) {
    test::DesktopView view(connected.payload.s);
    view.until([](const test::DesktopView&) { return false; }, std::chrono::seconds(seconds));
    frames = view.frames;
    test::disconnect_desktop(connected.payload.s);
    ended = view.until([](const test::DesktopView& v) { return v.stream_ended; }, 30s);
  }
  drawer.pause();
  if (connected.kind != 0) return failed("remote_desktop_connect: " + connected.payload.s);
  if (frames == 0) return failed("no picture came");
  if (!ended) return failed("the frame stream did not end with the session");
  return worked(text("%zu picture rectangles in %d s", frames, seconds),
                kPicturesHeld * double(kWidth) * kHeight * 4 / kMiB);
}

Outcome vnc(Peers& p, const Sizes& s) { return desktop({.port = p.vnc->port()}, *p.vnc_drawer, s.desktop_seconds); }

Outcome rdp(Peers& p, const Sizes& s) {
  return desktop({.protocol = "rdp",
                  .port = p.rdp->port(),
                  .username = kRdpUser,
                  .password = kRdpPassword,
                  .width = kWidth,
                  .height = kHeight,
                  .trusted_fingerprint = p.rdp->fingerprint()},
                 *p.rdp_drawer, s.desktop_seconds);
}

struct Kind {
  const char* name;
  Outcome (*run)(Peers&, const Sizes&);
};
constexpr Kind kKinds[] = {{"shell", shells}, {"exec", exec_series}, {"terminal", local_terminal},
                           {"sftp", sftp},    {"forward", forward},  {"postgres", postgres},
                           {"redis", redis},  {"vnc", vnc},          {"rdp", rdp}};

// Starts the peers `kinds` need; a peer that cannot start here leaves out
// the kinds that need it, which the output says.
void start_peers(Peers& p, std::vector<const Kind*>& kinds, const Sizes& s) {
  auto wanted = [&](std::vector<std::string> names) {
    std::erase_if(names, [&](const std::string& name) {
      return std::none_of(kinds.begin(), kinds.end(), [&](const Kind* k) { return name == k->name; });
    });
    return names;
  };
  auto attempt = [&](const char* peer, const std::vector<std::string>& names, auto start) {
    const auto needing = wanted(names);
    if (needing.empty()) return;
    try {
      start();
    } catch (const std::exception& e) {
      std::string left_out;
      for (const auto& name : needing) left_out += " " + name;
      std::printf("%s is not available here (%s); left out:%s\n", peer, e.what(), left_out.c_str());
      std::erase_if(kinds, [&](const Kind* k) { return std::count(needing.begin(), needing.end(), k->name) > 0; });
    }
  };
  attempt("sshd", {"shell", "exec", "sftp", "forward"}, [&] { p.sshd.emplace(); });
  attempt("the SFTP files", {"sftp"}, [&] { make_sftp_files(p, s.sftp_file); });
  attempt("the bulk server", {"forward"}, [&] { p.bulk.emplace(bench::serve_bulk); });
  attempt("PostgreSQL", {"postgres"}, [&] { p.postgres.emplace(); });
  attempt("Redis", {"redis"}, [&] {
    p.redis.emplace(false);
    fill_redis(*p.redis, s.redis_keys);
  });
  attempt("x11vnc on Xvfb", {"vnc"}, [&] {
    p.vnc.emplace(kWidth, kHeight);
    p.vnc_drawer.emplace(p.vnc->display().display(), kWidth, kHeight);
  });
  attempt("FreeRDP's shadow server on Xvfb", {"rdp"}, [&] {
    p.rdp.emplace(kWidth, kHeight, kRdpUser, kRdpPassword);
    p.rdp_drawer.emplace(p.rdp->display().display(), kWidth, kHeight);
  });
}

struct Options {
  int days = 3;
  double scale = 1;
  int idle_seconds = 10;
  Sizes sizes;
  std::vector<const Kind*> kinds;
};

Options options(int argc, char** argv) {
  Options o;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--days")) o.days = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--scale")) o.scale = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    if (!std::strcmp(argv[i], "--desktop-seconds")) o.sizes.desktop_seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--idle-seconds")) o.idle_seconds = std::atoi(argv[i + 1]);
  }
  o.sizes.scale(o.scale);
  for (const Kind& kind : kKinds) o.kinds.push_back(&kind);
  if (only.empty()) return o;
  // The kinds named, in their order; an unknown name leaves none, so that
  // the usage shows.
  std::vector<const Kind*> named;
  std::istringstream names(only);
  for (std::string name; std::getline(names, name, ',');) {
    auto kind = std::find_if(o.kinds.begin(), o.kinds.end(), [&](const Kind* k) { return name == k->name; });
    if (kind == o.kinds.end()) {
      o.kinds.clear();
      return o;
    }
    named.push_back(*kind);
  }
  o.kinds = std::move(named);
  return o;
}

struct DayFigures {
  double peak = 0;
  double holds = 0;  // what the day holds at once
  Memory after;
  double host_block_ms = 0;  // after the idle
};

struct HostBlocks {
  double before_first_call = 0;
  double after_first_call = 0;
};

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_aims(const Memory& load, const HostBlocks& host, const std::vector<DayFigures>& days) {
  std::printf("\n%-30s %9s", "", "load");
  for (size_t d = 0; d < days.size(); ++d) std::printf(" %9s", text("day %zu", d + 1).c_str());
  auto row = [&](const char* label, const std::string& at_load, auto field) {
    std::printf("\n%-30s %9s", label, at_load.c_str());
    for (const DayFigures& day : days) std::printf(" %9s", field(day).c_str());
  };
  row("peak RSS during the day, MiB", "", [](const DayFigures& d) { return text("%.0f", d.peak); });
  row("RSS after it, MiB", text("%.0f", load.resident),
      [](const DayFigures& d) { return text("%.0f", d.after.resident); });
  row("malloc in use, MiB", text("%.1f", load.in_use),
      [](const DayFigures& d) { return text("%.1f", d.after.in_use); });
  row("malloc free, MiB", text("%.1f", load.free_in_arenas),
      [](const DayFigures& d) { return text("%.1f", d.after.free_in_arenas); });
  row("malloc arenas", text("%d", load.arenas), [](const DayFigures& d) { return text("%d", d.after.arenas); });
  row("resident in the main heap, MiB", text("%.1f", load.main_heap),
      [](const DayFigures& d) { return text("%.1f", d.after.main_heap); });
  row("resident in other heaps, MiB", text("%.1f", load.thread_heaps),
      [](const DayFigures& d) { return text("%.1f", d.after.thread_heaps); });
  std::printf("\n\naims:\n  RSS after each day within 64 MiB of the %.0f MiB after load:\n", load.resident);
  for (size_t d = 0; d < days.size(); ++d) {
    const double over = days[d].after.resident - load.resident;
    std::printf("    day %zu: %+.0f MiB  %s\n", d + 1, over, verdict(over <= 64));
  }
  if (days.size() < 3) std::printf("  growth from day 2 to day 3 at most 16 MiB: not measured (fewer than 3 days)\n");
  for (size_t d = 2; d < days.size(); ++d) {
    const double growth = days[d].after.resident - days[d - 1].after.resident;
    std::printf("  growth from day %zu to day %zu at most 16 MiB: %+.0f MiB  %s\n", d, d + 1, growth,
                verdict(growth <= 16));
  }
  const double host_aim = 1.5 * host.before_first_call;
  std::printf("  a host's new %.0f MiB block at most 1.5 times its %.3f ms before the first call, %.3f ms:\n",
              double(kHostBlock) / kMiB, host.before_first_call, host_aim);
  std::printf("    after the first call: %.3f ms  %s\n", host.after_first_call,
              verdict(host.after_first_call <= host_aim));
  for (size_t d = 0; d < days.size(); ++d)
    std::printf("    after day %zu: %.3f ms  %s\n", d + 1, days[d].host_block_ms,
                verdict(days[d].host_block_ms <= host_aim));
  std::printf("  peak above load at most what the day holds at once plus 200 MiB:\n");
  for (size_t d = 0; d < days.size(); ++d) {
    const double above = days[d].peak - load.resident, aim = days[d].holds + 200;
    std::printf("    day %zu: %.0f MiB above load, aim %.0f MiB (%.0f held at once + 200)  %s\n", d + 1, above, aim,
                days[d].holds, verdict(above <= aim));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = options(argc, argv);
  if (o.kinds.empty() || o.days < 1) {
    std::fprintf(stderr,
                 "usage: %s [--days N] [--scale F] [--only KIND[,KIND]] [--desktop-seconds N] [--idle-seconds N]\n"
                 "kinds: shell exec terminal sftp forward postgres redis vnc rdp\n",
                 argv[0]);
    return 2;
  }
  // The log goes to standard output: below errors, libssh's own warnings
  // about every connection would bury the figures.
  setenv("KORVANE_LOG", "error", 0);
  Peers peers;
  start_peers(peers, o.kinds, o.sizes);
  HostBlocks host;
  host.before_first_call = host_block_ms();
  if (Reply init = call([](DartPort p) { wire_korvane_api_init_korvane(p); }); init.kind != 0) {
    std::fprintf(stderr, "init_korvane: %s\n", init.payload.s.c_str());
    return 1;
  }
  host.after_first_call = host_block_ms();
  std::printf("a host's new %.0f MiB block with a picture copied in: %.3f ms before the first call, %.3f ms after it\n",
              double(kHostBlock) / kMiB, host.before_first_call, host.after_first_call);
  const Memory load = memory();
  std::printf(
      "after load (init_korvane, the peers up): RSS %.0f MiB; malloc in use %.1f MiB, free %.1f MiB, %d arenas\n",
      load.resident, load.in_use, load.free_in_arenas, load.arenas);
  std::printf("scale %.3g; kinds:", o.scale);
  for (const Kind* kind : o.kinds) std::printf(" %s", kind->name);
  std::printf("\n");

  bool all_worked = true;
  std::vector<DayFigures> days;
  for (int day = 1; day <= o.days; ++day) {
    reset_peak();
    const auto start = Clock::now();
    std::vector<Outcome> outcomes(o.kinds.size());
    std::vector<std::thread> threads;
    // The stand-in GUI's threads end with the day. What they built from the
    // replies stays with them in malloc's arenas, where a GUI keeps it in a
    // heap of its own; they hand it back as they end, so that the arenas
    // count what the library keeps.
    for (size_t k = 0; k < o.kinds.size(); ++k)
      threads.emplace_back([&, k] {
        outcomes[k] = o.kinds[k]->run(peers, o.sizes);
        heap::give_back_thread_top();
      });
    for (auto& thread : threads) thread.join();
    DayFigures figures{.peak = peak_mib(), .holds = 0, .after = {}};
    std::printf("\nday %d: %.1f s of work\n", day, seconds_since(start));
    for (size_t k = 0; k < o.kinds.size(); ++k) {
      const Outcome& outcome = outcomes[k];
      all_worked = all_worked && outcome.failure.empty();
      figures.holds += outcome.holds_mib;
      std::printf("  %-9s %s%s\n", o.kinds[k]->name, outcome.failure.empty() ? "" : "FAILED: ",
                  outcome.failure.empty() ? outcome.summary.c_str() : outcome.failure.c_str());
    }
    std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
    figures.after = memory();
    figures.host_block_ms = host_block_ms();
    std::printf("  peak RSS %.0f MiB (%.0f above load; the day holds about %.0f MiB at once)\n", figures.peak,
                figures.peak - load.resident, figures.holds);
    std::printf(
        "  after every close and %d s idle: RSS %.0f MiB (%+.0f over load); malloc in use %.1f MiB, "
        "free %.1f MiB, %d arenas\n",
        o.idle_seconds, figures.after.resident, figures.after.resident - load.resident, figures.after.in_use,
        figures.after.free_in_arenas, figures.after.arenas);
    std::printf("  a host's new block then: %.3f ms\n", figures.host_block_ms);
    days.push_back(figures);
  }
  print_aims(load, host, days);
  return all_worked ? 0 : 1;
}
