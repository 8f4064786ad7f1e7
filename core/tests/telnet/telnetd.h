// A real telnet server for the tests: busybox telnetd on 127.0.0.1 (or on
// ::1 alone) running /bin/sh, started once per test program as a GoogleTest
// environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/loopback.h"
#include "support/server_process.h"

namespace korvane::test {

class BusyboxTelnetd : public ::testing::Environment {
 public:
  static uint16_t port;

  explicit BusyboxTelnetd(std::string address = kLoopback) : address_(std::move(address)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string address_;
  std::optional<ServerProcess> server_;
};

}  // namespace korvane::test
