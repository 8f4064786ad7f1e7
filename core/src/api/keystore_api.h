// The secret store: secrets of the GUI's choosing kept in the desktop's
// Secret Service, found by service and account.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "util/result.h"

namespace korvane::api {

boost::asio::awaitable<Result<std::optional<std::string>>> keystore_get_secret(std::string service,
                                                                               std::string account);
boost::asio::awaitable<Result<void>> keystore_set_secret(std::string service, std::string account, std::string secret);
boost::asio::awaitable<Result<void>> keystore_delete_secret(std::string service, std::string account);
boost::asio::awaitable<bool> keystore_probe();

}  // namespace korvane::api
