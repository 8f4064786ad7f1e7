// CPU time of one call of the HTTP engines over HTTPS on loopback: 100
// trivial searches on one Elasticsearch handle through the exports, and the
// same requests sent by the engines' HTTP client alone, with the certificate
// checked ("verify-full") and unchecked ("require"), against a scripted
// server that keeps connections, in a child process so that its work is not
// counted. Beside them curl keep-alive makes the same requests
// in one process with the same trusted-certificates file (the system's
// authorities and the test one): its CPU for 1,001 requests less that for
// one, per request. A plain program that prints milliseconds per call.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/db_calls.h"
#include "db/http/http_client.h"
#include "db/servers.h"
#include "openssh_client.h"
#include "db/http/http_fake.h"

namespace {

using namespace korvane;
using korvane::test::FakeHttpReply;
using korvane::test::FakeHttpRequest;
using korvane::test::FakeHttpServer;

constexpr int kCalls = 100;
constexpr const char* kSearchBody = R"({"query":{"match_all":{}},"size":1000})";

FakeHttpReply answer(const FakeHttpRequest& request) {
  if (request.target == "/") return {.body = R"({"cluster_name":"c","version":{"number":"8.11.0"}})"};
  return {.body = R"({"hits":{"hits":[{"_id":"1"}]}})"};
}

// Serves HTTPS with keep-alive in a child process until this one ends;
// the child's port. Started before this process has threads.
uint16_t start_server(const std::filesystem::path& dir) {
  int link[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, link) != 0) std::exit(1);
  if (fork() == 0) {
    close(link[0]);
    FakeHttpServer server(answer, FakeHttpServer::Transport::Tls, (dir / "server.pem").string(),
                          (dir / "server.key").string());
    server.set_connections(FakeHttpServer::Connections::KeepAlive);
    uint16_t port = server.port();
    if (write(link[1], &port, sizeof port) != sizeof port) _exit(1);
    // The read ends when this process's end closes the other side.
    char ignored;
    while (read(link[1], &ignored, 1) > 0) {
    }
    _exit(0);
  }
  close(link[1]);
  uint16_t port = 0;
  if (read(link[0], &port, sizeof port) != sizeof port) std::exit(1);
  return port;
}

double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Milliseconds of CPU per search on a handle opened with `tls_mode`.
double korvane_ms(uint16_t port, const std::string& tls_mode) {
  test::OpenArgs args{.engine = "elasticsearch", .port = port, .ssl_mode = tls_mode};
  if (test::db_open("bench", args).kind != 0) std::exit(1);
  double start = process_cpu_ms();
  for (int i = 0; i < kCalls; ++i)
    if (test::db_query("bench", "index").kind != 0) std::exit(1);
  double spent = process_cpu_ms() - start;
  test::db_close("bench");
  return spent / kCalls;
}

// Milliseconds of CPU per search sent by a client of its own, after a
// first one that connects.
double client_ms(const std::string& url, bool verify_tls) {
  db::HttpClient client(verify_tls);
  db::HttpRequest request{.method = "POST",
                          .url = url,
                          .headers = {"Content-Type: application/json"},
                          .body = std::string(kSearchBody)};
  if (!client.send(request)) std::exit(1);
  double start = process_cpu_ms();
  for (int i = 0; i < kCalls; ++i)
    if (!client.send(request)) std::exit(1);
  return (process_cpu_ms() - start) / kCalls;
}

// Milliseconds of CPU (user and system) of one curl process making
// `requests` searches.
double curl_ms(int requests, const std::string& url, const std::vector<std::string>& tls) {
  std::vector<std::string> argv{"curl", "-s", "-o", "/dev/null", "-H", "Content-Type: application/json",
                                "-d", kSearchBody};
  argv.insert(argv.end(), tls.begin(), tls.end());
  for (int i = 0; i < requests; ++i) argv.push_back(url);
  pid_t pid = bench::spawn_quietly(argv);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The start of a process varies by more than 100 requests take: curl makes
// ten times as many, and the least of five runs each counts.
double curl_per_request_ms(const std::string& url, const std::vector<std::string>& tls) {
  constexpr int kRequests = 10 * kCalls;
  double many = 1e9;
  double one = 1e9;
  for (int run = 0; run < 5; ++run) {
    many = std::min(many, curl_ms(kRequests + 1, url, tls));
    one = std::min(one, curl_ms(1, url, tls));
  }
  return (many - one) / kRequests;
}

}  // namespace

int main() {
  test::TempDir dir;
  test::make_test_certificates(dir.path(), "IP:127.0.0.1");
  const std::filesystem::path bundle = dir.path() / "trusted.pem";
  {
    std::ofstream out(bundle);
    out << std::ifstream(X509_get_default_cert_file()).rdbuf() << std::ifstream(dir.path() / "ca.pem").rdbuf();
  }
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  const uint16_t port = start_server(dir.path());
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/index/_search";

  std::printf("CPU per HTTPS call, %d searches on one handle, loopback (ms)\n", kCalls);
  std::printf("%-26s %8s %8s %8s\n", "", "call", "client", "curl");
  std::printf("%-26s %8.2f %8.2f %8.2f\n", "certificate checked", korvane_ms(port, "verify-full"),
              client_ms(url, true), curl_per_request_ms(url, {"--cacert", bundle.string()}));
  std::printf("%-26s %8.2f %8.2f %8.2f\n", "certificate not checked", korvane_ms(port, "require"),
              client_ms(url, false), curl_per_request_ms(url, {"-k"}));
  return 0;
}
