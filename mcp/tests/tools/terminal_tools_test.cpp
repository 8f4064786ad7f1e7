// The terminal tools and the GUI control link through the real korvane-mcp
// program, against a fake of the application's end of the link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "support/fake_gui_link.h"
#include "support/loopback.h"
#include "support/mcp_process.h"
#include "tools/gui_control.h"
#include "tools/terminal_tools.h"

namespace {

using korvane::mcp::test::FakeGuiLink;
using korvane::mcp::test::Server;
using korvane::mcp::test::TempHome;
using Json = nlohmann::ordered_json;

const std::string kNotReachable =
    "Korvane's terminal isn't reachable. Open the Korvane app and enable Settings \u2192 Security \u2192 "
    "\u201cAgent in Terminal\u201d.";

Json call(Server& server, const std::string& tool, const Json& arguments = Json::object()) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  std::string line = server.read_line();
  Json reply = Json::parse(line, nullptr, false);
  EXPECT_FALSE(reply.is_discarded()) << line;
  return reply;
}

// The tool's text and whether it is an error; a JSON-RPC error as its message
// after "rpc:".
std::pair<std::string, bool> outcome(const Json& reply) {
  if (reply.contains("error")) return {"rpc: " + reply["error"]["message"].get<std::string>(), true};
  return {reply["result"]["content"][0]["text"], reply["result"]["isError"]};
}

std::string ok_text(const Json& reply) {
  auto [text, is_error] = outcome(reply);
  EXPECT_FALSE(is_error) << text;
  return text;
}

// A GUI that answers "session.run" with the given result for every tab but
// "broken", whose run fails.
void answer_runs(FakeGuiLink& gui, Json result) {
  gui.set_handler([result](const Json& request, int) -> std::vector<std::string> {
    if (request["method"] != "session.run") return {FakeGuiLink::failure(request, "unexpected")};
    if (request["params"]["tabId"] == "broken") return {FakeGuiLink::failure(request, "tab is gone")};
    return {FakeGuiLink::ok(request, result)};
  });
}

TEST(TerminalRun, OutputExitCodeAndEscapeSequences) {
  TempHome home;
  FakeGuiLink gui;
  gui.describe_in(home);
  Server server(home);
  struct Case {
    Json result;
    std::string text;
  };
  const Case cases[] = {
      {{{"output", "abc"}, {"exitCode", 0}}, "abc"},
      {{{"output", "abc"}, {"exitCode", 2}}, "abc\n[exit code: 2]"},
      {{{"output", "abc"}, {"exitCode", -1}}, "abc\n[exit code: -1]"},
      {{{"exitCode", 3}}, "\n[exit code: 3]"},
      {{{"output", 5}, {"exitCode", 3}}, "\n[exit code: 3]"},
      {Json::object(), ""},
      {Json::array(), ""},
      {{{"output", "abc"}, {"exitCode", 1.0}}, "abc"},
      {{{"output", "abc"}, {"exitCode", "1"}}, "abc"},
      {{{"output", "abc"}, {"exitCode", 18446744073709551615ull}}, "abc"},
      {{{"output", "abc"}, {"exitCode", 9223372036854775807ll}}, "abc\n[exit code: 9223372036854775807]"},
      {{{"output", "\x1b[1;32mgreen\x1b[0m\r\n\x1b]0;title\x07" "done\x1b[K"}, {"exitCode", 1}},
       "green\r\ndone\n[exit code: 1]"},
  };
  for (const auto& c : cases) {
    answer_runs(gui, c.result);
    EXPECT_EQ(ok_text(call(server, "terminal_run", {{"tabId", "t1"}, {"command", "make"}})), c.text) << c.result.dump();
  }
  // Every run went out on a connection of its own with the tab, the command and the default time limit.
  auto runs = gui.requests("session.run");
  ASSERT_EQ(runs.size(), std::size(cases));
  EXPECT_EQ(runs[0].message.dump(),
            R"({"method":"session.run","params":{"tabId":"t1","command":"make","timeoutSeconds":120},"id":2})");
}

