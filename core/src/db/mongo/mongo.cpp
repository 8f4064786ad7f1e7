/*
 * Runs the MongoDB console and the listings through the C driver. A Handle owns the parsed URI and
 * a small pool of driver clients. client() hands out an idle client or makes a new one with
 * checked streams, and the Lease returns it through give_back when it is destroyed. Each operation
 * is a closure over a mongoc_client_t that with_client runs on the blocking pool through
 * on_client, which turns refused replies or a silent network into plain errors. run parses a line,
 * applies the read-only check and dispatches the command to Execute. Finds and aggregations stream
 * their documents into DocumentRows, which caps both the number of rows and the total bytes.
 */
#include "db/mongo/mongo.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <variant>

#include "async/blocking.h"
#include "db/http/http_client.h"
#include "db/mongo/bson_values.h"
#include "db/mongo/mongo_command.h"
#include "db/result_table.h"
#include "db_readonly/guard.h"
#include "log.h"
#include "net/host_text.h"
#include "net/tcp_keepalive.h"
#include "text_helpers.h"

namespace korvane::db::mongo {

namespace {

constexpr const char* kLogTarget = "korvane_core::db::mongo";
// Idle clients kept per connection; more are closed when given back.
constexpr size_t kIdleClients = 4;
// How many documents list_columns reads to work out a collection's columns.
constexpr int64_t kSampledDocuments = 20;

void forward_driver_log(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  log::Level ours = level <= MONGOC_LOG_LEVEL_ERROR     ? log::Level::Error
                    : level == MONGOC_LOG_LEVEL_WARNING ? log::Level::Warn
                    : level <= MONGOC_LOG_LEVEL_INFO    ? log::Level::Info
                    : level == MONGOC_LOG_LEVEL_DEBUG   ? log::Level::Debug
                                                        : log::Level::Trace;
  // Each driver message goes to our log with its domain as a prefix.
  log::event(ours, kLogTarget, "{}: {}", domain, message);
}

// The driver is set up once per process and never cleaned up, as the
// process-wide state that uses it (util/process_wide.h).
void init_driver() {
  // A function-local static is initialised once even when several threads open connections at the
  // same time.
  static const bool initialized = [] {
    // Before mongoc_init, so that nothing is written to the standard streams.
    mongoc_log_set_handler(forward_driver_log, nullptr);
    mongoc_init();
    return true;
  }();
  (void)initialized;
}

// Turns a C destroy function into a deleter, so the unique_ptr aliases below free driver objects
// with the matching call.
template <class T, void (*Destroy)(T*)>
struct Destroyer {
  void operator()(T* p) const { Destroy(p); }
};
using Database = std::unique_ptr<mongoc_database_t, Destroyer<mongoc_database_t, mongoc_database_destroy>>;
using Collection = std::unique_ptr<mongoc_collection_t, Destroyer<mongoc_collection_t, mongoc_collection_destroy>>;
using Cursor = std::unique_ptr<mongoc_cursor_t, Destroyer<mongoc_cursor_t, mongoc_cursor_destroy>>;

// A reply document the driver fills in (always initialised by it, also on
// failure).
struct Reply {
  // Not initialised here. Every Reply in this file is passed to a driver call, which initialises
  // it, before it is destroyed.
  bson_t doc;
  ~Reply() { bson_destroy(&doc); }
  int64_t count(const char* field) const {
    bson_iter_t iter;
    // A missing field counts as 0. bson_iter_as_int64 also accepts Int32, double and bool values.
    return bson_iter_init_find(&iter, &doc, field) ? bson_iter_as_int64(&iter) : 0;
  }
};

// Only the driver's message is kept; its error domain and code are dropped.
Err<std::string> failure(const bson_error_t& error) { return Err{std::string(error.message)}; }

// The text of a document's field, empty when it has no such text.
std::string text_field(const bson_t& document, const char* field) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &document, field) || !BSON_ITER_HOLDS_UTF8(&iter)) return "";
  // Copied up to the first NUL byte.
  return bson_iter_utf8(&iter, nullptr);
}

Collection collection_of(mongoc_client_t* client, const std::string& database, const std::string& name) {
  // Callers pass this as a temporary, so the collection is destroyed at the end of the full
  // expression, after the driver call that uses it.
  return Collection(mongoc_client_get_collection(client, database.c_str(), name.c_str()));
}

