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

// The tables of the policy's tests, for the test that runs their passing
// lines in each login shell (shells_test.cpp).
namespace tables {
// command_line_test.cpp
std::vector<AllowCase> allowlist_rows();
std::vector<AllowCase> character_rows();
std::vector<AllowCase> denied_program_rows();
std::vector<AllowCase> program_word_rows();
std::vector<AllowCase> glob_rows();
std::vector<AllowCase> shell_word_rows();
// program_rows_test.cpp
std::vector<AllowCase> argument_rows();
std::vector<std::string> reading_forms();
std::vector<std::string> container_reading_forms();
}  // namespace tables

}  // namespace korvane::mcp
