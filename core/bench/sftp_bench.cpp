// SFTP transfer throughput: download and upload of a 128 MiB file (the
// whole-file read cap) through the exports, each iteration a fresh session
// (connect, sftp_open, the transfer, disconnect), beside OpenSSH's own
// `sftp` client doing the same (connect, one get or put) against the same
// server in the same run. Prints both ratios, ours / OpenSSH.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "reference_client.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = size_t{128} << 20;

struct Peer {
  test::TempDir home;
  test::TempDir keys;
  test::TempDir files;  // the server's account reads and writes here
  test::SshdServer server;
  std::filesystem::path key;
  std::filesystem::path source;  // what is downloaded
  std::vector<uint8_t> content;  // what is uploaded
  Peer() {
    setenv("HOME", home.path().c_str(), 1);
    key = test::make_key(keys.path(), "id_ed25519", "ed25519");
    server.authorize(key);
    source = files.path() / "source.bin";
    test::run_command("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " +
                      test::shell_quote(source.string()));
    test::run_command("chown -R " + server.user() + ": " + test::shell_quote(files.path().string()));
    std::ifstream in(source, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

test::Reply call(auto start) { return test::call(start, 300s); }

// A connected session with SFTP open, or its error text.
std::string open_session(std::string& error) {
  auto& p = peer();
  std::string key_text = test::read_text(p.key);
  test::Reply created =
      test::create_session({.name = "bench", .port = p.server.port(), .username = p.server.user()});
  std::string id = created.payload.s;
  test::Reply connected = test::connect_with_key(id, key_text, 300s);
  if (connected.kind != 0) error = connected.payload.s;
  test::Reply opened = call([&](DartPort port) { wire_korvane_api_sftp_open(port, test::wire_text(id)); });
  if (error.empty() && opened.kind != 0) error = opened.payload.s;
  return id;
}

void close_session(const std::string& id) {
  call([&](DartPort port) { wire_korvane_api_disconnect_session(port, test::wire_text(id)); });
}

void BM_KorvaneDownload(benchmark::State& state) {
  auto& p = peer();
  for (auto _ : state) {
    std::string error;
    std::string id = open_session(error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    test::Reply read = call([&](DartPort port) {
      wire_korvane_api_sftp_read_file(port, test::wire_text(id), test::wire_text(p.source.string()));
    });
    close_session(id);
    if (read.kind != 0 || read.payload.bytes.size() != kFileBytes) return state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_KorvaneUpload(benchmark::State& state) {
  auto& p = peer();
  std::string target = (p.files.path() / "ours.bin").string();
  for (auto _ : state) {
    // The GUI fills the argument block before the call.
    state.PauseTiming();
    auto* data = test::wire_bytes(p.content);
    state.ResumeTiming();
    std::string error;
    std::string id = open_session(error);
    if (!error.empty()) return state.SkipWithError(error.c_str());
    test::Reply written = call([&](DartPort port) {
      wire_korvane_api_sftp_write_file(port, test::wire_text(id), test::wire_text(target), data);
    });
    close_session(id);
    if (written.kind != 0) return state.SkipWithError(written.payload.s.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

// One OpenSSH sftp session running `command` from a batch file.
void openssh_sftp(benchmark::State& state, const std::string& command) {
  auto& p = peer();
  std::filesystem::path batch = p.home.path() / "batch";
  std::ofstream(batch) << command << "\n";
  for (auto _ : state) {
    if (!bench::run_quietly(bench::openssh_command("/usr/bin/sftp", {"-q", "-b", batch}, p.server, p.home.path(), p.key),
                            state))
      return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}

void BM_OpenSshDownload(benchmark::State& state) {
  openssh_sftp(state, "get " + test::shell_quote(peer().source.string()) + " /dev/null");
}

void BM_OpenSshUpload(benchmark::State& state) {
  openssh_sftp(state, "put " + test::shell_quote(peer().source.string()) + " " +
                          test::shell_quote((peer().files.path() / "theirs.bin").string()));
}

BENCHMARK(BM_KorvaneDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenSshDownload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_KorvaneUpload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_OpenSshUpload)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::string way : {"Download", "Upload"}) {
    std::string label = "SFTP " + way + " of 128 MiB, throughput / OpenSSH sftp";
    reporter.print_ratio(label.c_str(), reporter.rates, "BM_Korvane" + way, "BM_OpenSsh" + way);
  }
  benchmark::Shutdown();
  return 0;
}
