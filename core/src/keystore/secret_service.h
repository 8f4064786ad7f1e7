// One connection to the freedesktop Secret Service on the session bus, with
// an open session. Every operation blocks until its deadline at the latest,
// prompts included, and reports a failure of a kind the caller can word.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "keystore/session_cipher.h"
#include "util/result.h"

struct sd_bus;

namespace korvane::keystore {

using Deadline = std::chrono::steady_clock::time_point;

struct BusFailure {
  enum class Kind {
    TimedOut,   // the deadline passed
    Locked,     // the service answered that the object is locked
    Dismissed,  // the user dismissed the service's prompt
    Other,      // anything else; `message` is the client's text
  };
  Kind kind = Kind::Other;
  std::string message;
};

template <class T>
using BusResult = Result<T, BusFailure>;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Items found by a service-wide search.
struct FoundItems {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
};

class SecretService {
 public:
  enum class SessionKind { Encrypted, Plain };

  // Connects to the session bus and opens a session of the given kind.
  static BusResult<SecretService> open(SessionKind kind, Deadline deadline);

  SecretService(SecretService&&) noexcept;
  SecretService& operator=(SecretService&&) noexcept;
  ~SecretService();

  // The collection behind an alias; "/" when the alias is not set.
  BusResult<std::string> read_alias(const std::string& alias, Deadline deadline);
  BusResult<std::vector<std::string>> collections(Deadline deadline);
  BusResult<bool> is_locked(const std::string& collection, Deadline deadline);
  // Unlocks collections or items, following the service's prompt if it shows one.
  BusResult<void> unlock(const std::vector<std::string>& objects, Deadline deadline);
  BusResult<FoundItems> search_items(const Attributes& attributes, Deadline deadline);
  BusResult<void> create_item(const std::string& collection, const std::string& label, const Attributes& attributes,
                              const std::string& secret, const std::string& content_type, Deadline deadline);
  // The item's secret as raw bytes (in a string, not necessarily text).
  BusResult<std::string> read_secret(const std::string& item, Deadline deadline);
  BusResult<void> delete_item(const std::string& item, Deadline deadline);

 private:
  struct BusUnref {
    void operator()(sd_bus* bus) const;
  };
  SecretService() = default;

  BusResult<void> follow_prompt(const std::string& prompt, Deadline deadline);

  std::unique_ptr<sd_bus, BusUnref> bus_;
  std::string owner_;                    // the service's unique bus name; prompt signals must come from it
  std::string session_;                  // object path of our session
  std::optional<SessionCipher> cipher_;  // absent for a plain session
};

}  // namespace korvane::keystore
