#include "db_anchors.h"

#include <glob.h>

#include <algorithm>
#include <sstream>

#include "db/servers.h"

namespace korvane::bench {

namespace {

// Printed by psql itself after an answer, without asking the server.
constexpr const char* kPsqlDone = "@@answered@@\n";
// What redis-cli's own `clear` writes at once, after the reply before it.
constexpr const char* kClearScreen = "\x1b[H\x1b[2J";

}  // namespace

std::string psql_program() {
  glob_t found{};
  std::string psql = "/usr/bin/psql";
  if (glob("/usr/lib/postgresql/*/bin/psql", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    psql = found.gl_pathv[found.gl_pathc - 1];
  globfree(&found);
  return psql;
}

Psql::Psql(uint16_t port)
    : client_("psql",
              {psql_program(), "-X", "-q", "-A", "-t", "-h", "127.0.0.1", "-p", std::to_string(port), "-U",
               test::kDbUser, "-d", "app"},
              {std::string("PGPASSWORD=") + test::kDbPassword}) {
  // psql signs in before it reads a line: this waits for the sign-in.
  client_.ask(std::string("\\echo ") + kPsqlDone, printed(kPsqlDone));
}

void Psql::run(const std::string& line) {
  const std::string out = client_.ask(line + "\n\\echo " + kPsqlDone, printed(kPsqlDone));
  if (out.find("ERROR:") != std::string::npos) client_.fail(line + ": " + out);
}

MariadbClient::MariadbClient(uint16_t port)
    // Each statement echoed and closed by its timing line (-vvv), written
    // out at once (-n), the session going on past an error (-f) so that
    // the error is shown rather than the end of the output.
    : client_("mariadb", {"mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(port), "-u",
                          test::kDbUser, std::string("--password=") + test::kDbPassword, "-D", "app", "-B", "-n",
                          "-f", "-vvv"}) {
  // mariadb signs in before it reads a line: this waits for the sign-in.
  run("select 1");
}

void MariadbClient::run(const std::string& statement) {
  const std::string out = client_.ask(statement + ";\n", [](const std::string& seen) {
    return seen.find(" sec)\n") != std::string::npos || seen.find("ERROR ") != std::string::npos;
  });
  if (out.find("ERROR ") != std::string::npos) client_.fail(statement + ": " + out);
}

RedisCli::RedisCli(uint16_t port)
    : client_("redis-cli", {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port), "--no-auth-warning", "-a",
                            test::kDbPassword}) {
  // redis-cli connects and signs in before it reads a line.
  client_.ask("clear\n", printed(kClearScreen));
}

std::vector<std::string> RedisCli::run(const std::string& command) {
  std::string out = client_.ask(command + "\nclear\n", printed(kClearScreen));
  out.resize(out.find(kClearScreen));
  for (const char* refusal : {"ERR ", "WRONGTYPE ", "NOAUTH ", "NOPERM "}) {
    if (out.rfind(refusal, 0) == 0) client_.fail(command + ": " + out);
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

CurlCost curl_kept_alive(const std::vector<CurlRequest>& requests, const std::vector<std::string>& common) {
  std::vector<std::string> argv{"curl"};
  for (int time = 0; time < 2; ++time) {
    for (const CurlRequest& r : requests) {
      if (argv.size() > 1) argv.push_back("--next");
      argv.insert(argv.end(), {"-s", "-S", "-o", "/dev/null", "-w", "%{time_total} %{num_connects} %{http_code}\\n"});
      argv.insert(argv.end(), common.begin(), common.end());
      argv.insert(argv.end(), r.options.begin(), r.options.end());
      argv.push_back(r.url);
    }
  }
  // Its figures printed as this program reads them, whatever the host's locale.
  InteractiveClient curl("curl", argv, {"LC_ALL=C"});
  const size_t lines = 2 * requests.size();
  const std::string out = curl.read_until([lines](const std::string& seen) {
    return size_t(std::count(seen.begin(), seen.end(), '\n')) >= lines;
  });
  std::istringstream in(out);
  CurlCost second;
  for (size_t i = 0; i < lines; ++i) {
    double seconds = 0;
    uint64_t connections = 0;
    int status = 0;
    if (!(in >> seconds >> connections >> status) || status < 200 || status > 299) curl.fail("it was answered: " + out);
    if (i < requests.size()) continue;
    second.ms += seconds * 1000;
    second.connections += connections;
  }
  return second;
}

}  // namespace korvane::bench
