// SQL Server connections against a scripted TDS server (no SQL Server runs
// on this system): the encryption each TLS mode asks for and the
// certificate checks, the login record, batches and their first result set,
// every value type the grid renders, the read-only wrapping on a connection
// of its own, the listings' exact statements, and replies that are
// malformed or cut short.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <thread>
#include <memory>
#include <nlohmann/json.hpp>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db/silent_query.h"
#include "db/mssql/tds_fake.h"
#include "support/silent_network.h"

namespace korvane::test {
namespace {

// Runs enter_private_network during static initialization, before gtest starts any test; the bool
// exists only so the call has somewhere to run.
[[maybe_unused]] const bool in_private_network = (enter_private_network(), true);

using namespace tds;
using Lines = std::vector<std::string>;
using Json = nlohmann::json;

// Values of the encryption byte, as the fake records it in client_encryption and as
// set_encryption_answer makes it answer.
constexpr uint8_t kEncryptOn = 0x01;
constexpr uint8_t kEncryptNotSupported = 0x02;
constexpr uint8_t kEncryptRequired = 0x03;

// Helpers for the type info that colmetadata places after each column name, and for values with a
// 16-bit byte-length prefix; for nvarchar the length counts UTF-16 bytes, so "ab" has a length of
// 4.
std::string varchar_info(uint16_t max) { return "\xA7" + u16(max) + kLatin1Collation; }
std::string nvarchar_info(uint16_t max) { return "\xE7" + u16(max) + kLatin1Collation; }
std::string int_info() { return std::string("\x26\x04", 2); }
std::string intn(int32_t v) { return "\x04" + u32(static_cast<uint32_t>(v)); }
std::string varchar(const std::string& s) { return u16(static_cast<uint16_t>(s.size())) + s; }
std::string nvarchar(const std::string& s) {
  std::string units = utf16(s);
  return u16(static_cast<uint16_t>(units.size())) + units;
}
// A 0xFFFF length marks a NULL varchar value in these replies; kNullIntn, a single zero byte,
// marks a NULL in an int column.
const std::string kNullVarchar = u16(0xFFFF);
const std::string kNullIntn(1, '\0');
// A value of a "max" type, in the given chunks.
std::string plp(const std::vector<std::string>& chunks) {
  // Example: chunks {"ab", "c"} give u64(3), then u32(2) "ab", u32(1) "c", and a closing u32(0).
  size_t total = 0;
  for (const auto& c : chunks) total += c.size();
  std::string out = u64(total);
  for (const auto& c : chunks) out += u32(static_cast<uint32_t>(c.size())) + c;
  return out + u32(0);
}
// The first n bytes of u64's encoding of v.
std::string le_bytes(uint64_t v, size_t n) { return u64(v).substr(0, n); }

// One result set of one int column "n" with these values.
std::string numbers(std::initializer_list<int> values) {
  // Example: numbers({1, 2}) is one column n, two rows, and a done token with a count of 2.
  std::string out = colmetadata({{"n", int_info()}});
  for (int v : values) out += row({intn(v)});
  return out + done(0x10, values.size());
}

class MssqlTest : public ::testing::Test {
 protected:
  // One certificate set and one fake serve the whole suite. The certificate names localhost, and
  // SSL_CERT_FILE points at its authority so the client trusts it; the same fake also takes plain
  // connections.
  static void SetUpTestSuite() {
    certificates = std::make_unique<TempDir>();
    make_test_certificates(certificates->path(), "DNS:localhost");
    setenv("SSL_CERT_FILE", (certificates->path() / "ca.pem").c_str(), 1);
    fake = std::make_unique<TdsFake>((certificates->path() / "server.pem").string(),
                                     (certificates->path() / "server.key").string());
  }
  static void TearDownTestSuite() {
    // Torn down in the reverse order of creation: the fake first, then the certificate directory.
    fake.reset();
    certificates.reset();
  }
  void SetUp() override { fake->reset(); }

  static OpenArgs args(const std::string& ssl_mode = "disable", const std::string& database = "") {
    OpenArgs a;
    a.engine = "mssql";
    a.port = fake->port();
    a.database = database;
    a.user = "sa";
    // A password with a non-ASCII letter, a space and a semicolon must reach the login record
    // unchanged.
    a.password = "pä ss;word";
    a.ssl_mode = ssl_mode;
    return a;
  }
  // Opens `id` and returns the index of its session on the fake.
  static size_t open(const std::string& id, const OpenArgs& a = args()) {
    // Sessions are recorded in arrival order, so the count before the open is the index of the
    // session it makes, as long as nothing else connects in between.
    size_t before = fake->sessions().size();
    Reply opened = db_open(id, a);
    EXPECT_EQ(opened.kind, 0) << opened.payload.s;
    return before;
  }
  static Lines batches(size_t session) { return fake->sessions().at(session).batches; }

