/*
 * Starts real database and message-broker servers for tests, each in its own temporary directory
 * on a free port. Each constructor follows the same path: pick ports, write configuration files
 * (and TLS certificates through make_test_certificates when asked), launch the server as a
 * ServerProcess, and return only once wait_for_port sees it listening. If the server ends first or
 * never listens, wait_for_port throws with the server's log. Under root, the PostgreSQL and
 * ClickHouse directories are handed to nobody and those servers run as that account. PostgreSQL
 * and MariaDB keep their argv_ so that restart() can launch the identical command on the same
 * port.
 */
#include "db/servers.h"

#include <glob.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "run_dir.h"
#include "support/loopback.h"

namespace fs = std::filesystem;

namespace korvane::test {

namespace {

// The effective user id decides this, so a program started through sudo counts as root.
bool running_as_root() { return geteuid() == 0; }

// Gives a server's folder to nobody, which runs the server under root.
void hand_to_nobody(const fs::path& dir) {
  test_support::let_other_accounts_pass();
  // The chown reaches only files that already exist, so callers run this after writing every file
  // the server needs; anything written later stays owned by the caller.
  run_command("chown -R nobody:nogroup " + shell_quote(dir.string()));
}

// PostgreSQL's programs, wherever the installed major version keeps them.
std::string postgres_bindir() {
  // Zero-initialised so that globfree below can run whether glob matched, found nothing or failed.
  glob_t found{};
  std::string dir;
  // glob sorts its matches, so the lexically last directory wins. For example, with
  // /usr/lib/postgresql/15/bin/postgres and /usr/lib/postgresql/16/bin/postgres, dir becomes
  // /usr/lib/postgresql/16/bin.
  if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    dir = fs::path(found.gl_pathv[found.gl_pathc - 1]).parent_path().string();
  globfree(&found);
  // An empty dir covers both a glob error and no match.
  if (dir.empty()) throw std::runtime_error("PostgreSQL server programs not found");
  return dir;
}

// Waits until the server listens on `port`; throws with its log when it
// ended first or did not listen within `limit`.
void wait_for_port(const ServerProcess& server, uint16_t port, const fs::path& log, const char* what,
                   const std::string& address = kLoopback, std::chrono::seconds limit = std::chrono::seconds(30)) {
  // The deadline is fixed once on the steady clock, so changes to the wall clock cannot stretch or
  // cut the wait.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!loopback_accepts(port, address)) {
    // Checking for exit on every round reports a crashed server with its log at once, rather than
    // after the full limit.
    if (server.exited()) throw std::runtime_error(std::string(what) + " exited: " + read_text(log));
    if (std::chrono::steady_clock::now() >= give_up)
      throw std::runtime_error(std::string(what) + " did not listen: " + read_text(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Stops `server` with `stop_signal`, waits until it has ended and starts it
// again as it was first started.
void restart_server(std::optional<ServerProcess>& server, int stop_signal, const std::vector<std::string>& argv,
                    const fs::path& log, bool as_nobody, uint16_t port, const char* what,
                    const std::string& address) {
  ::kill(server->pid(), stop_signal);
  // Waits at most 30 s, polling every 10 ms, for the old process to end. The old process holds the
  // port and data directory the new one needs.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !server->exited() && std::chrono::steady_clock::now() < give_up;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Drops the old ServerProcess before a new one is built in the same optional.
  server.reset();
  // The same argv means the same port, data directory and log, so clients reconnect to the
  // unchanged port().
  wait_for_port(server.emplace(argv, log, as_nobody), port, log, what, address);
}

// An address as a "host:port" text takes it: an IPv6 one in brackets.
std::string url_address(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

// Both keys are unencrypted (-nodes) and both certificates last two days. The server certificate
// is signed by the self-made authority and carries subject_alt_name through the ext file.
void make_test_certificates(const fs::path& dir, const std::string& subject_alt_name) {
  // exec 2>&1 merges openssl's error output into made.output, so the exception carries it. The &&
  // chain stops at the first failing step.
  auto made = run_command(
      "exec 2>&1; cd " + shell_quote(dir.string()) +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvane-test-ca -keyout ca.key -out ca.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=korvane-test-server -keyout server.key -out server.csr"
      " && printf 'subjectAltName=%s\\n' " + shell_quote(subject_alt_name) +
      " > ext && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext"
      " -out server.pem");
  if (made.status != 0) throw std::runtime_error("making the test certificates failed: " + made.output);
}

// Runs initdb, starts postgres, then creates the databases app and other. Under root, both initdb
// and the server run as nobody.
PostgresServer::PostgresServer(bool tls, std::string address) : address_(std::move(address)) {
  bool as_nobody = running_as_root();
  std::string bin = postgres_bindir();
  fs::path data = dir_.path() / "data";
  fs::path pwfile = dir_.path() / "pw";
  // Read by initdb through --pwfile to set kDbUser's password. It is written before
  // hand_to_nobody, so nobody can read it.
  std::ofstream(pwfile) << kDbPassword << "\n";
  std::vector<std::string> tls_options;
  if (tls) {
    make_test_certificates(dir_.path(), "IP:" + address_);
    // The server reads a key only its own account may read.
    fs::permissions(dir_.path() / "server.key", fs::perms::owner_read | fs::perms::owner_write);
    tls_options = {"-c", "ssl=on", "-c", "ssl_cert_file=" + (dir_.path() / "server.pem").string(),
                   "-c", "ssl_key_file=" + (dir_.path() / "server.key").string()};
  }
  // Comes after the password file and certificates exist, so the chown covers them.
  if (as_nobody) hand_to_nobody(dir_.path());
  // Only initdb goes through setpriv; the server gets the same effect from the as_nobody flag
  // passed to ServerProcess.
  std::string prefix = as_nobody ? "/usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups -- " : "";
  // With scram-sha-256 for every connection, sessions must give kDbPassword. --no-sync skips
  // flushing the new cluster to disk.
  auto init = run_command(prefix + bin + "/initdb --no-sync -E UTF8 --locale=C -A scram-sha-256 -U " + kDbUser +
                          " --pwfile=" + shell_quote(pwfile.string()) + " -D " + shell_quote(data.string()));
  if (init.status != 0) throw std::runtime_error("initdb failed: " + init.output);
  port_ = free_loopback_port(address_);
  fs::path log = dir_.path() / "postgres.log";
  // -k puts the Unix socket in the temporary directory, keeping it apart from any system server's
  // socket.
  argv_ = {bin + "/postgres", "-D", data.string(), "-k", dir_.path().string(), "-h", address_,
           "-p", std::to_string(port_), "-c", "fsync=off", "-c", "max_connections=60"};
  argv_.insert(argv_.end(), tls_options.begin(), tls_options.end());
  wait_for_port(server_.emplace(argv_, log, as_nobody), port_, log, "postgres", address_);
  std::string psql = "PGPASSWORD=" + shell_quote(kDbPassword) + " " + bin + "/psql -q -h " + address_ + " -p " +
                     std::to_string(port_) + " -U " + kDbUser + " -d postgres";
  // Listening comes before the server accepts sessions, so the CREATE is retried every 100 ms. It
  // throws when the attempt at i == 100, the 101st, fails, about ten seconds in.
  for (int i = 0;; ++i) {
    auto created = run_command(psql + " -c 'CREATE DATABASE app' -c 'CREATE DATABASE other'");
    if (created.status == 0) break;
    if (i == 100) throw std::runtime_error("creating the test databases failed: " + created.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// SIGINT asks PostgreSQL for a fast shutdown, which ends every open session.
void PostgresServer::restart() {
  restart_server(server_, SIGINT, argv_, dir_.path() / "postgres.log", running_as_root(), port_, "postgres",
                 address_);
  // It listens before it has finished starting up, refusing sessions.
  std::string ready = postgres_bindir() + "/pg_isready -q -h " + address_ + " -p " + std::to_string(port_);
  // Polls pg_isready every 100 ms and gives up when the check at i == 300, the 301st, fails, about
  // thirty seconds in.
  for (int i = 0; run_command(ready).status != 0; ++i) {
    if (i == 300) throw std::runtime_error("postgres did not accept sessions after its restart");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Unlike PostgreSQL, this runs under root directly, passing --user=root. Otherwise it uses $USER,
// or an empty name when USER is unset.
MariadbServer::MariadbServer(bool tls, std::string address) : address_(std::move(address)) {
  std::string user = running_as_root() ? "root" : std::string(getenv("USER") ? getenv("USER") : "");
  fs::path data = dir_.path() / "data";
  // A temporary directory of its own: the server keeps temporary tables
  // there, and the shared /tmp is cleaned by other programs meanwhile.
  fs::path tmp = dir_.path() / "tmp";
  fs::create_directory(tmp);
  // --no-defaults keeps system option files from changing the test server.
  auto install = run_command("mariadb-install-db --no-defaults --auth-root-authentication-method=normal "
                             "--skip-test-db --user=" + user + " --datadir=" + shell_quote(data.string()) +
                             " --tmpdir=" + shell_quote(tmp.string()));
  if (install.status != 0) throw std::runtime_error("mariadb-install-db failed: " + install.output);
  fs::path init = dir_.path() / "init.sql";
  // The server runs this file at every start, including after restart(); the IF NOT EXISTS clauses
  // let the second run pass without errors.
  std::ofstream(init) << "CREATE USER IF NOT EXISTS '" << kDbUser << "'@'%' IDENTIFIED BY '" << kDbPassword << "';\n"
                      << "GRANT ALL ON *.* TO '" << kDbUser << "'@'%' WITH GRANT OPTION;\n"
                      << "CREATE DATABASE IF NOT EXISTS app;\nCREATE DATABASE IF NOT EXISTS other;\n";
  port_ = free_loopback_port(address_);
  fs::path log = dir_.path() / "mariadb.log";
  argv_ = {"/usr/sbin/mariadbd", "--no-defaults", "--user=" + user, "--datadir=" + data.string(),
           "--socket=" + (dir_.path() / "sock").string(), "--port=" + std::to_string(port_),
           "--bind-address=" + address_, "--skip-name-resolve", "--skip-log-bin",
           "--innodb-buffer-pool-size=16M", "--pid-file=" + (dir_.path() / "pid").string(),
           "--init-file=" + init.string(), "--tmpdir=" + tmp.string()};
  if (tls) {
    make_test_certificates(dir_.path(), "IP:" + address_);
    argv_.push_back("--ssl-cert=" + (dir_.path() / "server.pem").string());
    argv_.push_back("--ssl-key=" + (dir_.path() / "server.key").string());
    argv_.push_back("--ssl-ca=" + (dir_.path() / "ca.pem").string());
  }
  // No as_nobody here: the server runs as the caller's account.
  wait_for_port(server_.emplace(argv_, log), port_, log, "mariadbd", address_);
}

void MariadbServer::restart() {
  // SIGTERM shuts mariadbd down normally; false matches the flag its constructor gave.
  restart_server(server_, SIGTERM, argv_, dir_.path() / "mariadb.log", false, port_, "mariadbd", address_);
}

RedisServer::RedisServer(bool tls, std::string address) : address_(std::move(address)) {
  const fs::path& d = dir_.path();
  port_ = free_loopback_port(address_);
  // A configuration file, whose double quotes keep the password's blank.
  std::ofstream conf(d / "redis.conf");
  // save "" and appendonly no mean nothing is written to disk.
  conf << "bind " << address_ << "\nsave \"\"\nappendonly no\ndatabases 8\ndir \"" << d.string() << "\"\n";
  if (tls) {
    make_test_certificates(d, "IP:" + address_);
    // port 0 turns off the plain listener, so port_ speaks TLS only, and clients need no
    // certificate of their own.
    conf << "port 0\ntls-port " << port_ << "\ntls-cert-file server.pem\ntls-key-file server.key\n"
         << "tls-ca-cert-file ca.pem\ntls-auth-clients no\n";
  } else {
    // In the ACL line, ">" sets the password, ~* and &* grant every key and channel, and +@all
    // -config allows all commands but CONFIG.
    conf << "port " << port_ << "\nrequirepass \"" << kDbPassword << "\"\nuser " << kRedisLimitedUser
         << " on \">" << kDbPassword << "\" ~* &* +@all -config\n";
  }
  // Closing flushes the file before the server reads it.
  conf.close();
  fs::path log = d / "redis.log";
  wait_for_port(server_.emplace(std::vector<std::string>{"/usr/bin/redis-server", (d / "redis.conf").string()}, log),
                port_, log, "redis-server", address_);
}

InfluxServer::InfluxServer(std::string address, bool tls) {
  const fs::path& d = dir_.path();
  if (tls) make_test_certificates(d, "IP:" + address);
  port_ = free_loopback_port(address);
  uint16_t rpc = free_loopback_port();
  std::ofstream conf(d / "influxdb.conf");
  conf << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << rpc << "\"\n"
       << "[meta]\n  dir = \"" << (d / "meta").string() << "\"\n"
       << "[data]\n  dir = \"" << (d / "data").string() << "\"\n  wal-dir = \"" << (d / "wal").string()
       << "\"\n  query-log-enabled = false\n"
       << "[monitor]\n  store-enabled = false\n"
       << "[http]\n  bind-address = \"" << url_address(address) << ":" << port_ << "\"\n  log-enabled = false\n";
  // These lines land in the [http] section because it is the last section written above.
  if (tls)
    conf << "  https-enabled = true\n  https-certificate = \"" << (d / "server.pem").string()
         << "\"\n  https-private-key = \"" << (d / "server.key").string() << "\"\n";
  conf.close();
  fs::path log = d / "influxd.log";
  wait_for_port(
      server_.emplace(std::vector<std::string>{"/usr/bin/influxd", "run", "-config", (d / "influxdb.conf").string()},
                      log),
      port_, log, "influxd", address);
}

ClickHouseServer::ClickHouseServer() {
  bool as_nobody = running_as_root();
  const fs::path& d = dir_.path();
  // port_ carries the HTTP interface; the native protocol gets a second free port that is never
  // exposed.
  port_ = free_loopback_port();
  uint16_t native_port = free_loopback_port();
  std::ofstream conf(d / "config.xml");
  conf << "<?xml version=\"1.0\"?>\n<yandex>\n"
       << "  <logger><level>warning</level><log>" << (d / "server.log").string() << "</log><errorlog>"
       << (d / "error.log").string() << "</errorlog><console>0</console></logger>\n"
       << "  <listen_host>127.0.0.1</listen_host>\n  <http_port>" << port_ << "</http_port>\n  <tcp_port>"
       << native_port << "</tcp_port>\n"
       << "  <path>" << (d / "data").string() << "/</path>\n  <tmp_path>" << (d / "tmp").string() << "/</tmp_path>\n"
       << "  <user_files_path>" << (d / "user_files").string() << "/</user_files_path>\n"
       << "  <format_schema_path>" << (d / "format_schemas").string() << "/</format_schema_path>\n"
       << "  <users_config>" << (d / "users.xml").string() << "</users_config>\n"
       << "  <default_profile>default</default_profile>\n  <default_database>default</default_database>\n"
       << "  <mark_cache_size>5368709</mark_cache_size>\n</yandex>\n";
  conf.close();
  auto account = [](const char* name, const char* profile) {
    return std::string("    <") + name + "><password>" + kDbPassword + "</password><networks><ip>127.0.0.1</ip>" +
           "</networks><profile>" + profile + "</profile><quota>default</quota></" + name + ">\n";
  };
  std::ofstream users(d / "users.xml");
  // The readonly profile sets readonly to 1, so the server itself refuses writes from
  // kClickHouseReader.
  users << "<?xml version=\"1.0\"?>\n<yandex>\n"
        << "  <profiles><default></default><readonly><readonly>1</readonly></readonly></profiles>\n  <users>\n"
        << account(kDbUser, "default") << account(kClickHouseReader, "readonly")
        << "  </users>\n  <quotas><default></default></quotas>\n</yandex>\n";
  users.close();
  // Comes after config.xml and users.xml are written, so nobody owns them.
  if (as_nobody) hand_to_nobody(d);
  fs::path log = d / "clickhouse.log";
  wait_for_port(server_.emplace(std::vector<std::string>{"/usr/sbin/clickhouse-server",
                                                         "--config-file=" + (d / "config.xml").string()},
                                log, as_nobody),
                port_, log, "clickhouse-server");
}

RabbitMqServer::RabbitMqServer() {
  const fs::path& d = dir_.path();
  port_ = free_loopback_port();
  // The broker needs four distinct ports: management (port_), AMQP, the port mapper and Erlang
  // distribution.
  uint16_t amqp = free_loopback_port();
  uint16_t epmd = free_loopback_port();
  uint16_t distribution = free_loopback_port();
  std::ofstream(d / "rabbitmq.conf") << "listeners.tcp.1 = 127.0.0.1:" << amqp << "\n"
                                     << "management.tcp.ip = 127.0.0.1\nmanagement.tcp.port = " << port_ << "\n"
                                     << "collect_statistics_interval = 100\n";
  std::ofstream(d / "enabled_plugins") << "[rabbitmq_management].\n";
  // Host names from /etc/hosts only: a name server that does not answer
  // would hold the node's start for a minute.
  std::ofstream(d / "inetrc") << "{lookup, [file]}.\n";
  fs::path log = d / "rabbitmq.log";
  // The node's own epmd on its own port, which ERL_EPMD_PORT below points the node to. It shares
  // the node's log file.
  epmd_.emplace(std::vector<std::string>{"/usr/bin/epmd", "-port", std::to_string(epmd), "-address", "127.0.0.1"},
                log);
  // The process id and management port keep node names apart between test programs running at
  // once, for example korvane-test-4242-35001@localhost.
  std::string node = "korvane-test-" + std::to_string(getpid()) + "-" + std::to_string(port_) + "@localhost";
  // env sets the variables for the broker alone. HOME points the Erlang cookie into the temporary
  // directory, and RABBITMQ_CONF_ENV_FILE=/dev/null keeps any system environment file out.
  server_.emplace(
      std::vector<std::string>{
          "/usr/bin/env", "HOME=" + d.string(), "ERL_INETRC=" + (d / "inetrc").string(),
          "ERL_EPMD_PORT=" + std::to_string(epmd), "RABBITMQ_CONF_ENV_FILE=/dev/null",
          "RABBITMQ_CONFIG_FILE=" + (d / "rabbitmq.conf").string(),
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + (d / "enabled_plugins").string(),
          "RABBITMQ_MNESIA_BASE=" + (d / "mnesia").string(), "RABBITMQ_LOG_BASE=" + (d / "log").string(),
          "RABBITMQ_QUORUM_DIR=" + (d / "quorum").string(),
          "RABBITMQ_FEATURE_FLAGS_FILE=" + (d / "feature_flags").string(),
          "RABBITMQ_PLUGINS_EXPAND_DIR=" + (d / "plugins").string(), "RABBITMQ_NODENAME=" + node,
          "RABBITMQ_DIST_PORT=" + std::to_string(distribution), "/usr/lib/rabbitmq/bin/rabbitmq-server"},
      log);
  // The management listener opens last, once the broker runs.
  wait_for_port(*server_, port_, log, "rabbitmq-server", kLoopback, std::chrono::seconds(180));
}

}  // namespace korvane::test