TEST(TerminalRun, TimeLimitsAndArguments) {
  TempHome home;
  FakeGuiLink gui;
  gui.describe_in(home);
  answer_runs(gui, {{"output", ""}, {"exitCode", 0}});
  Server server(home);
  const std::pair<Json, uint64_t> limits[] = {
      {1, 5}, {99999, 3600}, {7.9, 7}, {-3, 5}, {"60", 120}, {nullptr, 120},
  };
  for (const auto& [given, sent] : limits) {
    Json args = {{"tabId", "t"}, {"command", "c"}, {"timeoutSeconds", given}};
    ok_text(call(server, "terminal_run", args));
    EXPECT_EQ(gui.requests("session.run").back().message["params"]["timeoutSeconds"], sent) << given.dump();
  }
  const std::pair<std::pair<std::string, Json>, std::string> missing[] = {
      {{"terminal_open", Json::object()}, "missing 'hostId'"},
      {{"terminal_open", {{"hostId", 7}}}, "missing 'hostId'"},
      {{"terminal_run", {{"command", "c"}}}, "missing 'tabId'"},
      {{"terminal_run", {{"tabId", "t"}}}, "missing 'command'"},
      {{"terminal_run_many", {{"tabIds", "t"}, {"command", "c"}}}, "missing 'tabIds' (array)"},
      {{"terminal_run_many", Json::object()}, "missing 'tabIds' (array)"},
      {{"terminal_run_many", {{"tabIds", Json::array()}}}, "missing 'command'"},
  };
  for (const auto& [request, message] : missing) {
    auto reply = call(server, request.first, request.second);
    EXPECT_EQ(reply["error"]["code"], -32602);
    EXPECT_EQ(reply["error"]["message"], message) << request.first;
  }
}

TEST(TerminalRunMany, EveryStringTabRunsAndFailuresAreEntries) {
  TempHome home;
  FakeGuiLink gui;
  gui.describe_in(home);
  answer_runs(gui, {{"output", "\x1b[31mup\x1b[0m"}, {"exitCode", 0}});
  Server server(home);

  Json tabs = Json::array({"a", 5, nullptr, "broken", "a", Json::object()});
  Json results = Json::parse(ok_text(call(server, "terminal_run_many", {{"tabIds", tabs}, {"command", "uptime"}})));
  std::multiset<std::string> entries;
  for (const auto& entry : results["results"]) entries.insert(entry.dump());
  const std::string good = R"({"tabId":"a","ok":true,"output":"up","exitCode":0})";
  EXPECT_EQ(entries, (std::multiset<std::string>{good, good, R"({"tabId":"broken","ok":false,"error":"tab is gone"})"}));
  EXPECT_EQ(gui.requests("session.run").size(), 3u);
  // Each tab was attached once on the kept connection.
  EXPECT_EQ(gui.requests("session.attach").size(), 2u);

  answer_runs(gui, {{"output", "x"}});
  EXPECT_EQ(ok_text(call(server, "terminal_run_many", {{"tabIds", Json::array({"a"})}, {"command", "c"}})),
            "{\n  \"results\": [\n    {\n      \"tabId\": \"a\",\n      \"ok\": true,\n      \"output\": \"x\",\n"
            "      \"exitCode\": null\n    }\n  ]\n}");

  const size_t before = gui.received().size();
  EXPECT_EQ(ok_text(call(server, "terminal_run_many", {{"tabIds", Json::array()}, {"command", "c"}})),
            "{\n  \"results\": []\n}");
  EXPECT_EQ(gui.received().size(), before);
}