Bson limit_options(int64_t limit) {
  Bson options = new_document();
  BSON_APPEND_INT64(options.get(), "limit", limit);
  return options;
}

// Documents of a find or an aggregation as table rows: columns are the field
// names in first-seen order, "_id" first.
class DocumentRows {
 public:
  // Rows are the cells of one document, indexed like `columns_`; `index_` maps each raw field name
  // to its column.
  explicit DocumentRows(uint32_t max_rows) : max_rows_(max_rows) {}

  // Whether the limit leaves room for one more document (false marks the
  // result truncated: the reader stops there).
  bool room_for_row() {
    // Find asks the server for max_rows + 1 documents, so the extra one shows there was more. With
    // max_rows 100, the 101st document arrives, is refused here and sets truncated.
    if (rows_.size() < max_rows_) return true;
    truncated_ = true;
    return false;
  }

  Result<void> add(const bson_t& document) {
    // The row starts as wide as the columns known so far. A new key adds a column and grows `row`
    // and `seen` in step, so every index lines up.
    std::vector<std::optional<std::string>> row(columns_.size());
    std::vector<bool> seen(columns_.size());
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &document)) return {};
    while (bson_iter_next(&iter)) {
      std::string_view key(bson_iter_key(&iter), bson_iter_key_len(&iter));
      auto [at, added] = index_.try_emplace(std::string(key), columns_.size());
      if (added) {
        columns_.push_back(utf8_lossy(key));
        row.emplace_back();
        seen.push_back(false);
      }
      // A key that appears twice shows its first value.
      if (seen[at->second]) continue;
      seen[at->second] = true;
      row[at->second] = bson_to_cell(iter);
      // The byte total covers keys and cell texts across all rows. Going past the limit fails the
      // whole result instead of truncating it.
      bytes_ += key.size() + (row[at->second] ? row[at->second]->size() : 0);
      if (bytes_ > kResultLimit) return Err{std::string(kResultTooLarge)};
    }
    rows_.push_back(std::move(row));
    return {};
  }

  DbQueryResult finish(Clock::time_point start) && {
    // Rows read before a column first appeared are padded with absent cells.
    for (auto& row : rows_) row.resize(columns_.size());
    // Moves the "_id" column to the front and shifts the columns before it right by one: [a, b,
    // _id, c] becomes [_id, a, b, c]. Every row is rotated the same way.
    if (auto id = index_.find("_id"); id != index_.end() && id->second != 0) {
      auto move_to_front = [at = id->second](auto& items) {
        std::rotate(items.begin(), items.begin() + static_cast<ptrdiff_t>(at),
                    items.begin() + static_cast<ptrdiff_t>(at) + 1);
      };
      move_to_front(columns_);
      for (auto& row : rows_) move_to_front(row);
    }
    ResultTable table(max_rows_);
    // No column types are declared; fields can hold different types from one document to the next.
    table.set_columns(columns_, std::vector<std::string>(columns_.size()));
    for (auto& row : rows_) table.add_row(std::move(row));
    DbQueryResult result = std::move(table).finish(start);
    // Set after the table's finish, so the reader's own truncation decides.
    result.truncated = truncated_;
    return result;
  }

 private:
  uint32_t max_rows_;
  std::vector<std::string> columns_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
  size_t bytes_ = 0;
  bool truncated_ = false;
};

Result<DbQueryResult> read_rows(mongoc_cursor_t* cursor, uint32_t max_rows, Clock::time_point start) {
  DocumentRows rows(max_rows);
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    // Closing the cursor (the caller's) ends what the server still holds.
    if (!rows.room_for_row()) return std::move(rows).finish(start);
    if (auto added = rows.add(*document); !added) return Err{std::move(added.error())};
  }
  bson_error_t error;
  // mongoc_cursor_next returns false both at the end and on failure; only this call tells them
  // apart, and a failed find also surfaces here.
  if (mongoc_cursor_error(cursor, &error)) return failure(error);
  return std::move(rows).finish(start);
}

