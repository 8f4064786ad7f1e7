// What the library leaves behind in a host that has threads of its own, as
// a desktop GUI does. Several host threads call the exports at once, each
// through a seeded series of sessions opened, used once or twice and closed:
// SFTP writes and reads, exec output, a shell's output stream, a local
// forward carrying data both ways, PostgreSQL and MariaDB results, Redis
// values and SFTP listings, of sizes on either side of malloc's lines
// (128 KiB, 1, 2, 4, 16 and 32 MiB). Beside them a VNC and an RDP desktop
// keep changing. Every reply is copied on the thread that posts it and
// freed later on the host's thread that asked (support/fake_gui.h), and
// checked: the figures count the replies that were not what was asked for.
// Then everything closes, the process settles, one more SSH session opens
// and closes, and the program prints the resident memory after load, at
// peak and after everything closed, and what each arena of malloc keeps
// resident at its top, named by the thread of the library or the host that
// takes its blocks from it (arenas no living thread takes from are those of
// threads that ended).
// Options: --minutes F (4), --seed N (1), --host-threads N (4),
// --settle-seconds N (28), --no-desktops. A desktop whose server cannot
// start here is left out, said so.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "arena_tops.h"
#include "async/cpus.h"
#include "bench_support.h"
#include "bridge/handler.h"
#include "bulk_server.h"
#include "db/cell_text.h"
#include "db/db_calls.h"
#include "db/servers.h"
#include "remote_desktop/desktop_client.h"
#include "remote_desktop/rdp_servers.h"
#include "remote_desktop/vnc_servers.h"
#include "screen_drawer.h"
#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "ssh/exec.h"
#include "support/sshd_server.h"
#include "util/heap.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_text;
namespace fs = std::filesystem;

constexpr double kMiB = 1 << 20;
constexpr uint16_t kWidth = 1920, kHeight = 1080;
constexpr const char* kRdpUser = "bench";
constexpr const char* kRdpPassword = "bench-pw";
constexpr const char* kMark = "__END_2__";

// malloc's lines: its first mapping threshold, and sizes its thresholds
// move to as larger blocks are freed (up to 32 MiB).
constexpr size_t kLines[] = {size_t{128} << 10, size_t{1} << 20, size_t{2} << 20,
                             size_t{4} << 20,   size_t{16} << 20, size_t{32} << 20};

// A sixteenth below or above one of the lines.
size_t straddling(std::mt19937_64& random) {
  const size_t line = kLines[random() % std::size(kLines)];
  return random() % 2 ? line - line / 16 : line + line / 16;
}

// ---- the peers ----

// Directories of files for the listings, each about as long a reply as a
// size above.
constexpr size_t kListedFiles[] = {800, 7000, 14000, 28000};

struct Peers {
  std::optional<test::KeyedSshd> sshd;
  std::optional<test::TempDir> files;  // the sshd account's, for SFTP
  std::optional<bench::LoopbackServer> bulk;
  std::optional<test::PostgresServer> postgres;
  std::optional<test::MariadbServer> mariadb;
  std::optional<test::RedisServer> redis;
  std::optional<test::X11vncServer> vnc;
  std::optional<test::ShadowServer> rdp;
  std::optional<bench::PausedDrawer> vnc_drawer, rdp_drawer;
};

void run_or_throw(const std::string& command) {
  const auto ran = test::run_command(command);
  if (ran.status != 0) throw std::runtime_error(command + ": " + ran.output);
}

void make_listed_directories(Peers& p) {
  for (size_t count : kListedFiles) {
    const fs::path dir = p.files->path() / ("listed-" + std::to_string(count));
    fs::create_directory(dir);
    run_or_throw("cd " + test::shell_quote(dir.string()) + " && seq -f 'file-with-a-longish-name-%06g.txt' 1 " +
                 std::to_string(count) + " | xargs touch");
  }
  run_or_throw("chown -R " + p.sshd->server.user() + ": " + test::shell_quote(p.files->path().string()));
}

std::string redis_cli(const test::RedisServer& redis) {
  return "redis-cli -p " + std::to_string(redis.port()) + " -a " + test::shell_quote(test::kDbPassword) +
         " --no-auth-warning ";
}

