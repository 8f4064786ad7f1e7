// Shell output throughput: `cat` of a 256 MiB file in a shell opened
// through the exports, timed until its last byte reached the fake GUI's
// stream, beside OpenSSH's own client (`ssh host cat file > /dev/null`,
// and with `-tt` so that the server side has a pseudo-terminal as a shell
// does) against the same server in the same run. Prints both ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"
#include "reference_client.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using test::FakeGui;

constexpr size_t kFileBytes = size_t{256} << 20;

struct Peer {
  test::TempDir home;
  test::TempDir keys;
  test::SshdServer server;
  std::filesystem::path key;
  std::filesystem::path file;
  Peer() {
    setenv("HOME", home.path().c_str(), 1);
    key = test::make_key(keys.path(), "id_ed25519", "ed25519");
    server.authorize(key);
    // Printable lines, as a terminal would show them; readable by the
    // test account.
    file = server.dir() / "big.txt";
    test::run_command("head -c " + std::to_string(kFileBytes / 4 * 3) + " /dev/urandom | base64 > " +
                      test::shell_quote(file.string()) + " && chmod 644 " + test::shell_quote(file.string()));
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

test::Reply call(auto start) { return test::call(start, 60s); }

void BM_KorvaneShellCat(benchmark::State& state) {
  auto& p = peer();
  auto& gui = FakeGui::instance();
  std::string key_text = test::read_text(p.key);
  test::Reply created =
      test::create_session({.name = "bench", .port = p.server.port(), .username = p.server.user()});
  std::string id = created.payload.s;
  test::Reply connected = test::connect_with_key(id, key_text);
  if (connected.kind != 0) return state.SkipWithError(connected.payload.s.c_str());
  call([&](DartPort port) { wire_korvane_api_open_shell(port, test::wire_text(id), 200, 50); });
  DartPort stream = gui.open_port();
  call([&](DartPort port) {
    wire_korvane_api_terminal_output_stream(port, test::wire_text(id), test::wire_text(std::to_string(stream)));
  });

  // '_' is not in base64's alphabet, so the mark cannot come from the file.
  const std::string mark = "__END_2__";
  std::string command = "cat " + test::shell_quote(p.file.string()) + "; echo __END_$((1+1))__\n";
  size_t received = 0;
  for (auto _ : state) {
    call([&](DartPort port) {
      wire_korvane_api_write_to_terminal(port, test::wire_text(id), test::wire_bytes({command.begin(), command.end()}));
    });
    std::string tail;
    for (;;) {
      auto item = gui.next(stream, 60s);
      if (!item || (*item)[0].i != 0) return state.SkipWithError("stream ended");
      const auto& bytes = (*item)[1].bytes;
      received += bytes.size();
      tail.append(bytes.begin(), bytes.end());
      if (tail.find(mark) != std::string::npos) break;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(received));
  call([&](DartPort port) { wire_korvane_api_disconnect_session(port, test::wire_text(id)); });
}

void openssh_cat(benchmark::State& state, bool with_pty) {
  auto& p = peer();
  std::string command = "cat " + test::shell_quote(p.file.string());
  for (auto _ : state) {
    auto argv = bench::openssh_command("/usr/bin/ssh", {with_pty ? "-tt" : "-T"}, p.server, p.home.path(), p.key,
                                       {command});
    if (!bench::run_quietly(std::move(argv), state)) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * std::filesystem::file_size(p.file)));
}

// The same with a pseudo-terminal on the server, as the shell has one.
void BM_OpenSshCat(benchmark::State& state) { openssh_cat(state, false); }
void BM_OpenSshPtyCat(benchmark::State& state) { openssh_cat(state, true); }

BENCHMARK(BM_KorvaneShellCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenSshCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpenSshPtyCat)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("shell output throughput / OpenSSH `ssh host cat file`", reporter.rates, "BM_KorvaneShellCat",
                       "BM_OpenSshCat");
  // A shell always has a pseudo-terminal on the server, which bounds the rate.
  reporter.print_ratio("shell output throughput / OpenSSH `ssh -tt host cat file`", reporter.rates,
                       "BM_KorvaneShellCat", "BM_OpenSshPtyCat");
  benchmark::Shutdown();
  return 0;
}
