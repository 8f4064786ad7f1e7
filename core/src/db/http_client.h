// The HTTP client of the engines spoken to over HTTP, on libcurl: each
// whole request is bounded by 30 seconds, redirects are never followed, and
// a reply body past 64 MiB is refused rather than held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/settings.h"
#include "util/result.h"

namespace korvane::db {

inline constexpr size_t kHttpReplyLimit = 64u << 20;
inline constexpr const char* kHttpReplyTooLarge = "the server's reply is larger than 64 MiB";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  // HTTP Basic authentication (user, password) when present.
  std::optional<std::pair<std::string, std::string>> basic_auth;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // `verify_tls` false accepts any certificate and host name (the engines'
  // "require" mode asks for exactly that).
  explicit HttpClient(bool verify_tls) : verify_tls_(verify_tls) {}
  // Blocking: run it on the blocking pool. A transport failure is libcurl's
  // description of it.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  bool verify_tls_;
};

// Every byte but ASCII letters, digits, '-', '.' and '_' as %XX (upper-case).
std::string percent_encode_component(std::string_view text);
// The same, keeping also the bytes of `keep`.
std::string percent_encode(std::string_view text, std::string_view keep);

// What the engines' handles hold to reach them: "{scheme}://{host}:{port}",
// the credentials and the shared client.
struct HttpEndpoint {
  std::string base_url;
  std::string user;
  std::string password;
  std::shared_ptr<HttpClient> client;
};

// The endpoint of an engine's settings: "https" without certificate checks
// for TLS mode "require", verified for the verify modes, else "http".
Result<HttpEndpoint> http_endpoint(const std::string& host, uint16_t port, const std::string& ssl_mode,
                                   const std::string& user, const std::string& password);

// The text up to the first line feed (a carriage return before it dropped).
std::string first_line(std::string_view body);

}  // namespace korvane::db