// One console command on a client of the handle.
struct Execute {
  mongoc_client_t* client;
  // A reference to the string captured by run's closure, which outlives the visit.
  const std::string& database;
  uint32_t max_rows;
  Clock::time_point start;

  Result<DbQueryResult> operator()(const CreateCollection& c) const {
    Database db(mongoc_client_get_database(client, database.c_str()));
    bson_error_t error;
    Collection created(mongoc_database_create_collection(db.get(), c.name.c_str(), nullptr, &error));
    if (!created) return failure(error);
    // Collection commands pass 1 as their count.
    return empty_result(start, 1);
  }
  Result<DbQueryResult> operator()(const DropCollection& c) const {
    bson_error_t error;
    if (!mongoc_collection_drop_with_opts(collection_of(client, database, c.name).get(), nullptr, &error))
      return failure(error);
    return empty_result(start, 1);
  }
  Result<DbQueryResult> operator()(const InsertOne& c) const {
    auto document = json_to_document(c.document);
    if (!document) return Err{std::move(document.error())};
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_insert_one(collection_of(client, database, c.collection).get(), document->get(), nullptr,
                                      &reply.doc, &error))
      return failure(error);
    return empty_result(start, 1);
  }
  Result<DbQueryResult> operator()(const UpdateOne& c) const {
    auto filter = json_to_document(c.filter);
    if (!filter) return Err{std::move(filter.error())};
    // Matches a text "_id" of 24 hex digits against ObjectId ids. Inserts are not coerced.
    coerce_object_id(*filter);
    auto update = json_to_document(c.update);
    if (!update) return Err{std::move(update.error())};
    // A plain document is the fields to set, not a replacement.
    bool has_operator = false;
    bson_iter_t iter;
    bson_iter_init(&iter, update->get());
    while (!has_operator && bson_iter_next(&iter)) has_operator = bson_iter_key(&iter)[0] == '$';
    if (!has_operator) {
      Bson wrapped = new_document();
      BSON_APPEND_DOCUMENT(wrapped.get(), "$set", update->get());
      *update = std::move(wrapped);
    }
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_update_one(collection_of(client, database, c.collection).get(), filter->get(),
                                      update->get(), nullptr, &reply.doc, &error))
      return failure(error);
    // The modified count, so an update that matches but changes nothing reports 0.
    return empty_result(start, reply.count("modifiedCount"));
  }
  Result<DbQueryResult> operator()(const DeleteOne& c) const {
    auto filter = json_to_document(c.filter);
    if (!filter) return Err{std::move(filter.error())};
    coerce_object_id(*filter);
    Reply reply;
    bson_error_t error;
    if (!mongoc_collection_delete_one(collection_of(client, database, c.collection).get(), filter->get(), nullptr,
                                      &reply.doc, &error))
      return failure(error);
    return empty_result(start, reply.count("deletedCount"));
  }
  Result<DbQueryResult> operator()(const Find& c) const {
    Bson filter = new_document();
    if (c.filter) {
      // Extended JSON decides: {"$oid": ...} is an ObjectId, not a filter.
      auto converted = to_bson_value(*c.filter);
      if (!converted) return Err{std::move(converted.error())};
      if (held_type(**converted) != BSON_TYPE_DOCUMENT) return Err{std::string("filter must be a JSON object")};
      filter = held_document(**converted);
    }
    // Widened before adding 1, so a max_rows of UINT32_MAX cannot wrap.
    Bson options = limit_options(static_cast<int64_t>(max_rows) + 1);
    Cursor cursor(mongoc_collection_find_with_opts(collection_of(client, database, c.collection).get(), filter.get(),
                                                   options.get(), nullptr));
    return read_rows(cursor.get(), max_rows, start);
  }
  Result<DbQueryResult> operator()(const Aggregate& c) const {
    auto converted = to_bson_value(c.pipeline);
    if (!converted) return Err{std::move(converted.error())};
    if (held_type(**converted) != BSON_TYPE_ARRAY) return Err{std::string("pipeline must be a JSON array")};
    // Stages are documents; anything else in the array is left out.
    Bson given = held_document(**converted);
    Bson pipeline = new_document();
    // Keys are renumbered "0", "1", ... with no gaps after non-documents are dropped, as BSON
    // arrays require: [{"$match":{}}, 5, {"$limit":3}] keeps two stages under "0" and "1".
    uint32_t kept = 0;
    bson_iter_t iter;
    bson_iter_init(&iter, given.get());
    while (bson_iter_next(&iter)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&iter)) continue;
      const char* key = nullptr;
      char buffer[16];
      // `key` may point into `buffer` or at a string libbson already holds; it is used at once
      // either way.
      size_t length = bson_uint32_to_string(kept++, &key, buffer, sizeof buffer);
      bson_append_iter(pipeline.get(), key, static_cast<int>(length), &iter);
    }
    Cursor cursor(mongoc_collection_aggregate(collection_of(client, database, c.collection).get(), MONGOC_QUERY_NONE,
                                              pipeline.get(), nullptr, nullptr));
    return read_rows(cursor.get(), max_rows, start);
  }
};

