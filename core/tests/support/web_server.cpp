/*
 * Starts Python's http.server on a port the system picks and learns that port from the server's
 * log, and runs many curl downloads at once, checking each against an expected file. The
 * constructor depends on `log_dir_` being built before `server_`, since the server's log goes into
 * that directory. It then reads the log every 10 ms for up to 60 seconds. `download_at_once` puts
 * all downloads into one shell script and gets back only the lines for downloads that failed.
 */
#include "support/web_server.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/sshd_server.h"

namespace korvane::test {

WebServer::WebServer(const std::filesystem::path& root)
    : server_({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", root.string()},
              log_dir_.path() / "http.log") {
  // Port 0 lets the system pick; the server's first line names the port:
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ...".
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string log = read_text(log_dir_.path() / "http.log");
    const size_t at = log.find(" port ");
    // The line counts only once its newline has arrived, because a half-written port such as "412"
    // would parse. With "port 41234 (http", `at + 6` points at "41234", and `stoi` stops at the
    // space.
    if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(log.substr(at + 6)));
      return;
    }
    // A server that exits early fails at once instead of after the full wait. The error carries
    // whatever the log holds.
    if (server_.exited() || std::chrono::steady_clock::now() >= give_up)
      throw std::runtime_error("http.server did not start: " + log);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> download_at_once(const std::string& url, const std::string& curl_options, int count,
                                          const std::filesystem::path& expected) {
  TempDir dir;
  std::string want = shell_quote(expected.string());
  std::ostringstream script;
  // Each download runs in its own background subshell and writes a file named 1 to `count` in
  // `dir`. It prints only when curl fails or the bytes differ, and `wait` holds the script until
  // every download has ended.
  script << "cd " << shell_quote(dir.path().string()) << " && for i in $(seq " << count << "); do ("
         << "curl -sS --max-time 300 " << curl_options << " -o $i " << shell_quote(url) << " 2>/dev/null; s=$?; "
         << "if [ $s -ne 0 ] || ! cmp -s $i " << want << "; then "
         << "echo \"download $i: curl exit $s, $(stat -c %s $i 2>/dev/null || echo 0) bytes of "
         << "$(stat -c %s " << want << "), $(cmp -s $i " << want << " && echo same || echo differ)\"; fi"
         << ") & done; wait";
  CommandResult r = run_command(script.str());
  std::vector<std::string> failures;
  std::istringstream lines(r.output);
  // The exit status is not used. Each printed line stands for one failed download.
  for (std::string line; std::getline(lines, line);) failures.push_back(line);
  return failures;
}

}  // namespace korvane::test
