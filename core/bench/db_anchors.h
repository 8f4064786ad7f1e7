// The tools users reach databases with, driven as a person uses them, for
// the benchmarks that race our database calls: psql, mariadb and redis-cli
// each one interactive process whose statements go one at a time, each
// answered whole before the next; curl asking an HTTP API twice over one
// kept-alive connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interactive_client.h"

namespace korvane::bench {

// The installed major version's own psql, not the version-picking wrapper.
std::string psql_program();

// psql signed in to database "app" of the PostgreSQL server behind `port`
// on 127.0.0.1, with the test account.
class Psql {
 public:
  explicit Psql(uint16_t port);
  // Runs one line of statements: statements separated by "\;" go to the
  // server as one query, as psql does.
  void run(const std::string& line);

 private:
  InteractiveClient client_;
};

// The mariadb client on database "app" of the server behind `port`.
class MariadbClient {
 public:
  explicit MariadbClient(uint16_t port);
  void run(const std::string& statement);

 private:
  InteractiveClient client_;
};

// redis-cli signed in to the Redis server behind `port`.
class RedisCli {
 public:
  explicit RedisCli(uint16_t port);
  // The reply as redis-cli prints it to a pipe: one line per element.
  std::vector<std::string> run(const std::string& command);

 private:
  InteractiveClient client_;
};

// One HTTP request as curl's options give it: the URL and what precedes it
// ("-u", "user:password", "--data-binary", "...", "-G",
// "--data-urlencode", "q=...").
struct CurlRequest {
  std::vector<std::string> options;
  std::string url;
};

// What the requests of one call cost curl: their time and the TCP
// connections they opened.
struct CurlCost {
  double ms = 0;
  uint64_t connections = 0;
};

// Runs `requests` twice in one curl process, with `common` options for
// each (such as --cacert), and returns the cost of the second time, when
// the first has left its connection open. Any answer but 2xx fails the
// benchmark.
CurlCost curl_kept_alive(const std::vector<CurlRequest>& requests, const std::vector<std::string>& common = {});

}  // namespace korvane::bench
