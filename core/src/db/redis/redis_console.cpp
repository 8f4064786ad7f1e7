/*
 * Turns a typed Redis command line into rows for the console, and lists what the schema tree shows
 * of a Redis server. run_command splits the line into words, asks the read-only guard whether it
 * is a read, and connects through Client::connect with Sends::changes for anything else, so the
 * sign-in and SELECT are settled first where their outcome is unsure. KEYS becomes a key browser
 * of two pipelined rounds (TYPE and TTL, then a value summary); any other command is sent once and
 * its reply shaped into one or two columns. list_databases pipelines SELECT and DBSIZE per logical
 * database, and list_key_groups walks SCAN and counts keys by prefix; every call opens a
 * connection of its own.
 */
#include "db/redis/redis_console.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "db/cell_text.h"
#include "db/result_table.h"
#include "db_readonly/guard.h"
#include "text_helpers.h"
#include "unicode_text.h"
#include "util/big_string.h"

namespace korvane::db::redis {

namespace {

constexpr const char* kBlankLine = "type a Redis command, e.g. `KEYS *` or `GET mykey`";
constexpr const char* kNoWords = "type a Redis command";
// The COUNT hint of each SCAN; the server may return more or fewer keys per batch.
constexpr int64_t kScanCount = 500;
// Checked only after a whole batch, so the scan can pass it: ten batches of 500 reach exactly 5000
// and stop there.
constexpr int64_t kScanEnough = 5000;

// Only the bytes a–z change, so UTF-8 sequences pass through untouched; "get" becomes "GET" for
// the name checks below.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The byte length of a code point's UTF-8 form, used to cut the original bytes out of the line:
// U+00E9 takes 2, U+20AC takes 3.
size_t utf8_width(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Enough bytes of a text to hold more characters than a cell shows, so that
// the cut falls where it would in the whole text.
constexpr size_t kTextBudget = 4 * (kCellCharLimit + 1);

// The text of a value, arrays as "[a, b, nil]"; written only until it is
// longer than a cell shows, so a huge reply never becomes a huge text.
void append_inner_text(Reply::Value value, std::string& out) {
  // The budget is checked before each piece is added, so the text can run past it by one piece,
  // and an array cut here never gets its closing bracket; reply_text caps the result anyway.
  if (out.size() > kTextBudget) return;
  switch (value.kind()) {
    case Reply::Kind::Nil: out += "nil"; return;
    case Reply::Kind::Integer: out += std::to_string(value.integer()); return;
    // Bulk values may be binary, so they pass through utf8_lossy; status and error texts are
    // appended as they are.
    case Reply::Kind::Bulk: out += utf8_lossy(value.text().substr(0, kTextBudget)); return;
    case Reply::Kind::Status:
    case Reply::Kind::Error: out += value.text().substr(0, kTextBudget); return;
    case Reply::Kind::Array: {
      out += '[';
      bool first = true;
      for (Reply::Value item : value) {
        if (out.size() > kTextBudget) return;
        if (!first) out += ", ";
        first = false;
        append_inner_text(item, out);
      }
      out += ']';
      return;
    }
  }
}

// The rows of a reply, written as JSON text as they come (a browse of many
// keys would otherwise build a tree of every cell first); every column type
// is empty. The console cuts the rows at its limit itself.
struct Rows {
  // No limit on the table itself: browse_keys and shape_reply apply max_rows.
  ResultTable table{std::numeric_limits<uint32_t>::max()};

  void set_columns(std::vector<std::string> names) {
    const size_t columns = names.size();
    table.set_columns(std::move(names), std::vector<std::string>(columns));
  }
  void add(std::vector<Cell> cells) { table.add_row(std::move(cells)); }
  DbQueryResult finish(Clock::time_point start) && { return std::move(table).finish(start); }
};

// An error reply gives no cell, and neither does a nil GET, as for a key that is gone between TYPE
// and GET. Other types need an integer: HLEN 3 on a hash reads "hash · 3 fields", and set and zset
// both read "members".
Cell summary_text(const std::string& type, const Reply& reply) {
  if (reply.kind() == Reply::Kind::Error) return std::nullopt;
  if (type == "string") {
    if (reply.kind() == Reply::Kind::Nil) return std::nullopt;
    return reply_text(reply.value());
  }
  if (reply.kind() != Reply::Kind::Integer) return std::nullopt;
  const char* unit = type == "hash" ? "fields" : type == "list" ? "items" : "members";
  return type + " \u00b7 " + std::to_string(reply.integer()) + " " + unit;
}

// Encodes "NAME key" without building its words.
void encode_key_command(std::string_view name, const std::string& key, BigString& out) {
  // A two-item RESP array of bulk strings whose lengths count bytes, so binary keys pass: TTL on
  // key "a" becomes "*2\r\n$3\r\nTTL\r\n$1\r\na\r\n".
  out += "*2\r\n$";
  out += std::to_string(name.size());
  out += "\r\n";
  out += name;
  out += "\r\n$";
  out += std::to_string(key.size());
  out += "\r\n";
  out += key;
  out += "\r\n";
}

// The command that summarises a key's value by its type, if any.
std::optional<std::string_view> summary_command(const std::string& type) {
  // Any other type, or an empty one, gets no second request, and the browser shows only the type
  // name.
  if (type == "string") return "GET";
  if (type == "hash") return "HLEN";
  if (type == "list") return "LLEN";
  if (type == "set") return "SCARD";
  if (type == "zset") return "ZCARD";
  return std::nullopt;
}

// The key browser's requests go out in two pipelined writes (every key's
// TYPE and TTL, then every value summary), so the server is asked once per
// step, not once per key. What a browse of many keys holds for a moment (the
// keys, the requests, the replies) lies in blocks of util/big_blocks, which
// go back to the system when it ends.
boost::asio::awaitable<Result<void>> browse_keys(Connection& connection, const std::string& pattern,
                                                 uint32_t max_rows, Rows& out) {
  std::vector<std::string> list{"KEYS", pattern};
  auto listed = co_await connection.command(std::move(list));
  if (!listed) co_return Err{std::move(listed.error())};
  std::vector<std::string, BigBlockAllocator<std::string>> keys;
  keys.reserve(listed->size());
  for (Reply::Value item : *listed) keys.emplace_back(item.text());
  // The keys are sorted bytewise before the cut, so a truncated browse keeps the first max_rows in
  // byte order: b, a, c with max_rows 2 keeps a and b.
  std::sort(keys.begin(), keys.end());
  out.set_columns({"key", "type", "ttl", "value"});
  if (keys.size() > max_rows) {
    out.table.mark_truncated();
    keys.resize(max_rows);
  }

  BigString requests;
  for (const auto& key : keys) {
    encode_key_command("TYPE", key, requests);
    encode_key_command("TTL", key, requests);
  }
  // Two replies per key: TYPE at 2i and TTL at 2i+1.
  auto probed = co_await connection.pipeline(std::move(requests), 2 * keys.size());
  if (!probed) co_return Err{std::move(probed.error())};
  // The position of each key's summary within the second pipeline, with SIZE_MAX for none: types
  // string, stream, hash give 0, SIZE_MAX, 1, and summaries becomes 2.
  std::vector<size_t, BigBlockAllocator<size_t>> summary_of(keys.size(), SIZE_MAX);
  size_t summaries = 0;
  requests.clear();
  std::vector<std::string, BigBlockAllocator<std::string>> types(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const Reply& type = (*probed)[2 * i];
    // A TYPE reply that is not a status leaves the type empty, so that key gets no summary.
    if (type.kind() == Reply::Kind::Status) types[i] = type.text();
    if (auto command = summary_command(types[i])) {
      summary_of[i] = summaries++;
      encode_key_command(*command, keys[i], requests);
    }
  }
  auto summarised = co_await connection.pipeline(std::move(requests), summaries);
  if (!summarised) co_return Err{std::move(summarised.error())};
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& type = types[i];
    const Reply& ttl = (*probed)[2 * i + 1];
    Cell ttl_text;
    // A negative TTL (no expiry, or the key is gone) leaves the cell empty.
    if (ttl.kind() == Reply::Kind::Integer && ttl.integer() >= 0) ttl_text = std::to_string(ttl.integer());
    // The type name stands as the value when there is no summary.
    Cell value = type;
    if (summary_of[i] != SIZE_MAX) value = summary_text(type, (*summarised)[summary_of[i]]);
    out.add({utf8_lossy(keys[i]), type, std::move(ttl_text), std::move(value)});
  }
  co_return Result<void>{};
}

void shape_reply(const std::string& name, const Reply& reply, uint32_t max_rows, Rows& out) {
  if (reply.kind() != Reply::Kind::Array) {
    out.set_columns({"value"});
    out.add({reply_text(reply.value())});
    return;
  }
  // Replies are shown as field and value pairs only for HGETALL and CONFIG with an even number of
  // items, so the second read of each pair always exists. An odd count falls back to one column.
  bool pairs = (name == "HGETALL" || name == "CONFIG") && reply.size() % 2 == 0;
  out.set_columns(pairs ? std::vector<std::string>{"field", "value"} : std::vector<std::string>{"value"});
  // kept_rows is checked before each row, and a pair row advances the iterator twice.
  for (auto it = reply.begin(); it != reply.end() && out.table.kept_rows() < max_rows;) {
    Cell first = reply_text(*it++);
    if (pairs)
      out.add({std::move(first), reply_text(*it++)});
    else
      out.add({std::move(first)});
  }
}

}  // namespace

// Quotes do not end a word: a"b c"d gives the single word ab cd. A backslash outside quotes is
// kept as it is, an unclosed quote runs to the end of the line, and "" alone yields no word, since
// empty words are never pushed.
std::vector<std::string> tokenize_command(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, escaped = false;
  size_t at = 0;
  each_code_point(line, [&](char32_t c) {
    // The word takes the line's own bytes for this code point rather than re-encoding it.
    std::string_view bytes = line.substr(at, utf8_width(c));
    at += bytes.size();
    if (quoted) {
      if (escaped) {
        word += bytes;
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        quoted = false;
      } else {
        word += bytes;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (is_unicode_space(c)) {
      // Runs of blanks therefore make no empty words.
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += bytes;
    }
    return true;
  });
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Only arrays, bulk, status and error texts go through the budgeted text and the cell cap; an
// integer is always written in full.
Cell reply_text(Reply::Value value) {
  switch (value.kind()) {
    case Reply::Kind::Nil: return std::nullopt;
    case Reply::Kind::Integer: return std::to_string(value.integer());
    default: {
      std::string text;
      append_inner_text(value, text);
      return cap_cell_text(std::move(text));
    }
  }
}

// Worked cases: "db12" gives 12; "db", "db1x", "db-1", "x3", and a number past uint64 all give 0.
uint64_t db_index(std::string_view database) {
  if (!database.starts_with("db")) return 0;
  database.remove_prefix(2);
  uint64_t index = 0;
  auto [end, ec] = std::from_chars(database.data(), database.data() + database.size(), index);
  if (database.empty() || ec != std::errc{} || end != database.data() + database.size()) return 0;
  return index;
}

boost::asio::awaitable<Result<DbQueryResult>> run_command(const Client& client, uint64_t database, std::string line,
                                                          uint32_t max_rows, bool read_only) {
  auto start = Clock::now();
  if (trim_unicode_space(line).empty()) co_return Err{std::string(kBlankLine)};
  auto words = tokenize_command(line);
  // A line that is not blank can still yield no words, as with "".
  if (words.empty()) co_return Err{std::string(kNoWords)};
  // Holds the guard's refusal text when the command is not a read. It both blocks the command on a
  // read-only handle and picks Sends::changes.
  auto not_a_read = db_readonly::check_redis_command(words);
  if (read_only && not_a_read) co_return Err{std::move(*not_a_read)};
  auto connection = co_await client.connect(database, not_a_read ? Sends::changes : Sends::reads);
  if (!connection) co_return Err{std::move(connection.error())};
  std::string name = ascii_upper(words.front());
  Rows out;
  if (name == "KEYS") {
    // Only the second word is used as the pattern, and any later words are ignored.
    std::string pattern = words.size() > 1 ? words[1] : "*";
    auto browsed = co_await browse_keys(**connection, pattern, max_rows, out);
    if (!browsed) co_return Err{std::move(browsed.error())};
  } else {
    auto reply = co_await (*connection)->command(std::move(words));
    if (!reply) co_return Err{std::move(reply.error())};
    shape_reply(name, *reply, max_rows, out);
  }
  co_return std::move(out).finish(start);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Client& client) {
  // Database 0 needs no SELECT, so at most the sign-in goes out ahead of the pipeline.
  auto connection = co_await client.connect(0, Sends::reads);
  if (!connection) co_return Err{std::move(connection.error())};
  std::vector<std::vector<std::string>> commands;
  // With a database_count of 0 or less nothing is sent, and the list comes back empty, without
  // db0.
  for (int64_t i = 0; i < client.database_count; ++i) {
    commands.push_back({"SELECT", std::to_string(i)});
    commands.push_back({"DBSIZE"});
  }
  auto replies = co_await (*connection)->pipeline(std::move(commands));
  if (!replies) co_return Err{std::move(replies.error())};
  std::vector<std::string> names;
  for (int64_t i = 0; i < client.database_count; ++i) {
    const Reply& selected = (*replies)[2 * i];
    // One refused SELECT fails the whole listing.
    if (selected.kind() == Reply::Kind::Error) co_return Err{std::string(selected.text())};
    const Reply& size = (*replies)[2 * i + 1];
    bool holds_keys = size.kind() == Reply::Kind::Integer && size.integer() >= 1;
    // db0 is listed even when empty: with 16 databases and keys only in db3, the names are db0 and
    // db3.
    if (i == 0 || holds_keys) names.push_back("db" + std::to_string(i));
  }
  co_return names;
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_key_groups(const Client& client, uint64_t database) {
  auto connection = co_await client.connect(database, Sends::reads);
  if (!connection) co_return Err{std::move(connection.error())};
  std::map<std::string, int64_t> groups;  // sorted by the names' bytes
  std::string cursor = "0";
  int64_t total = 0;
  do {
    std::vector<std::string> scan{"SCAN", cursor, "COUNT", std::to_string(kScanCount)};
    auto reply = co_await (*connection)->command(std::move(scan));
    if (!reply) co_return Err{std::move(reply.error())};
    if (reply->kind() != Reply::Kind::Array || reply->size() != 2 || (*reply)[0].kind() != Reply::Kind::Bulk ||
        (*reply)[1].kind() != Reply::Kind::Array)
      co_return Err{std::string("the Redis server answered SCAN with an unexpected reply")};
    // The cursor is whatever text the server returns, and "0" means the walk is complete.
    cursor = (*reply)[0].text();
    Reply::Value keys = (*reply)[1];
    for (Reply::Value key : keys) {
      std::string_view text = key.text();
      size_t colon = text.find(':');
      // The group is the prefix before the first colon: "user:1:name" counts under "user", "plain"
      // under "(root)", and ":x" under an empty name.
      ++groups[colon == std::string_view::npos ? "(root)" : utf8_lossy(text.substr(0, colon))];
    }
    total += static_cast<int64_t>(keys.size());
  } while (cursor != "0" && total < kScanEnough);
  std::vector<DbTableInfo> tables;
  for (auto& [name, count] : groups) tables.push_back(DbTableInfo{.name = name, .row_count = count});
  co_return tables;
}

std::vector<DbColumnInfo> browser_columns() {
  // Only the key column is non-null and primary, matching the browser rows, where ttl and value
  // may be empty.
  std::vector<DbColumnInfo> columns{{.name = "key", .nullable = false, .primary_key = true}};
  for (const char* name : {"type", "ttl", "value"}) columns.push_back({.name = name, .nullable = true});
  return columns;
}

}  // namespace korvane::db::redis
