// What the command policy's tests share: a host with a policy, and a table
// of commands with the list each runs under and whether it passes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hosts/config.h"
#include "policy/command_policy.h"

namespace korvane::mcp {

inline HostConfig host(std::optional<std::string> policy, std::vector<std::string> allow = {}) {
  HostConfig h;
  h.cmd_policy = std::move(policy);
  h.cmd_allow = std::move(allow);
  return h;
}

struct AllowCase {
  std::vector<std::string> allow;
  std::string command;
  bool allowed;
};

inline void expect_cases(const std::vector<AllowCase>& cases) {
  for (const auto& c : cases) {
    std::string list;
    for (const auto& e : c.allow) list += "[" + e + "]";
    EXPECT_EQ(command_allowed(c.command, c.allow), c.allowed) << "command [" << c.command << "] list " << list;
  }
}

}  // namespace korvane::mcp
