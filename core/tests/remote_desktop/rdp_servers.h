// Real RDP servers for the tests and benchmarks, on loopback ports of their
// own, each serving an X display the test can draw on, read back and watch:
// FreeRDP's shadow server (NLA against a SAM file of one user) on Xvfb, and
// xrdp (TLS security layer) in front of TigerVNC's Xvnc, from configuration
// files in a directory of the test's own, with xrdp's channel server for the
// clipboard between the RDP client and the X display.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "process.h"
#include "remote_desktop/vnc_servers.h"
#include "xvfb.h"

namespace korvane::test {

// SHA-256 of a PEM certificate's DER form, as openssl computes it: 64
// lower-case hex digits.
std::string openssl_fingerprint(const std::string& pem_path);

class ShadowServer {
 public:
  ShadowServer(uint16_t width, uint16_t height, const std::string& user, const std::string& password);
  ~ShadowServer();
  uint16_t port() const { return port_; }
  test_support::Xvfb& display() { return display_; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  test_support::Xvfb display_;
  uint16_t port_;
  std::optional<test_support::Process> server_;
  std::string fingerprint_;
};

class XrdpServer {
 public:
  XrdpServer(uint16_t width, uint16_t height);
  ~XrdpServer();
  uint16_t port() const { return port_; }
  test_support::Xvfb& display() { return vnc_.display(); }
  const std::string& fingerprint() const { return fingerprint_; }
  // xrdp's log, to show with a failure.
  std::string log() const;

 private:
  XvncServer vnc_;
  std::string dir_;
  uint16_t port_;
  std::optional<test_support::Process> server_;
  std::optional<test_support::Process> channels_;
  std::string fingerprint_;
};

}  // namespace korvane::test