  static std::unique_ptr<TempDir> certificates;
  static std::unique_ptr<TdsFake> fake;
};

std::unique_ptr<TempDir> MssqlTest::certificates;
std::unique_ptr<TdsFake> MssqlTest::fake;

TEST_F(MssqlTest, LoginSendsTheAccountAndDatabase) {
  size_t s = open("login", args("disable", "sales"));
  // A copy of the session as it stood after the open.
  FakeSession session = fake->sessions().at(s);
  // disable still sends an encryption byte, kEncryptNotSupported, and no TLS follows; the host
  // defaults to 127.0.0.1.
  EXPECT_EQ(session.client_encryption, kEncryptNotSupported);
  EXPECT_FALSE(session.tls);
  EXPECT_EQ(session.user, "sa");
  EXPECT_EQ(session.password, "pä ss;word");
  EXPECT_EQ(session.database, "sales");
  EXPECT_EQ(session.server_name, "127.0.0.1");
  EXPECT_TRUE(session.batches.empty());  // the login is the check
  db_close("login");

  // With an error token as the login reply, the open fails and carries the server's message as its
  // payload.
  fake->set_login_reply(error_token(18456, "Login failed for user 'sa'.", 14) + done(0x02, 0));
  Reply refused = db_open("login", args());
  EXPECT_EQ(refused.kind, 1);
  EXPECT_EQ(refused.payload.s, "Login failed for user 'sa'.");
}

TEST_F(MssqlTest, EncryptionFollowsTheTlsMode) {
  struct Case {
    std::string mode;
    std::string host;
    std::string error;  // empty: opens over TLS
  };
  // The certificate names "localhost" and comes from the trusted test
  // authority: the verifying modes accept it for that name only.
  std::vector<Case> cases{
      {"", "127.0.0.1", ""},
      {"allow", "127.0.0.1", ""},
      {"prefer", "127.0.0.1", ""},
      {"require", "127.0.0.1", ""},
      {"verify-full", "localhost", ""},
      {"verify-ca", "localhost", ""},
      {"verify-full", "127.0.0.1", "certificate verify failed"},
      {"verify-ca", "127.0.0.1", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.host);
    OpenArgs a = args(c.mode);
    // host replaces the default loopback address so the verifying modes can match, or miss, the
    // certificate's name.
    a.host = c.host;
    size_t before = fake->sessions().size();
    Reply opened = db_open("tls", a);
    auto sessions = fake->sessions();
    ASSERT_GT(sessions.size(), before);
    // Every mode, the empty one and allow included, asks for encryption, so a failed check shows
    // up as a TLS error and never as a plain login.
    EXPECT_EQ(sessions.back().client_encryption, kEncryptOn);
    if (c.error.empty()) {
      ASSERT_EQ(opened.kind, 0) << opened.payload.s;
      EXPECT_TRUE(sessions.back().tls);
      EXPECT_EQ(sessions.back().user, "sa");
      fake->set_handler([](const std::string&) { return FakeReply{numbers({5})}; });
      EXPECT_EQ(db_query("tls", "SELECT 5").rows_json, R"([["5"]])");
    } else {
      EXPECT_EQ(opened.kind, 1);
      EXPECT_NE(opened.payload.s.find(c.error), std::string::npos) << opened.payload.s;
      // An empty user means no login record was read: the failed verification ended the session
      // before any credentials went out.
      EXPECT_EQ(sessions.back().user, "");  // nothing was sent in the clear
    }
    // Closing lets the next case reuse the name tls.
    db_close("tls");
  }

  // An authority that is not trusted.
  TempDir other;
  // A second authority that did not sign the fake's certificate; trusting only it makes that
  // certificate fail verification.
  make_test_certificates(other.path(), "DNS:localhost");
  setenv("SSL_CERT_FILE", (other.path() / "ca.pem").c_str(), 1);
  OpenArgs a = args("verify-full");
  a.host = "localhost";
  Reply untrusted = db_open("tls", a);
  // Restored right after the open, so the rest of the suite trusts the fake's authority again.
  setenv("SSL_CERT_FILE", (certificates->path() / "ca.pem").c_str(), 1);
  EXPECT_EQ(untrusted.kind, 1);
  EXPECT_NE(untrusted.payload.s.find("certificate verify failed"), std::string::npos) << untrusted.payload.s;

  size_t before = fake->sessions().size();
  // verify on its own is no known mode; it is refused before connecting, so the session count
  // stays the same.
  EXPECT_EQ(db_open("tls", args("verify")).payload.s, "unknown TLS mode: verify");
  EXPECT_EQ(fake->sessions().size(), before);
}

TEST_F(MssqlTest, EncryptionTheServerCannotMatchIsRefused) {
  // The fake now answers kEncryptRequired, which a disable connection cannot meet, so the client
  // refuses by itself.
  fake->set_encryption_answer(kEncryptRequired);
  Reply required = db_open("enc", args("disable"));
  EXPECT_EQ(required.payload.s, "the SQL Server requires encryption, but the TLS mode is \"disable\"");
  fake->set_encryption_answer(kEncryptNotSupported);
  Reply unsupported = db_open("enc", args("require"));
  EXPECT_EQ(unsupported.payload.s, "the SQL Server does not support encryption, but encryption was required");
  // No login record went out after either refusal.
  EXPECT_EQ(fake->sessions().back().user, "");
}

TEST_F(MssqlTest, EveryValueTypeRendersAsTheGridShowsIt) {
  const std::string text_pointer(16, '\x11');
  const std::string timestamp(8, '\x22');
  struct Col {
    std::string name, info, value, type, text;
  };
  float one_and_half = 1.5f;
  uint32_t float_bits;
  // The float and double bit patterns are copied out with memcpy and then written through u32 and
  // u64 like any integer.
  std::memcpy(&float_bits, &one_and_half, 4);
  double tenth = 0.1;
  uint64_t double_bits;
  std::memcpy(&double_bits, &tenth, 8);
  // The 64-bit money value goes out as its high 32 bits, then its low 32 bits. 12345678
  // ten-thousandths reads 1234.5678, and money4's -15000 reads -1.5000.
  const int64_t money = 12345678;  // 1234.5678
  const std::string long_text(4097, 'x');
  // Each entry gives a column's name, type info, value bytes, the type name the result must
  // report, and the cell text. Date and time cells are not turned into calendar text: they name
  // the raw day, fraction, minute and increment counts. Character data is decoded by the column's
  // collation, so caf\xE9 under kLatin1Collation gives café, and binary data becomes lower-case
  // hex with 0x.
  std::vector<Col> cols{
      {"tiny", "\x30", "\xFF", "Int1", "255"},
      {"bit", "\x32", "\x01", "Bit", "true"},
      {"small", "\x34", u16(0xFFFE), "Int2", "-2"},
      {"int", "\x38", u32(static_cast<uint32_t>(-7)), "Int4", "-7"},
      {"big", "\x7F", u64(9007199254740993ull), "Int8", "9007199254740993"},
      {"intn", std::string("\x26\x08", 2), "\x08" + u64(static_cast<uint64_t>(-42)), "Intn", "-42"},
      {"bitn", std::string("\x68\x01", 2), std::string("\x01\x00", 2), "Bitn", "false"},
      {"real", "\x3B", u32(float_bits), "Float4", "1.5"},
      {"float", std::string("\x6D\x08", 2), "\x08" + u64(double_bits), "Floatn", "0.1"},
      {"money", std::string("\x6E\x08", 2), "\x08" + u32(static_cast<uint32_t>(money >> 32)) + u32(static_cast<uint32_t>(money)),
       "Money", "1234.5678"},
      {"money4", "\x7A", u32(static_cast<uint32_t>(-15000)), "Money4", "-1.5000"},
      {"dec", std::string("\x6A\x11\x12\x02", 4), std::string("\x05\x01", 2) + u32(12345), "Decimaln", "123.45"},
      {"num", std::string("\x6C\x11\x12\x03", 4), std::string("\x05\x00", 2) + u32(5), "Numericn", "-0.005"},
      {"guid", std::string("\x24\x10", 2),
       "\x10" + std::string("\xFF\x19\x96\x6F\x86\x8B\x11\xD0\xB4\x2D\x00\xC0\x4F\xC9\x64\xFF", 16), "Guid",
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"dt", std::string("\x6F\x08", 2), "\x08" + u32(45000) + u32(300), "Datetimen",
       "Datetime(days: 45000, fractions: 300)"},
      {"sdt", "\x3A", u16(45000) + u16(600), "Datetime4", "SmallDatetime(days: 45000, minutes: 600)"},
      {"date", "\x28", "\x03" + le_bytes(738000, 3), "Daten", "Date(days: 738000)"},
      {"time", std::string("\x29\x07", 2), "\x05" + le_bytes(123456789, 5), "Timen",
       "Time(increments: 123456789, scale: 7)"},
      {"dt2", std::string("\x2A\x03", 2), "\x07" + le_bytes(1000, 4) + le_bytes(738000, 3), "Datetime2",
       "Datetime2(Date(days: 738000), Time(increments: 1000, scale: 3))"},
      {"dto", std::string("\x2B\x00", 2), "\x08" + le_bytes(60, 3) + le_bytes(738000, 3) + u16(static_cast<uint16_t>(-120)),
       "DatetimeOffsetn", "DatetimeOffset(Datetime2(Date(days: 738000), Time(increments: 60, scale: 0)), offset: -120)"},
      {"vc", varchar_info(50), varchar("caf\xE9"), "BigVarChar", "café"},
      {"ch", "\xAF" + u16(2) + std::string("\x19\x04\xD0\x00\x00", 5), varchar("\xCF\xF0"), "BigChar", "Пр"},
      {"nvc", nvarchar_info(0xFFFF), plp({utf16("hé"), utf16("llo 😀")}), "NVarchar", "héllo 😀"},
      {"nch", "\xEF" + u16(4) + kLatin1Collation, nvarchar("ab"), "NChar", "ab"},
      {"bin", "\xA5" + u16(8), varchar("\x01\x02\xFF"), "BigVarBin", "0x0102ff"},
      {"binary", "\xAD" + u16(2), varchar("\xAB\xCD"), "BigBinary", "0xabcd"},
      {"xml", std::string("\xF1\x00", 2), plp({"\xFF\xFE" + utf16("<a/>")}), "Xml", "Xml(<a/>)"},
      {"udt", "\xF0" + u16(0xFFFF) + b_varchar("db") + b_varchar("sys") + b_varchar("hierarchyid") + us_varchar("asm"),
       plp({"\x58"}), "Udt", "0x58"},
      {"text", "\x23" + u32(0x7FFFFFFF) + kLatin1Collation + "\x01" + us_varchar("t"),
       "\x10" + text_pointer + timestamp + u32(3) + "abc", "Text", "abc"},
      {"ntext", "\x63" + u32(0x7FFFFFFE) + kLatin1Collation + "\x01" + us_varchar("t"),
       "\x10" + text_pointer + timestamp + u32(4) + utf16("xy"), "NText", "xy"},
      {"image", "\x22" + u32(0x7FFFFFFF) + "\x01" + us_varchar("t"), "\x10" + text_pointer + timestamp + u32(1) + "\x07",
       "Image", "0x07"},
      {"variant", "\x62" + u32(8016), u32(6) + std::string("\x38\x00", 2) + u32(99), "SSVariant", "99"},
      {"long", nvarchar_info(0xFFFF), plp({utf16(long_text)}), "NVarchar", std::string(4096, 'x') + "…"},
  };
  std::vector<FakeColumn> columns;
  std::vector<std::string> values;
  Lines names, types;
  Json first = Json::array(), nulls = Json::array();
  // columns feeds colmetadata, values feeds the one data row, and names, types and texts feed the
  // expectations; nulls holds one null per column for the second row.
  for (const auto& c : cols) {
    columns.push_back({c.name, c.info});
    values.push_back(c.value);
    names.push_back(c.name);
    types.push_back(c.type);
    first.push_back(c.text);
    nulls.push_back(nullptr);
  }
  // The second row is all NULL, as a null bitmap row.
  std::string all_null = "\xD2" + std::string((cols.size() + 7) / 8, '\xFF');
  std::string reply = colmetadata(columns) + row(values) + all_null + done(0x10, 2);
  // The handler holds a reference to reply, which lives until the end of the test; the session is
  // closed before then.
  fake->set_handler([&](const std::string&) { return FakeReply{reply}; });
  fake->set_packet_size(512);  // the rows arrive cut into many packets
  open("types");
  auto result = db_query("types", "SELECT everything");
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.columns, names);
  EXPECT_EQ(result.column_types, types);
  EXPECT_EQ(Json::parse(result.rows_json), Json::array({first, nulls}));
  EXPECT_EQ(result.rows_affected, 0);
  db_close("types");
}

TEST_F(MssqlTest, BatchesKeepTheFirstResultSet) {
  fake->set_handler([](const std::string& batch) -> FakeReply {
    if (batch.starts_with("USE ")) return {"\xE3" + u16(0) + done(0, 0)};  // an empty change is read over
    // two has two result sets around an info message; only the first may reach the result.
    if (batch == "two") return {numbers({1, 2}) + info_token(0, "(2 rows)") + numbers({3})};
    if (batch == "three") return {numbers({1, 2, 3})};
    if (batch == "update") return {done(0x10, 4)};
    if (batch == "empty") return {colmetadata({{"n", int_info()}}) + done(0x10, 0)};
    if (batch == "nulls") return {colmetadata({{"s", varchar_info(10)}, {"n", int_info()}}) +
                                  row({kNullVarchar, kNullIntn}) + done(0x10, 1)};
    if (batch == "fails")
      return {numbers({1}) + error_token(208, "Invalid object name 'nope'.") + done(0x02, 0)};
    return {done(0, 0)};
  });
  size_t s = open("batch");
  // Only the first set comes back, 1 and 2; the 3 after the info message is dropped.
  EXPECT_EQ(db_query("batch", "two").rows_json, R"([["1"],["2"]])");
  // With max 2 of 3 rows the result is cut and marked truncated; with max 3 every row fits and
  // nothing is cut; max 0 keeps the columns but no rows.
  auto cut = db_query("batch", "three", 2);
  EXPECT_EQ(cut.rows_json, R"([["1"],["2"]])");
  EXPECT_TRUE(cut.truncated);
  EXPECT_FALSE(db_query("batch", "three", 3).truncated);
  auto none = db_query("batch", "three", 0);
  EXPECT_EQ(none.columns, Lines{"n"});
  EXPECT_EQ(none.rows_json, "[]");
  EXPECT_TRUE(none.truncated);
  // A batch with no result set has no columns, and per the expected value its rows_affected is 0
  // despite the done count of 4.
  auto update = db_query("batch", "update");
  EXPECT_TRUE(update.columns.empty());
  EXPECT_EQ(update.rows_json, "[]");
  EXPECT_EQ(update.rows_affected, 0);
  // A result set with metadata but no rows yields no columns at all.
  EXPECT_TRUE(db_query("batch", "empty").columns.empty());
  EXPECT_EQ(db_query("batch", "nulls").rows_json, "[[null,null]]");
  // Rows sent before the error token do not save the batch: the whole call fails with the server's
  // message and kind 1.
  auto failed = db_query("batch", "fails");
  EXPECT_EQ(failed.kind, 1);
  EXPECT_EQ(failed.error, "Invalid object name 'nope'.");
  // The connection is still good after a server error.
  EXPECT_EQ(db_query("batch", "three", 1).rows_json, R"([["1"]])");
  // No USE precedes these batches, since the connection was opened without a database and none was
  // named.
  EXPECT_EQ(batches(s), (Lines{"two", "three", "three", "three", "update", "empty", "nulls", "fails", "three"}));

  fake->reset();
  fake->set_handler([](const std::string&) { return FakeReply{numbers({7})}; });
  // A ] in the database name is doubled inside the brackets, so sales]2024 becomes [sales]]2024].
  EXPECT_EQ(db_query("batch", "SELECT 7", 10, "sales]2024").rows_json, R"([["7"]])");
  EXPECT_EQ(batches(s), (Lines{"USE [sales]]2024]", "SELECT 7"}));
  db_close("batch");
}

TEST_F(MssqlTest, CallsOnOneConnectionTakeTurns) {
  // Each batch "n" is answered with the number n: calls that overlapped on
  // the one connection would read each other's replies.
  fake->set_handler([](const std::string& batch) { return FakeReply{numbers({std::stoi(batch)})}; });
  // Thread t sends t*100+i, so thread 2 sends 200 to 219; each reply must carry the caller's own
  // number.
  size_t s = open("turns");
  std::vector<std::string> wrong[3];
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([t, &wrong] {
      for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(t * 100 + i);
        auto result = db_query("turns", n);
        if (result.rows_json != "[[\"" + n + "\"]]") wrong[t].push_back(n + ": " + result.rows_json + result.error);
      }
    });
  }
  for (auto& c : callers) c.join();
  // w.front() is read only when the check fails, since gtest evaluates the streamed message only
  // then, and a failure means w is not empty.
  for (const auto& w : wrong) EXPECT_TRUE(w.empty()) << w.front();
  // All 60 batches went to the one session: no call opened a second connection.
  EXPECT_EQ(batches(s).size(), 60u);
  db_close("turns");
}

