// A web server that closes each connection as soon as it has answered:
// Python's http.server (HTTP/1.0) on 127.0.0.1 serving a directory, and curl
// to download from it several times at once, through a forward as users do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/sshd_server.h"

namespace korvane::test {

class WebServer {
 public:
  // Serves `root` on a port the system picks.
  explicit WebServer(const std::filesystem::path& root);
  uint16_t port() const { return port_; }

 private:
  TempDir log_dir_;  // its log: the port it took, then a line per request
  ServerProcess server_;
  uint16_t port_ = 0;
};

// Downloads `url` with curl `count` times at once (`curl_options` such as
// "--socks5 127.0.0.1:1080" go before it) and compares each download with
// `expected`. One line per download that fell short: its curl exit status,
// its size, and whether its bytes match; empty when all arrived whole.
std::vector<std::string> download_at_once(const std::string& url, const std::string& curl_options, int count,
                                          const std::filesystem::path& expected);

}  // namespace korvane::test
