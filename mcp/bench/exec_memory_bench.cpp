// What one command answer at the output cap costs korvane-mcp in resident
// memory: the real program, asked through ssh_exec against a loopback sshd,
// for commands that print 32 MiB. For each: the size of the reply line, the
// peak resident memory while answering it (above the idle server) against
// that size, and what stays resident once it is answered; then what request
// lines an assistant could send to wear it down cost it (peak memory and CPU
// for lines of 200 MiB, of many values, of many distinct keys); then what
// stays after several answers at the cap in a row.
// Options: --repeat N answers in a row at the end (6), --server PATH of the
// program to measure (the korvane-mcp of this build; measure a Release one).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "support/mcp_process.h"
#include "support/sshd_server.h"

namespace {

using korvane::mcp::test::TempHome;

// A field of /proc/<pid>/status in KiB: VmRSS now, VmHWM the peak.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// CPU time the process has used so far, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Starts counting the peak afresh (Linux: "5" resets VmHWM).
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The server on two pipes, its notes dropped, HOME at `home`.
class Client {
 public:
  Client(const std::string& program, const TempHome& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::string home_env = "HOME=" + home.path().string(), path_env = "PATH=/usr/bin:/bin";
    char* env[] = {home_env.data(), path_env.data(), nullptr};
    pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(null, 2) < 0) _exit(126);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execle(program.c_str(), program.c_str(), nullptr, env);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }

  // Sends one request and reads its reply line, keeping only its size and
  // first bytes.
  size_t ask(const nlohmann::json& request, std::string* start = nullptr) {
    return ask_line(request.dump() + "\n", start);
  }

  // The same for a request line as written, LF included.
  size_t ask_line(std::string_view line, std::string* start = nullptr) {
    while (!line.empty()) {
      ssize_t n = write(in_, line.data(), line.size());
      if (n <= 0) std::abort();
      line.remove_prefix(static_cast<size_t>(n));
    }
    size_t size = 0;
    char buffer[65536];
    for (;;) {
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        std::fprintf(stderr, "the server ended\n");
        std::exit(1);
      }
      if (start && start->size() < 200) start->append(buffer, std::min<size_t>(n, 200));
      size += static_cast<size_t>(n);
      if (buffer[n - 1] == '\n') return size;
    }
  }

  size_t exec(const std::string& command, std::string* start = nullptr) {
    return ask({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                {"params", {{"name", "ssh_exec"}, {"arguments", {{"host", "box"}, {"command", command}}}}}},
               start);
  }

  // Once the ping is answered, the answer before it has been let go.
  void settle() { ask({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}); }

  pid_t pid;

 private:
  int in_, out_;
};

}  // namespace

int main(int argc, char** argv) {
  int repeat = 6;
  std::string program = KORVANE_MCP;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--server")) program = argv[i + 1];
  }
  korvane::test::KeyedSshd sshd;
  TempHome home;
  home.write_file("id", sshd.key);
  nlohmann::json host = {{"id", "box"}, {"hostname", "127.0.0.1"}, {"port", sshd.server.port()},
                         {"username", sshd.server.user()},
                         {"auth", {{"type", "key"}, {"key_path", (home.path() / "id").string()}}}};
  home.write_inventory(nlohmann::json{{"hosts", {host}}}.dump());
  Client client(program, home);
  std::string warm;
  client.exec("echo warm", &warm);
  if (warm.find("warm\\n") == std::string::npos) {
    std::fprintf(stderr, "could not run a command: %s\n", warm.c_str());
    return 1;
  }
  client.settle();
  const long idle = status_kib(client.pid, "VmRSS");
  std::printf("idle server: %ld KiB resident\n", idle);

  const std::string a = "head -c 33554432 /dev/zero | tr '\\0' a";
  const std::string b = "head -c 33554432 /dev/zero | tr '\\0' b";
  const std::pair<const char*, std::string> cases[] = {
      {"32 MiB of text", a},
      {"32 MiB of text on each output, exit 1", a + "; " + b + " >&2; exit 1"},
      {"32 MiB of random bytes", "head -c 33554432 /dev/urandom"},
  };
  for (const auto& [name, command] : cases) {
    reset_peak(client.pid);
    const size_t reply = client.exec(command);
    const long peak = status_kib(client.pid, "VmHWM") - idle;
    client.settle();
    const long left = status_kib(client.pid, "VmRSS") - idle;
    std::printf("%-40s reply %6.1f MiB  peak %6.1f MiB (%.2f x reply)  left over %6.1f MiB\n", name,
                reply / 1048576.0, peak / 1024.0, peak * 1024.0 / reply, left / 1024.0);
  }
  // Hostile request lines: what each costs the server in peak memory (above
  // the idle server) and CPU, and what it answers.
  const auto ping_with = [](const std::string& params, size_t count) {
    std::string line = R"({"id":3,"method":"ping","params":)" + params.substr(0, 1);
    line.reserve(line.size() + count * (params.size() - 1) + 8);
    for (size_t i = 0; i < count; ++i) {
      line += (params[0] == '{' ? "\"k" + std::to_string(i) + "\":0" : std::string("0"));
      line += i + 1 < count ? "," : "";
    }
    return line + (params[0] == '{' ? "}}\n" : "]}\n");
  };
  const auto put_of = [](size_t bytes) {
    return R"({"id":4,"method":"tools/call","params":{"name":"sftp_put","arguments":{"host":"none","path":"/tmp/x",)"
           R"("content":")" + std::string(bytes, 'a') + "\"}}}\n";
  };
  const std::pair<std::string, std::string> lines[] = {
      {"ping, params [0,0,...] of 200 MiB", ping_with("[", 100u << 20)},
      {"ping, params of distinct keys, 200 MiB", ping_with("{", 200u << 20 >> 4)},
      {"ping, params [0,0,...] of 60 MiB", ping_with("[", 30u << 20)},
      {"ping, params of distinct keys, 60 MiB", ping_with("{", 60u << 20 >> 4)},
      {"ping, params of 40k distinct keys", ping_with("{", 40000)},
      {"ping, params of 80k distinct keys", ping_with("{", 80000)},
      {"ping, params of 160k distinct keys", ping_with("{", 160000)},
      {"ping, params of 320k distinct keys", ping_with("{", 320000)},
      {"ping, params of 900k distinct keys", ping_with("{", 900000)},
      {"sftp_put of 60 MiB of text (unknown host)", put_of(60u << 20)},
  };
  for (const auto& [name, line] : lines) {
    reset_peak(client.pid);
    const double cpu = cpu_seconds(client.pid);
    std::string answer;
    client.ask_line(line, &answer);
    answer = answer.substr(0, answer.find('\n'));
    const long peak = status_kib(client.pid, "VmHWM") - idle;
    const double used = cpu_seconds(client.pid) - cpu;
    client.settle();
    std::printf("%-42s line %6.1f MiB  peak %7.1f MiB (%.2f x line)  CPU %6.2f s  %.70s\n", name.c_str(),
                line.size() / 1048576.0, peak / 1024.0, peak * 1024.0 / static_cast<double>(line.size()), used,
                answer.c_str());
  }

  for (int i = 0; i < repeat; ++i) client.exec(std::get<1>(cases[2]));
  client.settle();
  std::printf("left over after %d more answers of random bytes: %.1f MiB\n", repeat,
              (status_kib(client.pid, "VmRSS") - idle) / 1024.0);
  return 0;
}
