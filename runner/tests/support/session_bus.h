// A private D-Bus session bus, so that the runner registers on a real bus
// without touching the user's own.
#pragma once

#include <optional>
#include <string>

#include "process.h"

namespace runner_test {

using namespace korvane::test_support;

class SessionBus {
 public:
  SessionBus();
  const std::string& address() const { return address_; }

 private:
  std::string dir_;
  std::optional<Process> daemon_;
  std::string address_;
};

}  // namespace runner_test