// "value:N" holds N bytes 'v' for every size an item may ask for, set by
// the server itself: the library's memory starts from none of it.
void fill_redis(const test::RedisServer& redis) {
  std::string script;
  for (size_t line : kLines)
    for (size_t size : {line - line / 16, line + line / 16})
      script += "redis.call('SET', 'value:" + std::to_string(size) + "', string.rep('v', " + std::to_string(size) +
                ")) ";
  run_or_throw(redis_cli(redis) + "EVAL " + test::shell_quote(script) + " 0");
}

// ---- the host's calls ----

// A session signed in to the sshd with its key; "" with `error` set when not.
std::string signed_in(const test::KeyedSshd& sshd, std::string& error) {
  return test::signed_in_session({.name = "host", .port = sshd.server.port(), .username = sshd.server.user()}, sshd.key,
                                 error);
}

void disconnect(const std::string& id) { test::disconnect_session(id); }

// What an item did: empty when every reply was what was asked for.
using Check = std::string;

// One SSH session for the item's work, closed after it.
template <class Work>
Check on_session(const Peers& p, Work work) {
  std::string error;
  const std::string id = signed_in(*p.sshd, error);
  if (id.empty()) return error;
  Check check = work(id);
  disconnect(id);
  return check;
}

Check sftp(const Peers& p, size_t bytes, uint64_t seed) {
  return on_session(p, [&](const std::string& id) -> Check {
    if (Reply opened = call([&](DartPort port) { wire_korvane_api_sftp_open(port, wire_text(id)); });
        opened.kind != 0)
      return "sftp_open: " + opened.payload.s;
    std::vector<uint8_t> content(bytes);
    std::mt19937_64 fill(seed);
    for (uint8_t& byte : content) byte = static_cast<uint8_t>(fill());
    const std::string path = (p.files->path() / ("file-" + std::to_string(seed))).string();
    auto* data = wire_korvane_cst_new_list_prim_u_8_loose(static_cast<int32_t>(bytes));
    std::memcpy(data->ptr, content.data(), bytes);
    Reply written = call(
        [&](DartPort port) { wire_korvane_api_sftp_write_file(port, wire_text(id), wire_text(path), data); }, 300s);
    if (written.kind != 0) return "sftp_write_file: " + written.payload.s;
    Reply read = call([&](DartPort port) { wire_korvane_api_sftp_read_file(port, wire_text(id), wire_text(path)); },
                      300s);
    fs::remove(path);
    if (read.kind != 0) return "sftp_read_file: " + read.payload.s;
    return read.payload.bytes == content ? "" : "sftp_read_file: not the bytes written";
  });
}

Check exec(const Peers& p, size_t bytes, uint64_t) {
  return on_session(p, [&](const std::string& id) -> Check {
    // base64 of zeros, unwrapped: 'A' for every 6 bits. A command's output
    // is cut at a limit, which the largest stay a sixteenth below.
    const size_t zeros = std::min(bytes, ssh::kExecOutputLimit - ssh::kExecOutputLimit / 16) / 4 * 3;
    const std::string command = "head -c " + std::to_string(zeros) + " /dev/zero | base64 -w 0";
    Reply ran = call([&](DartPort port) { wire_korvane_api_exec_command(port, wire_text(id), wire_text(command)); },
                     300s);
    if (ran.kind != 0) return "exec_command: " + ran.payload.s;
    const std::string& out = ran.payload.s;
    const bool exact = out.size() == zeros / 3 * 4 && out.find_first_not_of('A') == std::string::npos;
    return exact ? "" : "exec_command: " + std::to_string(out.size()) + " bytes, not what was printed";
  });
}

