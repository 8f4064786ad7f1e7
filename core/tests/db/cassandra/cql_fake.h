// A Cassandra node as far as a CQL v4 client sees it (in clear, or over TLS
// with a given certificate): it answers STARTUP
// (asking for a password when it has one), AUTH_RESPONSE and QUERY, and
// records what the client sent. Each QUERY is answered by the test's
// handler with the bytes of whole frames, or raw bytes for broken ones.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test::cql {

// The protocol's notations, big-endian.
inline std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// Two bytes, high byte first; a value over 65535 has already been cut to 16 bits by the caller's
// cast.
inline std::string u16(uint16_t v) { return u8(v >> 8) + u8(v & 0xFF); }
inline std::string i32(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return u8(u >> 24) + u8((u >> 16) & 0xFF) + u8((u >> 8) & 0xFF) + u8(u & 0xFF);
}
// The high 32 bits go first, then the low 32 bits, so i64(1) is seven zero bytes followed by 0x01.
inline std::string i64(int64_t v) { return i32(static_cast<int32_t>(v >> 32)) + i32(static_cast<int32_t>(v)); }
// A [string] has a two-byte length before the text, and a [bytes] has a four-byte length;
// null_bytes uses length -1 with no content, which the protocol reads as null.
inline std::string str(const std::string& s) { return u16(static_cast<uint16_t>(s.size())) + s; }
inline std::string bytes(const std::string& b) { return i32(static_cast<int32_t>(b.size())) + b; }
inline std::string null_bytes() { return i32(-1); }

// The nine-byte header holds version, flags, stream, opcode and body length. 0x84 is version 4
// with the response bit set. For example, frame(5, 0x08, void_result()) gives 84 00 00 05 08 00 00
// 00 04 00 00 00 01, which is 13 bytes.
inline std::string frame(int16_t stream, uint8_t opcode, const std::string& body, uint8_t flags = 0) {
  return u8(0x84) + u8(flags) + u16(static_cast<uint16_t>(stream)) + u8(opcode) +
         i32(static_cast<int32_t>(body.size())) + body;
}

// Result bodies.
inline std::string void_result() { return i32(1); }
inline std::string set_keyspace(const std::string& ks) { return i32(3) + str(ks); }
inline std::string schema_change() { return i32(5) + str("CREATED") + str("TABLE") + str("ks") + str("t"); }
struct Col {
  std::string name;
  std::string type;  // [option] bytes
};
inline std::string rows_result(const std::vector<Col>& cols, const std::vector<std::vector<std::optional<std::string>>>& rows,
                               const std::optional<std::string>& paging_state = std::nullopt) {
  std::string body = i32(2) + i32(1 | (paging_state ? 2 : 0)) + i32(static_cast<int32_t>(cols.size()));
  if (paging_state) body += bytes(*paging_state);
  body += str("ks") + str("t");
  // The type is appended as is, so a test must pass it already encoded as an [option].
  for (const auto& c : cols) body += str(c.name) + c.type;
  body += i32(static_cast<int32_t>(rows.size()));
  for (const auto& row : rows)
    for (const auto& cell : row) body += cell ? bytes(*cell) : null_bytes();
  return body;
}

// What the client sent in one QUERY.
struct SentQuery {
  std::string text;
  uint16_t consistency = 0;
  uint8_t flags = 0;
  // Stays -1 unless the client set flag 0x04.
  int32_t page_size = -1;
  std::optional<std::string> paging_state;
};

// The frames to answer a query with, or raw bytes; `close` ends the
// connection after writing; `silent` writes nothing.
struct Answer {
  std::string bytes;
  bool close = false;
  // A silent answer writes nothing but keeps the connection open and reading, so the client is
  // left waiting for a reply.
  bool silent = false;
};
// An answer of one RESULT (opcode 8) or ERROR (opcode 0) frame.
inline Answer result(int16_t stream, const std::string& body) { return {frame(stream, 0x08, body)}; }
inline Answer error(int16_t stream, int32_t code, const std::string& message) {
  return {frame(stream, 0x00, i32(code) + str(message))};
}

class FakeNode {
 public:
  using Handler = std::function<Answer(const SentQuery&, int16_t stream)>;

