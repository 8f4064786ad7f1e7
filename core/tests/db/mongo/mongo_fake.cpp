#include "db/mongo/mongo_fake.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "util/c_locale.h"

namespace korvane::test {

namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;
constexpr size_t kHeaderSize = 16;
constexpr size_t kMaxMessage = 48'000'000;

constexpr const char* kHello =
    R"({"ismaster": true, "isWritablePrimary": true, "helloOk": true, "maxBsonObjectSize": 16777216,)"
    R"( "maxMessageSizeBytes": 48000000, "maxWriteBatchSize": 100000, "minWireVersion": 0,)"
    R"( "maxWireVersion": 13, "connectionId": 1, "ok": 1})";
constexpr const char* kOk = R"({"ok": 1})";

bool is_handshake(const std::string& name) { return name == "hello" || name == "isMaster" || name == "ismaster"; }

int32_t read_i32(const std::string& bytes, size_t at) {
  int32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;  // little-endian, as the machine
}
void put_i32(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_i64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }


// The BSON document at `at` of `bytes` into `doc` (which points into
// `bytes`), checked against the end; its length in `size`.
bool document_at(const std::string& bytes, size_t at, size_t end, bson_t& doc, size_t& size) {
  if (at + 4 > end) return false;
  int32_t length = read_i32(bytes, at);
  if (length < 5 || at + static_cast<size_t>(length) > end) return false;
  if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(bytes.data() + at), static_cast<size_t>(length)))
    return false;
  size = static_cast<size_t>(length);
  return true;
}

std::string canonical_compact(const bson_t& doc) {
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  if (!text) return "<not UTF-8>";
  auto parsed = nlohmann::ordered_json::parse(text);
  bson_free(text);
  parsed.erase("$db");
  parsed.erase("lsid");
  return parsed.dump();
}

std::string first_key(const bson_t& doc) {
  bson_iter_t iter;
  if (bson_iter_init(&iter, &doc) && bson_iter_next(&iter)) return bson_iter_key(&iter);
  return "";
}

std::string utf8_field(const bson_t& doc, const char* field) {
  bson_iter_t iter;
  if (bson_iter_init_find(&iter, &doc, field) && BSON_ITER_HOLDS_UTF8(&iter)) return bson_iter_utf8(&iter, nullptr);
  return "";
}

}  // namespace

// One client connection, plain or TLS.
struct FakeMongo::Peer {
  int fd;
  SSL* tls = nullptr;

