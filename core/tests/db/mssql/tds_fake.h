// A scripted SQL Server for the tests, written from the TDS protocol's
// public description: it answers the pre-login exchange (its encryption
// answer can be set), takes the TLS handshake inside pre-login packets,
// reads the login record and answers every SQL batch with the token bytes
// the test's handler returns. It keeps what each client connection sent
// (the encryption byte, the login fields, every batch text) so a test checks
// exactly what the client did.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test::tds {

// ---- building token streams (little-endian, texts as UTF-16) ----
std::string u16(uint16_t v);
std::string u32(uint32_t v);
std::string u64(uint64_t v);
std::string utf16(const std::string& ascii_or_utf8);
std::string b_varchar(const std::string& text);   // length in units as one byte
std::string us_varchar(const std::string& text);  // length in units as two bytes

struct FakeColumn {
  std::string name;
  std::string type_info;  // the TYPE_INFO bytes
};
std::string colmetadata(const std::vector<FakeColumn>& columns);
// A ROW of values already in their wire form.
std::string row(const std::vector<std::string>& values);
std::string done(uint16_t status = 0x10, uint64_t count = 0, uint8_t token = 0xFD);
std::string error_token(int32_t number, const std::string& text, uint8_t severity = 16);
std::string info_token(int32_t number, const std::string& text);
std::string login_ack();

// A collation: Latin1_General (0x0409), case-insensitive.
inline const std::string kLatin1Collation = std::string("\x09\x04\xD0\x00\x34", 5);

struct FakeReply {
  std::string tokens{};  // sent as one reply message
  // Sent as they are instead (malformed packets), then the connection is
  // closed when `close` is set.
  std::string raw{};
  bool close = false;
};

struct FakeSession {
  uint8_t client_encryption = 0xFF;
  bool tls = false;
  std::string user, password, database, server_name;
  std::vector<std::string> batches;
};

class TdsFake {
 public:
  using Handler = std::function<FakeReply(const std::string& batch)>;

  // TLS is offered with `cert_file` and `key_file` (PEM).
  TdsFake(std::string cert_file, std::string key_file);
  ~TdsFake();
  TdsFake(const TdsFake&) = delete;
  TdsFake& operator=(const TdsFake&) = delete;

  uint16_t port() const { return port_; }
  void set_handler(Handler handler);
  // The pre-login answer's encryption byte; none: the client's own choice
  // mirrored.
  void set_encryption_answer(std::optional<uint8_t> answer);
  // The reply to the login; empty: LOGINACK and DONE.
  void set_login_reply(std::string tokens);
  // Replies are cut into packets of this size (header included).
  void set_packet_size(size_t size);
  std::vector<FakeSession> sessions() const;
  void reset();

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace korvane::test::tds