// The client cancelling a call that waits for the application gives up the
// wait: the call is not answered and the next request is served at once.
TEST(TerminalRun, ACancelledWaitIsGivenUp) {
  TempHome home;
  FakeGuiLink gui;
  gui.describe_in(home);
  // Runs are never answered; attaching is.
  gui.set_handler([](const Json& request, int) -> std::vector<std::string> {
    if (request["method"] == "session.run") return {};
    return {FakeGuiLink::ok(request, Json::object())};
  });
  Server server(home);
  const std::pair<std::string, Json> waits[] = {
      {"terminal_run", {{"tabId", "t"}, {"command", "sleep 1000"}, {"timeoutSeconds", 3600}}},
      {"terminal_run_many", {{"tabIds", {"t", "u"}}, {"command", "sleep 1000"}, {"timeoutSeconds", 3600}}},
  };
  for (const auto& [tool, arguments] : waits) {
    const size_t runs = gui.requests("session.run").size();
    server.send(Json{{"jsonrpc", "2.0"}, {"id", 41}, {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}}
                    .dump() +
                "\n");
    for (int i = 0; i < 200 && gui.requests("session.run").size() == runs; ++i) ::usleep(50 * 1000);
    ASSERT_GT(gui.requests("session.run").size(), runs) << tool;
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41}})"
                "\n"
                R"({"jsonrpc":"2.0","id":42,"method":"ping"})"
                "\n");
    EXPECT_EQ(server.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":42,\"result\":{}}\n") << tool;
  }
}

TEST(TerminalRunMany, RunsTabsAtTheSameTime) {
  TempHome home;
  // Each run is answered only once all four have arrived: done in turn, they
  // would never finish. Made before the link, whose threads use them until
  // it is gone.
  std::mutex mutex;
  std::condition_variable arrived_cv;
  int arrived = 0;
  FakeGuiLink gui;
  gui.describe_in(home);
  gui.set_handler([&](const Json& request, int) -> std::vector<std::string> {
    std::unique_lock lock(mutex);
    ++arrived;
    arrived_cv.notify_all();
    bool all = arrived_cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived >= 4; });
    return {FakeGuiLink::ok(request, {{"output", all ? "together" : "alone"}})};
  });
  Server server(home);
  Json tabs = Json::array({"1", "2", "3", "4"});
  Json results = Json::parse(ok_text(call(server, "terminal_run_many", {{"tabIds", tabs}, {"command", "c"}})));
  ASSERT_EQ(results["results"].size(), 4u);
  for (const auto& entry : results["results"]) EXPECT_EQ(entry["output"], "together");
}

TEST(TerminalLink, ListingsPassOnAndOpenMarksTheNewTab) {
  TempHome home;
  FakeGuiLink gui;
  gui.describe_in(home);
  gui.set_handler([](const Json& request, int) -> std::vector<std::string> {
    const std::string method = request["method"];
    const uint64_t id = request["id"];
    if (method == "sessions.listOpen") {
      // Noise before the answer: not JSON, other ids, ids of other types.
      return {"not json", R"({"id":99,"ok":true,"result":"wrong"})",
              R"({"id":)" + std::to_string(id) + R"(.0,"ok":true,"result":"float"})",
              R"({"id":")" + std::to_string(id) + R"(","ok":true,"result":"string"})",
              R"({"id":-1,"ok":true,"result":"negative"})",
              R"({"ok":true,"id":)" + std::to_string(id) + R"(,"result":{"zeta":1,"alpha":[{"tabId":"t"}]}})" + "\r"};
    }
    if (method == "hosts.list") return {R"({"id":)" + std::to_string(id) + R"(,"ok":true})"};
    if (method == "session.open") {
      if (request["params"]["hostId"] == "h1") return {FakeGuiLink::ok(request, {{"tabId", "new-tab"}, {"connected", true}})};
      return {FakeGuiLink::ok(request, {{"connected", false}, {"message", "needs the user"}})};
    }
    return {FakeGuiLink::failure(request, "unexpected")};
  });
  Server server(home);
  EXPECT_EQ(ok_text(call(server, "terminal_sessions", {{"ignored", true}})),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    {\n      \"tabId\": \"t\"\n    }\n  ]\n}");
  EXPECT_EQ(ok_text(call(server, "terminal_hosts")), "{}");
  EXPECT_EQ(ok_text(call(server, "terminal_open", {{"hostId", "h1"}})),
            "{\n  \"tabId\": \"new-tab\",\n  \"connected\": true\n}");
  EXPECT_EQ(ok_text(call(server, "terminal_open", {{"hostId", "h2"}})),
            "{\n  \"connected\": false,\n  \"message\": \"needs the user\"\n}");
  auto attached = gui.requests("session.attach");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].message.dump(), R"({"method":"session.attach","params":{"tabId":"new-tab"},"id":2})");
  // The handshake is the first line of every connection.
  for (const auto& r : gui.received()) {
    if (!r.message.contains("method")) {
      EXPECT_EQ(r.message.dump(), R"({"token":"link-token","id":1})");
    }
  }
}

