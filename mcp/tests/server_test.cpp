// The real korvane-mcp program, spawned with HOME pointed at a temporary
// directory, fed request lines and judged by the exact bytes it writes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A home directory of its own, with or without an inventory.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (fs::temp_directory_path() / "korvane-mcp-test-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~TempHome() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }
  void write_inventory(const std::string& text) const {
    fs::create_directories(dir_ / ".korvane");
    std::ofstream(dir_ / ".korvane" / "mcp_hosts.json") << text;
  }

 private:
  fs::path dir_;
};

struct Finished {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -signal
};

// Starts korvane-mcp on the given standard streams. The child dies with the
// test and keeps none of the test's other descriptors, so a server that
// hangs can never outlive the test nor hold what the test runner holds. With
// a process limit it runs as nobody, whom that limit binds.
pid_t start_server(const TempHome& home, int in, int out, int err, std::optional<rlim_t> process_limit = {}) {
  std::vector<std::string> env_text = {"HOME=" + home.path().string(), "PATH=/usr/bin:/bin"};
  if (process_limit) {
    env_text.push_back("ASAN_OPTIONS=detect_leaks=0");  // the leak checker needs a thread
  } else if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env_text.push_back(std::string("ASAN_OPTIONS=") + asan);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  char program[] = KORVANE_MCP;
  char* argv[] = {program, nullptr};
  const rlimit limit{process_limit.value_or(0), process_limit.value_or(0)};
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    close_range(3, ~0U, 0);
    if (process_limit && (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &limit) != 0)) {
      _exit(126);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execve(program, argv, env.data());
    _exit(127);
  }
  return pid;
}

// The server as a child process on three pipes.
class Server {
 public:
  // `stdout_closed`: the reading end of standard output is gone from the start.
  explicit Server(const TempHome& home, bool stdout_closed = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = start_server(home, in[0], out[1], err[1]);
    EXPECT_GT(pid_, 0);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (stdout_closed) {
      close(out_);
      out_ = -1;
    }
  }

  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(in_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One reply line (with its LF), waiting up to 20 s.
  std::string read_line() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto lf = pending_.find('\n'); lf != std::string::npos) {
        std::string line = pending_.substr(0, lf + 1);
        pending_.erase(0, lf + 1);
        return line;
      }
      if (!read_some(out_, pending_, deadline)) return "(no reply) " + pending_;
    }
  }

  // Closes standard input and collects everything until the program ends;
  // a program still running after 60 s is killed and the test fails.
  Finished finish() {
    close(in_);
    in_ = -1;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    Finished f;
    f.out = pending_;
    while (out_ >= 0 && read_some(out_, f.out, deadline)) {
    }
    while (read_some(err_, f.err, deadline)) {
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the server did not end";
      kill(pid_, SIGKILL);
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return f;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Appends what `fd` offers; false at its end or at the deadline.
  static bool read_some(int fd, std::string& to, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    to.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string pending_;
};

Finished run(const TempHome& home, std::string_view input) {
  Server server(home);
  server.send(input);
  return server.finish();
}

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
       R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"the tool session_list is not )"
       R"(available in this build"}],"isError":true}})"},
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

TEST(Server, StartLineAndEndOfInput) {
  TempHome home;
  auto f = run(home, "");
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.status, 0);
  std::string path = (home.path() / ".korvane" / "mcp_hosts.json").string();
  EXPECT_EQ(f.err, "korvane-mcp: no inventory at " + path + " (create it to expose hosts)\n"
                   "korvane-mcp: started with 0 host(s)\n");

  home.write_inventory(kInventory);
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
  // A broken file counts as an empty inventory for the call, without a note.
  home.write_inventory("{oops");
  server.send(call);
  EXPECT_NE(server.read_line().find("\\\"hosts\\\": []"), std::string::npos);
  auto f = server.finish();
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err.find("oops"), std::string::npos);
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

// Exit status and note of the server started as an unprivileged user who may
// have at most `processes` processes and threads.
std::pair<int, std::string> run_with_process_limit(const TempHome& home, rlim_t processes) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe"};
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = start_server(home, null_fd, null_fd, err[1], processes);
  close(err[1]);
  close(null_fd);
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
