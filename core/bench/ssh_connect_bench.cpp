// Connecting and signing in with an Ed25519 key to a loopback sshd, beside
// OpenSSH's own client (`ssh -o BatchMode=yes host true`) against the same
// server in the same run. Prints the ratio of the two mean times at the end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <future>
#include <map>

#include "async/runtime.h"
#include "ssh/session.h"
#include "support/sshd_server.h"

namespace {

using namespace korvane;

struct Peer {
  test::TempDir home;
  test::TempDir keys;
  test::SshdServer server;
  std::filesystem::path key;
  std::string key_text;
  Peer() {
    setenv("HOME", home.path().c_str(), 1);
    key = test::make_key(keys.path(), "id_ed25519", "ed25519");
    key_text = test::read_text(key);
    server.authorize(key);
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

Result<void, KorvaneError> connect_once(AsyncRuntime& runtime, const Peer& p) {
  ssh::SshHost host = ssh::SshHost::make("bench", "127.0.0.1", p.server.port(), p.server.user());
  host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKey;
  ssh::SshSession session(std::move(host));
  std::promise<Result<void, KorvaneError>> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      runtime.executor(),
      [&]() -> boost::asio::awaitable<void> {
        done.set_value(co_await session.connect(std::nullopt, p.key_text, std::nullopt, std::nullopt));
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
  std::string port = std::to_string(p.server.port());
  std::string target = p.server.user() + "@127.0.0.1";
  std::string known = (p.home.path() / "openssh_known_hosts").string();
  std::string known_option = "UserKnownHostsFile=" + known;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/usr/bin/ssh", "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
            "-o", known_option.c_str(), "-o", "IdentitiesOnly=yes", "-i", p.key.c_str(), "-p", port.c_str(),
            target.c_str(), "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ssh failed");
  }
}

BENCHMARK(BM_KorvaneConnectAndSignIn)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenSshClientTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Remembers each benchmark's mean time per iteration to print the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ours = reporter.times.find("BM_KorvaneConnectAndSignIn/min_time:2.000");
  auto theirs = reporter.times.find("BM_OpenSshClientTrue/min_time:2.000");
  if (ours != reporter.times.end() && theirs != reporter.times.end() && theirs->second > 0) {
    std::printf("connect and sign-in / OpenSSH `ssh host true`: %.2f\n", ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
