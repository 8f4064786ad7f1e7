// MongoDB connections on mongo-c-driver: the console (finds, aggregations and
// five small writes, their documents shaped into result tables) and what the
// schema tree shows (databases, collections, sampled fields, indexes).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/cell_text.h"
#include "db/mongo/mongo_stream.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

struct _mongoc_uri_t;

namespace korvane::db::mongo {

// What one find, aggregation or listing may hold in memory: past it the call
// fails (an index listing ends) rather than growing without bound while the
// server pages on (a negative row limit from the GUI is a limit of four
// billion rows).
inline constexpr size_t kResultLimit = 64u << 20;
inline constexpr const char* kResultTooLarge = "the MongoDB result is larger than 64 MiB";

// The clients of one connection. A driver client serves one call at a time,
// so each call takes one (an idle one, else a new one) and gives it back.
// The driver's single-threaded clients are used rather than its pool: they
// report a server that cannot be reached at once instead of after the pool's
// 30-second server selection. Their connections check each reply's framing
// (db/mongo/mongo_stream.h).
class Handle : public std::enable_shared_from_this<Handle> {
 public:
  struct DriverClient {
    _mongoc_client_t* client = nullptr;
    std::unique_ptr<ReplyNote> note;  // of the client's streams
  };

  class Lease {
   public:
    Lease(std::shared_ptr<Handle> owner, DriverClient client) : owner_(std::move(owner)), client_(std::move(client)) {}
    Lease(Lease&& other) noexcept
        : owner_(std::move(other.owner_)), client_(std::exchange(other.client_, DriverClient{})) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    _mongoc_client_t* get() const { return client_.client; }
    ReplyNote& note() const { return *client_.note; }

   private:
    std::shared_ptr<Handle> owner_;
    DriverClient client_;
  };

  explicit Handle(_mongoc_uri_t* uri) : uri_(uri) {}
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Blocking (a new client connects on first use, not here).
  Result<Lease> client();

 private:
  void give_back(DriverClient client);

  _mongoc_uri_t* uri_;
  std::mutex mutex_;
  std::vector<DriverClient> idle_;
};

// "mongodb://[user:password@]host:port/[?tls=true][&authSource=database]",
// the credentials and database percent-encoded, an IPv6 host in brackets.
// TLS is asked for by "require" and the verify modes (the driver verifies
// the certificate and the host name); a mode text that names no mode is
// refused.
Result<std::string> connection_string(const ConnectionSettings& settings);

// Builds the handle and proves it with {"ping": 1} on "admin".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// One console line in `database`.
boost::asio::awaitable<Result<DbQueryResult>> run(std::shared_ptr<Handle> handle, std::string database,
                                                  std::string text, uint32_t max_rows, bool read_only);

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::shared_ptr<Handle> handle);
// Collections and views, sorted by name; collections with their estimated
// document count.
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_collections(std::shared_ptr<Handle> handle,
                                                                         std::string database);
// The top-level fields of up to 20 documents, "_id" first, each with the
// type it had where it was first seen.
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(std::shared_ptr<Handle> handle,
                                                                      std::string database, std::string collection);
// The collection's indexes as the table overview writes them
// ({"name", "unique", "columns"}); a listing that fails keeps what it read.
boost::asio::awaitable<Json> list_indexes(std::shared_ptr<Handle> handle, std::string database,
                                          std::string collection);

}  // namespace korvane::db::mongo