// `work(client)` with a client of the handle. A call that failed because a
// reply was refused, or because the network went silent, says so rather
// than what the driver made of it.
template <class R, class Work>
Result<R> on_client(Handle& handle, const Work& work) {
  // The lease returns the client to the pool when on_client returns.
  auto lease = handle.client();
  if (!lease) return Err{std::move(lease.error())};
  // The note belongs to a pooled client; it is reset so that an earlier use cannot colour this
  // result.
  lease->note().refusal.clear();
  lease->note().went_silent = false;
  Result<R> result = work(lease->get());
  // A refusal takes precedence over silence, and both apply only to failures; a success is
  // returned even if the note was set.
  if (!result && !lease->note().refusal.empty())
    return Err{"the MongoDB server sent a malformed reply: " + lease->note().refusal};
  if (!result && lease->note().went_silent) return Err{net::silent_server_text()};
  return result;
}

// The same on the blocking pool.
template <class R, class Work>
boost::asio::awaitable<Result<R>> with_client(std::shared_ptr<Handle> handle, Work work) {
  // Owning the handle keeps it alive while the job waits on or runs in the pool.
  auto job = [handle = std::move(handle), work = std::move(work)] { return on_client<R>(*handle, work); };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

// A lease whose client was moved out holds null and gives nothing back.
Handle::Lease::~Lease() {
  if (client_.client) owner_->give_back(std::move(client_));
}

// Only idle clients are here; a leased client's Lease holds the Handle through shared_from_this,
// so the Handle cannot be destroyed while a client is out.
Handle::~Handle() {
  for (auto& idle : idle_) mongoc_client_destroy(idle.client);
  mongoc_uri_destroy(uri_);
}

Result<Handle::Lease> Handle::client() {
  {
    // The lock is held only to take the most recently returned idle client. New clients are made
    // outside it, so concurrent callers do not wait on each other.
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      DriverClient idle = std::move(idle_.back());
      idle_.pop_back();
      return Lease(shared_from_this(), std::move(idle));
    }
  }
  bson_error_t error;
  // The note lives on the heap so its address stays fixed when DriverClient moves; the checked
  // streams keep that raw pointer.
  DriverClient made{mongoc_client_new_from_uri_with_error(uri_, &error), std::make_unique<ReplyNote>()};
  if (!made.client) return failure(error);
  mongoc_client_set_error_api(made.client, MONGOC_ERROR_API_VERSION_2);
  use_checked_streams(made.client, made.note.get());
  return Lease(shared_from_this(), std::move(made));
}

void Handle::give_back(DriverClient client) {
  {
    std::lock_guard lock(mutex_);
    // A client returned while four are already idle is destroyed, outside the lock.
    if (idle_.size() < kIdleClients) {
      idle_.push_back(std::move(client));
      return;
    }
  }
  mongoc_client_destroy(client.client);
}

