// Round trip of one call: export, decode, dispatch to the worker pool or the
// runtime, run, encode, post, and the fake GUI's copy of the reply.
#include <benchmark/benchmark.h>

#include "bridge/call.h"
#include "bridge/message.h"
#include "support/fake_gui.h"

namespace korvane::api::bench {
boost::asio::awaitable<std::string> async_echo(std::string text) { co_return text; }
boost::asio::awaitable<void> async_input(std::string /*session_id*/, Bytes /*data*/) { co_return; }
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

// A burst of one-byte inputs to one session, none waiting for the one before,
// as a terminal sends type-ahead: free to run side by side, or kept in the
// order of the calls as the input exports keep them.
constexpr size_t kBurst = 64;
template <bool InOrder>
void input_burst(benchmark::State& state) {
  for (auto _ : state) {
    auto replies = korvane::test::burst(kBurst, [](DartPort p, size_t) {
      if constexpr (InOrder) {
        KORVANE_CALL_IN_ORDER(async, "bench", bench::async_input, p, korvane::test::wire_text("s"),
                              korvane::test::wire_bytes({'x'}));
      } else {
        KORVANE_CALL(async, bench::async_input, p, korvane::test::wire_text("s"), korvane::test::wire_bytes({'x'}));
      }
    });
    for (const auto& reply : replies) {
      if (reply.kind != 0) state.SkipWithError("call failed");
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
}
void BM_InputBurstSideBySide(benchmark::State& state) { input_burst<false>(state); }
void BM_InputBurstInOrder(benchmark::State& state) { input_burst<true>(state); }

// One string of a reply made from a big text (a query result's JSON): the
// UTF-8 check and the copy, for ASCII, for text in several scripts, and for
// text with one byte to repair at its end (the slow path, which copies it
// twice).
std::string big_text(std::string_view unit, size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  return text;
}
void make_strings(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(korvane::bridge::make_string(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
constexpr size_t kTextBytes = size_t{16} << 20;
void BM_StringAscii(benchmark::State& state) { make_strings(state, big_text(R"(["row","1.5",null],)", kTextBytes)); }
void BM_StringMultiByte(benchmark::State& state) {
  make_strings(state, big_text("caf\u00e9 \u20ac \u041c\u0438\u0440 \u6f22\u5b57 \U0001F600,", kTextBytes));
}
void BM_StringToRepair(benchmark::State& state) { make_strings(state, big_text(R"(["row","1.5",null],)", kTextBytes) + "\xFF"); }

BENCHMARK(BM_StringAscii)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_StringMultiByte)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_StringToRepair)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainCall)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_AsyncCall)->Threads(1)->Threads(8)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_InputBurstSideBySide)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_InputBurstInOrder)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
