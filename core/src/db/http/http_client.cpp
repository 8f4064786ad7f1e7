#include "db/http/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "async/blocking.h"
#include "net/host_text.h"
#include "text_helpers.h"
#include "unicode_text.h"

namespace korvane::db {

namespace {

constexpr long kRequestTimeoutMs = 30'000;

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > kHttpReplyLimit) {
    sink->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

bool names_content_type(const std::vector<std::string>& headers) {
  for (const auto& header : headers)
    if (ascii_iequals(std::string_view(header).substr(0, 13), "Content-Type:")) return true;
  return false;
}

bool unreserved(unsigned char c, std::string_view keep) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || keep.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

void HttpClient::EasyCleanup::operator()(void* easy) const { curl_easy_cleanup(easy); }

HttpClient::Easy HttpClient::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Easy easy = std::move(idle_.back());
      idle_.pop_back();
      return easy;
    }
  }
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return Easy(initialised ? curl_easy_init() : nullptr);
}

void HttpClient::give_back(Easy easy) {
  // The options of the request ended point into its frame: none may outlive
  // it. The connection, the TLS session and the loaded certificates stay.
  curl_easy_reset(easy.get());
  std::lock_guard lock(mutex_);
  if (idle_.size() < kKeptHttpConnections) idle_.push_back(std::move(easy));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  Easy easy = take();
  if (!easy) return Err{std::string("the HTTP client could not start")};
  CURL* h = easy.get();
  Sink sink;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only the schemes the engines speak; never file:// or others.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // One server per client: a handle holds its one connection.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify_tls_ ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify_tls_ ? 2L : 0L);
  // The trusted-certificates file OpenSSL itself would use: libcurl's
  // compiled-in one ignores SSL_CERT_FILE, which the other TLS clients of
  // the library honour. Without a certificates directory libcurl keeps the
  // file's certificates loaded on the handle instead of reading and parsing
  // the whole file for every connection; it reads it again when the name
  // changes.
  const std::string ca_file = trusted_certificates_file();
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  for (const auto& header : request.headers) headers.reset(curl_slist_append(headers.release(), header.c_str()));
  // libcurl would otherwise send a form content type with a raw body, and
  // wait for a "100 Continue" before a large one.
  if (request.body && !names_content_type(request.headers))
    headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  if (request.body) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  CURLcode code = curl_easy_perform(h);
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  give_back(std::move(easy));
  if (sink.too_large) return Err{std::string(kHttpReplyTooLarge)};
  if (code != CURLE_OK) return Err{std::string(*error ? error : curl_easy_strerror(code))};
  response.body = std::move(sink.body);
  return response;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c, keep)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string percent_encode_component(std::string_view text) { return percent_encode(text, ""); }

std::string encode_path_segment(std::string_view segment) { return percent_encode(segment, "~"); }

Result<HttpEndpoint> http_endpoint(const ConnectionSettings& s, bool require_verifies) {
  auto mode = tls_mode(s.ssl_mode);
  if (!mode) return Err{std::move(mode.error())};
  bool tls = *mode == TlsMode::Required || *mode == TlsMode::Verified;
  return HttpEndpoint{.base_url = fmt::format("{}://{}:{}", tls ? "https" : "http", net::url_host(s.host), s.port),
                      .user = s.user,
                      .password = s.password,
                      .client = std::make_shared<HttpClient>(*mode != TlsMode::Required || require_verifies)};
}

boost::asio::awaitable<Result<HttpResponse>> send_request(std::shared_ptr<HttpClient> client, HttpRequest request) {
  auto job = [client = std::move(client), request = std::move(request)] { return client->send(request); };
  co_return co_await run_blocking(std::move(job));
}

Result<nlohmann::ordered_json> parse_json_reply(std::string_view body) {
  try {
    // Servers that pass stored bytes through (ClickHouse's String) may send
    // strings that are not UTF-8: shown with U+FFFD rather than losing the
    // whole reply.
    if (utf8_error(body)) return nlohmann::ordered_json::parse(utf8_lossy(body));
    return nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Err{std::string(e.what())};
  }
}

Result<Json> parse_json_reply_or_null(std::string_view body) {
  if (trim_unicode_space(body).empty()) return Json(nullptr);
  return parse_json_reply(body);
}

const Json* json_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string first_line(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace korvane::db
