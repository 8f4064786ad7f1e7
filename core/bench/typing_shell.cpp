/*
 * Times one-at-a-time rounds of a callback and drives two echo shells for them: ours through the
 * exports with the fake GUI, and OpenSSH's `ssh -tt` through pipes. OurShell's constructor creates
 * and signs in a session, opens a shell, attaches an output port, sends the cat setup, waits for
 * the ready mark and then drains the stream. That way each keystroke sees only its own echo. The
 * destructor disconnects the session and closes that port.
 */
#include "typing_shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/fake_gui.h"
#include "support/ssh_calls.h"
#include "support/sshd_server.h"

namespace korvane::bench {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::FakeGui;

// Every export call in this file waits up to 60 s for its reply.
test::Reply call(auto start) { return test::call(start, 60s); }

}  // namespace

Times time_rounds(const char* what, const std::function<bool()>& round) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    if (!round()) {
      std::fprintf(stderr, "%s failed\n", what);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // The pause comes after the timed span, so it spaces the rounds without counting in them.
    std::this_thread::sleep_for(100ms);
  }
  std::sort(ms.begin(), ms.end());
  // With kRounds 30: (30*9+9)/10 - 1 = 26, the 27th smallest of the 30 times, which is the 90th
  // percentile.
  return {ms[(ms.size() * 9 + 9) / 10 - 1], ms.back()};
}

void print_times(const char* what, Times t) {
  std::printf("  %-52s p90 %6.1f ms   longest %6.1f ms\n", what, t.p90, t.longest);
  std::fflush(stdout);
}

OurShell::OurShell(uint16_t port, const std::string& user, const std::filesystem::path& key) {
  auto& gui = FakeGui::instance();
  id_ = test::create_session({.name = "bench", .port = port, .username = user}).payload.s;
  test::Reply connected = test::connect_with_key(id_, test::read_text(key), 120s);
  if (connected.kind != 0) fail(connected.payload.s);
  call([&](DartPort q) { wire_korvane_api_open_shell(q, test::wire_text(id_), 80, 24); });
  stream_ = gui.open_port();
  call([&](DartPort q) {
    wire_korvane_api_terminal_output_stream(q, test::wire_text(id_), test::wire_text(std::to_string(stream_)));
  });
  write(std::string(kCatSetup) + "\n");
  std::string seen;
  // The typed setup line holds "$((1+1))" rather than the mark, so the mark is found only once
  // `echo` has run.
  while (seen.find(kReady) == std::string::npos) {
    auto item = gui.next(stream_, 60s);
    if (!item || (*item)[0].i != 0) fail("the shell's output ended");
    seen.append((*item)[1].bytes.begin(), (*item)[1].bytes.end());
  }
  // What follows the mark (its line end) arrives with it or just after.
  std::this_thread::sleep_for(300ms);
  gui.drain(stream_);
}

OurShell::~OurShell() {
  call([&](DartPort q) { wire_korvane_api_disconnect_session(q, test::wire_text(id_)); });
  FakeGui::instance().close_port(stream_);
}

bool OurShell::keystroke() {
  auto& gui = FakeGui::instance();
  const DartPort reply = gui.open_port();
  // The write is posted without waiting for its reply. The echo is awaited first, then the reply,
  // and both fall inside the timed round.
  wire_korvane_api_write_to_terminal(reply, test::wire_text(id_), test::wire_bytes({'k'}));
  auto item = gui.next(stream_, 30s);
  // Only a data item (kind 0) with at least one byte counts as the echo.
  const bool echoed = item && (*item)[0].i == 0 && !(*item)[1].bytes.empty();
  gui.next_reply(reply, 30s);
  gui.close_port(reply);
  return echoed;
}

bool OurShell::exec_true() {
  return call([&](DartPort q) { wire_korvane_api_exec_command(q, test::wire_text(id_), test::wire_text("true")); })
             .kind == 0;
}

bool OurShell::stats() {
  return call([&](DartPort q) { wire_korvane_api_get_session_stats(q, test::wire_text(id_)); }).kind == 0;
}

void OurShell::fail(const std::string& why) {
  std::fprintf(stderr, "our shell: %s\n", why.c_str());
  std::exit(1);
}

void OurShell::write(const std::string& text) {
  call([&](DartPort q) {
    wire_korvane_api_write_to_terminal(q, test::wire_text(id_), test::wire_bytes({text.begin(), text.end()}));
  });
}

TheirShell::TheirShell(const SshTarget& target, std::vector<std::string> args)
    : ssh_("ssh -tt", [&] {
        args.push_back("-tt");
        return ssh_argv(target, std::move(args), {kCatSetup});
      }()) {
  // Blocks until the shell has printed the ready mark.
  ssh_.read_until(printed(kReady));
}

// The echo is the one 'k' cat sends back; the ready mark's line end may come
// before it. A client that ends or stays silent ends the benchmark.
bool TheirShell::keystroke() {
  ssh_.ask("k", printed("k"));
  return true;
}

}  // namespace korvane::bench