// A batch on a network gone silent fails near keepalive's bound; the next
// call logs in again once the network is back.
TEST_F(MssqlTest, ASilentNetworkFailsTheWaitingBatch) {
  ShortKeepalive keepalive;
  fake->set_handler([](const std::string&) { return FakeReply{numbers({7})}; });
  size_t s = open("silent");
  // The silent batch fails and the next call logs in again, which makes one new session at index s
  // + 1 that carries the batch that succeeded.
  EXPECT_EQ(query_through_silence("silent", fake->port(), "SELECT n"), R"([["7"]])");
  EXPECT_EQ(fake->sessions().size(), s + 2);
  EXPECT_EQ(batches(s + 1), Lines{"SELECT n"});
  db_close("silent");
}

// The close ends a batch whose client logs in again into a silent network.
TEST_F(MssqlTest, CloseEndsALogInBeingMade) {
  fake->set_handler([](const std::string&) { return FakeReply{numbers({7})}; });
  // silence outlives the inner scope; the shortened keepalive does not.
  Silence silence(fake->port());
  {
    ShortKeepalive keepalive;
    open("closing");
    silence.on();
    // Once the shortened keepalive bound passes, the batch fails with the silent-server text.
    ASSERT_EQ(db_query("closing", "SELECT n").error, net::silent_server_text());
  }
  close_while_connecting("closing", "SELECT n");
}

