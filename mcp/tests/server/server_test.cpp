// The real korvane-mcp program, spawned with HOME pointed at a temporary
// directory, fed request lines and judged by the exact bytes it writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_process.h"

namespace {

using namespace korvane::mcp::test;
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const char* kInventory = R"({"hosts": [
  {"id": "web", "name": "Web — prod", "hostname": "10.0.0.5", "port": 2222, "username": "deploy",
   "auth": {"type": "password", "password": "hunter2-secret"}},
  {"id": "db", "hostname": "db.internal", "username": "root",
   "auth": {"type": "key", "key_path": "~/.ssh/id_ed25519", "passphrase": "pass-secret"},
   "cmd_policy": "allowlist", "cmd_allow": ["uptime"]}
]})";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Server, AnswersEachMethodWithExactBytes) {
  TempHome home;
  home.write_inventory(kInventory);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
       R"("serverInfo":{"name":"korvane","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":"abc","method":"ping"})", R"({"jsonrpc":"2.0","id":"abc","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {R"({"id":{"k":[1]},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})", R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      // Numbers a JSON value holds only approximately come back as written,
      // so that the client can match the reply.
      {R"({"id":123456789012345678901234567890,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":{}})"},
      {R"({"id":-18446744073709551616,"method":"ping"})", R"({"jsonrpc":"2.0","id":-18446744073709551616,"result":{}})"},
      {R"({"id": 1.50 ,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {R"({"id":1E+2,"method":"p"})", R"({"jsonrpc":"2.0","id":1E+2,"error":{"code":-32601,"message":"method not found: p"}})"},
      {R"({"id":1.5,"x":{"id":2.5},"id":0.30000000000000001,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":0.30000000000000001,"result":{}})"},
      // Beyond what a double holds: still answered, the id as written.
      {R"({"id":1e400,"method":"ping"})", R"({"jsonrpc":"2.0","id":1e400,"result":{}})"},
      {R"({"id": -1E+400 ,"method":"ping"})", R"({"jsonrpc":"2.0","id":-1E+400,"result":{}})"},
      {R"({"id":1e400,"id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      // A repeated key keeps its first place and its last value.
      {R"({"id":{"z":1,"a":2,"z":3},"method":"ping"})", R"({"jsonrpc":"2.0","id":{"z":3,"a":2},"result":{}})"},
      {R"({"id":1})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"id":1,"method":7})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})"},
      {R"({"id":1,"method":"Ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: Ping"}})"},
      {R"({"id":1,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing params"}})"},
      {R"({"id":1,"method":"tools/call","params":null})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool name"}})"},
      {R"({"id":1,"method":"tools/call","params":["hosts_list"]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool name"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":42}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool name"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"Session_list"}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: Session_list"}})"},
      {R"({"id":1,"method":"tools/call","params":{"name":"hosts_list "}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: hosts_list "}})"},
      {R"({"id":2,"method":"tools/call","params":{"name":"session_list"}})",
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\n  \"sessions\": []\n}"}],)"
       R"("isError":false}})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"hosts_list","arguments":null}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\n  \"hosts\": [\n    {\n      )"
       R"(\"id\": \"web\",\n      \"name\": \"Web — prod\",\n      \"hostname\": \"10.0.0.5\",\n      \"port\": )"
       R"(2222,\n      \"username\": \"deploy\",\n      \"auth\": \"password\"\n    },\n    {\n      \"id\": )"
       R"(\"db\",\n      \"name\": \"db.internal\",\n      \"hostname\": \"db.internal\",\n      \"port\": 22,\n )"
       R"(     \"username\": \"root\",\n      \"auth\": \"key\"\n    }\n  ]\n}"}],"isError":false}})"},
  };
  Server server(home);
  for (const auto& [request, reply] : cases) {
    server.send(request + "\n");
    EXPECT_EQ(server.read_line(), reply + "\n") << request;
  }
  auto f = server.finish();
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.status, 0);
}

