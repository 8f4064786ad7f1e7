// A real telnet server for the tests: busybox telnetd on 127.0.0.1 running
// /bin/sh, started once per test program as a GoogleTest environment.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>

namespace korvane::test {

class BusyboxTelnetd : public ::testing::Environment {
 public:
  static uint16_t port;

  void SetUp() override;
  void TearDown() override;

 private:
  pid_t pid_ = -1;
};

}  // namespace korvane::test
