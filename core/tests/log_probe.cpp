// A child process for the logging tests: the subscriber is once per process.
// It prints what the calls replied on standard error, prefixed "probe:", and
// leaves standard output to the log.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "log.h"
#include "support/fake_gui.h"
#include "support/ssh_calls.h"

using korvane::test::call;

static void report(const char* what, const korvane::test::Reply& r) {
  std::fprintf(stderr, "probe: %s %d %s\n", what, r.kind, r.payload.s.c_str());
}

int main(int argc, char** argv) {
  std::string scenario = argc > 1 ? argv[1] : "";
  if (scenario == "nopost") {
    // No posting function was ever registered: the reply is lost with a warning.
    wire_korvane_api_get_version(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  }
  if (scenario == "ssh") {
    // Signs in to the server on 127.0.0.1:argv[2] as argv[3] with the key
    // in the file argv[4], and disconnects.
    report("init", call([](DartPort p) { wire_korvane_api_init_korvane(p); }));
    std::ifstream key_file(argv[4]);
    const std::string key((std::istreambuf_iterator<char>(key_file)), std::istreambuf_iterator<char>());
    auto created = korvane::test::create_session(
        {.name = "probe", .port = static_cast<uint16_t>(std::stoi(argv[2])), .username = argv[3]});
    report("connect", korvane::test::connect_with_key(created.payload.s, key));
    report("disconnect", call([&](DartPort p) {
             wire_korvane_api_disconnect_session(p, korvane::test::wire_text(created.payload.s));
           }));
    return 0;
  }
  report("version-before", call([](DartPort p) { wire_korvane_api_get_version(p); }));
  report("init", call([](DartPort p) { wire_korvane_api_init_korvane(p); }));
  korvane::log::debug("korvane_core::ssh", "ssh debug event");
  korvane::log::info("korvane_core::telnet", "telnet info event");
  korvane::log::debug("korvane_core::telnet", "telnet debug event");
  report("second-init", call([](DartPort p) { wire_korvane_api_init_korvane(p); }));
  report("version-after", call([](DartPort p) { wire_korvane_api_get_version(p); }));
  return 0;
}