  ssize_t receive(char* data, size_t size) {
    return tls ? SSL_read(tls, data, static_cast<int>(size)) : ::recv(fd, data, size, 0);
  }
  ssize_t send(const char* data, size_t size) {
    return tls ? SSL_write(tls, data, static_cast<int>(size)) : ::send(fd, data, size, MSG_NOSIGNAL);
  }
  bool read_exactly(char* data, size_t size) {
    while (size > 0) {
      ssize_t n = receive(data, size);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  void write_all(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
};

FakeMongo::FakeMongo(const std::string& cert_file, const std::string& key_file) {
  if (!cert_file.empty()) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate_chain_file(context, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("the MongoDB fake cannot load its certificate");
    tls_ = std::shared_ptr<void>(context, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the MongoDB fake cannot listen");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeMongo::~FakeMongo() {
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : connections_) ::close(fd);
  ::close(listener_);
}

void FakeMongo::answer(const std::string& name, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[name] = std::move(answer);
}

void FakeMongo::answer_raw(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  raw_answers_[name] = std::move(bytes);
}

void FakeMongo::reset() {
  std::lock_guard lock(mutex_);
  answers_.clear();
  raw_answers_.clear();
  received_.clear();
}

std::vector<FakeMongo::Received> FakeMongo::received(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<Received> out;
  for (const auto& r : received_)
    if (name.empty() ? !is_handshake(r.name) : r.name == name) out.push_back(r);
  return out;
}

void FakeMongo::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;  // shut down
    std::lock_guard lock(mutex_);
    connections_.push_back(fd);
    threads_.emplace_back([this, fd] {
      // The server reads and writes Extended JSON the same in any locale the
      // test sets for the process; libbson follows the thread's.
      CLocaleOnThread c_locale;
      serve(fd);
    });
  }
}

void FakeMongo::serve(int fd) {
  Peer peer{fd};
  if (tls_) {
    peer.tls = SSL_new(static_cast<SSL_CTX*>(tls_.get()));
    SSL_set_fd(peer.tls, fd);
    if (SSL_accept(peer.tls) == 1) converse(peer);
    SSL_free(peer.tls);
    return;
  }
  converse(peer);
}

void FakeMongo::converse(Peer& peer) {
  for (;;) {
    std::string message(kHeaderSize, '\0');
    if (!peer.read_exactly(message.data(), kHeaderSize)) return;
    int32_t length = read_i32(message, 0);
    if (length < static_cast<int32_t>(kHeaderSize) || static_cast<size_t>(length) > kMaxMessage) return;
    message.resize(static_cast<size_t>(length));
    if (!peer.read_exactly(message.data() + kHeaderSize, message.size() - kHeaderSize)) return;
    auto reply = handle(message);
    if (!reply) return;
    peer.write_all(reply->bytes);
    if (reply->close_after) {
      ::shutdown(peer.fd, SHUT_RDWR);
      return;
    }
  }
}

std::optional<FakeMongo::Outgoing> FakeMongo::handle(const std::string& message) {
  int32_t request_id = read_i32(message, 4);
  int32_t op = read_i32(message, 12);
  size_t end = message.size();
  Received received;
  bson_t* command = nullptr;
  if (op == kOpMsg) {
    if (end < kHeaderSize + 4) return std::nullopt;
    uint32_t flags = static_cast<uint32_t>(read_i32(message, kHeaderSize));
    if (flags & 1) end -= 4;  // checksum
    size_t at = kHeaderSize + 4;
    while (at < end) {
      char kind = message[at++];
      size_t size = 0;
      if (kind == 0) {
        bson_t body;
        if (!document_at(message, at, end, body, size) || command) return std::nullopt;
        command = bson_copy(&body);
        at += size;
      } else if (kind == 1) {
        // A document sequence: the documents become an array field of the
        // command, as the server reads them.
        if (at + 4 > end || !command) return std::nullopt;
        size_t section_end = at + static_cast<size_t>(read_i32(message, at));
        size_t name_at = at + 4;
        size_t name_end = message.find('\0', name_at);
        if (section_end > end || name_end == std::string::npos || name_end >= section_end) return std::nullopt;
        std::string field = message.substr(name_at, name_end - name_at);
        bson_t array;
        bson_append_array_begin(command, field.c_str(), -1, &array);
        uint32_t index = 0;
        for (size_t doc_at = name_end + 1; doc_at < section_end; doc_at += size, ++index) {
          bson_t doc;
          if (!document_at(message, doc_at, section_end, doc, size)) return std::nullopt;
          bson_append_document(&array, std::to_string(index).c_str(), -1, &doc);
        }
        bson_append_array_end(command, &array);
        at = section_end;
      } else {
        return std::nullopt;
      }
    }
    if (!command) return std::nullopt;
    received.database = utf8_field(*command, "$db");
  } else if (op == kOpQuery) {
    size_t name_at = kHeaderSize + 4;
    size_t name_end = message.find('\0', name_at);
    if (name_end == std::string::npos) return std::nullopt;
    std::string ns = message.substr(name_at, name_end - name_at);
    received.database = ns.substr(0, ns.find('.'));
    size_t size = 0;
    bson_t body;
    if (!document_at(message, name_end + 1 + 8, end, body, size)) return std::nullopt;
    command = bson_copy(&body);
  } else {
    return std::nullopt;
  }
  received.name = first_key(*command);
  received.json = canonical_compact(*command);
  bson_destroy(command);

  Answer answer;
  std::optional<std::string> raw;
  int32_t reply_id;
  {
    std::lock_guard lock(mutex_);
    received_.push_back(received);
    reply_id = next_request_id_++;
    if (auto it = raw_answers_.find(received.name); it != raw_answers_.end()) raw = it->second;
    if (auto it = answers_.find(received.name); it != answers_.end()) answer = it->second;
  }
  if (raw) return Outgoing{*raw, true};
  std::string reply_json;
  if (answer) reply_json = answer(received);
  else if (is_handshake(received.name)) reply_json = kHello;
  else if (received.name == "ping" || received.name == "endSessions") reply_json = kOk;
  else reply_json = R"({"ok": 0, "errmsg": "no such command: ')" + received.name + R"('", "code": 59})";

  bson_error_t error;
  bson_t* reply = bson_new_from_json(reinterpret_cast<const uint8_t*>(reply_json.data()),
                                     static_cast<ssize_t>(reply_json.size()), &error);
  if (!reply) throw std::runtime_error(std::string("scripted reply is no Extended JSON: ") + error.message);
  std::string bytes;
  put_i32(bytes, 0);
  put_i32(bytes, reply_id);
  put_i32(bytes, request_id);
  if (op == kOpMsg) {
    put_i32(bytes, kOpMsg);
    put_i32(bytes, 0);  // flags
    bytes += '\0';      // one body section
  } else {
    put_i32(bytes, kOpReply);
    put_i32(bytes, 0);  // response flags
    put_i64(bytes, 0);  // cursor id
    put_i32(bytes, 0);  // starting from
    put_i32(bytes, 1);  // documents returned
  }
  bytes.append(reinterpret_cast<const char*>(bson_get_data(reply)), reply->len);
  bson_destroy(reply);
  int32_t total = static_cast<int32_t>(bytes.size());
  std::memcpy(bytes.data(), &total, 4);
  return Outgoing{std::move(bytes)};
}

}  // namespace korvane::test