// A shell printing about `bytes` to its terminal, taken from its output
// stream until the mark; the stream ends with the session.
Check shell(const Peers& p, size_t bytes, uint64_t) {
  std::string error;
  const std::string id = signed_in(*p.sshd, error);
  if (id.empty()) return error;
  DartPort stream = FakeGui::instance().open_port();
  const std::string command =
      "head -c " + std::to_string(bytes / 78 * 57) + " /dev/zero | base64; echo __END_$((1+1))__\n";
  size_t received = 0;
  bool marked = false;
  if (test::type_in_new_shell(id, stream, command)) {
    std::string tail;
    while (auto item = FakeGui::instance().next(stream, 120s)) {
      if ((*item)[0].i != 0) break;
      const auto& chunk = (*item)[1].bytes;
      received += chunk.size();
      tail.append(chunk.begin(), chunk.end());
      if ((marked = tail.find(kMark) != std::string::npos)) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }
  disconnect(id);
  bool ended = false;
  while (auto item = FakeGui::instance().next(stream, 30s))
    if ((ended = (*item)[0].i == 2)) break;
  FakeGui::instance().close_port(stream);
  if (!marked) return "the shell's output stopped before its end";
  if (!ended) return "the output stream did not end with the session";
  return received >= bytes / 78 * 76 ? "" : "the shell's output came short";
}

Check forward(const Peers& p, size_t bytes, uint64_t) {
  return on_session(p, [&](const std::string& id) -> Check {
    Reply tunnel = call([&](DartPort port) {
      wire_korvane_api_start_local_forward(port, wire_text(id), wire_text("127.0.0.1"), 0, wire_text("127.0.0.1"),
                                           p.bulk->port());
    });
    if (tunnel.kind != 0) return "start_local_forward: " + tunnel.payload.s;
    const uint16_t port = test::port_of(tunnel.payload[2].s);
    const bool carried = bench::carry_bulk(port, int64_t(bytes), true) && bench::carry_bulk(port, int64_t(bytes), false);
    call([&](DartPort reply) { wire_korvane_api_stop_forward(reply, wire_text(tunnel.payload[0].s)); });
    return carried ? "" : "the forward broke off";
  });
}

// A query on a connection opened for it and closed after, whose rows'
// JSON text holds `expected` bytes `mark`, and no other.
Check query(const std::string& id, const test::OpenArgs& args, const std::string& text, char mark, size_t expected) {
  if (Reply opened = test::db_open(id, args); opened.kind != 0) return "db_open: " + opened.payload.s;
  const test::QueryReply rows = test::db_query(id, text, -1, "");
  test::db_close(id);
  if (rows.kind != 0) return "db_query: " + rows.error;
  if (rows.truncated) return "db_query: the rows were cut short";
  const auto marks = static_cast<size_t>(std::count(rows.rows_json.begin(), rows.rows_json.end(), mark));
  return marks == expected ? "" : "db_query: " + std::to_string(marks) + " of " + std::to_string(expected) + " bytes";
}

// Rows of 40 marks and a number, about `bytes` of JSON text.
constexpr size_t kRowBytes = 56;

Check postgres(const Peers& p, size_t bytes, uint64_t seed) {
  const size_t rows = std::max<size_t>(1, bytes / kRowBytes);
  return query("host-postgres-" + std::to_string(seed),
               {.engine = "postgres",
                .port = p.postgres->port(),
                .database = "app",
                .user = test::kDbUser,
                .password = test::kDbPassword},
               "SELECT g, repeat('p', 40) FROM generate_series(1, " + std::to_string(rows) + ") g", 'p', rows * 40);
}

Check mariadb(const Peers& p, size_t bytes, uint64_t seed) {
  const size_t rows = std::max<size_t>(1, bytes / kRowBytes);
  return query("host-mariadb-" + std::to_string(seed),
               {.engine = "mysql",
                .port = p.mariadb->port(),
                .database = "app",
                .user = test::kDbUser,
                .password = test::kDbPassword},
               "SELECT seq, REPEAT('m', 40) FROM seq_1_to_" + std::to_string(rows), 'm', rows * 40);
}

// The whole value comes through the library; the reply's cell shows its
// start.
Check redis(const Peers& p, size_t bytes, uint64_t seed) {
  return query("host-redis-" + std::to_string(seed),
               {.engine = "redis", .port = p.redis->port(), .password = test::kDbPassword},
               "GET value:" + std::to_string(bytes), 'v', std::min(bytes, db::kCellCharLimit));
}

// A listing of the directory whose reply is nearest the size.
Check listing(const Peers& p, size_t bytes, uint64_t) {
  constexpr size_t kEntryBytes = 140;
  const size_t* nearest = std::min_element(std::begin(kListedFiles), std::end(kListedFiles), [&](size_t a, size_t b) {
    return std::abs(double(a * kEntryBytes) - double(bytes)) < std::abs(double(b * kEntryBytes) - double(bytes));
  });
  return on_session(p, [&](const std::string& id) -> Check {
    if (Reply opened = call([&](DartPort port) { wire_korvane_api_sftp_open(port, wire_text(id)); });
        opened.kind != 0)
      return "sftp_open: " + opened.payload.s;
    const std::string dir = (p.files->path() / ("listed-" + std::to_string(*nearest))).string();
    Reply listed =
        call([&](DartPort port) { wire_korvane_api_sftp_list_dir(port, wire_text(id), wire_text(dir)); }, 300s);
    if (listed.kind != 0) return "sftp_list_dir: " + listed.payload.s;
    const size_t files = std::count_if(listed.payload.items.begin(), listed.payload.items.end(), [](const auto& e) {
      return e.items.size() > 0 && e.items[0].s.rfind("file-", 0) == 0;
    });
    return files == *nearest ? "" : "sftp_list_dir: " + std::to_string(files) + " files listed";
  });
}

struct Kind {
  const char* name;
  Check (*run)(const Peers&, size_t bytes, uint64_t seed);
};
constexpr Kind kKinds[] = {{"sftp", sftp},         {"exec", exec},       {"shell", shell},
                           {"forward", forward},   {"postgres", postgres}, {"mariadb", mariadb},
                           {"redis", redis},       {"listing", listing}};

struct Tally {
  std::mutex mutex;
  std::map<std::string, size_t> items;  // by kind
  size_t mismatches = 0;
  std::vector<std::string> failures;  // the first few

  void add(const char* kind, const Check& check) {
    std::lock_guard lock(mutex);
    ++items[kind];
    if (check.empty()) return;
    ++mismatches;
    if (failures.size() < 10) failures.push_back(std::string(kind) + ": " + check);
  }
};

// ---- the desktops ----

struct Desktop {
  std::string name;
  test::DesktopConfig config;
  const bench::PausedDrawer* drawer = nullptr;
  size_t frames = 0;
  std::string failure{};
};

void keep_desktop(Desktop& d, const std::atomic<bool>& stop) {
  d.drawer->resume();
  Reply connected = test::connect_desktop(d.config);
  if (connected.kind != 0) {
    d.failure = "remote_desktop_connect: " + connected.payload.s;
  } else {
    test::DesktopView view(connected.payload.s);
    while (!stop) view.until([&](const test::DesktopView&) { return stop.load(); }, 1s);
    d.frames = view.frames;
    test::disconnect_desktop(connected.payload.s);
    if (!view.until([](const test::DesktopView& v) { return v.stream_ended; }, 30s))
      d.failure = "the frame stream did not end with the session";
  }
  d.drawer->pause();
}

// ---- the library's threads ----

// The arena each of `threads` threads of `run`'s takes from: a job each,
// all held until every one has started, so that each thread takes one.
template <class Run>
std::vector<uintptr_t> arenas_of_threads(size_t threads, Run run) {
  std::vector<uintptr_t> arenas(threads);
  std::latch started(static_cast<std::ptrdiff_t>(threads));
  std::latch done(static_cast<std::ptrdiff_t>(threads));
  for (size_t k = 0; k < threads; ++k)
    run([&, k] {
      arenas[k] = bench::arena_of_this_thread();
      started.arrive_and_wait();
      done.count_down();
    });
  done.wait();
  return arenas;
}

void print_arena_tops(const std::map<uintptr_t, std::vector<std::string>>& owners) {
  std::printf("\nmalloc's arenas after the settle (the first arena's top is malloc_trim's):\n");
  std::printf("  %-14s %6s %12s %14s  %s\n", "arena", "heaps", "top, MiB", "resident, MiB", "taken from by");
  double most = 0;
  size_t unreadable = 0;
  for (const bench::ArenaTop& top : bench::arena_tops()) {
    std::string by;
    // An arena only the host's threads take from is the host's business.
    bool hosts_only = true;
    if (auto it = owners.find(top.arena); it != owners.end()) {
      for (const std::string& name : it->second) {
        by += (by.empty() ? "" : ", ") + name;
        hosts_only = hosts_only && name.rfind("host", 0) == 0;
      }
    }
    if (by.empty()) {
      by = "no living thread (threads that ended)";
      hosts_only = false;
    }
    if (!top.readable) {
      std::printf("  %-14lx %6zu %12s %14s  %s\n", top.arena, top.heaps, "unreadable", "", by.c_str());
      unreadable += hosts_only ? 0 : 1;
      continue;
    }
    std::printf("  %-14lx %6zu %12.1f %14.1f  %s\n", top.arena, top.heaps, double(top.top_bytes) / kMiB,
                double(top.top_resident) / kMiB, by.c_str());
    if (!hosts_only) most = std::max(most, double(top.top_resident) / kMiB);
  }
  if (unreadable > 0) {
    std::printf("aim: no arena of the library's keeps more than 4 MiB resident at its top: not measured (%zu tops "
                "unreadable)\n",
                unreadable);
    return;
  }
  std::printf("aim: no arena of the library's keeps more than 4 MiB resident at its top: %.1f MiB  %s\n", most,
              most <= 4 ? "met" : "MISSED");
}

struct Options {
  double minutes = 4;
  uint64_t seed = 1;
  int host_threads = 4;
  int settle_seconds = 28;
  bool desktops = true;
};

Options options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (!std::strcmp(argv[i], "--no-desktops")) o.desktops = false;
    if (!has_value) continue;
    if (!std::strcmp(argv[i], "--minutes")) o.minutes = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seed")) o.seed = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--host-threads")) o.host_threads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--settle-seconds")) o.settle_seconds = std::atoi(argv[i + 1]);
  }
  return o;
}

