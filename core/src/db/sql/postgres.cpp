#include "db/sql/postgres.h"

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "async/blocking.h"
#include "db/sql/idle_socket.h"
#include "db/sql/socket_cut.h"
#include "db/sql/socket_wait.h"
#include "db_readonly/guard.h"
#include "net/tcp_keepalive.h"
#include "text_helpers.h"

namespace korvane::db::pg {

// A type that is not built in (an enum, an extension's type), as the
// connection looked it up.
struct CustomType {
  std::string name;
  bool text = false;  // its binary form is its text: enums and citext
};

// One libpq connection and the types it has looked up.
struct Connection {
  explicit Connection(PGconn* c) : conn(c) {}
  ~Connection() { PQfinish(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* conn;
  std::unordered_map<Oid, CustomType> custom_types;
  // What another thread needs to end the connection's work (set up once
  // connected, then only read): the socket's own descriptor and the server's
  // cancel key.
  SocketCut cut;
  std::shared_ptr<PGcancel> cancel;
  // Set when the server's last words (a FATAL error, as before its idle
  // timeout or a shutdown) came while the connection was idle.
  bool server_left = false;
};

namespace {

// How long a server may go on sending after it was asked to cancel the rows
// past the limit; then the connection is given up instead.
constexpr std::chrono::seconds kCancelGrace{5};
// libpq's input buffer grows to the largest row and keeps that size for the
// connection's life: a connection that read a row this large is closed
// rather than kept idle in the pool.
constexpr size_t kLargeRow = 64u << 20;

using Clock = std::chrono::steady_clock;

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
ResultPtr wrap(PGresult* r) { return ResultPtr(r, &PQclear); }

std::string connection_error(PGconn* conn) {
  std::string message = PQerrorMessage(conn);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // A refusal during connecting comes wrapped in libpq's own words
  // ("connection to server at ... failed: FATAL:  ..."): keep the server's.
  for (std::string_view marker : {"FATAL:  ", "ERROR:  "}) {
    if (auto at = message.rfind(marker); at != std::string::npos) return message.substr(at + marker.size());
  }
  return message;
}

// The server's own message when it refused something, else libpq's text.
std::string result_error(const PGresult* result, PGconn* conn) {
  if (result) {
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return primary;
  }
  return connection_error(conn);
}

// Names of the built-in types, as result columns show them.
const std::unordered_map<Oid, std::string_view>& builtin_type_names() {
  static const std::unordered_map<Oid, std::string_view> names{
      {16, "BOOL"},         {17, "BYTEA"},       {18, "\"CHAR\""},     {19, "NAME"},       {20, "INT8"},
      {21, "INT2"},         {23, "INT4"},        {24, "REGPROC"},      {25, "TEXT"},       {26, "OID"},
      {114, "JSON"},        {142, "XML"},        {600, "POINT"},       {650, "CIDR"},      {700, "FLOAT4"},
      {701, "FLOAT8"},      {705, "UNKNOWN"},    {790, "MONEY"},       {829, "MACADDR"},   {869, "INET"},
      {1000, "BOOL[]"},     {1001, "BYTEA[]"},   {1005, "INT2[]"},     {1007, "INT4[]"},   {1009, "TEXT[]"},
      {1015, "VARCHAR[]"},  {1016, "INT8[]"},    {1021, "FLOAT4[]"},   {1022, "FLOAT8[]"}, {1042, "CHAR"},
      {1043, "VARCHAR"},    {1082, "DATE"},      {1083, "TIME"},       {1114, "TIMESTAMP"}, {1184, "TIMESTAMPTZ"},
      {1186, "INTERVAL"},   {1266, "TIMETZ"},    {1560, "BIT"},        {1562, "VARBIT"},   {1700, "NUMERIC"},
      {2249, "RECORD"},     {2278, "VOID"},      {2950, "UUID"},       {2951, "UUID[]"},   {3802, "JSONB"},
      {3807, "JSONB[]"},    {3904, "INT4RANGE"}, {3906, "NUMRANGE"},   {3908, "TSRANGE"},  {3910, "TSTZRANGE"},
      {3912, "DATERANGE"},  {3926, "INT8RANGE"}, {199, "JSON[]"},      {1231, "NUMERIC[]"}, {1182, "DATE[]"},
      {1115, "TIMESTAMP[]"}, {1185, "TIMESTAMPTZ[]"}, {1183, "TIME[]"}, {1187, "INTERVAL[]"}, {1014, "CHAR[]"},
      {1003, "NAME[]"},     {1028, "OID[]"},     {4096, "REGROLE"},    {2205, "REGCLASS"}, {2206, "REGTYPE"},
      {3614, "TSVECTOR"},   {3615, "TSQUERY"},   {774, "MACADDR8"},    {603, "BOX"},       {628, "LINE"},
      {601, "LSEG"},        {602, "PATH"},       {604, "POLYGON"},     {718, "CIRCLE"},    {28, "XID"},
      {29, "CID"},          {27, "TID"},         {3220, "PG_LSN"}};
  return names;
}

constexpr Oid kBool = 16, kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kJson = 114,
              kFloat4 = 700, kFloat8 = 701, kUnknown = 705, kBpchar = 1042, kVarchar = 1043, kDate = 1082,
              kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700, kUuid = 2950, kJsonb = 3802;

// Days from 1970-01-01 to 2000-01-01, where PostgreSQL counts from.
constexpr int64_t kEpochShiftDays = 10957;

template <class T>
T read_be(const char* p) {
  std::make_unsigned_t<T> v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<decltype(v)>((v << 8) | static_cast<uint8_t>(p[i]));
  return static_cast<T>(v);
}

std::string uuid_text(const uint8_t* b) {
  std::string hex = to_hex_lower(std::span(b, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// The binary NUMERIC value in plain notation with its scale; absent for NaN
// and the infinities, which are not decimal numbers.
std::optional<std::string> numeric_text(const char* p, int len) {
  if (len < 8) return std::nullopt;
  auto ndigits = read_be<int16_t>(p);
  auto weight = read_be<int16_t>(p + 2);
  auto sign = read_be<uint16_t>(p + 4);
  auto dscale = read_be<int16_t>(p + 6);
  if (sign != 0x0000 && sign != 0x4000) return std::nullopt;
  if (ndigits < 0 || len < 8 + 2 * ndigits) return std::nullopt;
  auto digit = [&](int i) -> int { return i >= 0 && i < ndigits ? read_be<int16_t>(p + 8 + 2 * i) : 0; };
  std::string text;
  if (weight < 0) {
    text = "0";
  } else {
    for (int i = 0; i <= weight; ++i) text += i == 0 ? fmt::format("{}", digit(i)) : fmt::format("{:04}", digit(i));
  }
  if (dscale > 0) {
    std::string fraction;
    for (int i = weight + 1; static_cast<int>(fraction.size()) < dscale; ++i) fraction += fmt::format("{:04}", digit(i));
    fraction.resize(dscale);
    text += "." + fraction;
  }
  if (sign == 0x4000) text = "-" + text;
  return text;
}

// JSON longer than this is not parsed: its tree would take many times its
// size, and a cell shows only its start.
constexpr size_t kParsedJsonLimit = 1u << 20;

// The start of the server's JSON text, without the blanks between tokens:
// enough of its compact form for a cell.
std::string compact_json_start(std::string_view text) {
  std::string out;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (out.size() > 4 * (kCellCharLimit + 1)) break;
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    } else if (c == '"') {
      in_string = true;
    }
    out += c;
  }
  return out;
}

// The text of one binary value by its type; absent when it does not decode.
std::optional<std::string> decoded_text(Oid type, const char* p, int len) {
  auto span = std::span(reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(len));
  switch (type) {
    case kBool: return len == 1 ? std::optional<std::string>(p[0] ? "true" : "false") : std::nullopt;
    case kInt2: return len == 2 ? std::optional(fmt::format("{}", read_be<int16_t>(p))) : std::nullopt;
    case kInt4: return len == 4 ? std::optional(fmt::format("{}", read_be<int32_t>(p))) : std::nullopt;
    case kInt8: return len == 8 ? std::optional(fmt::format("{}", read_be<int64_t>(p))) : std::nullopt;
    case kFloat4:
      return len == 4 ? std::optional(float_text(std::bit_cast<float>(read_be<uint32_t>(p)))) : std::nullopt;
    case kFloat8:
      return len == 8 ? std::optional(float_text(std::bit_cast<double>(read_be<uint64_t>(p)))) : std::nullopt;
    case kNumeric: return numeric_text(p, len);
    case kUuid: return len == 16 ? std::optional(uuid_text(span.data())) : std::nullopt;
    case kTimestamp:
    case kTimestamptz: {
      if (len != 8) return std::nullopt;
      auto micros = read_be<int64_t>(p);
      if (micros == INT64_MAX || micros == INT64_MIN) return std::nullopt;  // ±infinity
      int64_t seconds = micros / 1'000'000, rest = micros % 1'000'000;
      if (rest < 0) {
        rest += 1'000'000;
        --seconds;
      }
      return datetime_text(seconds + kEpochShiftDays * 86400, static_cast<uint32_t>(rest * 1000), type == kTimestamptz);
    }
    case kDate: {
      if (len != 4) return std::nullopt;
      auto days = read_be<int32_t>(p);
      if (days == INT32_MAX || days == INT32_MIN) return std::nullopt;
      return date_text(days + kEpochShiftDays);
    }
    case kTime: {
      if (len != 8) return std::nullopt;
      auto micros = read_be<int64_t>(p);
      if (micros < 0 || micros >= 86'400'000'000) return std::nullopt;
      return time_text(micros * 1000);
    }
    case kJson:
    case kJsonb: {
      std::string_view body(p, static_cast<size_t>(len));
      if (type == kJsonb) {
        if (body.empty() || body[0] != 1) return std::nullopt;
        body.remove_prefix(1);
      }
      if (body.size() > kParsedJsonLimit) return compact_json_start(body);
      auto parsed = Json::parse(body, nullptr, false);
      if (parsed.is_discarded()) return std::nullopt;
      return compact_json(parsed);
    }
    case kBytea: return binary_cell_text(span);
    default: return std::nullopt;
  }
}

bool text_like(const Connection& c, Oid type) {
  if (type == kText || type == kVarchar || type == kBpchar || type == kName || type == kUnknown) return true;
  auto it = c.custom_types.find(type);
  return it != c.custom_types.end() && it->second.text;
}

std::string type_name(const Connection& c, Oid type) {
  if (auto it = builtin_type_names().find(type); it != builtin_type_names().end()) return std::string(it->second);
  if (auto it = c.custom_types.find(type); it != c.custom_types.end()) return it->second.name;
  return std::to_string(type);
}

// What rendering the cells of a result column takes, worked out once.
struct ColumnRendering {
  Oid type;
  std::string type_name;
  bool text;
  bool known;  // false while the connection has not looked the type up
};

ColumnRendering rendering_of(const Connection& c, Oid type) {
  bool known = builtin_type_names().contains(type) || c.custom_types.contains(type);
  return {type, type_name(c, type), text_like(c, type), known};
}

// Hands `take` what a text-like value shows, straight from libpq's buffer
// when it needs no cap; false when the value is not valid UTF-8.
template <class Take>
bool take_text(std::string_view raw, Take&& take) {
  if (utf8_error(raw)) return false;
  // A text of no more bytes than the cap has no more characters either.
  if (raw.size() <= kCellCharLimit)
    take(raw);
  else
    take(cap_cell_view(raw));
  return true;
}

// Renders a cell of a single-row result into `row` (the table, or a row
// held aside), text cells straight from libpq's buffer.
template <class Row>
void render_cell(Row& row, const PGresult* result, int column, const ColumnRendering& how) {
  if (PQgetisnull(result, 0, column)) return row.add_null();
  const char* value = PQgetvalue(result, 0, column);
  int len = PQgetlength(result, 0, column);
  if (auto text = decoded_text(how.type, value, len))
    return row.add_cell(how.type == kBytea ? *text : cap_cell_text(std::move(*text)));
  std::string_view raw(value, static_cast<size_t>(len));
  if (how.text && take_text(raw, [&](std::string_view shown) { row.add_cell(shown); })) return;
  row.add_cell("<" + how.type_name + ">");
}

// A row that came before the connection knew the types of some of its
// columns, kept aside until it does. A cell of such a column keeps its text,
// shown if the type turns out to be text-like (an enum, citext).
class HeldRow {
 public:
  HeldRow(const PGresult* result, const std::vector<ColumnRendering>& rendering) {
    for (size_t i = 0; i < rendering.size(); ++i) {
      int column = static_cast<int>(i);
      if (rendering[i].known || PQgetisnull(result, 0, column)) {
        render_cell(*this, result, column, rendering[i]);
        continue;
      }
      IfText held;
      take_text(std::string_view(PQgetvalue(result, 0, column), static_cast<size_t>(PQgetlength(result, 0, column))),
                [&](std::string_view shown) { held.text = std::string(shown); });
      cells_.emplace_back(std::move(held));
    }
  }
  void add_cell(std::string_view text) { cells_.emplace_back(Cell(std::string(text))); }
  void add_null() { cells_.emplace_back(Cell()); }

  // Into the table, by the rendering of the types as now known.
  void write(ResultTable& out, const std::vector<ColumnRendering>& rendering) const {
    out.begin_row();
    for (size_t i = 0; i < cells_.size(); ++i) {
      if (const auto* cell = std::get_if<Cell>(&cells_[i])) {
        *cell ? out.add_cell(**cell) : out.add_null();
      } else if (const auto& held = std::get<IfText>(cells_[i]); rendering[i].text && held.text) {
        out.add_cell(*held.text);
      } else {
        out.add_cell("<" + rendering[i].type_name + ">");
      }
    }
    out.end_row();
  }

 private:
  struct IfText {
    std::optional<std::string> text;  // absent when the value is not valid UTF-8
  };
  std::vector<std::variant<Cell, IfText>> cells_;
};

// Looks up the types that are not built in (enums, extension types; a
// domain's columns come with its base type), once per connection.
Result<void> resolve_custom_types(Connection& c, const std::vector<Oid>& types) {
  std::string unknown;
  for (Oid type : types) {
    if (builtin_type_names().contains(type) || c.custom_types.contains(type)) continue;
    unknown += (unknown.empty() ? "{" : ",") + std::to_string(type);
  }
  if (unknown.empty()) return {};
  unknown += "}";
  const char* params[] = {unknown.c_str()};
  auto found = wrap(PQexecParams(c.conn,
                                 "SELECT oid::int8, typname::text, typtype = 'e' FROM pg_type WHERE oid = ANY($1::oid[])",
                                 1, nullptr, params, nullptr, nullptr, 0));
  if (PQresultStatus(found.get()) != PGRES_TUPLES_OK) return Err{result_error(found.get(), c.conn)};
  for (int r = 0; r < PQntuples(found.get()); ++r) {
    std::string name = PQgetvalue(found.get(), r, 1);
    bool text = std::string_view(PQgetvalue(found.get(), r, 2)) == "t" || name == "citext";
    c.custom_types[static_cast<Oid>(std::stoll(PQgetvalue(found.get(), r, 0)))] = {std::move(name), text};
  }
  return {};
}

Result<void> exec_command(Connection& c, const char* sql) {
  auto result = wrap(PQexec(c.conn, sql));
  auto status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Err{result_error(result.get(), c.conn)};
  return {};
}

// A cancel request on its way: libpq sends it on a connection of its own
// and waits, without a time limit, for the server to close that connection,
// so it is sent on the blocking pool and waited for only as long as the
// caller wants.
class CancelRequest {
 public:
  static std::shared_ptr<CancelRequest> send(const Connection& c) {
    auto request = std::make_shared<CancelRequest>();
    submit_blocking([request, cancel = c.cancel] {
      char ignored[256];
      PQcancel(cancel.get(), ignored, sizeof ignored);
      std::lock_guard lock(request->mutex_);
      request->done_ = true;
      request->changed_.notify_all();
    });
    return request;
  }
  // Whether the server has taken the request by `deadline`. Until then it
  // may still cancel whatever runs next on the connection.
  bool taken_by(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

// The connection's work ends soon, from any thread: the socket is cut, and
// the server is asked to cancel the statement, which it may otherwise run
// on until it next writes. Not while the server acknowledges nothing (a
// network gone silent): the request could not reach it, and libpq's
// attempt to connect for it would hang on, past the connection's end, for
// as long as the system retries a connection nobody answers.
void interrupt(Connection& c) {
  bool reachable = c.cut.server_answering();
  c.cut.cut();
  if (reachable) CancelRequest::send(c);
}

// The next result of the statement, or nothing when the server has not
// produced it by `deadline`. Without a deadline libpq waits itself.
std::optional<ResultPtr> next_result(PGconn* conn, Clock::time_point deadline) {
  while (deadline != Clock::time_point::max() && PQisBusy(conn) && PQsocket(conn) >= 0) {
    // Bytes TLS has already decrypted are not in the socket any more.
    auto* tls = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
    if (!tls || SSL_pending(tls) == 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd readable{PQsocket(conn), POLLIN, 0};
      int ready = ::poll(&readable, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
    }
    // A failure here leaves the error for PQgetResult.
    if (!PQconsumeInput(conn)) break;
  }
  return wrap(PQgetResult(conn));
}

int64_t command_count(const PGresult* result) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(result));
  return tuples && *tuples ? std::stoll(tuples) : 0;
}

// The rows and counts of the statement as its results come in, one row at a
// time, so that a large result is never held whole. At the first row past
// the limit a statement that only reads is cancelled, as nothing it does can
// be lost, and what the server still sends is dropped; a statement that may
// write is read to its end and its rows dropped, so that it completes.
class StatementRows {
 public:
  StatementRows(Connection& c, ResultTable& out, bool cancellable) : c_(c), out_(out), cancellable_(cancellable) {}

  void take(const PGresult* result) {
    switch (PQresultStatus(result)) {
      case PGRES_SINGLE_TUPLE: return take_row(result);
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (!past_limit_) out_.add_affected(command_count(result));
        return;
      case PGRES_COPY_IN:
        PQputCopyEnd(c_.conn, "copying from the client is not supported");
        return;
      case PGRES_COPY_OUT: {
        char* buffer = nullptr;
        while (PQgetCopyData(c_.conn, &buffer, 0) > 0) PQfreemem(buffer);
        return;
      }
      case PGRES_EMPTY_QUERY:
      case PGRES_PIPELINE_ABORTED:  // a command before it failed, with its own error
        return;
      default:
        // A cancelled remainder is not a failure of the query.
        if (!failure && !past_limit_) failure = result_error(result, c_.conn);
        return;
    }
  }

  // Until when the server may go on after the rows were cancelled; set by
  // the row that comes past the limit.
  const Clock::time_point& deadline() const { return deadline_; }
  // Whether the rows past the limit were cancelled on the server.
  bool cancelled() const { return cancel_ != nullptr; }
  bool cut_at_limit() const { return past_limit_ && cancellable_; }
  // Whether the server has taken the cancel (if any) by the deadline: until
  // then it may still cancel whatever runs next on the connection.
  bool cancel_settled() const { return !cancel_ || cancel_->taken_by(deadline_); }
  // A row this large left libpq's input buffer that large.
  bool read_large_row() const { return large_row_; }

  // Looks up the types the connection did not know, for the rows held aside.
  Result<void> resolve_types() {
    if (types_known()) return {};
    if (auto resolved = resolve_custom_types(c_, types_); !resolved) return resolved;
    for (size_t i = 0; i < types_.size(); ++i) rendering_[i] = rendering_of(c_, types_[i]);
    return {};
  }

  // The columns and the rows held aside go into the table, by the types as
  // known now.
  void finish() {
    if (out_.has_columns() || rendering_.empty()) return;
    std::vector<std::string> types;
    for (const auto& r : rendering_) types.push_back(r.type_name);
    out_.set_columns(std::move(names_), std::move(types));
    for (const auto& row : held_) row.write(out_, rendering_);
    held_.clear();
  }

  std::optional<std::string> failure;

 private:
  void take_row(const PGresult* result) {
    int columns = PQnfields(result);
    size_t row_bytes = 0;
    for (int i = 0; i < columns; ++i) row_bytes += static_cast<size_t>(PQgetlength(result, 0, i));
    if (row_bytes >= kLargeRow) large_row_ = true;
    if (failure || past_limit_) return;
    if (rendering_.empty()) first_row(result);
    if (!out_.room_for_row(held_.size())) {
      past_limit_ = true;
      if (cancellable_) {
        cancel_ = CancelRequest::send(c_);
        deadline_ = Clock::now() + kCancelGrace;
      }
      return;
    }
    if (!out_.has_columns()) {
      held_.emplace_back(result, rendering_);
      return;
    }
    out_.begin_row();
    for (size_t i = 0; i < rendering_.size(); ++i) render_cell(out_, result, static_cast<int>(i), rendering_[i]);
    out_.end_row();
  }

  // The columns, set at once when the connection knows every type; else the
  // rows are held aside until the types are looked up, after the statement.
  void first_row(const PGresult* result) {
    for (int i = 0; i < PQnfields(result); ++i) {
      names_.emplace_back(PQfname(result, i));
      types_.push_back(PQftype(result, i));
      rendering_.push_back(rendering_of(c_, types_.back()));
    }
    if (types_known()) finish();
  }

  bool types_known() const {
    return std::all_of(rendering_.begin(), rendering_.end(), [](const auto& r) { return r.known; });
  }

  Connection& c_;
  ResultTable& out_;
  const bool cancellable_;
  std::vector<std::string> names_;
  std::vector<Oid> types_;
  std::vector<ColumnRendering> rendering_;
  std::vector<HeldRow> held_;
  bool past_limit_ = false;
  bool large_row_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<CancelRequest> cancel_;
};

// Reads the results of the pipeline's next command to its end, handing each
// to `take`; false when the server did not finish it by `deadline`, which
// is read again for every result (taking one may set it).
template <class Take>
bool read_command(PGconn* conn, const Clock::time_point& deadline, Take&& take) {
  while (true) {
    auto next = next_result(conn, deadline);
    if (!next) return false;
    if (!*next) return true;
    take(next->get());
  }
}

// Read-only wraps the statement in a read-only transaction, rolled back
// after it. Session-level advisory locks outlive the rollback, whoever took
// them (a function of the database may): released before the connection is
// lent out again.
constexpr const char* kOpenReadOnly = "BEGIN READ ONLY";
constexpr std::array<const char*, 2> kCloseReadOnly{"ROLLBACK", "SELECT pg_advisory_unlock_all()"};

// Runs the statement in one round trip: it is parsed as the unnamed
// statement, bound and executed with binary results, all sent at once with
// the read-only transaction's opening before it and its closing after it;
// the results come back in that order, the statement's one row at a time.
// Types the connection has not met yet cost one more round trip, after the
// statement. `reusable` goes false when the connection should not serve
// again.
Result<void> stream_query(Connection& c, const std::string& query, bool read_only, ResultTable& out,
                          bool& reusable) {
  auto send = [&](const char* sql, int result_format) {
    return PQsendQueryParams(c.conn, sql, 0, nullptr, nullptr, nullptr, nullptr, result_format) == 1;
  };
  bool sent = PQenterPipelineMode(c.conn) && (!read_only || send(kOpenReadOnly, 0)) && send(query.c_str(), 1) &&
              (!read_only || std::all_of(kCloseReadOnly.begin(), kCloseReadOnly.end(),
                                         [&](const char* sql) { return send(sql, 0); })) &&
              PQpipelineSync(c.conn);
  if (!sent) {
    reusable = false;
    return Err{connection_error(c.conn)};
  }

  StatementRows rows(c, out, read_only || !db_readonly::check_sql(db_readonly::DbDialect::Postgres, query));
  // The first failure of a command around the statement, and whether they
  // all ran (the read-only transaction was closed as sent).
  std::optional<std::string> failure;
  bool all_ran = true;
  auto around = [&](const PGresult* result) {
    auto status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    all_ran = false;
    // Past the limit the cancel may hit the closing commands: they are
    // sent again below.
    if (status != PGRES_PIPELINE_ABORTED && !rows.cancelled() && !failure) failure = result_error(result, c.conn);
  };
  bool finished = (!read_only || read_command(c.conn, Clock::time_point::max(), around)) &&
                  PQsetSingleRowMode(c.conn) == 1 &&
                  read_command(c.conn, rows.deadline(), [&](const PGresult* r) { rows.take(r); });
  for (size_t i = 0; finished && read_only && i < kCloseReadOnly.size(); ++i)
    finished = read_command(c.conn, rows.deadline(), around);
  if (rows.read_large_row()) reusable = false;
  if (!finished) {
    // Not read to the end: the connection failed, or the server went on
    // after the cancel. The connection goes.
    reusable = false;
    if (rows.cut_at_limit()) {
      rows.finish();
      return {};
    }
    return Err{failure ? std::move(*failure) : rows.failure ? std::move(*rows.failure) : connection_error(c.conn)};
  }
  auto synced = next_result(c.conn, rows.deadline());
  bool ended = synced && PQresultStatus(synced->get()) == PGRES_PIPELINE_SYNC && PQexitPipelineMode(c.conn);
  if (!rows.cancel_settled()) reusable = false;
  if (failure) return Err{std::move(*failure)};
  if (rows.failure) return Err{std::move(*rows.failure)};
  if (!ended || PQstatus(c.conn) != CONNECTION_OK) {
    reusable = false;
    // The rows kept are whole; of a statement that may write, the end is
    // not known.
    if (rows.cut_at_limit()) {
      rows.finish();
      return {};
    }
    return Err{connection_error(c.conn)};
  }
  if (!all_ran && reusable) {
    auto again = exec_command(c, fmt::format("{}", fmt::join(kCloseReadOnly, "; ")).c_str());
    if (!again) return again;
  }
  if (auto resolved = rows.resolve_types(); !resolved) return resolved;
  rows.finish();
  return {};
}

// What the server says outside a statement: notices, which would otherwise
// go to the process's standard error, are dropped; an error there is the
// server leaving.
void take_notice(void* connection, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  std::string_view level = severity ? severity : "";
  if (level == "FATAL" || level == "PANIC") static_cast<Connection*>(connection)->server_left = true;
}

// Whether an idle connection can serve again, from what arrived on it,
// without waiting: a notice, a changed setting or a notification leave it
// as it was, the server's goodbye or end of stream does not.
bool stands_idle(Connection& c) {
  int socket = PQsocket(c.conn);
  if (socket < 0) return false;
  switch (look_at_idle_socket(socket)) {
    case IdleSocket::gone: return false;
    case IdleSocket::bytes_waiting:
      if (!PQconsumeInput(c.conn)) return false;
      // Notifications nobody listens for would pile up for the
      // connection's life.
      while (PGnotify* notification = PQnotifies(c.conn)) PQfreemem(notification);
      break;
    case IdleSocket::quiet: break;
  }
  return !c.server_left && PQstatus(c.conn) == CONNECTION_OK && PQtransactionStatus(c.conn) == PQTRANS_IDLE &&
         PQpipelineStatus(c.conn) == PQ_PIPELINE_OFF;
}

// Connects in steps, each waiting for the socket beside the pool's stop
// signal: a close of the pool ends the attempt at once, and its socket with
// it, and no attempt outlasts the caller's acquire limit. expand_dbname 0: a
// database name is only ever a name, never a set of connection options.
Result<std::unique_ptr<Connection>> connect_in_steps(const char* const* keys, const char* const* values,
                                                     const StopSignal* stop, Clock::time_point deadline) {
  auto conn = std::make_unique<Connection>(PQconnectStartParams(keys, values, 0));
  if (!conn->conn) return Err{std::string("out of memory")};
  PQsetNoticeReceiver(conn->conn, &take_notice, conn.get());
  // Before the first step libpq waits to write, as after a step that says so.
  auto step = PGRES_POLLING_WRITING;
  while (step != PGRES_POLLING_OK) {
    if (step == PGRES_POLLING_FAILED || PQstatus(conn->conn) == CONNECTION_BAD) {
      return Err{connection_error(conn->conn)};
    }
    auto waited = wait_for_socket(PQsocket(conn->conn), step == PGRES_POLLING_READING ? POLLIN : POLLOUT, stop,
                                  deadline);
    if (waited.outcome == SocketWait::stopped) return Err{std::string(kPoolClosed)};
    if (waited.outcome == SocketWait::timed_out) return Err{std::string(kPoolTimedOut)};
    step = PQconnectPoll(conn->conn);
  }
  return conn;
}

}  // namespace

void close_pool(Pool& pool) { pool.close(); }

Result<std::shared_ptr<Pool>> open_pool(const ConnectionSettings& s) {
  std::string port = std::to_string(s.port);
  auto mode = tls_mode(s.ssl_mode);
  if (!mode) return Err{std::move(mode.error())};
  // "require" encrypts without checking the certificate; the verify modes
  // check it against the trusted authorities, and the host name with it.
  const char* sslmode = *mode == TlsMode::Off        ? "disable"
                        : *mode == TlsMode::Preferred ? "prefer"
                        : *mode == TlsMode::Required  ? "require"
                                                      : "verify-full";
  std::string root_certificates = *mode == TlsMode::Verified ? trusted_certificates_file() : "";
  auto connect = [s, port, sslmode, root_certificates](const StopSignal* stop,
                                                       Clock::time_point deadline) -> Result<std::unique_ptr<Connection>> {
    std::vector<const char*> keys = {"host", "port", "dbname", "user", "password", "sslmode", "client_encoding"};
    std::vector<const char*> values = {s.host.c_str(),     port.c_str(), s.database.c_str(), s.user.c_str(),
                                       s.password.c_str(), sslmode,      "UTF8"};
    if (!root_certificates.empty()) {
      keys.push_back("sslrootcert");
      values.push_back(root_certificates.c_str());
    }
    // A network gone silent fails the connection's calls instead of
    // holding them: libpq sets these on the socket before it connects.
    auto keepalive = net::libpq_keepalive_options();
    for (const auto& [key, value] : keepalive) {
      keys.push_back(key.c_str());
      values.push_back(value.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    auto conn = connect_in_steps(keys.data(), values.data(), stop, deadline);
    if (!conn) return conn;
    if (auto kept = (*conn)->cut.keep(PQsocket((*conn)->conn)); !kept) return Err{std::move(kept.error())};
    (*conn)->cancel = std::shared_ptr<PGcancel>(PQgetCancel((*conn)->conn), &PQfreeCancel);
    if (!(*conn)->cancel) return Err{std::string("out of memory")};
    return conn;
  };
  auto pool = std::make_shared<Pool>(PoolSettings{}, std::move(connect), &stands_idle, &interrupt);
  auto first = pool->acquire();
  if (!first) return Err{std::move(first.error())};
  return pool;
}

Result<void> run_query(Pool& pool, const std::string& query, bool read_only, ResultTable& out) {
  auto lease = pool.acquire();
  if (!lease) return Err{std::move(lease.error())};
  Connection& c = **lease;
  // Until the rollback has gone through, the connection may still be inside
  // the read-only transaction: it is closed instead of being reused.
  if (read_only) lease->reuse(false);
  bool reusable = true;
  auto ran = stream_query(c, query, read_only, out, reusable);
  if (c.cut.was_cut()) return Err{std::string(kClosedWhileRunning)};
  if (ran || !read_only) lease->reuse(reusable);
  if (!ran) return Err{c.cut.failure_text(std::move(ran.error()))};
  return ran;
}

Result<TextRows> fetch_text_rows(Pool& pool, const std::string& sql, const std::vector<std::string>& params) {
  auto lease = pool.acquire();
  if (!lease) return Err{std::move(lease.error())};
  Connection& c = **lease;
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  auto result = wrap(PQexecParams(c.conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0));
  if (c.cut.was_cut()) return Err{std::string(kClosedWhileRunning)};
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Err{c.cut.failure_text(result_error(result.get(), c.conn))};
  TextRows rows(PQntuples(result.get()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    for (int i = 0; i < PQnfields(result.get()); ++i) {
      if (PQgetisnull(result.get(), r, i)) {
        rows[r].emplace_back();
      } else {
        rows[r].emplace_back(std::string(PQgetvalue(result.get(), r, i), PQgetlength(result.get(), r, i)));
      }
    }
  }
  return rows;
}

}  // namespace korvane::db::pg