TEST(Server, ListsTheWholeCatalogueTwiceAlike) {
  TempHome home;
  std::string expected = R"({"jsonrpc":"2.0","id":1,"result":{"tools":)" + read_file(KORVANE_EXPECTED_CATALOGUE) + "}}\n";
  auto f = run(home, "{\"id\":1,\"method\":\"tools/list\"}\n{\"id\":1,\"method\":\"tools/list\"}\n");
  EXPECT_EQ(f.out, expected + expected);
}

TEST(Server, SkipsWhatItMustNotAnswerAndGoesOn) {
  TempHome home;
  std::string input =
      "\n"
      " \t \r\n"                                                   // blank lines
      "\xE2\x80\x83{\"id\":1,\"method\":\"ping\"}\xC2\xA0\r\n"      // Unicode spaces around, CR LF
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"method\":\"tools/call\",\"params\":{\"name\":\"generate_password\"}}\n"  // no id: nothing runs
      "[{\"id\":9,\"method\":\"ping\"}]\n"                          // a batch is not handled
      "42\n\"ping\"\n"
      "{\"id\":2,\"method\":\"ping\"} {\"id\":3}\n"                 // two values
      "{\"id\":2,\"method\":\"ping\"\n"                             // cut short
      + std::string(127, '[') + std::string(127, ']') + "\n"        // deepest nesting allowed: no object
      + "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}\n"  // one level too deep
      + "{\"id\":4,\"method\":\"ping\"}";                           // last line without LF
  auto f = run(home, input);
  EXPECT_EQ(f.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
  EXPECT_EQ(f.status, 0);
  // Three lines were not JSON: each is noted, the deep one naming the limit.
  size_t notes = 0;
  for (size_t at = 0; (at = f.err.find("korvane-mcp: bad JSON: ", at)) != std::string::npos; ++at) ++notes;
  EXPECT_EQ(notes, 3u) << f.err;
  EXPECT_NE(f.err.find("nesting deeper than 127"), std::string::npos) << f.err;
}

TEST(Server, LineThatIsNotUtf8IsAParseErrorAndTheServerGoesOn) {
  TempHome home;
  auto f = run(home, "{\"id\":1,\"method\":\"p\xFFing\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  EXPECT_EQ(f.out,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error: the line is not "
            "valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 19)\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  EXPECT_EQ(f.status, 0);
}

// Lines an assistant could send to wear the server down: each costs about
// what reading it costs, and the server goes on serving.
TEST(Server, HostileLinesAreAnsweredAndTheServerGoesOn) {
  TempHome home;
  Server server(home);
  // Many distinct keys: an object is built in time linear in its size.
  std::string keys = R"({"id":1,"method":"ping","params":{)";
  for (int i = 0; i < 300000; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  keys.back() = '}';
  server.send(keys + "}\n");
  EXPECT_EQ(server.read_line(std::chrono::seconds(120)), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");

  // A line longer than a request may be is answered without being held.
  std::string long_line = R"({"id":2,"method":"tools/call","params":{"name":"sftp_put","arguments":{"content":")";
  long_line += std::string(64 << 20, 'a') + "\"}}}\n";
  server.send(long_line);
  EXPECT_EQ(server.read_line(std::chrono::seconds(120)),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"request line longer "
            "than 64 MiB: skipped\"}}\n");

  // Values by the million: refused once there are too many.
  std::string values = R"({"id":3,"method":"ping","params":[)";
  for (int i = 0; i < 1000000; ++i) values += "0,";
  server.send(values + "0]}\n");
  EXPECT_EQ(server.read_line(std::chrono::seconds(120)),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"request holds more "
            "than 1000000 JSON values\"}}\n");

  server.send("{\"id\":4,\"method\":\"ping\"}\n");
  EXPECT_EQ(server.read_line(), "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
  EXPECT_EQ(server.finish().status, 0);
}

// The inventory is read only when it is a regular file: a FIFO without a
// writer neither holds the start nor keeps the server from ending.
TEST(Server, InventoryThatIsAFifoIsNotWaitedFor) {
  TempHome home;
  home.write_inventory("{}");
  const fs::path path = home.path() / ".korvane" / "mcp_hosts.json";
  fs::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  auto f = run(home, "{\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(f.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "korvane-mcp: inventory not loaded yet: not a regular file\n");
}

TEST(Server, StartLineAndEndOfInput) {
  TempHome home;
  auto f = run(home, "");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.status, 0);
  std::string path = (home.path() / ".korvane" / "mcp_hosts.json").string();
  EXPECT_EQ(f.err, "korvane-mcp: no inventory at " + path + " (create it to expose hosts)\n"
                   "korvane-mcp: started with 0 host(s)\n");

  // A file that holds a password and that others may read is warned of.
  home.write_inventory(kInventory);
  fs::permissions(path, fs::perms(0644));
  EXPECT_EQ(run(home, "").err, "korvane-mcp: started with 2 host(s)\nkorvane-mcp: warning: " + path +
                                   " holds passwords or key passphrases and other users may read it; make it yours "
                                   "alone: chmod 600 " + path + "\n");
  fs::permissions(path, fs::perms(0600));
  EXPECT_EQ(run(home, "").err, "korvane-mcp: started with 2 host(s)\n");

  home.write_inventory(R"({"hosts": [{"id": "x", "hostname": "h", "username": "u",
    "auth": {"type": "password", "password": 123456789}}]})");
  f = run(home, "");
  EXPECT_EQ(f.err, "korvane-mcp: inventory not loaded yet: invalid " + path +
                       ": invalid type: integer, expected a string at line 2 column 54\n");
  EXPECT_EQ(f.err.find("123456789"), std::string::npos);
}

TEST(Server, ReadsTheInventoryAgainForEveryToolCall) {
  TempHome home;
  Server server(home);
  const std::string call = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"hosts_list\"}}\n";
  server.send(call);
  EXPECT_EQ(server.read_line(),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\n  \\\"hosts\\\": "
            "[]\\n}\"}],\"isError\":false}}\n");
  home.write_inventory(R"({"hosts":[{"id":"new","hostname":"h","username":"u","auth":{"type":"agent"}}]})");
  server.send(call);
  EXPECT_NE(server.read_line().find("\\\"id\\\": \\\"new\\\""), std::string::npos);
  // A broken file counts as an empty inventory for the call, without a
  // note, and the listing says why there are no hosts.
  home.write_inventory("{\"hosts\": [],}");
  server.send(call);
  const std::string path = (home.path() / ".korvane" / "mcp_hosts.json").string();
  Json reply = Json::parse(server.read_line());
  EXPECT_EQ(reply["result"]["isError"], true);
  const std::string text = reply["result"]["content"][0]["text"];
  EXPECT_TRUE(text.starts_with("no hosts: the host inventory could not be read: invalid " + path + ": ")) << text;
  EXPECT_TRUE(text.ends_with(" at line 1 column 14")) << text;
  // So does the refusal of a host that is not there.
  server.send("{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"ssh_exec\",\"arguments\":"
              "{\"host\":\"web\",\"command\":\"true\"}}}\n");
  reply = Json::parse(server.read_line());
  EXPECT_EQ(reply["error"]["message"], "unknown host id: web (the host inventory could not be read: " +
                                           text.substr(std::string("no hosts: the host inventory could not be read: ").size()) + ")");
  auto f = server.finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err.find("could not be read"), std::string::npos);
  // The missing-file note came at start-up and at the first call only.
  size_t notes = 0;
  for (size_t at = 0; (at = f.err.find("no inventory at", at)) != std::string::npos; ++at) ++notes;
  EXPECT_EQ(notes, 2u) << f.err;
}

