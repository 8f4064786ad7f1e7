#include "db_readonly/sql_token_checks.h"

#include "db_readonly/clickhouse_settings.h"
#include "db_readonly/guard.h"
#include "db_readonly/mysql_functions.h"
#include "db_readonly/postgres_functions.h"

namespace korvane::db_readonly {

namespace {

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
  if (checked_) {
    checked_->append(text_, copied_, token.begin - copied_);
    size_t quote = raw.find('\'');
    if (token.kind == TokenKind::String && quote != std::string_view::npos && raw.back() == '\'') {
      checked_->append(raw.substr(0, quote));
      checked_->append("''");
    } else {
      checked_->append(raw);
    }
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

  if (is_symbol(token, '(')) {
    open_.push_back(Open{.call = after_name_, .name = after_name_ ? name_ : std::string(), .commas = 0, .empty = true});
    if (after_name_) call(name_, name_qualified_);
  } else if (is_symbol(token, '[')) {
    open_.push_back(Open{});
  } else if (is_symbol(token, ',') && !open_.empty()) {
    ++open_.back().commas;
  } else if ((is_symbol(token, ')') || is_symbol(token, ']')) && !open_.empty()) {
    close(open_.back());
    open_.pop_back();
  }
  bool name = is_name(token.kind);
  if (name) {
    name_qualified_ = after_dot_;
    name_.assign(token.value);
  }
  after_name_ = name;
  after_dot_ = is_symbol(token, '.');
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