  // With `cert_file` (PEM chain) and `key_file`, every connection is TLS.
  explicit FakeNode(Handler handler, std::string password = "", const std::string& cert_file = "",
                    const std::string& key_file = "")
      : handler_(std::move(handler)), password_(std::move(password)) {
    // A certificate file switches the server to TLS. The key file is used only in that case.
    if (!cert_file.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, cert_file.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, key_file.c_str(), SSL_FILETYPE_PEM);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The address is value-initialised, so sin_port is 0 and bind takes a free port from the
    // kernel; getsockname then reads that port back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Shutting the listener makes accept4 fail so the accept loop returns. Joining it first stops
  // workers_ and clients_ from growing. Shutting each client socket then wakes workers blocked in
  // a read, so they can be joined. The descriptors are closed only after every worker has
  // finished, so no descriptor number can be reused while a worker still holds it.
  ~FakeNode() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int fd : clients_) ::close(fd);
    if (tls_) SSL_CTX_free(tls_);
  }

  uint16_t port() const { return port_; }
  std::vector<SentQuery> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // The SASL tokens received.
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  std::vector<std::string> startups() {
    std::lock_guard lock(mutex_);
    return startups_;
  }
  // Only the recorded queries are cleared; tokens and startups are kept.
  void clear() {
    std::lock_guard lock(mutex_);
    queries_.clear();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      clients_.push_back(fd);
      // The push happens under the same mutex that the destructor takes. Each connection gets its
      // own thread, so the handler can run on several threads at once and without the lock.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Loops because a read may return fewer bytes than asked for. It returns false on end of stream
  // or on an error, so the caller treats either as the client going away.
  static bool read_all(int fd, SSL* ssl, std::string& into, size_t n) {
    into.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ssl ? SSL_read(ssl, into.data() + got, static_cast<int>(n - got)) : ::read(fd, into.data() + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  static void write_all(int fd, SSL* ssl, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t w = ssl ? SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                      : ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A failed or zero write just gives up silently; the next read then ends the connection.
      if (w <= 0) return;
      sent += static_cast<size_t>(w);
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // If the handshake fails, the socket is only shut down; closing it is left to the
      // destructor, like every other client.
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
    serve_frames(fd, ssl);
    if (ssl) SSL_free(ssl);
    ::shutdown(fd, SHUT_RDWR);
  }

  void serve_frames(int fd, SSL* ssl) {
    std::string header, body;
    while (read_all(fd, ssl, header, 9)) {
      auto b = [&](const std::string& s, size_t i) { return static_cast<uint8_t>(s[i]); };
      // Bytes 2 and 3 form the signed stream id, byte 4 is the opcode and bytes 5 to 8 are the
      // body length, all high byte first. Each reply reuses the stream id so the client can match
      // it to its request.
      auto stream = static_cast<int16_t>(b(header, 2) << 8 | b(header, 3));
      uint8_t opcode = b(header, 4);
      uint32_t length = static_cast<uint32_t>(b(header, 5)) << 24 | b(header, 6) << 16 | b(header, 7) << 8 | b(header, 8);
      if (!read_all(fd, ssl, body, length)) break;
      Answer answer;
      if (opcode == 0x01) {  // STARTUP
        {
          std::lock_guard lock(mutex_);
          startups_.push_back(body);
        }
        // With no password the server answers READY at once. Otherwise it answers AUTHENTICATE,
        // which names the authenticator, and the client must then send AUTH_RESPONSE.
        answer.bytes = password_.empty() ? frame(stream, 0x02, "")
                                         : frame(stream, 0x03, str("org.apache.cassandra.auth.PasswordAuthenticator"));
      } else if (opcode == 0x0F) {  // AUTH_RESPONSE
        // The body is a single [bytes], so the first four bytes are its length.
        std::string token = body.substr(4);
        {
          std::lock_guard lock(mutex_);
          tokens_.push_back(token);
        }
        // The token is accepted only if it is NUL, "cassandra", NUL, then the password. A match
        // gets AUTH_SUCCESS with a null token; anything else gets an authentication error frame.
        answer.bytes = token == std::string("\0", 1) + "cassandra" + std::string("\0", 1) + password_
                           ? frame(stream, 0x10, null_bytes())
                           : error(stream, 0x0100, "Provided username and/or password are incorrect").bytes;
      } else if (opcode == 0x07) {  // QUERY
        SentQuery q;
        // The query text is a [long string] with a four-byte length. Consistency (two bytes) and a
        // one-byte flags field follow it.
        size_t n = static_cast<uint32_t>(b(body, 0)) << 24 | b(body, 1) << 16 | b(body, 2) << 8 | b(body, 3);
        q.text = body.substr(4, n);
        size_t at = 4 + n;
        q.consistency = static_cast<uint16_t>(b(body, at) << 8 | b(body, at + 1));
        q.flags = b(body, at + 2);
        at += 3;
        // Only the page size (0x04) and paging state (0x08) are read, and in that order. The query
        // is recorded before the handler runs, so it shows up in queries() even when the answer is
        // silent.
        if (q.flags & 0x04) {
          q.page_size = static_cast<int32_t>(static_cast<uint32_t>(b(body, at)) << 24 | b(body, at + 1) << 16 |
                                             b(body, at + 2) << 8 | b(body, at + 3));
          at += 4;
        }
        if (q.flags & 0x08) {
          size_t m = static_cast<uint32_t>(b(body, at)) << 24 | b(body, at + 1) << 16 | b(body, at + 2) << 8 | b(body, at + 3);
          q.paging_state = body.substr(at + 4, m);
        }
        {
          std::lock_guard lock(mutex_);
          queries_.push_back(q);
        }
        answer = handler_(q, stream);
      } else {
        // Any opcode other than the three above gets an error, and the connection stays open.
        answer = error(stream, 0x000A, "unexpected opcode");
      }
      if (!answer.silent) write_all(fd, ssl, answer.bytes);
      if (answer.close) break;
    }
  }

  Handler handler_;
  std::string password_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
  std::vector<SentQuery> queries_;
  std::vector<std::string> tokens_;
  std::vector<std::string> startups_;
};

}  // namespace korvane::test::cql
