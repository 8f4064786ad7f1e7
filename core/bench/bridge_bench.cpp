// Round trip of one call: export, decode, dispatch to the worker pool or the
// runtime, run, encode, post, and the fake GUI's copy of the reply.
#include <benchmark/benchmark.h>

#include "bridge/call.h"
#include "support/fake_gui.h"

namespace korvane::api::bench {
boost::asio::awaitable<std::string> async_echo(std::string text) { co_return text; }
}  // namespace korvane::api::bench

namespace {

using korvane::test::FakeGui;

template <class Call>
void round_trip(benchmark::State& state, Call start) {
  auto& gui = FakeGui::instance();
  for (auto _ : state) {
    DartPort port = gui.open_port();
    start(port);
    auto reply = gui.next_reply(port);
    gui.close_port(port);
    if (!reply || reply->kind != 0) state.SkipWithError("call failed");
  }
}

void BM_PlainCall(benchmark::State& state) {
  round_trip(state, [](DartPort p) { wire_korvane_api_get_version(p); });
}

void BM_AsyncCall(benchmark::State& state) {
  round_trip(state, [](DartPort p) { KORVANE_CALL(async, bench::async_echo, p, korvane::test::wire_text("0.1.0")); });
}

BENCHMARK(BM_PlainCall)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncCall)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