TEST_F(MssqlTest, ReadOnlyRunsWrappedOnAConnectionOfItsOwn) {
  fake->set_handler([](const std::string& batch) -> FakeReply {
    if (batch.starts_with("USE ")) return {done(0, 0)};
    // Each statement of the read-only wrapper gives a done token, and the one result set still
    // comes through between them.
    return {done(0x10, 0) + numbers({1}) + done(0, 0)};
  });
  size_t shared = open("ro", args("disable", "app"));
  // Leading and trailing spaces and the trailing semicolons are stripped before wrapping.
  auto result = db_query_read_only("ro", "  SELECT 1;;  ");
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.rows_json, R"([["1"]])");
  auto sessions = fake->sessions();
  // Read-only opens one session of its own, and the shared session sends nothing.
  ASSERT_EQ(sessions.size(), shared + 2);
  EXPECT_TRUE(sessions[shared].batches.empty());
  EXPECT_EQ(sessions[shared + 1].database, "app");
  // After a USE of the connection's database, the query runs inside a transaction with XACT_ABORT
  // ON that ends in a rollback.
  EXPECT_EQ(sessions[shared + 1].batches,
            (Lines{"USE [app]",
                   "SET XACT_ABORT ON; BEGIN TRANSACTION;\nSELECT 1\n; IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;"}));

  // A write never reaches the server.
  for (const char* write : {"UPDATE t SET a = 1", "SELECT 1; DELETE FROM t", "EXEC sp_who", "SELECT NEXT VALUE FOR s"}) {
    SCOPED_TRACE(write);
    auto refused = db_query_read_only("ro", write);
    EXPECT_EQ(refused.kind, 1);
    EXPECT_NE(refused.error.find("read-only mode"), std::string::npos) << refused.error;
  }
  // Functions that read a file from the path they are given: a UNC path
  // makes the server connect out, with its service account's credentials.
  const std::pair<const char*, const char*> reaching_out[] = {
      {R"(SELECT * FROM sys.fn_xe_file_target_read_file('\\host\s\x*.xel', NULL, NULL, NULL))",
       "`FN_XE_FILE_TARGET_READ_FILE` is not allowed in read-only mode"},
      {R"(SELECT * FROM fn_trace_gettable('\\host\s\t.trc', DEFAULT))",
       "`FN_TRACE_GETTABLE` is not allowed in read-only mode"},
      {R"(SELECT * FROM sys.fn_get_audit_file('\\host\s\*.sqlaudit', DEFAULT, DEFAULT))",
       "`FN_GET_AUDIT_FILE` is not allowed in read-only mode"},
      {R"(SELECT * FROM OPENROWSET(BULK '\\host\s\f', SINGLE_CLOB) AS f)", "`BULK` is not allowed in read-only mode"},
      {R"(SELECT * FROM xp_dirtree('\\host\s'))", "`xp_…` is not allowed in read-only mode"},
      {R"(SELECT * FROM sys.dm_os_file_exists('\\host\s\f'))",
       "`DM_OS_FILE_EXISTS` is not allowed in read-only mode"},
      {R"(SELECT * FROM sys.dm_os_enumerate_filesystem('\\host\s', '*'))",
       "`DM_OS_ENUMERATE_FILESYSTEM` is not allowed in read-only mode"},
  };
  // Each is refused by name; xp_ procedures are reported under the prefix xp_….
  for (const auto& [query, error] : reaching_out) EXPECT_EQ(db_query_read_only("ro", query).error, error) << query;
  // There is no new session and no new batch: the read-only session still holds only its first
  // two.
  EXPECT_EQ(fake->sessions().size(), shared + 2);
  EXPECT_TRUE(fake->sessions()[shared].batches.empty());
  EXPECT_EQ(fake->sessions()[shared + 1].batches.size(), 2u);
  db_close("ro");
}