TEST(TerminalLink, KeptConnectionIsPingedAndReplacedWhenItFails) {
  TempHome home;
  FakeGuiLink gui;
  gui.describe_in(home);
  answer_runs(gui, {{"output", ""}});
  Server server(home);
  // What went over the kept connections: every connection that carried no run.
  auto kept_lines = [&] {
    std::set<int> runs;
    for (const auto& r : gui.requests("session.run")) runs.insert(r.connection);
    std::vector<std::string> lines;
    for (const auto& r : gui.received()) {
      if (!runs.contains(r.connection)) lines.push_back(std::to_string(r.connection) + " " + r.message.dump());
    }
    return lines;
  };
  ok_text(call(server, "terminal_run", {{"tabId", "t"}, {"command", "c"}}));
  ok_text(call(server, "terminal_run", {{"tabId", "t"}, {"command", "c"}}));
  EXPECT_EQ(kept_lines(), (std::vector<std::string>{
                              R"(1 {"token":"link-token","id":1})",
                              R"(1 {"method":"session.attach","params":{"tabId":"t"},"id":2})",
                              R"(1 {"method":"ping","params":{},"id":3})",
                          }));
  // A refused ping drops the kept connection; the tab is attached again on a new one.
  gui.refuse_pings(true);
  ok_text(call(server, "terminal_run", {{"tabId", "t"}, {"command", "c"}}));
  auto lines = kept_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], R"(1 {"method":"ping","params":{},"id":4})");
  EXPECT_TRUE(lines[4].ends_with(R"( {"token":"link-token","id":1})"));
  EXPECT_TRUE(lines[5].ends_with(R"( {"method":"session.attach","params":{"tabId":"t"},"id":2})"));
  EXPECT_EQ(lines[4].substr(0, 2), lines[5].substr(0, 2));
}

