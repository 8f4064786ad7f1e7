// A child process for the logging tests: the subscriber is once per process.
// It prints what the calls replied on standard error, prefixed "probe:", and
// leaves standard output to the log (the "agent" scenario prints its replies
// into a file and leaves both streams to the library).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "log.h"
#include "support/fake_gui.h"
#include "support/ssh_calls.h"

using korvane::test::call;

static void report(const char* what, const korvane::test::Reply& r, FILE* to = stderr) {
  std::fprintf(to, "probe: %s %d %s\n", what, r.kind, r.payload.s.c_str());
}

static std::string read_file(const char* path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
    const std::string key = read_file(argv[4]);
    auto created = korvane::test::create_session(
        {.name = "probe", .port = static_cast<uint16_t>(std::stoi(argv[2])), .username = argv[3]});
    report("connect", korvane::test::connect_with_key(created.payload.s, key));
    report("disconnect", call([&](DartPort p) {
             wire_korvane_api_disconnect_session(p, korvane::test::wire_text(created.payload.s));
           }));
    return 0;
  }
  if (scenario == "agent") {
    // Signs in as argv[3] at 127.0.0.1:argv[2] through the system agent
    // (SSH_AUTH_SOCK), which refuses to sign, then through the built-in
    // agent holding the key in the file argv[4]; the replies go to the file
    // argv[5]. Its own standard streams may have no reader, or one that
    // never reads.
    FILE* reports = std::fopen(argv[5], "w");
    if (!reports) return 2;
    report("init", call([](DartPort p) { wire_korvane_api_init_korvane(p); }), reports);
    auto sign_in = [&](const char* what) {
      auto created = korvane::test::create_session({.name = "probe",
                                                    .port = static_cast<uint16_t>(std::stoi(argv[2])),
                                                    .username = argv[3],
                                                    .auth_method = "agent"});
      report(what, call([&](DartPort p) {
               wire_korvane_api_connect_session_via_agent(p, korvane::test::wire_text(created.payload.s), nullptr);
             }),
             reports);
      call([&](DartPort p) { wire_korvane_api_disconnect_session(p, korvane::test::wire_text(created.payload.s)); });
    };
    sign_in("refused");
    const std::string key = read_file(argv[4]);
    report("unlock", call([&](DartPort p) {
             wire_korvane_api_agent_unlock_key(p, korvane::test::wire_text("probe"), korvane::test::wire_text(key),
                                               nullptr);
           }),
           reports);
    report("start-agent",
           call([](DartPort p) { wire_korvane_api_start_key_agent(p, korvane::test::wire_texts({"probe"})); }),
           reports);
    sign_in("accepted");
    std::fclose(reports);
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
