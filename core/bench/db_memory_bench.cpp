// Peak resident memory of one query against a server that sends far more
// than is shown, through the exports: a PostgreSQL row of one huge text
// field with max_rows 100, and Redis array replies of millions of empty
// status elements (the one that fits the 256 MiB reply limit, and one that
// does not). Prints the growth of the peak over the resident size before the
// query and what stays resident after it, beside the size of the data on the
// wire; a plain program.
// Options: --field-mib N (1024), --elements N (16000000).
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "db/db_calls.h"
#include "db/sql/pg_wire_fake.h"
#include "support/loopback.h"

namespace {

using namespace korvane;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Runs `query` and prints how far the peak rose above the resident size.
void measure(const char* what, double wire_mib, const std::string& id, const std::string& query, int32_t max_rows) {
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the high-water mark
  long before = status_kib("VmRSS:");
  auto r = test::db_query(id, query, max_rows);
  long peak = status_kib("VmHWM:"), after = status_kib("VmRSS:");
  std::printf("%-48s wire %7.1f MiB  peak growth %7.1f MiB  kept after %6.1f MiB  (%s)\n", what, wire_mib,
              (peak - before) / 1024.0, (after - before) / 1024.0,
              r.kind == 0 ? (r.truncated ? "rows, truncated" : "rows") : r.error.c_str());
}

void serve_redis_connection(int fd, long elements) {
  std::string batch;
  for (int i = 0; i < 65536; ++i) batch += "+\r\n";
  const std::string header = fmt::format("*{}\r\n", elements);
  std::string in;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
    in.append(chunk, static_cast<size_t>(n));
    // Each command arrives whole in one read here; answer by its name.
    std::string_view reply = in.find("CONFIG") != std::string::npos   ? "*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"
                             : in.find("SELECT") != std::string::npos ? "+OK\r\n"
                                                                      : "";
    in.clear();
    if (!reply.empty()) {
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      continue;
    }
    if (::send(fd, header.data(), header.size(), MSG_NOSIGNAL) <= 0) break;
    for (long left = elements; left > 0; left -= 65536) {
      size_t bytes = static_cast<size_t>(std::min<long>(left, 65536)) * 3;
      if (::send(fd, batch.data(), bytes, MSG_NOSIGNAL) <= 0) break;
    }
  }
  ::close(fd);
}

// A Redis server, one connection at a time: the database count and SELECT
// as usual, and to any other command an array of `elements` empty status
// replies.
void serve_redis(int listener, long elements) {
  for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0;) serve_redis_connection(fd, elements);
}

}  // namespace

int main(int argc, char** argv) {
  long field_mib = 1024, elements = 16'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--field-mib")) field_mib = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--elements")) elements = std::atol(argv[i + 1]);
  }
  {
    test::PgWireFake fake({.execute = test::PgWireFake::Execute::HugeField,
                           .field_bytes = static_cast<size_t>(field_mib) << 20});
    test::OpenArgs pg{.engine = "postgres", .port = fake.port(), .database = "app", .user = "anyone"};
    if (test::db_open("bench-huge-field", pg).kind != 0) return 1;
    measure("PostgreSQL row of one text field, max_rows 100", double(field_mib), "bench-huge-field", "SELECT x", 100);
    test::db_close("bench-huge-field");
  }
  for (long count : {elements, 80'000'000L}) {
    uint16_t port = 0;
    int listener = test::listen_loopback(port);
    std::thread server(serve_redis, listener, count);
    test::OpenArgs rd{.engine = "redis", .port = port};
    if (test::db_open("bench-redis-array", rd).kind != 0) return 1;
    std::string what = "Redis array of " + std::to_string(count) + " \"+\" elements";
    measure(what.c_str(), count * 3.0 / (1 << 20), "bench-redis-array", "LRANGE l 0 -1", 100);
    test::db_close("bench-redis-array");
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
  }
  return 0;
}