Result<std::string> connection_string(const ConnectionSettings& s) {
  auto mode = tls_mode(s.ssl_mode);
  if (!mode) return Err{std::move(mode.error())};
  std::string text = "mongodb://";
  // Credentials are percent-encoded, so a password containing '@' becomes %40 and cannot end the
  // user part early.
  if (!s.user.empty()) text += percent_encode_component(s.user) + ":" + percent_encode_component(s.password) + "@";
  text += net::url_host(s.host) + ":" + std::to_string(s.port) + "/";
  std::vector<std::string> options;
  if (*mode == TlsMode::Required || *mode == TlsMode::Verified) options.emplace_back("tls=true");
  // authSource is added only when credentials are given too; without a user the database is left
  // out of the URI.
  if (!s.database.empty() && !s.user.empty()) options.push_back("authSource=" + percent_encode_component(s.database));
  // The first option is prefixed with '?' and the rest with '&'; with no options the URI ends at
  // "/".
  for (size_t i = 0; i < options.size(); ++i) text += (i == 0 ? "?" : "&") + options[i];
  return text;
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings) {
  auto text = connection_string(settings);
  if (!text) co_return Err{std::move(text.error())};
  auto job = [text = std::move(*text)]() -> Result<std::shared_ptr<Handle>> {
    // Driver setup and URI parsing run on the blocking pool as well.
    init_driver();
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(text.c_str(), &error);
    if (!uri) return failure(error);
    // Closing the clients may talk to the server (ending its sessions): the
    // last reference, wherever it is dropped, leaves that to the blocking
    // pool.
    std::shared_ptr<Handle> handle(new Handle(uri),
                                   [](Handle* done) { submit_blocking([done] { delete done; }); });
    // An admin ping proves that the server is reachable and accepts the credentials before the
    // handle is handed out.
    auto ping = [](mongoc_client_t* client) -> Result<void> {
      Bson command = new_document();
      BSON_APPEND_INT32(command.get(), "ping", 1);
      Reply reply;
      bson_error_t failed;
      if (!mongoc_client_command_simple(client, "admin", command.get(), nullptr, &reply.doc, &failed))
        return failure(failed);
      return {};
    };
    // When the probe fails, the handle is dropped here, and its deleter sends the cleanup to the
    // blocking pool.
    auto probed = on_client<void>(*handle, ping);
    if (!probed) return Err{std::move(probed.error())};
    return handle;
  };
  co_return co_await run_blocking(std::move(job));
}