TEST_F(MssqlTest, Listings) {
  // The listing statements are matched character for character, runs of spaces included.
  const std::string tables_sql =
      "SELECT s.name, t.name, MAX(p.rows), 0 FROM sys.tables t                      JOIN sys.schemas s ON s.schema_id "
      "= t.schema_id                      LEFT JOIN sys.partitions p ON p.object_id = t.object_id AND p.index_id IN "
      "(0,1)                      GROUP BY s.name, t.name                      UNION ALL SELECT s.name, v.name, -1, 1 "
      "FROM sys.views v                      JOIN sys.schemas s ON s.schema_id = v.schema_id                      "
      "ORDER BY 1, 2";
  const std::string columns_head =
      "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT,                    CASE WHEN "
      "pk.COLUMN_NAME IS NULL THEN 0 ELSE 1 END                  FROM INFORMATION_SCHEMA.COLUMNS c                  "
      "LEFT JOIN (                    SELECT ku.TABLE_SCHEMA, ku.TABLE_NAME, ku.COLUMN_NAME                    FROM "
      "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc                    JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku ON "
      "tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME                    WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'          "
      "        ) pk ON pk.TABLE_SCHEMA = c.TABLE_SCHEMA AND pk.TABLE_NAME = c.TABLE_NAME AND pk.COLUMN_NAME = "
      "c.COLUMN_NAME                  WHERE ";
  std::string bigint_info("\x26\x08", 2);
  auto bigint = [](int64_t v) { return "\x08" + u64(static_cast<uint64_t>(v)); };
  // The handler captures these strings by reference; they live until the end of the test.
  fake->set_handler([&](const std::string& batch) -> FakeReply {
    if (batch.starts_with("USE ")) return {done(0, 0)};
    // One null name among the databases; the listing is expected to drop it.
    if (batch == "SELECT name FROM sys.databases ORDER BY name")
      return {colmetadata({{"name", nvarchar_info(256)}}) + row({nvarchar("master")}) + row({kNullVarchar}) +
              row({nvarchar("Zählung")}) + done(0x10, 3)};
    if (batch == tables_sql)
      return {colmetadata({{"", nvarchar_info(256)}, {"", nvarchar_info(256)}, {"", bigint_info}, {"", int_info()}}) +
              row({nvarchar("dbo"), nvarchar("orders"), bigint(12), intn(0)}) +
              row({nvarchar("sales"), nvarchar("leads"), kNullIntn, intn(0)}) +
              row({nvarchar("sales"), nvarchar("v_leads"), bigint(-1), intn(1)}) + done(0x10, 3)};
    if (batch.starts_with(columns_head))
      return {colmetadata({{"", nvarchar_info(256)}, {"", nvarchar_info(256)}, {"", varchar_info(3)},
                           {"", nvarchar_info(4000)}, {"", int_info()}}) +
              row({nvarchar("id"), nvarchar("int"), varchar("NO"), kNullVarchar, intn(1)}) +
              row({nvarchar("note"), nvarchar("nvarchar"), varchar("YES"), nvarchar("('x')"), intn(0)}) +
              done(0x10, 2)};
    return {done(0, 0)};
  });
  size_t s = open("list", args("disable", "shop"));
  auto databases = db_databases("list");
  EXPECT_EQ(databases.items, (Lines{"master", "Zählung"}));
  auto tables = db_tables("list");
  // dbo shows as an empty schema, a NULL row count becomes -1, and a last column of 1 marks a
  // view.
  EXPECT_EQ(tables.items, (Lines{"|orders|table|12", "sales|leads|table|-1", "sales|v_leads|view|-1"}));
  // Database other and table it's: the call first switches to other, the schema defaults to dbo,
  // and the quote in the name is doubled inside an N'…' literal.
  auto columns = db_columns("list", "other", "", "it's");
  // Items read name|type|null|pk|default, and a NULL default shows as -.
  EXPECT_EQ(columns.items, (Lines{"id|int|not null|pk|-", "note|nvarchar|null||('x')"}));
  Reply overview = db_table_overview("list", "", "sales", "Ünïcode");
  ASSERT_EQ(overview.kind, 0) << overview.payload.s;
  // The overview's only index is built from the primary-key column id; it is named PRIMARY KEY and
  // is unique.
  EXPECT_EQ(Json::parse(overview.payload.s)["indexes"],
            Json::parse(R"([{"name":"PRIMARY KEY","unique":true,"columns":["id"]}])"));
  // The database listing needs no USE, while the others switch first; after a call into other, the
  // next call switches back to shop.
  EXPECT_EQ(batches(s),
            (Lines{"SELECT name FROM sys.databases ORDER BY name", "USE [shop]", tables_sql, "USE [other]",
                   columns_head + "c.TABLE_SCHEMA = N'dbo' AND c.TABLE_NAME = N'it''s' ORDER BY c.ORDINAL_POSITION",
                   "USE [shop]",
                   columns_head + "c.TABLE_SCHEMA = N'sales' AND c.TABLE_NAME = N'Ünïcode' ORDER BY c.ORDINAL_POSITION"}));
  db_close("list");
}

