/*
 * Stores, reads and deletes string secrets in the desktop keyring through SecretService, with each
 * item named by a service and account attribute pair. Every public operation opens its own
 * connection, trying an encrypted session first and a plain one if that fails. Each bus call runs
 * through with_timeout, which sets its deadline and words its failure after the step. The
 * collection used is the default alias, otherwise a persistent one from the list. It is unlocked,
 * possibly with a prompt, before a write or when a search finds nothing.
 */
#include "keystore/keystore.h"

#include <fmt/format.h>

#include <atomic>
#include <type_traits>
#include <utility>

#include "log.h"
#include "text_helpers.h"

namespace korvane::keystore {

namespace {

constexpr const char* kTarget = "korvane_core::keystore";
constexpr const char* kContentType = "text/plain";
constexpr const char* kNoPersistentCollection =
    "no default keyring collection: no persistent keyring exists (create one in Passwords and Keys or KWallet "
    "Manager)";

// Queries answer at once; unlocking and writing may wait for the user at a prompt.
std::atomic<int64_t> query_limit_ms{15'000};
std::atomic<int64_t> long_limit_ms{90'000};

// Holds a step's failure wording and whether it may wait on a user prompt, which selects the
// longer time limit.
struct Step {
  const char* text;
  bool may_prompt;
};
constexpr Step kOpenSession{"secret service unavailable", false};
constexpr Step kDefaultAlias{"default keyring", false};
constexpr Step kListCollections{"list keyrings", false};
constexpr Step kCollectionState{"keyring state", false};
constexpr Step kUnlock{"keyring locked: unlock", true};
constexpr Step kSearch{"keyring search failed", false};
constexpr Step kRead{"keyring read failed", false};
constexpr Step kWrite{"keyring write failed", true};
constexpr Step kDelete{"keyring delete failed", true};

// For example, a timeout in kSearch gives "keyring search failed: timed out", Locked in kWrite
// gives "keyring locked: keyring write failed", and Other appends the bus message after a colon.
std::string step_failure_text(const Step& step, const BusFailure& failure) {
  switch (failure.kind) {
    case BusFailure::Kind::TimedOut:
      return fmt::format("{}: timed out", step.text);
    case BusFailure::Kind::Locked:
      return fmt::format("keyring locked: {}", step.text);
    case BusFailure::Kind::Dismissed:
      return fmt::format("keyring locked: unlock prompt dismissed ({})", step.text);
    case BusFailure::Kind::Other:
      break;
  }
  return fmt::format("{}: {}", step.text, failure.message);
}

// Runs one step with the deadline of its limit and words its failure.
template <class Op>
auto with_timeout(const Step& step, Op op) {
  using T = typename std::invoke_result_t<Op, Deadline>::value_type;
  // The deadline is fixed when the step starts, from the limits read at that moment, so changing
  // the limits affects only later steps.
  auto limit = std::chrono::milliseconds(step.may_prompt ? long_limit_ms.load() : query_limit_ms.load());
  auto outcome = op(std::chrono::steady_clock::now() + limit);
  if (!outcome) {
    std::string text = step_failure_text(step, outcome.error());
    log::debug(kTarget, "{}", text);
    return Result<T>(Err{std::move(text)});
  }
  // Result<void> cannot be built from a value, so the void case is returned separately.
  if constexpr (std::is_void_v<T>) {
    return Result<void>();
  } else {
    return Result<T>(std::move(outcome).value());
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

Result<FoundItems> search(SecretService& service, const Attributes& attributes) {
  return with_timeout(kSearch, [&](Deadline d) { return service.search_items(attributes, d); });
}

Result<void> unlock(SecretService& service, const std::vector<std::string>& objects) {
  return with_timeout(kUnlock, [&](Deadline d) { return service.unlock(objects, d); });
}

// A failed state query counts as locked.
bool collection_locked(SecretService& service, const std::string& collection) {
  auto locked = with_timeout(kCollectionState, [&](Deadline d) { return service.is_locked(collection, d); });
  // This makes ensure_unlocked attempt an unlock rather than fail on the query.
  return !locked || *locked;
}

}  // namespace

// The limits are atomics, so tests can change them while other threads run steps.
void set_step_limits_for_testing(std::chrono::milliseconds query, std::chrono::milliseconds unlock_or_write) {
  query_limit_ms = query.count();
  long_limit_ms = unlock_or_write.count();
}

Attributes item_attributes(const std::string& service, const std::string& account) {
  return {{"service", service}, {"account", account}};
}

// Only a path ending in "/session" counts as a temporary collection.
bool is_persistent_collection(std::string_view path) { return !ends_with(path, "/session"); }

std::optional<std::string> pick_collection(const std::vector<std::string>& paths) {
  std::optional<std::string> first_persistent;
  for (const auto& path : paths) {
    if (!is_persistent_collection(path)) continue;
    // "/login" and "/kdewallet" are chosen at once; otherwise the first persistent path in list
    // order wins. For example, [.../session, .../work, .../login] gives .../login, and
    // [.../session] gives nothing.
    if (ends_with(path, "/login") || ends_with(path, "/kdewallet")) return path;
    if (!first_persistent) first_persistent = path;
  }
  return first_persistent;
}

Result<SecretService> connect() {
  auto encrypted = with_timeout(
      kOpenSession, [](Deadline d) { return SecretService::open(SecretService::SessionKind::Encrypted, d); });
  if (encrypted) return std::move(encrypted).value();
  auto plain =
      with_timeout(kOpenSession, [](Deadline d) { return SecretService::open(SecretService::SessionKind::Plain, d); });
  if (plain) return std::move(plain).value();
  // Both failures are kept, as "secret service unavailable: X; plain session: secret service
  // unavailable: Y".
  return Err{fmt::format("{}; plain session: {}", encrypted.error(), plain.error())};
}

Result<std::vector<std::string>> collection_paths(SecretService& service) {
  return with_timeout(kListCollections, [&](Deadline d) { return service.collections(d); });
}

Result<std::string> default_collection(SecretService& service) {
  // An unset alias reads as "/"; like any failure here it sends us to the list.
  auto alias = with_timeout(kDefaultAlias, [&](Deadline d) { return service.read_alias("default", d); });
  if (alias && *alias != "/") return std::move(alias).value();
  auto paths = collection_paths(service);
  if (!paths) return Err{std::move(paths).error()};
  auto picked = pick_collection(*paths);
  if (!picked) return Err{std::string(kNoPersistentCollection)};
  return std::move(*picked);
}

Result<void> ensure_unlocked(SecretService& service, const std::string& collection) {
  if (!collection_locked(service, collection)) return {};
  if (auto unlocked = unlock(service, {collection}); !unlocked) return unlocked;
  // The state is read again rather than relying on the unlock call alone; a collection that is
  // still locked is an error.
  if (!collection_locked(service, collection)) return {};
  return Err{"keyring locked: still locked after the unlock request"};
}

Result<std::optional<std::string>> get_secret(const std::string& service_name, const std::string& account) {
  auto service = connect();
  if (!service) return Err{std::move(service).error()};
  const Attributes attributes = item_attributes(service_name, account);

  auto found = search(*service, attributes);
  if (!found) return Err{std::move(found).error()};
  std::string item;
  // An unlocked match is read without a prompt; a locked match is unlocked on its own first.
  if (!found->unlocked.empty()) {
    item = found->unlocked.front();
  } else if (!found->locked.empty()) {
    item = found->locked.front();
    if (auto unlocked = unlock(*service, {item}); !unlocked) return Err{std::move(unlocked).error()};
  } else {
    // Nothing visible yet: the default collection may hide it while locked.
    auto collection = default_collection(*service);
    if (!collection) return Err{std::move(collection).error()};
    if (auto unlocked = ensure_unlocked(*service, *collection); !unlocked) return Err{std::move(unlocked).error()};
    auto again = search(*service, attributes);
    if (!again) return Err{std::move(again).error()};
    // Finding nothing even after unlocking the default collection means there is no such secret,
    // so the result is an empty optional, not an error.
    if (again->unlocked.empty()) return std::optional<std::string>();
    item = again->unlocked.front();
  }

  auto secret = with_timeout(kRead, [&](Deadline d) { return service->read_secret(item, d); });
  if (!secret) return Err{std::move(secret).error()};
  // A value that is not valid UTF-8 is an error carrying utf8_error's text.
  if (auto bad = utf8_error(*secret)) return Err{"keyring value is not utf-8: " + *bad};
  return std::optional<std::string>(std::move(secret).value());
}

Result<void> set_secret(const std::string& service_name, const std::string& account, const std::string& secret) {
  auto service = connect();
  if (!service) return Err{std::move(service).error()};
  auto collection = default_collection(*service);
  if (!collection) return Err{std::move(collection).error()};
  if (auto unlocked = ensure_unlocked(*service, *collection); !unlocked) return unlocked;
  // The item label carries the account, e.g. "Korvane (work)".
  const std::string label = fmt::format("Korvane ({})", account);
  const Attributes attributes = item_attributes(service_name, account);
  return with_timeout(kWrite, [&](Deadline d) {
    return service->create_item(*collection, label, attributes, secret, kContentType, d);
  });
}

Result<void> delete_secret(const std::string& service_name, const std::string& account) {
  auto service = connect();
  if (!service) return Err{std::move(service).error()};
  auto found = search(*service, item_attributes(service_name, account));
  if (!found) return Err{std::move(found).error()};
  if (!found->locked.empty()) {
    // All locked matches are unlocked in a single request before anything is deleted.
    if (auto unlocked = unlock(*service, found->locked); !unlocked) return unlocked;
  }
  std::vector<std::string> items = std::move(found->unlocked);
  items.insert(items.end(), found->locked.begin(), found->locked.end());
  // Deletion stops at the first failure, and items deleted before it stay deleted. Finding no
  // match at all counts as success.
  for (const auto& item : items) {
    auto deleted = with_timeout(kDelete, [&](Deadline d) { return service->delete_item(item, d); });
    if (!deleted) return deleted;
  }
  return {};
}

bool probe() {
  auto service = connect();
  // True when a connection opens and a collection can be chosen; nothing is unlocked or read.
  return service && default_collection(*service);
}

}  // namespace korvane::keystore