TEST(Server, GeneratedPasswordsFollowTheLengthRule) {
  TempHome home;
  Server server(home);
  const std::pair<std::string, size_t> cases[] = {
      {"", 20}, {",\"arguments\":{}", 20}, {",\"arguments\":{\"length\":5}", 8},
      {",\"arguments\":{\"length\":64}", 64}, {",\"arguments\":{\"length\":1000}", 128},
      {",\"arguments\":{\"length\":-1}", 20}, {",\"arguments\":{\"length\":30.0}", 20},
      {",\"arguments\":{\"length\":\"30\"}", 20}, {",\"arguments\":{\"length\":18446744073709551615}", 128},
  };
  for (const auto& [arguments, length] : cases) {
    server.send("{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"generate_password\"" + arguments + "}}\n");
    std::string line = server.read_line();
    const std::string head =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\n  \\\"password\\\": \\\"";
    const std::string tail = "\\\"\\n}\"}],\"isError\":false}}\n";
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
    std::string escaped = line.substr(head.size(), line.size() - head.size() - tail.size());
    // The alphabet holds neither quote nor backslash: the JSON text is the password itself.
    EXPECT_EQ(escaped.size(), length) << arguments << " " << escaped;
  }
  EXPECT_EQ(server.finish().status, 0);
}

