// The SQL gate: the text is read by its dialect's reader, in each way the
// server may read it (sql_mode's quoting on MySQL, standard_conforming_strings
// on PostgreSQL, heredocs on newer ClickHouse servers), and every reading
// must pass.
#include "db_readonly/sql_gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "db_readonly/clickhouse_tables.h"
#include "db_readonly/gate_text.h"
#include "db_readonly/sql_readers.h"
#include "db_readonly/sql_token_checks.h"
#include "db_readonly/sqlite_pragma.h"

namespace korvane::db_readonly {

namespace {

using Reading = std::function<std::optional<ReadStop>(std::string_view, TokenSink&)>;

// The ways the server may read `text`; ways that could only differ on bytes
// the text does not hold are left out.
std::vector<Reading> readings(DbDialect dialect, std::string_view text) {
  bool backslash = text.find('\\') != std::string_view::npos;
  std::vector<Reading> out;
  switch (dialect) {
    case DbDialect::Postgres:
      for (bool standard : {true, false}) {
        if (!standard && !backslash) break;
        out.emplace_back([standard](std::string_view t, TokenSink& s) { return read_postgres(t, standard, s); });
      }
      break;
    case DbDialect::MySql: {
      bool double_quote = text.find('"') != std::string_view::npos;
      for (bool ansi : {false, true}) {
        for (bool escapes : {true, false}) {
          if ((ansi && !double_quote) || (!escapes && !backslash)) continue;
          MysqlQuoting quoting{.backslash_escapes = escapes, .ansi_quotes = ansi};
          out.emplace_back([quoting](std::string_view t, TokenSink& s) { return read_mysql(t, quoting, s); });
        }
      }
      break;
    }
    case DbDialect::Sqlite:
    case DbDialect::D1: out.emplace_back(read_sqlite); break;
    case DbDialect::ClickHouse:
      out.emplace_back([](std::string_view t, TokenSink& s) { return read_clickhouse(t, false, s); });
      if (text.find('$') != std::string_view::npos)
        out.emplace_back([](std::string_view t, TokenSink& s) { return read_clickhouse(t, true, s); });
      break;
    case DbDialect::Mssql: out.emplace_back(read_mssql); break;
    case DbDialect::Cassandra: out.emplace_back(read_cql); break;
    case DbDialect::Influx: out.emplace_back(read_influxql); break;
  }
  return out;
}

// Words inside string literals count where the literals are not read apart
// (SQL Server, D1, Cassandra, InfluxQL) and where a backslash or a '$' may
// change where a literal ends.
bool literal_words_count(DbDialect dialect, std::string_view lowered) {
  bool strips = dialect == DbDialect::Postgres || dialect == DbDialect::MySql || dialect == DbDialect::Sqlite ||
                dialect == DbDialect::ClickHouse;
  return !strips || lowered.find('\\') != std::string_view::npos || lowered.find('$') != std::string_view::npos;
}

std::optional<std::string> first_word_refusal(DbDialect dialect, std::string_view first) {
  auto allowed = allowed_first_keywords(dialect);
  if (std::find(allowed.begin(), allowed.end(), first) != allowed.end()) return std::nullopt;
  std::string list;
  for (auto word : allowed) list += (list.empty() ? "" : "/") + ascii_upper(word);
  return fmt::format("read-only mode runs only {} statements", list);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool in_space = false;
  while (!text.empty()) {
    if (size_t n = whitespace_at_start(text)) {
      if (!in_space) out += ' ';
      in_space = true;
      text.remove_prefix(n);
      continue;
    }
    in_space = false;
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

// The length of the span at the start of `text` that its first character
// quotes (that character doubled inside stands for itself); 0 when the span
// is not closed.
size_t quoted_length(std::string_view text) {
  const char quote = text.front();
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (i + 1 < text.size() && text[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return 0;
}

// The length of the MySQL name at the start of `text`: a run of identifier
// bytes or a backquoted span; 0 when there is none.
size_t name_length(std::string_view text) {
  if (text.starts_with('`')) return quoted_length(text);
  size_t n = 0;
  while (n < text.size() && is_identifier_byte(static_cast<uint8_t>(text[n]))) ++n;
  return n;
}

// MySQL's DESC and DESCRIBE either list a table's columns (DESC t,
// DESC db.t column, DESC t 'pattern%') or, like EXPLAIN, explain a
// statement, whose subqueries the server may run while it plans them.
// `rest` follows the first word. Only a table, with at most a column or a
// pattern after it, is a listing: it holds nothing the server evaluates. A
// statement of that shape (DESC SELECT x) calls nothing either.
bool describes_table(std::string_view rest) {
  // The server reads backslash escapes in strings, this scan does not.
  if (rest.find('\\') != std::string_view::npos) return false;
  rest = trim_start(rest);
  size_t n = name_length(rest);
  if (n == 0) return false;
  rest.remove_prefix(n);
  if (rest.starts_with('.')) {  // the table after its database
    rest.remove_prefix(1);
    n = name_length(rest);
    if (n == 0) return false;
    rest.remove_prefix(n);
  }
  rest = trim_start(rest);
  if (rest.empty()) return true;
  n = (rest.front() == '\'' || rest.front() == '"') ? quoted_length(rest) : name_length(rest);
  return n > 0 && trim_start(rest.substr(n)).empty();
}

// The verdict on one reading that read the whole text; `checked` is the
// text with its '…' literals reduced to '' (the whole text where literal
// words count).
std::optional<std::string> verdict(DbDialect dialect, const TokenChecks& checks, std::string_view checked) {
  if (checks.literal_comment()) return kNoComments;
  const std::string& first = checks.first_word();
  if ((dialect == DbDialect::Sqlite || dialect == DbDialect::D1) && first == "pragma") return check_pragma(checked);
  if (auto refused = first_word_refusal(dialect, first)) return refused;

  if (dialect == DbDialect::ClickHouse) {
    if (auto function = outside_function(checked)) {
      if (function->table) return fmt::format("table function `{}` is not allowed in read-only mode", function->name);
      return fmt::format("function `{}` reads a file of the server — not allowed in read-only mode", function->name);
    }
  }

  std::string_view body = trim_start(checked);
  bool listing = first == "show" || first == "exists" ||
                 ((first == "describe" || first == "desc") &&
                  (dialect != DbDialect::MySql || describes_table(body.substr(first.size()))));
  if (listing && (dialect == DbDialect::MySql || dialect == DbDialect::ClickHouse)) {
    // The listing's own words (SHOW CREATE TABLE) are not checked, but the
    // filter of SHOW ... WHERE / LIKE is an expression the server evaluates.
    if (auto refused = checks.filter_ranks().refusal(dialect)) return refused;
    // ClickHouse's DESCRIBE also takes a subquery, whose calls the server
    // evaluates to work out its columns.
    return checks.list_refusal(dialect == DbDialect::MySql);
  }
  bool words = !(listing && dialect == DbDialect::Postgres);
  if (auto refused = checks.ranks().refusal(dialect, words)) return refused;
  if (dialect == DbDialect::Mssql && collapse_whitespace(checked).find("next value for") != std::string::npos)
    return "`NEXT VALUE FOR` advances a sequence — not allowed in read-only mode";
  return checks.list_refusal(false);
}

// A text that no reading could read through: the old word rule over the
// whole text names a refused word if it holds one, else the reading's stop.
std::string unreadable_verdict(DbDialect dialect, std::string_view lowered, const std::string& stop) {
  std::string_view body = trim_start(lowered);
  size_t letters = 0;
  while (letters < body.size() && is_ascii_letter(static_cast<uint8_t>(body[letters]))) ++letters;
  std::string_view first = body.substr(0, letters);
  bool pragma = (dialect == DbDialect::Sqlite || dialect == DbDialect::D1) && first == "pragma";
  if (!pragma)
    if (auto refused = first_word_refusal(dialect, first)) return *refused;
  DeniedRanks ranks;
  rank_literal_words(dialect, lowered, ranks);
  if (auto refused = ranks.refusal(dialect)) return *refused;
  return stop;
}

}  // namespace

std::optional<std::string> check_sql(DbDialect dialect, std::string_view query) {
  std::string_view text = trim(query);
  while (!text.empty() && text.back() == ';') text = trim_end(text.substr(0, text.size() - 1));
  if (text.empty()) return kEmptyQuery;
  if (has_control_characters(text)) return kControlCharacters;
  if (text.find(';') != std::string_view::npos) return kOneStatement;

  std::string lowered = ascii_lower(text);
  bool literal_words = literal_words_count(dialect, lowered);
  std::optional<std::string> first_stop;
  bool read_through = false;
  for (const auto& read : readings(dialect, lowered)) {
    std::string checked;
    TokenChecks checks(dialect, lowered, literal_words, literal_words ? nullptr : &checked);
    if (auto stop = read(lowered, checks)) {
      if (stop->kind != ReadStop::Kind::Unreadable) return stop->message;
      if (!first_stop) first_stop = std::move(stop->message);
      continue;
    }
    checks.finish();
    read_through = true;
    if (auto refused = verdict(dialect, checks, literal_words ? std::string_view(lowered) : checked)) return refused;
  }
  if (!read_through) return unreadable_verdict(dialect, lowered, *first_stop);
  return std::nullopt;
}

std::vector<std::string> sql_calls(DbDialect dialect, std::string_view query) {
  std::string lowered = ascii_lower(query);
  std::vector<std::string> calls;
  for (const auto& read : readings(dialect, lowered)) {
    TokenChecks checks(dialect, lowered, false, nullptr, &calls);
    if (!read(lowered, checks)) checks.finish();
  }
  return calls;
}

}  // namespace korvane::db_readonly
