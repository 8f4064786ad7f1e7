// A real telnet server for the tests: busybox telnetd on 127.0.0.1 (or on
// ::1 alone) running /bin/sh, started once per test program as a GoogleTest
// environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/loopback.h"

namespace korvane::test {

class BusyboxTelnetd : public ::testing::Environment {
 public:
  static uint16_t port;

  explicit BusyboxTelnetd(std::string address = kLoopback) : address_(std::move(address)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace korvane::test
