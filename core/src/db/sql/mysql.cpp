#include "db/sql/mysql.h"

#include <mysql.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include "db/sql/idle_socket.h"
#include "db/sql/socket_cut.h"
#include "db/sql/socket_wait.h"
#include "net/tcp_keepalive.h"
#include "text_helpers.h"
#include "util/files.h"

namespace korvane::db::mysql {

struct Connection {
  Connection() : handle(mysql_init(nullptr)) {}
  ~Connection() { mysql_close(handle); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  MYSQL* handle;
  SocketCut cut;
};

namespace {

constexpr unsigned kBinaryCharset = 63;
// Cells of TIMESTAMP columns are shown in UTC.
constexpr const char* kSessionSetup = "SET time_zone = '+00:00'";
constexpr const char* kTlsRequired = "the server does not support TLS, but TLS was required";

std::string error_text(MYSQL* handle) { return mysql_error(handle); }

// Text types are sent in utf8mb4 (four bytes a character at most); their
// reported length is in bytes.
std::string blob_type_name(const MYSQL_FIELD& f) {
  bool binary = f.charsetnr == kBinaryCharset;
  unsigned long length = binary ? f.length : f.length / 4;
  const char* size = length <= 255 ? "TINY" : length <= 65535 ? "" : length <= 16777215 ? "MEDIUM" : "LONG";
  return std::string(size) + (binary ? "BLOB" : "TEXT");
}

std::string type_name(const MYSQL_FIELD& f) {
  bool is_unsigned = f.flags & UNSIGNED_FLAG;
  auto integer = [&](const char* name) { return std::string(name) + (is_unsigned ? " UNSIGNED" : ""); };
  switch (f.type) {
    case MYSQL_TYPE_TINY: return f.length == 1 && !is_unsigned ? "BOOLEAN" : integer("TINYINT");
    case MYSQL_TYPE_SHORT: return integer("SMALLINT");
    case MYSQL_TYPE_INT24: return integer("MEDIUMINT");
    case MYSQL_TYPE_LONG: return integer("INT");
    case MYSQL_TYPE_LONGLONG: return integer("BIGINT");
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return f.charsetnr == kBinaryCharset ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return f.charsetnr == kBinaryCharset ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return blob_type_name(f);
    default: return "UNKNOWN";
  }
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "YYYY-MM-DD" as days since 1970; absent for the zero date and other
// impossible days.
std::optional<int64_t> parse_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto y = parse_number<int>(t.substr(0, 4));
  auto m = parse_number<unsigned>(t.substr(5, 2));
  auto d = parse_number<unsigned>(t.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{*m}, std::chrono::day{*d}};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// "HH:MM:SS[.ffffff]" within one day, as nanoseconds.
std::optional<int64_t> parse_time(std::string_view t) {
  if (t.size() < 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  auto h = parse_number<int64_t>(t.substr(0, 2));
  auto m = parse_number<int64_t>(t.substr(3, 2));
  auto s = parse_number<int64_t>(t.substr(6, 2));
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  int64_t nanos = 0;
  if (t.size() > 8) {
    std::string_view fraction = t.substr(9);
    if (t[8] != '.' || fraction.empty() || fraction.size() > 9) return std::nullopt;
    auto digits = parse_number<int64_t>(fraction);
    if (!digits) return std::nullopt;
    nanos = *digits;
    for (size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  return ((*h * 60 + *m) * 60 + *s) * 1'000'000'000 + nanos;
}

std::optional<std::string> datetime_cell(std::string_view t, bool utc) {
  if (t.size() < 19 || t[10] != ' ') return std::nullopt;
  auto days = parse_date(t.substr(0, 10));
  auto nanos = parse_time(t.substr(11));
  if (!days || !nanos) return std::nullopt;
  return datetime_text(*days * 86400 + *nanos / 1'000'000'000, static_cast<uint32_t>(*nanos % 1'000'000'000), utc);
}

// The text of a value by its column's type; absent when it does not decode.
std::optional<std::string> decoded_text(const std::string& type, std::string_view v) {
  auto as_text = [](auto n) -> std::optional<std::string> {
    if (!n) return std::nullopt;
    return fmt::format("{}", *n);
  };
  if (type == "BOOLEAN") {
    auto n = parse_number<int64_t>(v);
    if (!n) return std::nullopt;
    return *n != 0 ? "true" : "false";
  }
  if (type == "TINYINT" || type == "SMALLINT" || type == "MEDIUMINT" || type == "INT" || type == "BIGINT")
    return as_text(parse_number<int64_t>(v));
  if (type.ends_with(" UNSIGNED")) return as_text(parse_number<uint64_t>(v));
  if (type == "YEAR") return as_text(parse_number<uint16_t>(v));
  if (type == "FLOAT") {
    auto f = parse_number<float>(v);
    return f ? std::optional(float_text(*f)) : std::nullopt;
  }
  if (type == "DOUBLE") {
    auto d = parse_number<double>(v);
    return d ? std::optional(float_text(*d)) : std::nullopt;
  }
  if (type == "DECIMAL") return std::string(v);
  if (type == "DATE") {
    auto days = parse_date(v);
    return days ? date_text(*days) : std::nullopt;
  }
  if (type == "DATETIME") return datetime_cell(v, false);
  if (type == "TIMESTAMP") return datetime_cell(v, true);
  if (type == "TIME") {
    auto nanos = parse_time(v);
    return nanos ? std::optional(time_text(*nanos)) : std::nullopt;
  }
  if (type == "JSON") {
    auto parsed = Json::parse(v, nullptr, false);
    return parsed.is_discarded() ? std::nullopt : std::optional(compact_json(parsed));
  }
  return std::nullopt;
}

bool binary_type(const std::string& type) {
  return type == "BLOB" || type == "TINYBLOB" || type == "MEDIUMBLOB" || type == "LONGBLOB" || type == "BINARY" ||
         type == "VARBINARY";
}

Cell cell_text(const std::string& type, const char* value, unsigned long length) {
  if (!value) return std::nullopt;
  std::string_view v(value, length);
  if (binary_type(type)) return binary_cell_text(v);
  if (auto text = decoded_text(type, v)) return cap_cell_text(std::move(*text));
  if (!utf8_error(v)) return cap_cell_text(std::string(v));
  return binary_cell_text(v);
}

Result<void> exec_command(Connection& c, const char* sql) {
  if (mysql_query(c.handle, sql) != 0) return Err{error_text(c.handle)};
  if (MYSQL_RES* res = mysql_store_result(c.handle)) mysql_free_result(res);
  return {};
}

// Reads every result of the statement row by row; rows past the limit are
// read and dropped so that the statement completes.
Result<void> stream_query(Connection& c, const std::string& query, ResultTable& out) {
  if (mysql_real_query(c.handle, query.data(), query.size()) != 0) return Err{error_text(c.handle)};
  while (true) {
    if (MYSQL_RES* res = mysql_use_result(c.handle)) {
      unsigned columns = mysql_num_fields(res);
      MYSQL_FIELD* fields = mysql_fetch_fields(res);
      std::vector<std::string> types;
      for (unsigned i = 0; i < columns; ++i) types.push_back(type_name(fields[i]));
      bool past_limit = false;
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (past_limit) continue;
        if (!out.has_columns()) {
          std::vector<std::string> names;
          for (unsigned i = 0; i < columns; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
          out.set_columns(std::move(names), types);
        }
        if (!out.room_for_row()) {
          past_limit = true;
          continue;
        }
        unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<Cell> cells;
        cells.reserve(columns);
        for (unsigned i = 0; i < columns; ++i) cells.push_back(cell_text(types[i], row[i], lengths[i]));
        out.add_row(std::move(cells));
      }
      bool failed = mysql_errno(c.handle) != 0;
      mysql_free_result(res);
      if (failed) return Err{error_text(c.handle)};
    } else if (mysql_field_count(c.handle) == 0) {
      out.add_affected(static_cast<int64_t>(mysql_affected_rows(c.handle)));
    } else {
      return Err{error_text(c.handle)};
    }
    int next = mysql_next_result(c.handle);
    if (next < 0) return {};
    if (next > 0) return Err{error_text(c.handle)};
  }
}

// The connection's work ends now, from any thread.
void interrupt(Connection& c) { c.cut.cut(); }

// Whether an idle connection can serve again, without a round trip: the
// server says nothing to an idle client unless it leaves (an error packet
// before it closes, as on its idle timeout), so anything that arrived, like
// its end of stream, is a goodbye.
bool stands_idle(Connection& c) {
  int socket = mysql_get_socket(c.handle);
  return socket >= 0 && look_at_idle_socket(socket) == IdleSocket::quiet;
}

// What a statement on `lease` gave, unless the connection was cut while it
// ran: its state is then unknown, and it is not lent out again.
template <class T>
Result<T> unless_cut(Pool::Lease& lease, Result<T> ran) {
  if (lease->cut.was_cut()) {
    lease.reuse(false);
    return Err{std::string(kClosedWhileRunning)};
  }
  if (!ran) return Err{lease->cut.failure_text(std::move(ran.error()))};
  return ran;
}

// Runs the statement inside a read-only transaction; the connection goes
// back to the pool only once the transaction and the session are reset.
Result<void> run_read_only(Pool::Lease& lease, const std::string& query, ResultTable& out) {
  Connection& c = *lease;
  // Until the rollback has gone through, the connection may still be inside
  // the read-only transaction: it is closed instead of being reused.
  lease.reuse(false);
  if (auto begun = exec_command(c, "START TRANSACTION READ ONLY"); !begun) return begun;
  if (auto ran = stream_query(c, query, out); !ran) return ran;
  // The reset rolls the transaction back, and clears what a statement
  // leaves in the session that would outlive a rollback (user locks, user
  // variables, LAST_INSERT_ID), and with it the session's own settings, set
  // again here. The database and the character set of the sign-in stay.
  if (mysql_reset_connection(c.handle) != 0) return Err{error_text(c.handle)};
  if (auto set_up = exec_command(c, kSessionSetup); !set_up) return set_up;
  lease.reuse(true);
  return {};
}

// Connects with the driver's non-blocking calls, each step waiting for the
// socket beside the pool's stop signal: a close of the pool ends the
// attempt at once, and no attempt outlasts the caller's acquire limit. The
// socket gets keepalive as soon as it exists, so that a server gone silent
// during the sign-in fails it too.
Result<void> connect_in_steps(Connection& c, const ConnectionSettings& s, const char* database, const StopSignal* stop,
                              Pool::Clock::time_point deadline) {
  // No stack size given: the driver's default one for its steps.
  mysql_options(c.handle, MYSQL_OPT_NONBLOCK, nullptr);
  MYSQL* connected = nullptr;
  // The driver's text gives only the number of a system error ("Can't
  // create TCP/IP socket (24)"); the errno it leaves names it.
  errno = 0;
  int waits_for = mysql_real_connect_start(&connected, c.handle, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                                           database, s.port, nullptr, 0);
  int with_keepalive = -1;
  std::optional<std::string> given_up;
  while (waits_for != 0) {
    int socket = mysql_get_socket(c.handle);
    if (socket >= 0 && socket != with_keepalive) {
      net::enable_keepalive(socket);
      with_keepalive = socket;
    }
    int happened = MYSQL_WAIT_TIMEOUT;
    if (!given_up) {
      short events = static_cast<short>(((waits_for & MYSQL_WAIT_READ) ? POLLIN : 0) |
                                        ((waits_for & MYSQL_WAIT_WRITE) ? POLLOUT : 0) |
                                        ((waits_for & MYSQL_WAIT_EXCEPT) ? POLLPRI : 0));
      auto until = deadline;
      if (waits_for & MYSQL_WAIT_TIMEOUT)
        until = std::min(until, Pool::Clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(c.handle)));
      auto waited = wait_for_socket(socket, events, stop, until);
      if (waited.outcome == SocketWait::stopped) {
        given_up = kPoolClosed;
      } else if (waited.outcome == SocketWait::timed_out) {
        if (Pool::Clock::now() >= deadline) given_up = kPoolTimedOut;
      } else {
        // An error or hang-up is the driver's to find, in whatever it waits for.
        bool failed = waited.revents & (POLLERR | POLLHUP | POLLNVAL);
        happened = ((waited.revents & POLLIN) || failed ? waits_for & MYSQL_WAIT_READ : 0) |
                   ((waited.revents & POLLOUT) || failed ? waits_for & MYSQL_WAIT_WRITE : 0) |
                   ((waited.revents & POLLPRI) ? waits_for & MYSQL_WAIT_EXCEPT : 0);
      }
    }
    // Once given up, every wait the driver asks for is answered as timed
    // out, which ends the attempt and closes its socket; a connect left
    // half-way would keep them.
    waits_for = mysql_real_connect_cont(&connected, c.handle, happened);
  }
  if (given_up) return Err{std::move(*given_up)};
  if (!connected) {
    const int err = errno;
    return Err{files::naming_descriptor_shortage(error_text(c.handle), err)};
  }
  return {};
}

}  // namespace

void close_pool(Pool& pool) { pool.close(); }

Result<std::shared_ptr<Pool>> open_pool(const ConnectionSettings& s) {
  auto mode = tls_mode(s.ssl_mode);
  if (!mode) return Err{std::move(mode.error())};
  std::string trusted = *mode == TlsMode::Verified ? trusted_certificates_file() : "";
  auto connect = [s, mode = *mode, trusted](const StopSignal* stop,
                                            Pool::Clock::time_point deadline) -> Result<std::unique_ptr<Connection>> {
    auto c = std::make_unique<Connection>();
    if (!c->handle) return Err{std::string("out of memory")};
    mysql_options(c->handle, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(c->handle, MYSQL_INIT_COMMAND, kSessionSetup);
    // A server must never be able to make the client send it a local file.
    my_bool off = 0;
    mysql_options(c->handle, MYSQL_OPT_LOCAL_INFILE, &off);
    bool required = mode == TlsMode::Required || mode == TlsMode::Verified;
    if (mode != TlsMode::Off) {
      // Asking for TLS makes the client use it whenever the server offers
      // it (mysql_ssl_set without files alone does not); against a server
      // without TLS it goes on in clear, which only the preferring modes
      // accept (checked below). The verify modes check the certificate
      // against the trusted authorities and the host name with it.
      if (!trusted.empty()) mysql_options(c->handle, MYSQL_OPT_SSL_CA, trusted.c_str());
      my_bool verify = mode == TlsMode::Verified;
      mysql_options(c->handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
      my_bool use_tls = 1;
      mysql_options(c->handle, MYSQL_OPT_SSL_ENFORCE, &use_tls);
    }
    const char* database = s.database.empty() ? nullptr : s.database.c_str();
    if (auto connected = connect_in_steps(*c, s, database, stop, deadline); !connected)
      return Err{std::move(connected.error())};
    // The client goes on in clear when the server has no TLS, enforced or
    // not: a connection that was required to be encrypted and is not ends
    // here, before any query is sent on it.
    if (required && !mysql_get_ssl_cipher(c->handle))
      return Err{std::string(kTlsRequired)};
    if (auto kept = c->cut.keep(mysql_get_socket(c->handle)); !kept) return Err{std::move(kept.error())};
    return c;
  };
  auto pool = std::make_shared<Pool>(PoolSettings{}, std::move(connect), &stands_idle, &interrupt);
  auto first = pool->acquire();
  if (!first) return Err{std::move(first.error())};
  return pool;
}

Result<void> run_query(Pool& pool, const std::string& query, bool read_only, ResultTable& out) {
  auto lease = pool.acquire();
  if (!lease) return Err{std::move(lease.error())};
  return unless_cut(*lease, read_only ? run_read_only(*lease, query, out) : stream_query(**lease, query, out));
}

namespace {

// The statement with each '?' replaced by the next of `params` as a quoted
// literal, escaped by the driver for the connection's character set and SQL
// mode. The statements are ours, and hold no '?' of their own.
Result<std::string> with_literals(MYSQL* handle, std::string_view sql, const std::vector<std::string>& params) {
  std::string statement;
  size_t next = 0;
  for (char c : sql) {
    if (c != '?' || next == params.size()) {
      statement += c;
      continue;
    }
    const std::string& value = params[next++];
    std::string escaped(2 * value.size() + 1, '\0');
    unsigned long length = mysql_real_escape_string(handle, escaped.data(), value.data(), value.size());
    if (length == static_cast<unsigned long>(-1)) return Err{error_text(handle)};
    statement += '\'';
    statement.append(escaped.data(), length);
    statement += '\'';
  }
  return statement;
}

// Reads every cell of a catalogue statement's result as text, in one round
// trip: its values go into the text as literals, where a prepared statement
// would take one round trip to prepare and another to run.
Result<TextRows> fetch_rows(Connection& c, const std::string& sql, const std::vector<std::string>& params) {
  auto statement = with_literals(c.handle, sql, params);
  if (!statement) return Err{std::move(statement.error())};
  if (mysql_real_query(c.handle, statement->data(), statement->size()) != 0) return Err{error_text(c.handle)};
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(c.handle), &mysql_free_result);
  if (!result) {
    if (mysql_field_count(c.handle) == 0) return TextRows{};
    return Err{error_text(c.handle)};
  }
  unsigned columns = mysql_num_fields(result.get());
  TextRows rows;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    unsigned long* lengths = mysql_fetch_lengths(result.get());
    auto& cells = rows.emplace_back();
    for (unsigned i = 0; i < columns; ++i) cells.push_back(row[i] ? Cell(std::string(row[i], lengths[i])) : Cell());
  }
  return rows;
}

}  // namespace

Result<TextRows> fetch_text_rows(Pool& pool, const std::string& sql, const std::vector<std::string>& params) {
  auto lease = pool.acquire();
  if (!lease) return Err{std::move(lease.error())};
  return unless_cut(*lease, fetch_rows(**lease, sql, params));
}

}  // namespace korvane::db::mysql
