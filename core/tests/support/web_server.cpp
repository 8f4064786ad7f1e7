#include "support/web_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "support/sshd_server.h"

namespace korvane::test {

WebServer::WebServer(std::filesystem::path root) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    int null_fd = ::open("/dev/null", O_RDWR);  // not a line per request in the test's output
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  // Port 0 lets the system pick; the server's first line names the port:
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ...".
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) line.push_back(c);
  ::close(out[0]);
  size_t at = line.find(" port ");
  if (at == std::string::npos) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("http.server did not start: " + line);
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(at + 6)));
}

WebServer::~WebServer() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::vector<std::string> download_at_once(const std::string& url, const std::string& curl_options, int count,
                                          const std::filesystem::path& expected) {
  TempDir dir;
  std::string want = shell_quote(expected.string());
  std::ostringstream script;
  script << "cd " << shell_quote(dir.path().string()) << " && for i in $(seq " << count << "); do ("
         << "curl -sS --max-time 300 " << curl_options << " -o $i " << shell_quote(url) << " 2>/dev/null; s=$?; "
         << "if [ $s -ne 0 ] || ! cmp -s $i " << want << "; then "
         << "echo \"download $i: curl exit $s, $(stat -c %s $i 2>/dev/null || echo 0) bytes of "
         << "$(stat -c %s " << want << "), $(cmp -s $i " << want << " && echo same || echo differ)\"; fi"
         << ") & done; wait";
  CommandResult r = run_command(script.str());
  std::vector<std::string> failures;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) failures.push_back(line);
  return failures;
}

}  // namespace korvane::test