TEST(Server, ClosedOutputEndsTheProgramQuietly) {
  TempHome home;
  Server server(home, /*stdout_closed=*/true);
  server.send("{\"id\":1,\"method\":\"ping\"}\n");
  auto f = server.finish();
  EXPECT_EQ(f.status, 0) << f.err;  // not killed by SIGPIPE
}

// The input ends while calls are still being served, or right after the last
// reply, so the server ends as soon as it has answered, while the task that
// served the last call, or the thread that wrote its answer, may still be
// finishing. Time after time, several servers at once, each ends cleanly with
// every answer written.
TEST(Server, EndsCleanlyWhenItsInputEndsDuringOrRightAfterItsLastReplies) {
  TempHome home;
  const std::string requests = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hosts_list"}})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"
                               "\n"
                               R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                               "\n";
  constexpr int kAtOnce = 8;
  constexpr int kRunsEach = 12;
  auto runs = [&](int runner) {
    for (int k = 0; k < kRunsEach; ++k) {
      Server server(home);
      server.send(requests);
      std::string out;
      // Every other run closes the input only once every reply has come.
      if ((runner + k) % 2 == 0) {
        for (int i = 0; i < 4; ++i) out += server.read_line();
      }
      auto f = server.finish();
      out += f.out;
      EXPECT_EQ(f.status, 0) << f.err;
      std::vector<int> ids;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        const Json reply = Json::parse(line, nullptr, false);
        const bool numbered = reply.is_object() && reply.contains("id") && reply["id"].is_number_integer();
        ids.push_back(numbered ? reply["id"].get<int>() : -1);
      }
      EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4})) << out;
    }
  };
  // Each runner starts and ends its own servers: a server dies with the
  // thread that started it.
  std::vector<std::thread> runners;
  for (int r = 0; r < kAtOnce; ++r) runners.emplace_back(runs, r);
  for (auto& runner : runners) runner.join();
}

// Exit status and note of the server started as an unprivileged user who may
// have at most `processes` processes and threads.
std::pair<int, std::string> run_with_process_limit(const TempHome& home, rlim_t processes) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe"};
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = start_server(home, null_fd, null_fd, err[1], processes);
  close(err[1]);
  close(null_fd);
  if (pid < 0) {
    close(err[0]);
    return {-1, "not started"};
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), text};
}

TEST(Server, WithoutThreadsThereIsNoRuntime) {
  // Root is exempt from the process limit, so the server runs as nobody.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start the server as an unprivileged user";
  TempHome home;
  // No thread at all, and the first thread but not the second.
  for (rlim_t processes : {0, 2}) {
    auto [status, text] = run_with_process_limit(home, processes);
    EXPECT_EQ(status, 101) << text;
    EXPECT_EQ(text, "Failed building the Runtime: Resource temporarily unavailable\n");
  }
}

}  // namespace