boost::asio::awaitable<Result<DbQueryResult>> run(std::shared_ptr<Handle> handle, std::string database,
                                                  std::string text, uint32_t max_rows, bool read_only) {
  auto start = Clock::now();
  // The line is parsed and checked before any client is leased.
  auto command = parse_command(text);
  if (!command) co_return Err{std::move(command.error())};
  if (read_only) {
    if (auto refused = db_readonly::check_mongo_command(*command)) co_return Err{std::move(*refused)};
  }
  auto work = [command = std::move(*command), database = std::move(database), max_rows,
               start](mongoc_client_t* client) {
    // std::visit calls the Execute overload for whichever command the variant holds.
    return std::visit(Execute{client, database, max_rows, start}, command);
  };
  co_return co_await with_client<DbQueryResult>(std::move(handle), std::move(work));
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::shared_ptr<Handle> handle) {
  auto work = [](mongoc_client_t* client) -> Result<std::vector<std::string>> {
    bson_error_t error;
    // A NULL-terminated array, freed after its names are copied.
    char** names = mongoc_client_get_database_names_with_opts(client, nullptr, &error);
    if (!names) return failure(error);
    std::vector<std::string> out;
    for (char** name = names; *name; ++name) out.emplace_back(*name);
    bson_strfreev(names);
    return out;
  };
  co_return co_await with_client<std::vector<std::string>>(std::move(handle), std::move(work));
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_collections(std::shared_ptr<Handle> handle,
                                                                         std::string database) {
  auto work = [database = std::move(database)](mongoc_client_t* client) -> Result<std::vector<DbTableInfo>> {
    Database db(mongoc_client_get_database(client, database.c_str()));
    Cursor cursor(mongoc_database_find_collections_with_opts(db.get(), nullptr));
    std::vector<DbTableInfo> tables;
    size_t held = 0;
    const bson_t* info = nullptr;
    while (mongoc_cursor_next(cursor.get(), &info)) {
      // A missing "type" counts as a collection rather than a view.
      tables.push_back(DbTableInfo{.name = text_field(*info, "name"), .is_view = text_field(*info, "type") == "view"});
      // An estimate of the memory held: the struct plus its name.
      held += sizeof(DbTableInfo) + tables.back().name.size();
      if (held > kResultLimit) return Err{std::string(kResultTooLarge)};
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return failure(error);
    // Counted after the cursor is done: one request at a time on the client.
    for (auto& table : tables) {
      if (table.is_view) continue;
      auto collection = collection_of(client, database, table.name);
      // Views are skipped. A failed estimate is recorded as -1, and the error is not reported.
      table.row_count = mongoc_collection_estimated_document_count(collection.get(), nullptr, nullptr, nullptr,
                                                                    &error);
      if (table.row_count < 0) table.row_count = -1;
    }
    // Stable, so collections with equal names keep the server's order.
    std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return tables;
  };
  co_return co_await with_client<std::vector<DbTableInfo>>(std::move(handle), std::move(work));
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(std::shared_ptr<Handle> handle,
                                                                      std::string database,
                                                                      std::string collection) {
  auto work = [database = std::move(database),
               name = std::move(collection)](mongoc_client_t* client) -> Result<std::vector<DbColumnInfo>> {
    Bson filter = new_document();
    // With an empty filter, each column's type comes from the first of the sampled documents that
    // has that field.
    Bson options = limit_options(kSampledDocuments);
    Cursor cursor(mongoc_collection_find_with_opts(collection_of(client, database, name).get(), filter.get(),
                                                   options.get(), nullptr));
    std::vector<DbColumnInfo> columns;
    std::unordered_map<std::string, size_t> seen;
    const bson_t* document = nullptr;
    while (mongoc_cursor_next(cursor.get(), &document)) {
      bson_iter_t iter;
      if (!bson_iter_init(&iter, document)) continue;
      while (bson_iter_next(&iter)) {
        std::string key(bson_iter_key(&iter), bson_iter_key_len(&iter));
        // Later sightings of a field, whatever their type, change nothing.
        if (!seen.try_emplace(key, columns.size()).second) continue;
        bool id = key == "_id";
        columns.push_back(DbColumnInfo{.name = std::move(key),
                                       .data_type = bson_type_name(bson_iter_type(&iter)),
                                       .nullable = !id,
                                       .primary_key = id});
      }
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return failure(error);
    // Rotated like DocumentRows does, so "_id" comes first.
    if (auto id = seen.find("_id"); id != seen.end() && id->second != 0) {
      auto at = columns.begin() + static_cast<ptrdiff_t>(id->second);
      std::rotate(columns.begin(), at, at + 1);
    }
    return columns;
  };
  co_return co_await with_client<std::vector<DbColumnInfo>>(std::move(handle), std::move(work));
}

boost::asio::awaitable<Json> list_indexes(std::shared_ptr<Handle> handle, std::string database,
                                          std::string collection) {
  auto work = [database = std::move(database), name = std::move(collection)](mongoc_client_t* client) -> Result<Json> {
    Cursor cursor(mongoc_collection_find_indexes_with_opts(collection_of(client, database, name).get(), nullptr));
    Json indexes = Json::array();
    size_t held = 0;
    const bson_t* index = nullptr;
    // A cursor that fails midway, or passes the memory cap, ends the list
    // with what it gave.
    while (held <= kResultLimit && mongoc_cursor_next(cursor.get(), &index)) {
      held += index->len;
      bson_iter_t iter;
      std::string index_name = text_field(*index, "name");
      // True only for a stored boolean true.
      bool unique = bson_iter_init_find(&iter, index, "unique") && BSON_ITER_HOLDS_BOOL(&iter) && bson_iter_bool(&iter);
      Json columns = Json::array();
      bson_iter_t keys;
      // Columns follow the order of the index's key document.
      if (bson_iter_init_find(&iter, index, "key") && BSON_ITER_HOLDS_DOCUMENT(&iter) && bson_iter_recurse(&iter, &keys))
        while (bson_iter_next(&keys)) columns.push_back(std::string(bson_iter_key(&keys), bson_iter_key_len(&keys)));
      indexes.push_back(Json{{"name", index_name}, {"unique", unique}, {"columns", std::move(columns)}});
    }
    return indexes;
  };
  auto indexes = co_await with_client<Json>(std::move(handle), std::move(work));
  // Any failure yields an empty list rather than an error.
  co_return indexes ? std::move(*indexes) : Json::array();
}

}  // namespace korvane::db::mongo
