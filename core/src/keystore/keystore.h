// The desktop's secret store: one secret per (service, account) pair, kept as
// an item of the freedesktop Secret Service whose two attributes are
// "service" and "account". Every call opens its own connection and keeps
// nothing afterwards. The calls block (each step under its own time limit,
// up to 90 s while the service shows an unlock prompt): run them off the
// async runtime's threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/secret_service.h"
#include "util/result.h"

namespace korvane::keystore {

// The secret, or none when no item matches.
Result<std::optional<std::string>> get_secret(const std::string& service, const std::string& account);
// Creates the item in the default collection, replacing one with the same attributes.
Result<void> set_secret(const std::string& service, const std::string& account, const std::string& secret);
// Deletes every matching item; none matching is success.
Result<void> delete_secret(const std::string& service, const std::string& account);
// Whether a session opens and a collection to write to exists. Never unlocks.
bool probe();

Attributes item_attributes(const std::string& service, const std::string& account);

// A collection survives the session unless its path ends with "/session".
bool is_persistent_collection(std::string_view path);
// The first persistent "/login" or "/kdewallet" collection, else the first
// persistent one.
std::optional<std::string> pick_collection(const std::vector<std::string>& paths);

// Opens an encrypted session, falling back to a plain one.
Result<SecretService> connect();
// The collection behind the "default" alias, else one picked from the list.
Result<std::string> default_collection(SecretService& service);
Result<std::vector<std::string>> collection_paths(SecretService& service);
Result<void> ensure_unlocked(SecretService& service, const std::string& collection);

// For tests only (not exported from the library): shortens the limits of the
// query steps and of the unlocking and writing steps.
void set_step_limits_for_testing(std::chrono::milliseconds query, std::chrono::milliseconds unlock_or_write);

}  // namespace korvane::keystore
