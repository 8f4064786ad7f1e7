// SFTP transfer throughput: download and upload of a 128 MiB file (the
// whole-file read cap) through the exports, each iteration a fresh session
// (connect, sftp_open, the transfer, disconnect), beside OpenSSH's own
// `sftp` client doing the same (connect, one get or put) against the same
// server in the same run. Prints both ratios, ours / OpenSSH.
//
// --rtt-ms LIST (such as 0,20,80) also races both over links of those round
// trips, both through the same delaying proxy (link_delay.h) in front of
// sshd, each iteration again a fresh session: download and upload of a
// 32 MiB file (so that 80 ms stays within minutes; on loopback the 128 MiB
// figures above stand), a listing of 3,000 files (`ls -l` in sftp), and the
// download through a jump host (a second proxy in front of the same sshd,
// the jump's own hop to the target going through the first), against `sftp`
// with ProxyCommand `ssh -W`. 3 iterations each; the ratios are
// speed / OpenSSH's, as above (OpenSSH's time / ours, above 1 is faster).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "link_delay.h"
#include "openssh_client.h"
#include "reference_client.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = size_t{128} << 20;
constexpr size_t kLinkFileBytes = size_t{32} << 20;
constexpr int kListedFiles = 3000;

struct Peer {
  test::KeyedSshd sshd;
  test::TempDir files;  // the server's account reads and writes here
  std::filesystem::path source;  // what is downloaded
  std::vector<uint8_t> content;  // what is uploaded
  Peer() {
    source = files.path() / "source.bin";
    test::run_command("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " +
                      test::shell_quote(source.string()));
    test::run_command("chown -R " + sshd.server.user() + ": " + test::shell_quote(files.path().string()));
    std::ifstream in(source, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

// What the delayed links read: the first 32 MiB of the source, and a
// directory of 3,000 small files.
struct LinkFiles {
  std::filesystem::path source = peer().files.path() / "link_source.bin";
  std::filesystem::path listed = peer().files.path() / "listed";
  std::vector<uint8_t> content;
  LinkFiles() {
    auto& p = peer();
    content.assign(p.content.begin(), p.content.begin() + std::ptrdiff_t(kLinkFileBytes));
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                   std::streamsize(content.size()));
    std::filesystem::create_directory(listed);
    for (int i = 0; i < kListedFiles; ++i) std::ofstream(listed / ("file_" + std::to_string(i) + ".txt")) << i;
    test::run_command("chown -R " + p.sshd.server.user() + ": " + test::shell_quote(source.string()) + " " +
                      test::shell_quote(listed.string()));
  }
};

LinkFiles& link_files() {
  static LinkFiles f;
  return f;
}

// sshd over a link of one round trip: straight, and as a jump host's
// target, each through a proxy of its own.
struct Route {
  int rtt_ms;
  bench::Link target;
  bench::Link jump;
  explicit Route(int rtt)
      : rtt_ms(rtt), target(peer().sshd.server.port(), rtt), jump(peer().sshd.server.port(), rtt) {}
};

const Route& loopback() {
  static Route r(0);
  return r;
}

test::Reply call(auto start) { return test::call(start, 300s); }

// A connected session with SFTP open, straight over `route` or through its
// jump host; its id, or error text in `error`.
std::string open_session(const Route& route, bool through_jump, std::string& error) {
  auto& p = peer();
  const std::string& key_text = p.sshd.key;
  test::Reply created =
      test::create_session({.name = "bench", .port = route.target.port(), .username = p.sshd.server.user()});
  std::string id = created.payload.s;
  test::Reply connected = call([&](DartPort port) {
    wire_cst_ffi_jump_config* jump = nullptr;
    if (through_jump) {
      jump = wire_korvane_cst_new_box_autoadd_ffi_jump_config();
      jump->host = test::wire_text("127.0.0.1");
      jump->port = route.jump.port();
      jump->username = test::wire_text(p.sshd.server.user());
      jump->auth_method = test::wire_text("key");
      jump->password = nullptr;
      jump->private_key = test::wire_text(key_text);
      jump->passphrase = nullptr;
    }
    wire_korvane_api_connect_session(port, test::wire_text(id), nullptr, test::wire_text(key_text), nullptr, jump);
  });
  if (connected.kind != 0) error = connected.payload.s;
  test::Reply opened = call([&](DartPort port) { wire_korvane_api_sftp_open(port, test::wire_text(id)); });
  if (error.empty() && opened.kind != 0) error = opened.payload.s;
  return id;
}

void close_session(const std::string& id) {
  call([&](DartPort port) { wire_korvane_api_disconnect_session(port, test::wire_text(id)); });
}

void korvane_download(benchmark::State& state, const Route& route, bool through_jump,
                      const std::filesystem::path& source, size_t bytes) {
  for (auto _ : state) {
    std::string error;
    std::string id = open_session(route, through_jump, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    test::Reply read = call([&](DartPort port) {
      wire_korvane_api_sftp_read_file(port, test::wire_text(id), test::wire_text(source.string()));
    });
    close_session(id);
    if (read.kind != 0 || read.payload.bytes.size() != bytes) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void korvane_upload(benchmark::State& state, const Route& route, const std::vector<uint8_t>& content) {
  auto& p = peer();
  std::string target = (p.files.path() / "ours.bin").string();
  for (auto _ : state) {
    // The GUI fills the argument block before the call.
    state.PauseTiming();
    auto* data = test::wire_bytes(content);
    state.ResumeTiming();
    std::string error;
    std::string id = open_session(route, false, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    test::Reply written = call([&](DartPort port) {
      wire_korvane_api_sftp_write_file(port, test::wire_text(id), test::wire_text(target), data);
    });
    close_session(id);
    if (written.kind != 0) return state.SkipWithError(written.payload.s.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * content.size()));
}

void korvane_listing(benchmark::State& state, const Route& route) {
  for (auto _ : state) {
    std::string error;
    std::string id = open_session(route, false, error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    test::Reply listed = call([&](DartPort port) {
      wire_korvane_api_sftp_list_dir(port, test::wire_text(id), test::wire_text(link_files().listed.string()));
    });
    close_session(id);
    if (listed.kind != 0 || listed.payload.items.size() < kListedFiles) return state.SkipWithError("listing failed");
  }
}

// One OpenSSH sftp session over `route` (through its jump host when asked)
// running `command` from a batch file; `bytes` a run, if it carries any.
void openssh_sftp(benchmark::State& state, const Route& route, bool through_jump, const std::string& command,
                  size_t bytes) {
  auto& p = peer();
  std::filesystem::path batch = p.sshd.home.path() / "batch";
  std::ofstream(batch) << command << "\n";
  std::vector<std::string> first{"-q", "-b", batch};
  if (through_jump) {
    std::string proxy;
    for (const std::string& arg :
         bench::ssh_argv({p.sshd.server.user(), route.jump.port(), p.sshd.key_path()}, {"-W", "%h:%p"}))
      proxy += (proxy.empty() ? "" : " ") + test::shell_quote(arg);
    first.insert(first.end(), {"-o", "ProxyCommand=" + proxy});
  }
  const auto argv = bench::openssh_command("/usr/bin/sftp", first, p.sshd.server, p.sshd.home.path(),
                                           p.sshd.key_path(), {}, route.target.port());
  for (auto _ : state) {
    if (!bench::run_quietly(argv, state)) return;
  }
  if (bytes > 0) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

std::string get(const std::filesystem::path& source) { return "get " + test::shell_quote(source.string()) + " /dev/null"; }
std::string put(const std::filesystem::path& source) {
  return "put " + test::shell_quote(source.string()) + " " +
         test::shell_quote((peer().files.path() / "theirs.bin").string());
}

void BM_KorvaneDownload(benchmark::State& state) {
  korvane_download(state, loopback(), false, peer().source, kFileBytes);
}
void BM_KorvaneUpload(benchmark::State& state) { korvane_upload(state, loopback(), peer().content); }
void BM_OpenSshDownload(benchmark::State& state) {
  openssh_sftp(state, loopback(), false, get(peer().source), kFileBytes);
}
void BM_OpenSshUpload(benchmark::State& state) {
  openssh_sftp(state, loopback(), false, put(peer().source), kFileBytes);
}

// The benchmarks of one delayed round trip, named "<kind>@<rtt>ms"; on
// loopback the 128 MiB transfers above stand for the 32 MiB ones.
void register_link(int rtt_ms) {
  static std::map<int, std::unique_ptr<Route>> routes;
  const Route& route = *(routes[rtt_ms] = std::make_unique<Route>(rtt_ms));
  const std::string at = "@" + std::to_string(rtt_ms) + "ms";
  auto add = [&](const std::string& kind, auto run) {
    benchmark::RegisterBenchmark((kind + at).c_str(), run)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  };
  if (rtt_ms > 0) {
    add("KorvaneDownload", [&route](benchmark::State& s) {
      korvane_download(s, route, false, link_files().source, kLinkFileBytes);
    });
    add("OpenSshDownload", [&route](benchmark::State& s) {
      openssh_sftp(s, route, false, get(link_files().source), kLinkFileBytes);
    });
    add("KorvaneUpload", [&route](benchmark::State& s) { korvane_upload(s, route, link_files().content); });
    add("OpenSshUpload", [&route](benchmark::State& s) {
      openssh_sftp(s, route, false, put(link_files().source), kLinkFileBytes);
    });
  }
  add("KorvaneListing", [&route](benchmark::State& s) { korvane_listing(s, route); });
  add("OpenSshListing", [&route](benchmark::State& s) {
    openssh_sftp(s, route, false, "ls -l " + test::shell_quote(link_files().listed.string()), 0);
  });
  add("KorvaneJumpDownload", [&route](benchmark::State& s) {
    korvane_download(s, route, true, link_files().source, kLinkFileBytes);
  });
  add("OpenSshJumpDownload", [&route](benchmark::State& s) {
    openssh_sftp(s, route, true, get(link_files().source), kLinkFileBytes);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const bench::RoundTrips trips = bench::take_round_trips(argc, argv);
  if (trips.loopback()) {
    benchmark::RegisterBenchmark("BM_KorvaneDownload", BM_KorvaneDownload)
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    benchmark::RegisterBenchmark("BM_OpenSshDownload", BM_OpenSshDownload)
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    benchmark::RegisterBenchmark("BM_KorvaneUpload", BM_KorvaneUpload)
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
    benchmark::RegisterBenchmark("BM_OpenSshUpload", BM_OpenSshUpload)
        ->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
  }
  if (trips.asked) {
    for (int rtt : trips.ms) register_link(rtt);
  }
  benchmark::Initialize(&argc, argv);
  bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::string way : {"Download", "Upload"}) {
    std::string label = "SFTP " + way + " of 128 MiB, throughput / OpenSSH sftp";
    reporter.print_ratio(label.c_str(), reporter.rates, "BM_Korvane" + way, "BM_OpenSsh" + way);
  }
  if (trips.asked) {
    std::printf("over each round trip, each run a fresh session; speed / OpenSSH sftp (OpenSSH's time / ours, "
                "above 1 is faster):\n");
    for (int rtt : trips.ms) {
      const std::string at = "@" + std::to_string(rtt) + "ms";
      for (auto [kind, label] : {std::pair{"Download", "download of 32 MiB"}, {"Upload", "upload of 32 MiB"},
                                 {"Listing", "listing of 3,000 files"}, {"JumpDownload", "download of 32 MiB via jump"}}) {
        const std::string line = "  " + std::to_string(rtt) + " ms, SFTP " + label;
        reporter.print_ratio(line.c_str(), reporter.times, "OpenSsh" + std::string(kind) + at,
                             "Korvane" + std::string(kind) + at);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}