TEST(TerminalLink, FailuresReachTheAssistantAsText) {
  TempHome home;
  Server server(home);
  // No gui_control.json: every tool says how to turn the link on; run_many per tab.
  EXPECT_EQ(outcome(call(server, "terminal_sessions")), std::make_pair(kNotReachable, true));
  EXPECT_EQ(outcome(call(server, "terminal_run", {{"tabId", "t"}, {"command", "c"}})), std::make_pair(kNotReachable, true));
  // A run that reached no tab is a failure, whose text still has every entry.
  auto [many_text, many_failed] = outcome(call(server, "terminal_run_many", {{"tabIds", {"a", "b"}}, {"command", "c"}}));
  EXPECT_TRUE(many_failed);
  Json many = Json::parse(many_text);
  EXPECT_EQ(many["results"].size(), 2u);
  for (const auto& entry : many["results"]) EXPECT_EQ(entry["error"], kNotReachable);

  const std::pair<std::string, std::string> files[] = {
      {"{oops", "at line 1 column"},
      {R"({"port": 1})", "missing field `token` at line 1 column 11"},
      {R"({"token": "t", "port": 70000})", "invalid value: integer `70000`, expected u16 at line 1 column 28"},
      {R"({"token": 12345, "port": 1})", "invalid type: integer, expected a string at line 1 column 15"},
  };
  for (const auto& [text, message] : files) {
    home.write_file(".korvane/gui_control.json", text);
    auto [got, is_error] = outcome(call(server, "terminal_hosts"));
    EXPECT_TRUE(is_error);
    EXPECT_NE(got.find(message), std::string::npos) << got;
  }

  home.write_file(".korvane/gui_control.json",
                  Json{{"port", korvane::test::free_loopback_port()}, {"token", "t"}}.dump());
  EXPECT_EQ(outcome(call(server, "terminal_hosts")),
            std::make_pair(std::string("Connection refused (os error 111)"), true));

  FakeGuiLink gui;
  gui.describe_in(home, "wrong-token");
  EXPECT_EQ(outcome(call(server, "terminal_hosts")), std::make_pair(std::string("handshake rejected"), true));

  gui.describe_in(home);
  gui.set_handler([](const Json& request, int) -> std::vector<std::string> {
    const std::string id = std::to_string(request["id"].get<uint64_t>());
    if (request["method"] == "hosts.list") return {R"({"id":)" + id + R"(,"ok":1,"error":"not true"})"};
    if (request["method"] == "session.open") return {R"({"id":)" + id + R"(,"ok":false,"error":42})"};
    if (request["method"] == "session.run") return {R"({"id":)" + id + R"(,"ok":false,"error":""})"};
    return {"<close>"};
  });
  EXPECT_EQ(outcome(call(server, "terminal_hosts")), std::make_pair(std::string("not true"), true));
  EXPECT_EQ(outcome(call(server, "terminal_open", {{"hostId", "h"}})), std::make_pair(std::string("unknown error"), true));
  EXPECT_EQ(outcome(call(server, "terminal_run", {{"tabId", "t"}, {"command", "c"}})), std::make_pair(std::string(""), true));
  EXPECT_EQ(outcome(call(server, "terminal_sessions")), std::make_pair(std::string("connection closed"), true));
  auto finished = server.finish();
  EXPECT_EQ(finished.err.find("12345"), std::string::npos);
}

// The token goes only to a file that nobody but the user can have written:
// anything else is refused before the application is contacted.
TEST(TerminalLink, TokenIsSentOnlyFromAFileOnlyTheUserCanWrite) {
  TempHome home;
  FakeGuiLink gui;
  gui.set_handler([](const Json& request, int) -> std::vector<std::string> {
    return {FakeGuiLink::ok(request, Json::array())};
  });
  Server server(home);
  const std::filesystem::path file = home.path() / ".korvane/gui_control.json";
  auto refusal = [&](const std::string& reason) {
    return file.string() + " was not used because " + reason +
           ", so its token was not sent. It must be a regular file of yours that only you can write (chmod 600).";
  };
  gui.describe_in(home);
  for (auto [mode, reason] : {std::pair{0666, "its group or other users may write to it"},
                              std::pair{0620, "its group or other users may write to it"},
                              std::pair{0602, "its group or other users may write to it"}}) {
    std::filesystem::permissions(file, static_cast<std::filesystem::perms>(mode));
    EXPECT_EQ(outcome(call(server, "terminal_sessions")), std::make_pair(refusal(reason), true)) << mode;
  }
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(0600));
  const std::filesystem::path real = home.path() / "elsewhere.json";
  std::filesystem::rename(file, real);
  std::filesystem::create_symlink(real, file);
  EXPECT_EQ(outcome(call(server, "terminal_sessions")), std::make_pair(refusal("it is not a regular file"), true));
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(outcome(call(server, "terminal_sessions")), std::make_pair(refusal("it is not a regular file"), true));
  std::filesystem::remove(file);
  std::filesystem::rename(real, file);
  if (::geteuid() == 0) {  // only root can give the file away
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(outcome(call(server, "terminal_sessions")), std::make_pair(refusal("it belongs to another user"), true));
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(gui.received().empty()) << "the application heard from a refused file";

  EXPECT_EQ(ok_text(call(server, "terminal_sessions")), "[]");
  EXPECT_EQ(gui.received().size(), 2u);  // the handshake and the listing
}

// One tools/call that may take `wait` to be answered.
Json call_waiting(Server& server, const std::string& tool, const Json& arguments, std::chrono::seconds wait) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  return Json::parse(server.read_line(wait), nullptr, false);
}

