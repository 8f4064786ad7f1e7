#include "api/keystore_api.h"

#include "async/blocking.h"
#include "keystore/keystore.h"

namespace korvane::api {

// D-Bus calls block for as long as a step's limit (90 s at an unlock
// prompt), so they run on the blocking pool, never on a runtime thread. The
// jobs refer to the arguments in this coroutine's frame, which outlives them.

boost::asio::awaitable<Result<std::optional<std::string>>> keystore_get_secret(std::string service,
                                                                               std::string account) {
  co_return co_await run_blocking([&] { return keystore::get_secret(service, account); });
}

boost::asio::awaitable<Result<void>> keystore_set_secret(std::string service, std::string account,
                                                         std::string secret) {
  co_return co_await run_blocking([&] { return keystore::set_secret(service, account, secret); });
}

boost::asio::awaitable<Result<void>> keystore_delete_secret(std::string service, std::string account) {
  co_return co_await run_blocking([&] { return keystore::delete_secret(service, account); });
}

boost::asio::awaitable<bool> keystore_probe() {
  co_return co_await run_blocking([] { return keystore::probe(); });
}

}  // namespace korvane::api
