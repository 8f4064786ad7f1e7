#include "db_readonly/clickhouse_tables.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

// Table functions that make their rows themselves or read the server's own
// tables and dictionaries. Everything else, present or future, is refused.
// (merge() would be one, but its name is a word no read-only query holds.)
constexpr std::array kOwnTableFunctions{"numbers"sv,        "numbers_mt"sv,     "zeros"sv,  "zeros_mt"sv,
                                        "generate_series"sv, "generateseries"sv, "generaterandom"sv,
                                        "values"sv,          "null"sv,           "view"sv,   "format"sv,
                                        "dictionary"sv};

// Table functions that read from outside the server's own data: other
// servers, URLs, object stores, the server's files and programs; the
// installed server's list and the newer servers' documented ones, with
// their cluster forms and aliases. A call of one of these names is refused
// wherever it stands, so that no misreading of where the query names its
// tables lets one through; no ordinary function has such a name, except
// file(), which reads a file as well.
constexpr std::array kOutsideTableFunctions{
    "url"sv,           "urlcluster"sv,         "remote"sv,           "remotesecure"sv,       "cluster"sv,
    "clusterallreplicas"sv, "shardbyhash"sv,   "s3"sv,               "s3cluster"sv,          "gcs"sv,
    "oss"sv,           "cosn"sv,               "hdfs"sv,             "hdfscluster"sv,        "hive"sv,
    "azureblobstorage"sv, "azureblobstoragecluster"sv, "mysql"sv,    "postgresql"sv,         "mongodb"sv,
    "redis"sv,         "sqlite"sv,             "jdbc"sv,             "odbc"sv,               "file"sv,
    "filecluster"sv,   "executable"sv,         "catboostpool"sv,     "iceberg"sv,            "icebergs3"sv,
    "icebergazure"sv,  "iceberghdfs"sv,        "iceberglocal"sv,     "icebergcluster"sv,     "icebergs3cluster"sv,
    "icebergazurecluster"sv, "iceberghdfscluster"sv, "deltalake"sv,  "deltalakes3"sv,        "deltalakeazure"sv,
    "deltalakelocal"sv, "deltalakecluster"sv,  "deltalakes3cluster"sv, "deltalakeazurecluster"sv, "hudi"sv,
    "hudicluster"sv,   "paimon"sv,             "paimons3"sv,         "paimonazure"sv,        "paimonhdfs"sv,
    "paimonlocal"sv,   "paimoncluster"sv,      "paimons3cluster"sv,  "paimonazurecluster"sv, "paimonhdfscluster"sv,
    "arrowflight"sv,   "ytsaurus"sv};

// Words after which an operand comes (a table, a name, an expression): a
// word "array" there is a name, so the JOIN after it joins a table
// ("array join array join t" joins t after an ARRAY JOIN of the column
// array).
constexpr std::array kBeforeOperand{
    "select"sv, "distinct"sv, "from"sv,    "join"sv,  "using"sv, "on"sv,      "where"sv,    "prewhere"sv,
    "having"sv, "by"sv,       "and"sv,     "or"sv,    "not"sv,   "in"sv,      "like"sv,     "ilike"sv,
    "is"sv,     "between"sv,  "case"sv,    "when"sv,  "then"sv,  "else"sv,    "with"sv,     "limit"sv,
    "offset"sv, "settings"sv, "interval"sv, "all"sv,  "any"sv,   "exists"sv,  "global"sv,   "table"sv,
    "describe"sv, "desc"sv,   "qualify"sv, "window"sv, "union"sv, "except"sv, "intersect"sv, "format"sv};

