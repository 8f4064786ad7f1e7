#include "db_readonly/sql_token_checks.h"

#include "db_readonly/clickhouse_settings.h"
#include "db_readonly/guard.h"
#include "db_readonly/mysql_functions.h"
#include "db_readonly/postgres_functions.h"

namespace korvane::db_readonly {

namespace {

// No server reads parentheses nested this deep (their parsers stop far
// sooner), and the checks keep what each open one holds.
constexpr size_t kDeepest = 10000;
constexpr std::string_view kTooDeep =
    "the query nests parentheses more than 10000 deep, which no server reads — not allowed in read-only mode";

bool is_name(TokenKind kind) { return kind == TokenKind::Name || kind == TokenKind::QuotedName; }
bool is_symbol(const Token& token, char c) {
  return token.kind == TokenKind::Symbol && token.value.size() == 1 && token.value.front() == c;
}

}  // namespace

TokenChecks::TokenChecks(DbDialect dialect, std::string_view text, bool literal_words, std::string* checked,
                         std::vector<std::string>* calls)
    : dialect_(dialect), text_(text), literal_words_(literal_words), checked_(checked), calls_(calls) {
  if (checked_) checked_->reserve(text.size());
}

void TokenChecks::refuse(std::optional<std::string> refusal, bool in_listing) {
  if (!refusal) return;
  if (in_listing && !filter_list_refusal_) filter_list_refusal_ = *refusal;
  if (!list_refusal_) list_refusal_ = std::move(refusal);
}

void TokenChecks::token(const Token& token) {
  std::string_view raw = text_.substr(token.begin, token.end - token.begin);
  if (checked_ && token.kind == TokenKind::String && raw.back() == '\'') {
    size_t quote = raw.find('\'');
    checked_->append(text_, copied_, token.begin + quote - copied_);
    checked_->append("''");
    copied_ = token.end;
  }
  if (first_) {
    first_ = false;
    if (token.kind == TokenKind::Name) first_word_ = token.value;
  }
  if (!open_.empty() && !is_symbol(token, ')') && !is_symbol(token, ']')) open_.back().empty = false;

  if (token.kind == TokenKind::String && literal_words_) {
    rank_literal_words(dialect_, raw, ranks_);
    if (in_filter_) rank_literal_words(dialect_, raw, filter_ranks_);
    for (size_t i = 0; i < raw.size() && !literal_comment_; ++i) literal_comment_ = is_comment_start(dialect_, raw, i);
  }
  if (is_name(token.kind)) {
    rank_name(dialect_, token.value, ranks_);
    if (in_filter_) rank_name(dialect_, token.value, filter_ranks_);
    if (token.kind == TokenKind::Name && (token.value == "where" || token.value == "like" || token.value == "ilike"))
      in_filter_ = true;
    if (dialect_ == DbDialect::Postgres) refuse(postgres_name_refusal(token.value), true);
    if (dialect_ == DbDialect::MySql) refuse(mysql_name_refusal(token.value), true);
  }
  if (dialect_ == DbDialect::ClickHouse) settings(token);

  // ClickHouse's WITH also names expressions (WITH f(x) AS y), which call.
  if (token.kind == TokenKind::Name && token.value == "with" && dialect_ != DbDialect::ClickHouse)
    with_depth_ = open_.size();
  bool call_here = after_name_ && !name_declared_;
  std::string closed;  // the call this token closes, on ClickHouse
  bool opens = is_symbol(token, '(') || is_symbol(token, '[');
  bool closes = is_symbol(token, ')') || is_symbol(token, ']');
  if (opens && open_.size() == kDeepest) {
    refuse(std::string(kTooDeep), true);
    ++unkept_;
  } else if (closes && unkept_ > 0) {
    --unkept_;
  } else if (is_symbol(token, '(')) {
    // ClickHouse's parametric form f(params)(args): the server calls f with
    // the second list, which is held to f's list as well.
    bool arguments = !call_here && !closed_call_.empty();
    open_.push_back(Open{.call = call_here || arguments,
                         .name = call_here ? std::string(name_) : std::move(closed_call_),
                         .commas = 0,
                         .empty = true});
    if (call_here) call(name_, name_qualified_);
  } else if (is_symbol(token, '[')) {
    open_.push_back(Open{});
  } else if (is_symbol(token, ',') && !open_.empty()) {
    ++open_.back().commas;
  } else if ((is_symbol(token, ')') || is_symbol(token, ']')) && !open_.empty()) {
    close(open_.back());
    if (dialect_ == DbDialect::ClickHouse && open_.back().call) closed = std::move(open_.back().name);
    open_.pop_back();
  }
  closed_call_ = std::move(closed);
  bool name = is_name(token.kind);
  if (name) {
    name_qualified_ = after_dot_;
    // A name that an alias or a common table expression declares takes
    // its column list in parentheses: AS d (a, b), (…) d (a, b),
    // WITH [RECURSIVE] c (n) AS …, c (n) AS ….
    bool in_with_list = with_depth_ && *with_depth_ == open_.size();
    name_declared_ = after_as_or_close_ || (in_with_list && (after_with_word_ || is_symbol(previous_, ',')));
    // An unquoted name's value lies in the text; a quoted one's in the
    // reader's storage, which the next token reuses.
    if (token.kind == TokenKind::Name) {
      name_ = token.value;
    } else {
      quoted_name_.assign(token.value);
      name_ = quoted_name_;
    }
  }
  if (with_depth_ && *with_depth_ == open_.size() && token.kind == TokenKind::Name &&
      (token.value == "select" || token.value == "table" || token.value == "values"))
    with_depth_.reset();
  after_name_ = name;
  after_dot_ = is_symbol(token, '.');
  after_as_or_close_ = (token.kind == TokenKind::Name && token.value == "as") || is_symbol(token, ')');
  after_with_word_ = token.kind == TokenKind::Name && (token.value == "with" || token.value == "recursive");
  previous_ = Token{token.kind, token.begin, token.end, token.kind == TokenKind::Symbol ? token.value : ""};
}

void TokenChecks::call(std::string_view name, bool qualified) {
  if (calls_) calls_->emplace_back(name);
  if (dialect_ == DbDialect::MySql) refuse(mysql_call_refusal(name, qualified), in_filter_);
}

// ClickHouse's calls are held to their lists with their top-level argument
// count, known when the call closes.
void TokenChecks::close(const Open& open) {
  if (!open.call || dialect_ != DbDialect::ClickHouse) return;
  refuse(clickhouse_call_refusal(open.name, open.empty ? 0 : open.commas + 1), in_filter_);
}

void TokenChecks::finish() {
  if (checked_) checked_->append(text_, copied_);
  // A call left open is still held to its list, with what it has so far.
  while (!open_.empty()) {
    close(open_.back());
    open_.pop_back();
  }
}

// SETTINGS name = value, name = value: wherever a query, a subquery or a
// table function's form gives settings, each name is held to the list of
// those a read may give. A word "settings" not followed by a name and '='
// names something else (a column, system.processes' Settings).
void TokenChecks::settings(const Token& token) {
  switch (setting_) {
    case Setting::Name:
      if (is_name(token.kind)) {
        setting_name_.assign(token.value);
        setting_ = Setting::Equals;
        return;
      }
      break;
    case Setting::Equals:
      if (is_symbol(token, '=')) {
        refuse(clickhouse_setting_refusal(setting_name_), true);
        setting_ = Setting::Value;
        return;
      }
      break;
    case Setting::Value:
      if (is_symbol(token, '-') || is_symbol(token, '+')) return;
      if (is_symbol(token, '(') || is_symbol(token, '[')) {
        value_depth_ = 1;
        setting_ = Setting::Nested;
      } else {
        setting_ = Setting::After;
      }
      return;
    case Setting::Nested:
      if (is_symbol(token, '(') || is_symbol(token, '[')) ++value_depth_;
      if ((is_symbol(token, ')') || is_symbol(token, ']')) && --value_depth_ == 0) setting_ = Setting::After;
      return;
    case Setting::After:
      if (is_symbol(token, ',')) {
        setting_ = Setting::Name;
        return;
      }
      break;
    case Setting::None: break;
  }
  setting_ = token.kind == TokenKind::Name && token.value == "settings" ? Setting::Name : Setting::None;
}

}  // namespace korvane::db_readonly