// An application that takes the connection and never answers must not hold
// the server up: the wait is bounded, the tool says so, the connection is
// dropped and the next request is answered.
TEST(TerminalLink, SilentApplicationIsGivenUpOnAndDropped) {
  TempHome home;
  Server server(home);
  // A listener that is never served: connections complete in its backlog.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  home.write_file(".korvane/gui_control.json", Json{{"port", ntohs(addr.sin_port)}, {"token", "t"}}.dump());

  EXPECT_EQ(outcome(call_waiting(server, "terminal_sessions", Json::object(), std::chrono::seconds(60))),
            std::make_pair(std::string("the Korvane app did not answer within 10 seconds; the link connection was "
                                       "dropped"),
                           true));
  server.send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\n");
  EXPECT_EQ(Json::parse(server.read_line()), (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  // What the server sent is there, then the end: it closed its side.
  int conn = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string seen;
  char buffer[512];
  for (ssize_t n; (n = ::recv(conn, buffer, sizeof buffer, 0)) > 0;) seen.append(buffer, static_cast<size_t>(n));
  EXPECT_NE(seen.find(R"("token":"t")"), std::string::npos) << seen;
  ::close(conn);
  ::close(silent);

  // A run is given its own time limit and a margin.
  FakeGuiLink gui;
  gui.describe_in(home);
  gui.set_handler([](const Json&, int) { return std::vector<std::string>{}; });
  EXPECT_EQ(outcome(call_waiting(server, "terminal_run", {{"tabId", "t1"}, {"command", "sleep 99"}, {"timeoutSeconds", 5}},
                                 std::chrono::seconds(90))),
            std::make_pair(std::string("the Korvane app did not answer within 20 seconds; the link connection was "
                                       "dropped"),
                           true));
  server.send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})" "\n");
  EXPECT_EQ(Json::parse(server.read_line())["id"], 8);
}

// While it lives, this process and the programs it starts may have no more
// open files than an ordinary user's login session allows (1024): root's
// sessions may allow far more, under which a test that holds on to a
// descriptor per connection passes by luck.
class LoginFileLimit {
 public:
  LoginFileLimit() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~LoginFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  LoginFileLimit(const LoginFileLimit&) = delete;
  LoginFileLimit& operator=(const LoginFileLimit&) = delete;

 private:
  rlimit old_{};
};

// Calls whose waits for the application are raced against the call's stop,
// with each reply's time limit inside that race, the runs of terminal_run_many
// side by side: their groups complete on the server's several threads. Many
// of them, a third cancelled, against an application that answers late,
// fails or drops the link: every call not cancelled is answered, and the
// server ends as it should. Link connections come and go by the thousand,
// within the open files of an ordinary user.
TEST(TerminalLink, StoppableCallsSideBySideUnderLoad) {
  LoginFileLimit limit;
  TempHome home;
  std::atomic<unsigned> served{0};  // before the link, whose threads use it until it is gone
  FakeGuiLink gui;
  gui.describe_in(home);
  gui.set_handler([&](const Json& request, int) -> std::vector<std::string> {
    const unsigned n = served++;
    if (n % 11 == 5) return {"<close>"};
    if (n % 7 == 3) return {FakeGuiLink::failure(request, "not now")};
    ::usleep(n % 4 * 1000);
    return {FakeGuiLink::ok(request, {{"output", "done"}, {"exitCode", 0}})};
  });
  Server server(home);
  constexpr int kCalls = 1000;
  for (int id = 1; id <= kCalls; ++id) {
    Json tabs = Json::array();
    for (int t = 0; t < 2 + id % 7; ++t) tabs.push_back("tab" + std::to_string(t));
    const std::pair<std::string, Json> calls[] = {
        {"terminal_run", {{"tabId", "tab" + std::to_string(id % 5)}, {"command", "c"}}},
        {"terminal_run_many", {{"tabIds", tabs}, {"command", "c"}}},
        {"terminal_sessions", Json::object()},
        {"terminal_hosts", Json::object()},
    };
    const auto& [tool, arguments] = calls[id % 4];
    server.send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}}
                    .dump() +
                "\n");
    if (id % 3 != 0) {
      std::string line = server.read_line(std::chrono::seconds(120));
      Json reply = Json::parse(line, nullptr, false);
      ASSERT_FALSE(reply.is_discarded()) << "call " << id << ", " << tool << ": " << line;
      EXPECT_EQ(reply["id"], id) << line;
      EXPECT_TRUE(reply.contains("result")) << line;
      continue;
    }
    // Cancelled at once, or a moment later; a call that ended first is
    // answered before the ping.
    if (id % 2 == 0) ::usleep(static_cast<useconds_t>(id % 5) * 1000);
    server.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}}
                    .dump() +
                "\n" + Json{{"jsonrpc", "2.0"}, {"id", -id}, {"method", "ping"}}.dump() + "\n");
    for (int answered = 0;; ++answered) {
      std::string line = server.read_line(std::chrono::seconds(120));
      Json reply = Json::parse(line, nullptr, false);
      ASSERT_FALSE(reply.is_discarded()) << "call " << id << ", " << tool << " cancelled: " << line;
      if (reply["id"] == -id) break;
      ASSERT_EQ(reply["id"], id) << line;
      ASSERT_EQ(answered, 0) << line;
    }
  }
  auto finished = server.finish();
  EXPECT_EQ(finished.status, 0) << finished.err;
}

