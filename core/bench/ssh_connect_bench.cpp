// Connecting and signing in with an Ed25519 key to a loopback sshd, beside
// OpenSSH's own client (`ssh -o BatchMode=yes host true`) against the same
// server in the same run. Prints the ratio of the two mean times at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "async/runtime.h"
#include "ssh/session.h"
#include "support/sshd_server.h"
#include "reference_client.h"

namespace {

using namespace korvane;

test::KeyedSshd& peer() {
  static test::KeyedSshd p;
  return p;
}

Result<void, KorvaneError> connect_once(AsyncRuntime& runtime, const test::KeyedSshd& p) {
  ssh::SshHost host = ssh::SshHost::make("bench", "127.0.0.1", p.server.port(), p.server.user());
  host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKey;
  ssh::SshSession session(std::move(host));
  std::promise<Result<void, KorvaneError>> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> boost::asio::awaitable<void> {
        done.set_value(co_await session.connect(std::nullopt, p.key, std::nullopt, std::nullopt));
      },
      boost::asio::detached);
  auto r = result.get();
  session.disconnect();
  return r;
}

void BM_KorvaneConnectAndSignIn(benchmark::State& state) {
  auto& p = peer();
  AsyncRuntime runtime(2);
  for (auto _ : state) {
    auto r = connect_once(runtime, p);
    if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  }
}

void BM_OpenSshClientTrue(benchmark::State& state) {
  auto& p = peer();
  for (auto _ : state) {
    auto argv = bench::openssh_command("/usr/bin/ssh", {}, p.server, p.home.path(), p.key_path(), {"true"});
    if (!bench::run_quietly(std::move(argv), state)) return;
  }
}

BENCHMARK(BM_KorvaneConnectAndSignIn)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSshClientTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::FiguresReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("connect and sign-in / OpenSSH `ssh host true`", reporter.times, "BM_KorvaneConnectAndSignIn",
                       "BM_OpenSshClientTrue");
  benchmark::Shutdown();
  return 0;
}
