// What one reading of a SQL text finds, token by token: the first word, the
// refused words and name prefixes (of names, quoted ones included, which
// name the same things), the calls of functions and the settings a query
// gives, each held to the lists of its dialect. Linear in the text: one hash
// lookup or so per token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_readonly/guard.h"
#include "db_readonly/sql_token.h"
#include "db_readonly/sql_words.h"

namespace korvane::db_readonly {

class TokenChecks final : public TokenSink {
 public:
  // `text` is what the reader reads. With `literal_words`, the words of
  // string literals count as well and a comment start in one refuses. With
  // `checked`, the text is copied there with each '…' literal reduced to ''
  // for the checks that read the statement's shape. With `calls`, the name
  // of every function call goes there (lowercased, unquoted).
  TokenChecks(DbDialect dialect, std::string_view text, bool literal_words, std::string* checked,
              std::vector<std::string>* calls = nullptr);

  void token(const Token& token) override;
  // After the reader read the whole text.
  void finish();

  // The first token's name, empty when it is none.
  const std::string& first_word() const { return first_word_; }
  bool literal_comment() const { return literal_comment_; }
  // Refused words and prefixes anywhere, and after the first WHERE, LIKE or
  // ILIKE (a listing's filter, which the server evaluates).
  const DeniedRanks& ranks() const { return ranks_; }
  const DeniedRanks& filter_ranks() const { return filter_ranks_; }
  // The first refusal of a name, a call or a setting by the dialect's
  // lists; for a listing, calls count only in its filter.
  const std::optional<std::string>& list_refusal(bool listing) const {
    return listing ? filter_list_refusal_ : list_refusal_;
  }

 private:
  struct Open {
    bool call = false;
    std::string name;
    size_t commas = 0;
    bool empty = true;
  };
  enum class Setting { None, Name, Equals, Value, Nested, After };

  void refuse(std::optional<std::string> refusal, bool in_listing);
  void call(std::string_view name, bool qualified);
  void close(const Open& open);
  void settings(const Token& token);

  DbDialect dialect_;
  std::string_view text_;
  bool literal_words_;
  std::string* checked_;
  size_t copied_ = 0;  // of the text into checked_, up to the last '…' literal

  bool first_ = true;
  std::string first_word_;
  bool literal_comment_ = false;
  bool in_filter_ = false;
  DeniedRanks ranks_;
  DeniedRanks filter_ranks_;
  std::optional<std::string> list_refusal_;
  std::optional<std::string> filter_list_refusal_;
  std::vector<std::string>* calls_;

  // The previous token: a name (its value kept), and whether a '.' stood
  // before that name.
  bool after_name_ = false;
  bool after_dot_ = false;
  bool after_as_or_close_ = false;
  bool after_with_word_ = false;
  Token previous_{TokenKind::Symbol, 0, 0, {}};  // a symbol's value only
  bool name_qualified_ = false;
  bool name_declared_ = false;  // the name is declared, not called
  std::optional<size_t> with_depth_;  // inside a WITH list at this depth
  std::string_view name_;
  std::string quoted_name_;
  std::vector<Open> open_;  // parentheses and brackets not yet closed
  std::string closed_call_;  // the call the previous token closed, on ClickHouse
  size_t unkept_ = 0;       // those opened past the deepest kept

  Setting setting_ = Setting::None;
  std::string setting_name_;
  size_t value_depth_ = 0;
};

}  // namespace korvane::db_readonly
