// The HTTP client of the engines spoken to over HTTP, on libcurl: each
// whole request is bounded by 30 seconds, redirects are never followed, and
// a reply body past 64 MiB is refused rather than held. Certificates are
// checked against OpenSSL's trusted-certificates file, which SSL_CERT_FILE
// can name. A client keeps its connections, and the certificates it loaded,
// for the requests after.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/cell_text.h"
#include "db/settings.h"
#include "util/result.h"

namespace korvane::db {

inline constexpr size_t kHttpReplyLimit = 64u << 20;
inline constexpr const char* kHttpReplyTooLarge = "the server's reply is larger than 64 MiB";

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers{};  // "Name: value"
  // Sent without a content type unless `headers` names one.
  std::optional<std::string> body{};
  // HTTP Basic authentication (user, password) when present.
  std::optional<std::pair<std::string, std::string>> basic_auth{};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Several requests may run on one client at once, each on a libcurl handle
// of its own. A handle that ends its request is kept, with its connection
// and its loaded trusted certificates, for the next request, up to
// kKeptHttpConnections of them; libcurl opens a new connection itself when
// the server closed a kept one.
inline constexpr size_t kKeptHttpConnections = 4;

class HttpClient {
 public:
  // `verify_tls` false accepts any certificate and host name (the engines'
  // "require" mode asks for exactly that).
  explicit HttpClient(bool verify_tls) : verify_tls_(verify_tls) {}

  // Blocking: run it on the blocking pool. A transport failure is libcurl's
  // description of it.
  Result<HttpResponse> send(const HttpRequest& request);

 private:
  struct EasyCleanup {
    void operator()(void* easy) const;
  };
  using Easy = std::unique_ptr<void, EasyCleanup>;

  // A kept handle, or a new one (null when libcurl cannot make one).
  Easy take();
  // Keeps `easy` for the next request, or ends it when enough are kept.
  void give_back(Easy easy);

  const bool verify_tls_;
  std::mutex mutex_;
  // Closed with the client, which goes with the last handle that holds it.
  std::vector<Easy> idle_;  // guarded by mutex_
};

// Every byte but ASCII letters, digits, '-', '.' and '_' as %XX (upper-case).
std::string percent_encode_component(std::string_view text);
// The same, keeping also the bytes of `keep`.
std::string percent_encode(std::string_view text, std::string_view keep);
// A name as one segment of a request path (a document id, a queue or a
// virtual host): the unreserved bytes, '~' included, stay.
std::string encode_path_segment(std::string_view segment);

// What the engines' handles hold to reach them: "{scheme}://{host}:{port}"
// (an IPv6 host in brackets), the credentials and the shared client.
struct HttpEndpoint {
  std::string base_url;
  std::string user;
  std::string password;
  std::shared_ptr<HttpClient> client;
};

// The endpoint of an engine's settings: "https" for TLS mode "require"
// (certificates unchecked unless `require_verifies`) and for the verify
// modes (always checked), else "http".
Result<HttpEndpoint> http_endpoint(const ConnectionSettings& settings, bool require_verifies = false);

// `client.send` on the blocking pool.
boost::asio::awaitable<Result<HttpResponse>> send_request(std::shared_ptr<HttpClient> client, HttpRequest request);

// A reply body as an ordered JSON document (bytes that are not UTF-8 read as
// U+FFFD), or the parser's description of what is wrong with it.
Result<nlohmann::ordered_json> parse_json_reply(std::string_view body);
// The same, JSON null for a blank body.
Result<Json> parse_json_reply_or_null(std::string_view body);

// Whether a status is 2xx.
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// `value`'s member `key`, or null when `value` is no object or lacks it.
const Json* json_member(const Json& value, std::string_view key);

// The text up to the first line feed (a carriage return before it dropped).
std::string first_line(std::string_view body);

}  // namespace korvane::db