TEST_F(MssqlTest, MalformedRepliesFailClearly) {
  // A reply packet: type byte 0x04, the status, a big-endian total length that defaults to the
  // payload plus the 8-byte header, then four fixed bytes.
  auto packet = [](uint8_t status, const std::string& payload, uint16_t length = 0) {
    std::string out{'\x04', static_cast<char>(status)};
    uint16_t n = length ? length : static_cast<uint16_t>(payload.size() + 8);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += std::string("\x00\x00\x01\x00", 4);
    return out + payload;
  };
  struct Case {
    std::string name;
    std::string raw;
    std::string error;
  };
  std::string metadata = colmetadata({{"n", int_info()}});
  // The case "header shorter than itself" claims 4 bytes, below the 8 header bytes. "closed inside
  // a packet" claims 200 bytes and sends fewer. "closed between packets" uses status 0 where the
  // other cases use 1, so the client waits for another packet and finds the connection closed.
  // "ends inside a row" stops partway into a row token.
  std::vector<Case> cases{
      {"header shorter than itself", packet(1, "", 4), "malformed TDS packet: length 4"},
      {"unknown token", packet(1, "\x42"), "unexpected TDS token 0x42"},
      {"unknown data type", packet(1, "\x81" + u16(1) + u32(0) + u16(0) + "\x99" + b_varchar("n")),
       "unsupported TDS data type 0x99"},
      {"ends inside a row", packet(1, metadata + "\xD1\x04\x01"), "the SQL Server reply ended inside a token"},
      {"closed inside a packet", packet(1, metadata, 200), "the SQL Server closed the connection"},
      {"closed between packets", packet(0, metadata), "the SQL Server closed the connection"},
      {"wrong packet type", std::string("\x12\x01\x00\x09\x00\x00\x01\x00\xFD", 9), "unexpected TDS packet type 0x12"},
      {"impossible time scale", packet(1, "\x81" + u16(1) + u32(0) + u16(0) + "\x29\x09" + b_varchar("t")),
       "invalid TDS time scale 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // close = true makes the fake drop the connection after the raw reply.
    fake->set_handler([&](const std::string&) { return FakeReply{.raw = c.raw, .close = true}; });
    open("bad");
    auto failed = db_query("bad", "SELECT n");
    EXPECT_EQ(failed.kind, 1);
    EXPECT_NE(failed.error.find(c.error), std::string::npos) << failed.error;
    // The stream is lost: the next call says so instead of reading garbage.
    auto after = db_query("bad", "SELECT n");
    EXPECT_EQ(after.kind, 1);
    // The lost connection is not reopened silently: the next call tells the user to open it again.
    EXPECT_NE(after.error.find("open it again"), std::string::npos) << after.error;
    // Closing lets the next case open the name bad afresh.
    db_close("bad");
  }
}

}  // namespace
}  // namespace korvane::test
