// RabbitMQ through its management API: the console (listing queues and
// exchanges, peeking at a queue, publishing, purging, creating and deleting
// queues) and the listings of virtual hosts and their queues.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/http/http_client.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::rabbitmq {

// The account a fresh broker is installed with, signed in with when the
// connection leaves the user or the password empty. The password is a
// secret like any other: it is never logged or shown.
struct DefaultAccount {
  const char* user;
  const char* password;
};
inline constexpr DefaultAccount kDefaultAccount{"guest", "guest"};

struct Handle {
  HttpEndpoint http;  // user and password with the default account filled in
};

// Builds the handle and proves it with a GET of "/api/overview".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// One request of the management API, always signed in: the reply's JSON
// (null when blank), or "HTTP {status}: {first line of the body}".
boost::asio::awaitable<Result<Json>> send_checked(const Handle& handle, std::string method, std::string path,
                                                  std::optional<Json> body);

// `vhost`: the virtual host the line works in.
boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string line, uint32_t max_rows,
                                                  std::string vhost, bool read_only);

boost::asio::awaitable<Result<std::vector<std::string>>> list_vhosts(const Handle& handle);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_queues(const Handle& handle, std::string vhost);
// The columns of a queue peek, whatever the queue.
std::vector<DbColumnInfo> message_columns();

}  // namespace korvane::db::rabbitmq
