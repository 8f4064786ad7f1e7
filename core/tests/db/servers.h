// PostgreSQL and MariaDB servers for the tests: a fresh data directory in a
// temporary directory, listening on a free port of 127.0.0.1, with one
// password account ("korvane" / kPassword) and the databases "app" and
// "other"; each a ServerProcess, so it ends with the test program however
// that ends. PostgreSQL refuses to run as root, so under root (CI) its
// files and process belong to the account "nobody".
// Given the address "::1", a server here listens there alone instead.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback.h"
#include "support/server_process.h"
#include "support/sshd_server.h"

namespace korvane::test {

// Starts one server of type S for a whole test program, before its first
// test, into `running`, and stops it after the last.
template <class S>
class ProgramServer : public ::testing::Environment {
 public:
  explicit ProgramServer(std::unique_ptr<S>& running) : running_(running) {}
  void SetUp() override { running_ = std::make_unique<S>(); }
  void TearDown() override { running_.reset(); }

 private:
  std::unique_ptr<S>& running_;
};

// A test certificate authority (ca.pem) and a server certificate it signed
// (server.pem, server.key) in `dir`, for `subject_alt_name` such as
// "IP:127.0.0.1" or "DNS:db.example".
void make_test_certificates(const std::filesystem::path& dir, const std::string& subject_alt_name);

inline constexpr const char* kDbUser = "korvane";
inline constexpr const char* kDbPassword = "s3cret pw";

// With `tls` the server also speaks TLS, with a certificate for its address
// from a test authority whose certificate is ca_file().
class PostgresServer {
 public:
  explicit PostgresServer(bool tls = false, std::string address = kLoopback);
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;
  uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  // Shuts the server down as an administrator's restart does (a fast
  // shutdown: every session is ended) and starts it again on its port.
  void restart();

 private:
  TempDir dir_;
  std::string address_;
  uint16_t port_ = 0;
  std::vector<std::string> argv_;
  std::optional<ServerProcess> server_;
};

class MariadbServer {
 public:
  explicit MariadbServer(bool tls = false, std::string address = kLoopback);
  MariadbServer(const MariadbServer&) = delete;
  MariadbServer& operator=(const MariadbServer&) = delete;
  uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  // Shuts the server down (ending every session) and starts it again on its
  // port.
  void restart();

 private:
  TempDir dir_;
  std::string address_;
  uint16_t port_ = 0;
  std::vector<std::string> argv_;
  std::optional<ServerProcess> server_;
};

// A Redis server with 8 logical databases. Plain: the default user signs in
// with kDbPassword, and kRedisLimitedUser (same password) may not use
// CONFIG. TLS: no sign-in, a certificate for its address from a test
// authority whose certificate is ca_file().
inline constexpr const char* kRedisLimitedUser = "limited";

class RedisServer {
 public:
  explicit RedisServer(bool tls, std::string address = kLoopback);
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

 private:
  TempDir dir_;
  std::string address_;
  uint16_t port_ = 0;
  std::optional<ServerProcess> server_;
};

// An InfluxDB 1.x server without authentication, its HTTP API on port() of
// its address. With `tls` the API speaks HTTPS alone, with a certificate for
// its address from a test authority whose certificate is ca_file(). (The
// address comes first: a bare text must never pass for the flag.)
class InfluxServer {
 public:
  explicit InfluxServer(std::string address = kLoopback, bool tls = false);
  InfluxServer(const InfluxServer&) = delete;
  InfluxServer& operator=(const InfluxServer&) = delete;
  uint16_t port() const { return port_; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::optional<ServerProcess> server_;
};

// A ClickHouse server, its HTTP interface on port(), run unprivileged: the
// account kDbUser (password kDbPassword) may write, kClickHouseReader (same
// password) is kept read-only by the server itself.
inline constexpr const char* kClickHouseReader = "reader";

class ClickHouseServer {
 public:
  ClickHouseServer();
  ClickHouseServer(const ClickHouseServer&) = delete;
  ClickHouseServer& operator=(const ClickHouseServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::optional<ServerProcess> server_;
};

// A RabbitMQ broker with its management API on port(), as a node of its own
// (name, ports, data, logs and Erlang cookie in a temporary directory, its
// own port mapper daemon), with the broker's default account. It takes
// several seconds to start: once per test program.
// The same servers with TLS, for a program's second server.
struct TlsPostgresServer : PostgresServer {
  TlsPostgresServer() : PostgresServer(true) {}
};
struct TlsMariadbServer : MariadbServer {
  TlsMariadbServer() : MariadbServer(true) {}
};
struct TlsInfluxServer : InfluxServer {
  TlsInfluxServer() : InfluxServer(kLoopback, true) {}
};

class RabbitMqServer {
 public:
  RabbitMqServer();
  RabbitMqServer(const RabbitMqServer&) = delete;
  RabbitMqServer& operator=(const RabbitMqServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::optional<ServerProcess> epmd_;  // the node's port mapper, ended after the node
  std::optional<ServerProcess> server_;
};

}  // namespace korvane::test