// Words that end the list of tables after FROM: a comma after them
// separates expressions, not tables.
constexpr std::array kAfterTables{"where"sv,  "prewhere"sv, "group"sv,  "order"sv,     "limit"sv,
                                  "having"sv, "settings"sv, "format"sv, "union"sv,     "intersect"sv,
                                  "except"sv, "array"sv,    "window"sv, "qualify"sv,   "select"sv,
                                  "into"sv,   "offset"sv};

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// The server separates words with ASCII and Unicode white space; every byte
// outside ASCII counts as a separator here, so that no space the server
// knows can join two words that this scan reads as one.
bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || static_cast<uint8_t>(c) >= 0x80;
}
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A parenthesised part of the text: a query of its own (a subquery, whose
// FROM names tables) or the arguments of a function.
struct Level {
  bool query = false;
  bool in_tables = false;  // after FROM, before the clause that ends the list
  bool fresh = true;       // nothing read in it yet
};

class Scan {
 public:
  explicit Scan(std::string_view text) : text_(text) {}

  std::optional<OutsideFunction> run() {
    levels_.push_back(Level{.query = true, .in_tables = false, .fresh = true});
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (is_separator(c)) {
        ++at_;
      } else if (c == '\'') {
        skip_quoted('\'');
        other(true);
      } else if (c == '"' || c == '`') {
        std::string name = skip_quoted(c);
        if (auto refused = word(name, true)) return refused;
      } else if (is_word_byte(c)) {
        size_t start = at_;
        while (at_ < text_.size() && is_word_byte(text_[at_])) ++at_;
        if (auto refused = word(std::string(text_.substr(start, at_ - start)), false)) return refused;
      } else if (c == '(') {
        // Where a table is expected, the parentheses hold a subquery or
        // tables: FROM (url(...)), FROM (t, url(...)).
        ++at_;
        levels_.back().fresh = false;
        levels_.push_back(Level{.query = expect_table_, .in_tables = expect_table_, .fresh = true});
        previous_.clear();
        after_operand_ = false;
      } else if (c == ')') {
        ++at_;
        if (levels_.size() > 1) levels_.pop_back();
        other(true);
      } else if (c == ',') {
        ++at_;
        other(false);
        if (levels_.back().query && levels_.back().in_tables) expect_table_ = true;
      } else {
        ++at_;
        other(c == ']');
      }
    }
    return std::nullopt;
  }

 private:
  // Past a quoted span that starts at the current byte; its content, with
  // the server's escapes (a backslash, or the quote doubled) undone.
  std::string skip_quoted(char quote) {
    std::string content;
    ++at_;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '\\' && at_ < text_.size()) {
        content += text_[at_++];
      } else if (c == quote) {
        if (at_ < text_.size() && text_[at_] == quote) {
          content += quote;
          ++at_;
        } else {
          break;
        }
      } else {
        content += c;
      }
    }
    return content;
  }

  size_t next_visible() const {
    size_t j = at_;
    while (j < text_.size() && is_separator(text_[j])) ++j;
    return j;
  }

  // Past a byte that is no word: `completes` when it ends an operand (a
  // literal, a closing bracket).
  void other(bool completes) {
    levels_.back().fresh = false;
    expect_table_ = false;
    previous_.clear();
    after_operand_ = completes;
  }

  std::optional<OutsideFunction> word(const std::string& name, bool quoted) {
    Level& level = levels_.back();
    // After AS comes a name, however it is spelled ("t as array join
    // url(...)" joins the table function; it is no ARRAY JOIN), unless a
    // query follows (CREATE VIEW v AS SELECT).
    bool keyword = !quoted && !(previous_ == "as" && name != "select" && name != "with");
    // ARRAY begins an ARRAY JOIN only after an operand; where one is
    // expected it is a name (t.array, "array join array", "from array").
    if (keyword && name == "array" && !after_operand_) keyword = false;
    // A subquery may begin with FROM on newer servers: (from t select 1).
    if (level.fresh && keyword && (name == "select" || name == "with" || name == "from")) level.query = true;
    bool first_of_statement = levels_.size() == 1 && level.fresh;
    level.fresh = false;
    after_operand_ = !(keyword && listed(kBeforeOperand, name));
    size_t next = next_visible();
    char follows = next < text_.size() ? text_[next] : '\0';
    // Newer servers also have an ordinary function file(), which reads a file
    // of the server as the table function does.
    if (follows == '(' && listed(kOutsideTableFunctions, name))
      return OutsideFunction{name, expect_table_ || name != "file"};
    if (expect_table_) {
      if (follows == '.') {  // database.table: the table's name follows
        at_ = next + 1;
        after_operand_ = false;
        return std::nullopt;
      }
      if (keyword && name == "table" && (previous_ == "describe" || previous_ == "desc")) {
        previous_ = name;
        return std::nullopt;
      }
      bool query_word = keyword && (name == "select" || name == "with");
      if (follows == '(' && !query_word && !listed(kOwnTableFunctions, name)) return OutsideFunction{name, true};
      expect_table_ = false;
    }
    if (keyword && level.query) {
      if (name == "from") {
        expect_table_ = true;
        level.in_tables = true;
      } else if (name == "join" && previous_ != "array") {
        expect_table_ = true;
      } else if (listed(kAfterTables, name) && follows != ',') {
        // No clause begins with a comma: a word before one is a table's
        // alias ("from t window, url(...)").
        level.in_tables = false;
      }
    }
    if (first_of_statement && keyword && (name == "describe" || name == "desc")) expect_table_ = true;
    previous_ = keyword ? name : "";
    return std::nullopt;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<Level> levels_;
  bool expect_table_ = false;
  std::string previous_;  // the last unquoted word, when nothing came between
  bool after_operand_ = false;  // the last thing read ends an operand
};

}  // namespace

std::optional<OutsideFunction> outside_function(std::string_view text) { return Scan(text).run(); }

}  // namespace korvane::db_readonly