// The desktops' servers; one that cannot start here is left out, said so.
std::vector<Desktop> start_desktops(Peers& p) {
  std::vector<Desktop> desktops;
  try {
    p.vnc.emplace(kWidth, kHeight);
    p.vnc_drawer.emplace(p.vnc->display().display(), kWidth, kHeight);
    desktops.push_back({"vnc", {.port = p.vnc->port()}, &*p.vnc_drawer});
  } catch (const std::exception& e) {
    std::printf("x11vnc on Xvfb is not available here (%s); no VNC desktop\n", e.what());
  }
  try {
    p.rdp.emplace(kWidth, kHeight, kRdpUser, kRdpPassword);
    p.rdp_drawer.emplace(p.rdp->display().display(), kWidth, kHeight);
    desktops.push_back({"rdp",
                        {.protocol = "rdp",
                         .port = p.rdp->port(),
                         .username = kRdpUser,
                         .password = kRdpPassword,
                         .width = kWidth,
                         .height = kHeight,
                         .trusted_fingerprint = p.rdp->fingerprint()},
                        &*p.rdp_drawer});
  } catch (const std::exception& e) {
    std::printf("FreeRDP's shadow server on Xvfb is not available here (%s); no RDP desktop\n", e.what());
  }
  return desktops;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options o = options(argc, argv);
  if (o.minutes <= 0 || o.host_threads < 1) {
    std::fprintf(stderr,
                 "usage: %s [--minutes F] [--seed N] [--host-threads N] [--settle-seconds N] [--no-desktops]\n",
                 argv[0]);
    return 2;
  }
  setenv("KORVANE_LOG", "error", 0);
  Peers peers;
  // The desktops' drawers are forked before the library starts any thread.
  std::vector<Desktop> desktops = o.desktops ? start_desktops(peers) : std::vector<Desktop>{};
  try {
    peers.sshd.emplace();
    peers.files.emplace();
    make_listed_directories(peers);
    peers.bulk.emplace(bench::serve_bulk);
    peers.postgres.emplace();
    peers.mariadb.emplace();
    peers.redis.emplace(false);
    fill_redis(*peers.redis);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the peers cannot start here: %s\n", e.what());
    return 1;
  }
  if (Reply init = call([](DartPort p) { wire_korvane_api_init_korvane(p); }); init.kind != 0) {
    std::fprintf(stderr, "init_korvane: %s\n", init.payload.s.c_str());
    return 1;
  }
  const double after_load = bench::resident_mib();
  std::printf("after load (init_korvane, the peers up): RSS %.0f MiB\n", after_load);
  std::printf("%d host threads for %.3g minutes, seed %llu, desktops:", o.host_threads, o.minutes,
              static_cast<unsigned long long>(o.seed));
  for (const Desktop& d : desktops) std::printf(" %s", d.name.c_str());
  std::printf("\n");

  bench::reset_peak();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.minutes * 60));
  std::atomic<bool> stop{false};
  std::vector<std::thread> desktop_threads;
  for (Desktop& d : desktops) desktop_threads.emplace_back([&d, &stop] { keep_desktop(d, stop); });

  // The host's threads live on past the work, idle, as a GUI's do, so that
  // their arenas can be told from those of threads that ended.
  Tally tally;
  std::vector<uintptr_t> host_arenas(static_cast<size_t>(o.host_threads));
  std::latch worked(o.host_threads), measured(1);
  std::vector<std::thread> host;
  for (int t = 0; t < o.host_threads; ++t)
    host.emplace_back([&, t] {
      std::mt19937_64 random(o.seed * 1000 + static_cast<uint64_t>(t));
      for (uint64_t item = 0; Clock::now() < end; ++item) {
        const Kind& kind = kKinds[random() % std::size(kKinds)];
        const size_t bytes = straddling(random);
        tally.add(kind.name, kind.run(peers, bytes, o.seed * 1'000'000 + static_cast<uint64_t>(t) * 10'000 + item));
      }
      // What the host built from the replies (a GUI's own heap holds it)
      // goes back, so that the arenas count what the library keeps.
      heap::give_back_thread_top();
      worked.count_down();
      measured.wait();
      host_arenas[static_cast<size_t>(t)] = bench::arena_of_this_thread();
    });
  worked.wait();
  stop = true;
  for (auto& thread : desktop_threads) thread.join();
  const double peak = bench::peak_mib();
  std::printf("\n%.1f s of work:", std::chrono::duration<double>(Clock::now() - start).count());
  for (const auto& [kind, count] : tally.items) std::printf(" %s %zu,", kind.c_str(), count);
  std::printf(" replies not as asked: %zu\n", tally.mismatches);
  for (const std::string& failure : tally.failures) std::printf("  %s\n", failure.c_str());
  for (const Desktop& d : desktops)
    std::printf("  %s desktop: %zu picture rectangles%s%s\n", d.name.c_str(), d.frames, d.failure.empty() ? "" : ", ",
                d.failure.c_str());

  std::this_thread::sleep_for(std::chrono::seconds(o.settle_seconds));
  std::string error;
  if (const std::string id = signed_in(*peers.sshd, error); !id.empty()) disconnect(id);
  // The close's give-back, some seconds later.
  std::this_thread::sleep_for(5s);
  const double after_close = bench::resident_mib();

  std::map<uintptr_t, std::vector<std::string>> owners;
  measured.count_down();
  for (auto& thread : host) thread.join();
  for (size_t k = 0; k < host_arenas.size(); ++k) owners[host_arenas[k]].push_back("host " + std::to_string(k));
  owners[bench::arena_of_this_thread()].push_back("host main");
  auto& handler = bridge::BridgeHandler::get();
  const auto runtime = arenas_of_threads(handler.runtime().threads(), [&](std::function<void()> job) {
    boost::asio::post(handler.runtime().executor(), std::move(job));
  });
  for (size_t k = 0; k < runtime.size(); ++k) owners[runtime[k]].push_back("runtime " + std::to_string(k));
  const auto pool = arenas_of_threads(available_cpus(), [&](std::function<void()> job) {
    handler.pool().submit(std::move(job));
  });
  for (size_t k = 0; k < pool.size(); ++k) owners[pool[k]].push_back("pool " + std::to_string(k));

  std::printf("\nRSS after load %.0f MiB, peak %.0f MiB, after everything closed %.0f MiB (%+.0f over load)\n",
              after_load, peak, after_close, after_close - after_load);
  std::printf("aim: after everything closed at most 64 MiB over load: %s\n",
              after_close - after_load <= 64 ? "met" : "MISSED");
  std::printf("resident in the first arena's heap (the host's main thread's, trimmed by malloc_trim): %.1f MiB\n",
              double(bench::first_arena_resident()) / kMiB);
  print_arena_tops(owners);
  const bool desktops_worked =
      std::all_of(desktops.begin(), desktops.end(), [](const Desktop& d) { return d.failure.empty(); });
  return tally.mismatches == 0 && desktops_worked ? 0 : 1;
}