// A wait for the application raced against the call's stop ends with the
// answer, the stop, or what the wait threw; the last at once, not once a
// stop comes, which for a call nobody cancels is never.
TEST(UnlessStopped, AnswerStopOrTheWaitsFailure) {
  namespace asio = boost::asio;
  using korvane::mcp::ToolResult;
  enum class Wait { Answers, NeverEnds, Throws };
  struct Case {
    Wait wait;
    bool stopped;
    std::string outcome;
  };
  const Case cases[] = {
      {Wait::Answers, false, "answer"},
      {Wait::NeverEnds, true, "failed: [stopped waiting for the Korvane app: the client cancelled the call]"},
      {Wait::Throws, false, "threw: the link broke"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    korvane::mcp::CallStop stop(io.get_executor());
    if (c.stopped) stop.stop("the client cancelled the call");
    auto wait = [](Wait kind) -> asio::awaitable<ToolResult> {
      if (kind == Wait::Throws) throw std::runtime_error("the link broke");
      if (kind == Wait::NeverEnds) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
        co_await forever.async_wait(asio::use_awaitable);
      }
      co_return std::string("answer");
    };
    std::string outcome = "(not ended)";
    auto race = [&]() -> asio::awaitable<void> {
      try {
        auto result = co_await korvane::mcp::tools::unless_stopped(wait(c.wait), stop);
        outcome = result ? *result : "failed: " + result.error().message;
      } catch (const std::exception& e) {
        outcome = std::string("threw: ") + e.what();
      }
    };
    asio::co_spawn(io, race(), asio::detached);
    // Only what is ready runs: a race still waiting stays "(not ended)".
    while (io.poll() > 0) {
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

TEST(StripAnsi, SequencesAndControlCharacters) {
  using korvane::mcp::gui_control::strip_ansi;
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1;32mok\x1b[0m", "ok"},
      {"a\x1b]0;title\x07z", "az"},
      {"a\x1b]0;title\x1b\\z", "az"},
      {"a\tb\r\nc", "a\tb\r\nc"},
      {std::string("a\0b\x08\x07" "c", 6), "abc"},
      {"a\x7f", "a\x7f"},
      {"a\x1b[12", "a"},
      {"a\x1b]title", "a"},
      {"a\x1b(Bz", "aBz"},  // ESC and the byte after it only
      {"a\x1b", "a"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\x1b\xC3\xA9", "a\xEF\xBF\xBD"},  // ESC took the lead byte; its tail is replaced
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_ansi(in), out) << in;
}

}  // namespace
