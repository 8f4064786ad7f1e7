// MongoDB connections through the exports, against the tests' own server
// fake (Debian has no MongoDB server): what the driver sends for each console
// line and listing, how the replies become results, and that broken replies
// fail the call and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "db/db_calls.h"
#include "db/mongo/mongo_fake.h"
#include "db/servers.h"
#include "db/silent_query.h"
#include "support/host_locale.h"
#include "support/loopback.h"
#include "support/silent_network.h"

namespace korvane::test {
namespace {

// Runs enter_private_network during static initialization, before gtest starts any test; the bool
// exists only so the call has somewhere to run.
[[maybe_unused]] const bool in_private_network = (enter_private_network(), true);

// Shared by every test in this file and handed to the global environment below; every test reaches
// the server only through this pointer, so it must be set before the first test runs.
std::unique_ptr<FakeMongo> fake;

// gtest calls a global environment's SetUp before the first test and its TearDown after the last,
// so ProgramServer brackets the whole run around the pointer it is given.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<FakeMongo>(fake));

using Lines = std::vector<std::string>;

// Each open goes to the fake's current port with database "app", the database the tests expect
// finds, sign-ins and counts to reach when no other is named.
OpenArgs args() {
  OpenArgs a;
  a.engine = "mongodb";
  a.port = fake->port();
  a.database = "app";
  return a;
}

// Each test starts from a fake that has received nothing and answers only
// what it answers by default.
class Mongo : public ::testing::Test {
 protected:
  // reset drops the scripted answers and what was received, so answers from one test never reach
  // the next and received() counts start from zero.
  void SetUp() override { fake->reset(); }
};

// Opens a connection under the test's name for the object's lifetime; tests pass c.id on to the
// db_ calls.
struct Opened : OpenedConnection {
  explicit Opened(const std::string& name) : OpenedConnection(name, args()) {}
};

// A cursor reply holding `documents` (a JSON array text).
std::string cursor(const std::string& documents, int64_t id = 0, const std::string& batch = "firstBatch") {
  // Example: cursor("[]", 7) gives {"cursor": {"firstBatch": [], "id": {"$numberLong": "7"}, "ns":
  // "app.users"}, "ok": 1}. An id of 0 tells the client the cursor is exhausted; any other id
  // leaves it open, so the client may send getMore or killCursors. getMore replies pass
  // "nextBatch" as `batch`.
  return R"({"cursor": {")" + batch + R"(": )" + documents + R"(, "id": {"$numberLong": ")" + std::to_string(id) +
         R"("}, "ns": "app.users"}, "ok": 1})";
}

// The JSON texts of the commands of that name that reached the fake.
Lines sent(const std::string& name) {
  Lines out;
  // Only the json text is kept; the fake has already filtered by name, and the database is checked
  // elsewhere through received().
  for (const auto& r : fake->received(name)) out.push_back(r.json);
  return out;
}

TEST_F(Mongo, OpenPingsAdmin) {
  // Opening sends exactly one ping, to admin and with an Int32 1, whatever the connection's own
  // database is.
  Opened c("mongo-open");
  auto pings = fake->received("ping");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].database, "admin");
  EXPECT_EQ(pings[0].json, R"({"ping":{"$numberInt":"1"}})");
}

TEST_F(Mongo, OpenFailures) {
  // A refused ping makes the open fail with the server's errmsg; the name is then not registered,
  // so the next query on it finds no connection.
  fake->answer("ping", R"({"ok": 0, "errmsg": "not authorized on admin", "code": 13})");
  EXPECT_EQ(db_open("mongo-refused", args()).payload.s, "not authorized on admin");
  EXPECT_EQ(db_query("mongo-refused", "users").error, "database connection not found");

  // Credentials sign in against the connection's database.
  fake->reset();
  fake->answer("saslStart", R"({"ok": 0, "errmsg": "Authentication failed.", "code": 18})");
  auto signed_in = args();
  signed_in.user = kDbUser;
  signed_in.password = kDbPassword;
  // saslStart arriving in "app" rather than "admin" shows that sign-in uses the connection's
  // database as its authentication source.
  auto refused = db_open("mongo-auth", signed_in);
  EXPECT_NE(refused.payload.s.find("Authentication failed"), std::string::npos) << refused.payload.s;
  auto starts = fake->received("saslStart");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0].database, "app");

  // A mode that names none is refused before anything is sent.
  fake->reset();
  auto unknown = args();
  // Only the hyphenated spelling is known: verify_full with an underscore is rejected, and neither
  // hello nor isMaster reaches the fake.
  unknown.ssl_mode = "verify_full";
  EXPECT_EQ(db_open("mongo-mode", unknown).payload.s, "unknown TLS mode: verify_full");
  EXPECT_TRUE(fake->received("hello").empty() && fake->received("isMaster").empty());

  // Nobody listening: the driver says so at once.
  auto closed = args();
  // A port from free_loopback_port has no listener, so the connect fails; kind 1 marks a failed
  // reply, and the text carries the system's refusal.
  closed.port = free_loopback_port();
  auto nobody = db_open("mongo-closed", closed);
  EXPECT_EQ(nobody.kind, 1);
  EXPECT_NE(nobody.payload.s.find(": Connection refused"), std::string::npos) << nobody.payload.s;
}

// The verify modes and "require" speak TLS and verify the certificate and the
// host name.
TEST_F(Mongo, TlsModes) {
  // Two certificate sets from two separate authorities: right names the loopback IP, wrong names
  // only a DNS name, which cannot match an open to 127.0.0.1.
  TempDir right, wrong;
  make_test_certificates(right.path(), "IP:127.0.0.1");
  make_test_certificates(wrong.path(), "DNS:db.example");
  FakeMongo tls((right.path() / "server.pem").string(), (right.path() / "server.key").string());
  FakeMongo misnamed((wrong.path() / "server.pem").string(), (wrong.path() / "server.key").string());
  // Each attempt closes its name again so the next mode can reuse "mongo-tls"; a success turns
  // into "open", so a failure shows its own error text in the expectation.
  auto open_on = [](uint16_t port, const std::string& mode) {
    OpenArgs a = args();
    a.port = port;
    a.ssl_mode = mode;
    auto reply = db_open("mongo-tls", a);
    db_close("mongo-tls");
    return reply.kind == 0 ? std::string("open") : reply.payload.s;
  };
  // Trusted through the system store's variable, as redis_test does.
  setenv("SSL_CERT_FILE", (right.path() / "ca.pem").c_str(), 1);
  // With right's authority trusted, each of the three modes completes its open, so tls receives
  // one ping per mode: three in all.
  for (const char* mode : {"require", "verify-ca", "verify-full"}) {
    EXPECT_EQ(open_on(tls.port(), mode), "open") << mode;
  }
  EXPECT_EQ(tls.received("ping").size(), 3u);
  setenv("SSL_CERT_FILE", (wrong.path() / "ca.pem").c_str(), 1);
  // The chain is trusted here, but the certificate names db.example, so verify-full fails on the
  // IP address.
  auto misnamed_error = open_on(misnamed.port(), "verify-full");
  EXPECT_NE(misnamed_error.find("TLS handshake failed: certificate verify failed (64): IP address mismatch"),
            std::string::npos)
      << misnamed_error;
  // The other authority's certificate is not trusted.
  auto untrusted_error = open_on(tls.port(), "require");
  // With wrong's authority now in SSL_CERT_FILE, the tls server's chain no longer verifies; even
  // require checks it and fails with error 20.
  EXPECT_NE(untrusted_error.find("certificate verify failed (20): unable to get local issuer certificate"),
            std::string::npos)
      << untrusted_error;
  // Unset so the trust set up here does not carry into later tests.
  unsetenv("SSL_CERT_FILE");
  // The one open against misnamed failed in the TLS handshake, before any ping was sent.
  EXPECT_EQ(misnamed.received("ping").size(), 0u);
}

TEST_F(Mongo, FindShapesDocuments) {
  Opened c("mongo-find");
  fake->answer("find", cursor(R"([{"_id": 1, "b": 2}, {"a": 3, "_id": 4}])"));
  // A max_rows of 10 goes out as a limit of 11, an Int64: the one extra document tells the client
  // whether more rows exist, which is what sets truncated.
  auto result = db_query(c.id, "users", 10);
  ASSERT_EQ(result.error, "");
  // Columns follow first appearance across documents: _id and b from the first document, then a
  // from the second. A cell whose field is missing is null, and every value arrives as text.
  EXPECT_EQ(result.columns, (Lines{"_id", "b", "a"}));
  EXPECT_EQ(result.column_types, (Lines{"", "", ""}));
  EXPECT_EQ(result.rows_json, R"([["1","2",null],["4",null,"3"]])");
  EXPECT_FALSE(result.truncated);
  EXPECT_EQ(result.rows_affected, 0);
  auto finds = fake->received("find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].database, "app");
  EXPECT_EQ(finds[0].json, R"({"find":"users","filter":{},"limit":{"$numberLong":"11"}})");

  // Another database of the server, by name.
  fake->reset();
  fake->answer("find", cursor("[]"));
  // The fourth argument names another database on the same server; only the command's $db changes.
  ASSERT_EQ(db_query(c.id, "users", 10, "other").error, "");
  EXPECT_EQ(fake->received("find").at(0).database, "other");
}

TEST_F(Mongo, FindCellTexts) {
  Opened c("mongo-cells");
  std::string x5000(5000, 'x');
  fake->answer("find", cursor(R"([{"_id": {"$oid": "0123456789abcdef01234567"}, "n": 1.0, "f": 2.5,)"
                              R"( "big": {"$numberLong": "9007199254740993"}, "ok": true, "none": null,)"
                              R"( "at": {"$date": "2024-01-02T03:04:05.123Z"}, "d": {"at": {"$date": 0}, "x": [1]},)"
                              R"( "long": ")" +
                              x5000 + R"("}])"));
  // No row limit is passed, so the default limit applies.
  auto result = db_query(c.id, "users");
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.columns, (Lines{"_id", "n", "f", "big", "ok", "none", "at", "d", "long"}));
  // Expected cells: an ObjectId is its hex text, the double 1.0 shows as 1, the Int64
  // 9007199254740993 (2^53 + 1, beyond a double's exact range) keeps its last digit, a date gets
  // an explicit +00:00 offset, a nested document becomes compact JSON with its dates as ISO text,
  // and the 5000-character string is cut to 4096 characters plus an ellipsis.
  EXPECT_EQ(result.rows_json, R"([["0123456789abcdef01234567","1","2.5","9007199254740993","true",null,)"
                              R"("2024-01-02T03:04:05.123+00:00","{\"at\":{\"$date\":\"1970-01-01T00:00:00Z\"},\"x\":[1]}",")" +
                                  std::string(4096, 'x') + R"(…"]])");
}

TEST_F(Mongo, FindRowLimit) {
  Opened c("mongo-limit");
  const std::string three = R"([{"a": 1}, {"a": 2}, {"a": 3}])";
  struct Case {
    int32_t max_rows;
    std::string documents;
    std::string limit_sent;
    std::string rows_json;
    bool truncated;
  };
  // The limit sent is max_rows plus one: 3 sends 4, 2 sends 3, 0 sends 1; -1 sends 4294967296.
  // truncated is set only when the extra document actually came back, so zero rows from an empty
  // collection are not truncated.
  const std::vector<Case> cases{
      {3, three, "4", R"([["1"],["2"],["3"]])", false},
      {2, three, "3", R"([["1"],["2"]])", true},
      {0, three, "1", "[]", true},
      {0, "[]", "1", "[]", false},
      // a negative limit from the GUI is a very large one
      {-1, three, "4294967296", R"([["1"],["2"],["3"]])", false},
  };
  for (const auto& k : cases) {
    // reset also clears what was received, so sent("find").at(0) is this case's find.
    fake->reset();
    fake->answer("find", cursor(k.documents));
    auto result = db_query(c.id, "users", k.max_rows);
    ASSERT_EQ(result.error, "") << k.max_rows;
    EXPECT_EQ(result.rows_json, k.rows_json) << k.max_rows;
    EXPECT_EQ(result.truncated, k.truncated) << k.max_rows;
    EXPECT_EQ(sent("find").at(0), R"({"find":"users","filter":{},"limit":{"$numberLong":")" + k.limit_sent + R"("}})");
  }

  // Documents in further batches are read; a cursor left open at the limit
  // is closed on the server.
  fake->reset();
  // The find returns one document with cursor 7 left open, and getMore returns two more. At
  // max_rows 2 the client keeps a=1 and a=2 and sees a=3 as the extra one; since the cursor is
  // still open, it sends one killCursors naming 7 in the collection users.
  fake->answer("find", cursor(R"([{"a": 1}])", 7));
  fake->answer("getMore", cursor(R"([{"a": 2}, {"a": 3}])", 7, "nextBatch"));
  auto result = db_query(c.id, "users", 2);
  EXPECT_EQ(result.rows_json, R"([["1"],["2"]])");
  EXPECT_TRUE(result.truncated);
  EXPECT_EQ(sent("getMore").size(), 1u);
  EXPECT_EQ(sent("killCursors"), Lines{R"({"killCursors":"users","cursors":[{"$numberLong":"7"}]})"});
}

TEST_F(Mongo, FindFilters) {
  Opened c("mongo-filters");
  fake->answer("find", cursor("[]"));
  // The filter follows the collection name; $regex with $options is sent as a single
  // $regularExpression, and the integer 30 as an Int32. With no row limit given, the limit sent is
  // 1001.
  ASSERT_EQ(db_query(c.id, R"(users {"age": {"$gte": 30}, "name": {"$regex": "^a", "$options": "i"}})").error, "");
  // The "_id" text of a find is matched as text.
  ASSERT_EQ(db_query(c.id, R"(users {"_id": "0123456789abcdef01234567"})").error, "");
  EXPECT_EQ(sent("find"),
            (Lines{R"({"find":"users","filter":{"age":{"$gte":{"$numberInt":"30"}},"name":{"$regularExpression":)"
                   R"({"pattern":"^a","options":"i"}}},"limit":{"$numberLong":"1001"}})",
                   R"({"find":"users","filter":{"_id":"0123456789abcdef01234567"},"limit":{"$numberLong":"1001"}})"}));

  fake->reset();
  // Each malformed line below is refused on the client: a number as the filter, an object that is
  // itself an ObjectId in Extended JSON, an ObjectId with a non-string value, text that is not
  // JSON, and an empty line, which gets the usage text. The check afterwards shows that no find
  // left the client.
  EXPECT_EQ(db_query(c.id, "users 5").error, "filter must be a JSON object");
  EXPECT_EQ(db_query(c.id, R"(users {"$oid": "0123456789abcdef01234567"})").error, "filter must be a JSON object");
  EXPECT_EQ(db_query(c.id, R"(users {"_id": {"$oid": 1}})").error, R"(Unexpected integer 1 in type "objectid")");
  EXPECT_EQ(db_query(c.id, "users foo").error.rfind("invalid filter JSON: parse error", 0), 0u);
  EXPECT_EQ(db_query(c.id, "").error, "name a collection: `collection {\"field\": value}`");
  EXPECT_TRUE(fake->received("find").empty());

  // A server error on the find becomes the call's error text, errmsg unchanged.
  fake->answer("find", R"({"ok": 0, "errmsg": "unknown operator: $bad", "code": 2})");
  EXPECT_EQ(db_query(c.id, R"(users {"a": {"$bad": 1}})").error, "unknown operator: $bad");
}

TEST_F(Mongo, Aggregate) {
  Opened c("mongo-aggregate");
  fake->answer("aggregate", cursor(R"([{"_id": "x", "n": 2}])"));
  // The non-object stage 7 does not appear in the pipeline that is sent, and the command carries
  // an empty cursor document.
  auto result = db_query(c.id, R"(users [{"$match": {}}, 7, {"$group": {"_id": "$k", "n": {"$sum": 1}}}])");
  ASSERT_EQ(result.error, "");
  EXPECT_EQ(result.rows_json, R"([["x","2"]])");
  EXPECT_EQ(sent("aggregate"),
            Lines{R"({"aggregate":"users","pipeline":[{"$match":{}},{"$group":{"_id":"$k","n":{"$sum":)"
                  R"({"$numberInt":"1"}}}}],"cursor":{}})"});
}

TEST_F(Mongo, Writes) {
  Opened c("mongo-writes");
  fake->answer("insert", R"({"ok": 1, "n": 1})");
  // The document ends at its matching brace, not at the first "}" character: the "}" inside b's
  // string stays in the document, and the trailing "and more" is ignored.
  auto inserted = db_query(c.id, R"(users insertOne {"a": 1, "b": "}"} and more)");
  ASSERT_EQ(inserted.error, "");
  EXPECT_EQ(inserted.rows_affected, 1);
  EXPECT_EQ(inserted.rows_json, "[]");
  EXPECT_TRUE(inserted.columns.empty());
  auto inserts = sent("insert");
  ASSERT_EQ(inserts.size(), 1u);
  // The driver gives the document an "_id" of its own.
  EXPECT_NE(inserts[0].find(R"("documents":[{"_id":{"$oid":")"), std::string::npos) << inserts[0];
  EXPECT_NE(inserts[0].find(R"("a":{"$numberInt":"1"},"b":"}"}])"), std::string::npos) << inserts[0];
  // An Extended JSON ObjectId is not a document to insert; the insert count staying at one shows
  // it was never sent.
  EXPECT_EQ(db_query(c.id, R"(users insertOne {"$oid": "0123456789abcdef01234567"})").error,
            "expected a JSON object");
  EXPECT_EQ(sent("insert").size(), 1u);

  fake->answer("update", R"({"ok": 1, "n": 1, "nModified": 1})");
  // A replacement without $ keys is sent inside $set, and a 24-hex-digit _id is sent as a
  // lower-case ObjectId, while the find above kept such text as a plain string.
  auto updated = db_query(c.id, R"(users updateOne {"_id": "0123456789ABCDEF01234567"} {"name": "x"})");
  ASSERT_EQ(updated.error, "");
  EXPECT_EQ(updated.rows_affected, 1);
  // rows_affected follows nModified, not n: n is 1 here and the result is 0.
  fake->answer("update", R"({"ok": 1, "n": 1, "nModified": 0})");
  EXPECT_EQ(db_query(c.id, R"(users updateOne {"a": 1} {"$inc": {"n": 1}})").rows_affected, 0);
  // The driver refuses to mix operators and fields, before sending.
  EXPECT_EQ(db_query(c.id, R"(users updateOne {"a": 1} {"$inc": {"n": 1}, "x": 2})").error,
            "Invalid key 'x': update only works with $ operators and pipelines");
  // Two updates reached the fake; the one mixing operators and fields was refused before sending.
  auto updates = sent("update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_NE(updates[0].find(R"({"q":{"_id":{"$oid":"0123456789abcdef01234567"}},"u":{"$set":{"name":"x"}})"),
            std::string::npos)
      << updates[0];
  EXPECT_NE(updates[1].find(R"({"q":{"a":{"$numberInt":"1"}},"u":{"$inc":{"n":{"$numberInt":"1"}}}})"),
            std::string::npos)
      << updates[1];

  fake->answer("delete", R"({"ok": 1, "n": 1})");
  // deleteOne sends one delete statement with an Int32 limit of 1, and its _id text becomes an
  // ObjectId, as in updateOne.
  EXPECT_EQ(db_query(c.id, R"(users deleteOne {"_id": "0123456789abcdef01234567"})").rows_affected, 1);
  auto deletes = sent("delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_NE(deletes[0].find(R"({"q":{"_id":{"$oid":"0123456789abcdef01234567"}},"limit":{"$numberInt":"1"}})"),
            std::string::npos)
      << deletes[0];

  fake->answer("create", R"({"ok": 1})");
  fake->answer("drop", R"({"ok": 1})");
  // The collection name is the whole rest of the line, space included; create and drop each report
  // one affected row.
  EXPECT_EQ(db_query(c.id, "createCollection logs 2024").rows_affected, 1);
  EXPECT_EQ(db_query(c.id, "dropCollection old").rows_affected, 1);
  EXPECT_EQ(sent("create"), Lines{R"({"create":"logs 2024"})"});
  EXPECT_EQ(sent("drop"), Lines{R"({"drop":"old"})"});

  // A write error inside an ok:1 reply still fails the call, with the write error's errmsg as the
  // error text.
  fake->answer("insert", R"({"ok": 1, "n": 0, "writeErrors": [{"index": 0, "code": 11000,)"
                         R"( "errmsg": "E11000 duplicate key error"}]})");
  EXPECT_EQ(db_query(c.id, R"(users insertOne {"_id": 1})").error, "E11000 duplicate key error");
}

TEST_F(Mongo, ReadOnlyWritesNothing) {
  Opened c("mongo-readonly");
  // The fixture already reset before the open; this second reset clears anything the open
  // recorded, so the empty check below covers only the read-only calls.
  fake->reset();
  fake->answer("find", cursor(R"([{"a": 1}])"));
  // Each refusal happens on the client: writes and collection commands are neither finds nor
  // aggregations, and $out and $where are refused by name even inside a pipeline or a filter.
  EXPECT_EQ(db_query_read_only(c.id, "users deleteOne {}").error,
            "read-only mode runs finds and aggregations only (`collection {filter}` or `collection [pipeline]`)");
  EXPECT_EQ(db_query_read_only(c.id, R"(users [{"$match": {}}, {"$out": "copy"}])").error,
            "`$out` is not allowed in read-only mode");
  EXPECT_EQ(db_query_read_only(c.id, R"(users {"$where": "this.a = 2"})").error,
            "`$where` is not allowed in read-only mode");
  EXPECT_EQ(db_query_read_only(c.id, "dropCollection users").error,
            "read-only mode runs finds and aggregations only (`collection {filter}` or `collection [pipeline]`)");
  // received() with no name lists every command except handshakes, so nothing at all was sent.
  EXPECT_TRUE(fake->received().empty());
  auto read = db_query_read_only(c.id, R"(users {"a": 1})");
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.rows_json, R"([["1"]])");
  EXPECT_EQ(sent("find").size(), 1u);
  // The allowed read sends just the find, with no other command around it.
  EXPECT_EQ(fake->received().size(), 1u);
}

// A desktop host runs the library in the user's locale: numbers still go to
// the server and come back into cells with a decimal point.
TEST_F(Mongo, NumbersIgnoreTheHostLocale) {
  Opened c("mongo-locale");
  // Each listed host locale is set in turn, with a fresh fake state for each pass.
  for (const char* name : kHostLocales) {
    HostLocale locale(name);
    ASSERT_TRUE(locale.set());
    SCOPED_TRACE(name);
    fake->reset();
    fake->answer("insert", R"({"ok": 1, "n": 1})");
    // 1.5, the array's doubles and an explicit $numberDouble all go out with a decimal point,
    // whatever the locale.
    ASSERT_EQ(db_query(c.id, R"(users insertOne {"price": 1.5, "tags": [0.5, 2.25], "n": {"$numberDouble": "4.5"}})")
                  .error,
              "");
    auto inserts = sent("insert");
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_NE(inserts[0].find(R"("price":{"$numberDouble":"1.5"},"tags":[{"$numberDouble":"0.5"},)"
                              R"({"$numberDouble":"2.25"}],"n":{"$numberDouble":"4.5"}})"),
              std::string::npos)
        << inserts[0];

    // The filter, and the cells of what comes back, in both modes.
    fake->answer("find", cursor(R"([{"list": [1.5, 2.25], "doc": {"a": 1.5, "b": -0.001}, "x": 0.5}])"));
    const std::string filter = R"(users {"price": {"$gt": 1.25}})";
    // The same find runs in read-write and read-only mode so both paths are checked under the
    // locale; two identical finds are expected below.
    for (bool read_only : {false, true}) {
      auto found = db_query(c.id, filter, 1000, "", read_only);
      ASSERT_EQ(found.error, "") << read_only;
      EXPECT_EQ(found.rows_json, R"([["[1.5,2.25]","{\"a\":1.5,\"b\":-0.001}","0.5"]])");
    }
    EXPECT_EQ(sent("find"), Lines(2, R"({"find":"users","filter":{"price":{"$gt":{"$numberDouble":"1.25"}}},)"
                                     R"("limit":{"$numberLong":"1001"}})"));
  }
}

TEST_F(Mongo, Listings) {
  Opened c("mongo-listings");
  // Database names keep the server's order, admin included; the command asks for names only.
  fake->answer("listDatabases", R"({"databases": [{"name": "zoo"}, {"name": "app"}, {"name": "admin"}], "ok": 1})");
  EXPECT_EQ(db_databases(c.id).items, (Lines{"zoo", "app", "admin"}));
  EXPECT_EQ(sent("listDatabases"), Lines{R"({"listDatabases":{"$numberInt":"1"},"nameOnly":true})"});

  fake->answer("listCollections",
               cursor(R"([{"name": "users", "type": "collection"}, {"name": "recent", "type": "view"},)"
                      R"( {"name": "Events", "type": "timeseries"}, {"name": "broken", "type": "collection"}])"));
  // count is answered per collection by matching the command's JSON: 12 as an Int32 for users, 3
  // as an Int64 for Events, and an error for anything else.
  fake->answer("count", [](const FakeMongo::Received& r) -> std::string {
    if (r.json.find(R"("count":"users")") != std::string::npos) return R"({"n": 12, "ok": 1})";
    if (r.json.find(R"("count":"Events")") != std::string::npos) return R"({"n": {"$numberLong": "3"}, "ok": 1})";
    return R"({"ok": 0, "errmsg": "refused", "code": 13})";
  });
  // Items read schema|name|type|rows, with an empty schema, sorted by name in byte order, so
  // Events precedes broken. Collections and timeseries are tables; a view is not counted and gets
  // -1, as does a collection whose count failed. Both Int32 and Int64 counts are read.
  EXPECT_EQ(db_tables(c.id).items, (Lines{"|Events|table|3", "|broken|table|-1", "|recent|view|-1", "|users|table|12"}));
  EXPECT_EQ(sent("listCollections").at(0), R"({"listCollections":{"$numberInt":"1"}})");
  // The counts go out in listing order and skip the view.
  EXPECT_EQ(sent("count"), (Lines{R"({"count":"users"})", R"({"count":"Events"})", R"({"count":"broken"})"}));
  // When the listing itself fails, the whole call fails with its errmsg.
  fake->answer("listCollections", R"({"ok": 0, "errmsg": "not authorized on app", "code": 13})");
  EXPECT_EQ(db_tables(c.id).error, "not authorized on app");

  fake->answer("find", cursor(R"([{"_id": {"$oid": "0123456789abcdef01234567"}, "a": 1},)"
                              R"( {"a": "s", "b": true, "c": {"$numberDecimal": "1"}}, {"d": {"$code": "x = 1"}}])"));
  // Sampled documents give each field one line: _id comes first, not null and pk, and other fields
  // are nullable. a is reported as int32 although the second document holds a string, and a
  // JavaScript code value is reported as mixed.
  auto columns = Lines{"_id|objectId|not null|pk|-", "a|int32|null||-", "b|bool|null||-", "c|decimal128|null||-",
                       "d|mixed|null||-"};
  EXPECT_EQ(db_columns(c.id, "", "", "users").items, columns);
  // The sample is a find limited to 20 documents.
  EXPECT_EQ(sent("find").back(), R"({"find":"users","filter":{},"limit":{"$numberLong":"20"}})");
  // _id leads even when it first appears in a later document, and it takes its value's type.
  fake->answer("find", cursor(R"([{"b": 1}, {"a": 2, "_id": 3}])"));
  EXPECT_EQ(db_columns(c.id, "", "", "users").items,
            (Lines{"_id|int32|not null|pk|-", "b|int32|null||-", "a|int32|null||-"}));

  fake->answer("find", cursor(R"([{"_id": 1, "a": 1}])"));
  fake->answer("listIndexes", cursor(R"([{"v": 2, "key": {"_id": 1}, "name": "_id_"},)"
                                     R"( {"v": 2, "key": {"a": 1, "b": -1}, "name": "a_b", "unique": true},)"
                                     R"( {"v": 2, "key": {"c": "text"}}])"));
  // The overview joins the sampled columns with listIndexes: each index lists its key fields in
  // order, unique defaults to false, and an index without a name gets an empty one.
  EXPECT_EQ(db_table_overview(c.id, "", "", "users").payload.s,
            R"({"columns":[{"name":"_id","type":"int32","nullable":false,"pk":true,"default":null},)"
            R"({"name":"a","type":"int32","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[{"name":"_id_","unique":false,"columns":["_id"]},)"
            R"({"name":"a_b","unique":true,"columns":["a","b"]},{"name":"","unique":false,"columns":["c"]}],)"
            R"("foreign_keys":[],"grants":[]})");
  EXPECT_EQ(sent("listIndexes").back(), R"({"listIndexes":"users","cursor":{}})");
  // A collection that does not exist: no sample, and the refused index
  // listing leaves the indexes empty.
  fake->answer("find", cursor("[]"));
  // A missing collection gives an empty sample; a failed listIndexes, whether the namespace is
  // missing or access is refused, leaves indexes empty instead of failing the overview.
  fake->answer("listIndexes", R"({"ok": 0, "errmsg": "ns does not exist", "code": 26})");
  EXPECT_EQ(db_table_overview(c.id, "", "", "nothing").payload.s,
            R"({"columns":[],"indexes":[],"foreign_keys":[],"grants":[]})");
  fake->answer("listIndexes", R"({"ok": 0, "errmsg": "not authorized", "code": 13})");
  EXPECT_EQ(db_table_overview(c.id, "", "", "nothing").payload.s,
            R"({"columns":[],"indexes":[],"foreign_keys":[],"grants":[]})");
}

// Builds a raw wire message: a 16-byte header holding the total length, request id 99, response-to
// 0 and the opcode, copied in host byte order, then the body. Example: a 9-byte body gives a
// length of 25.
std::string message(int32_t op, const std::string& body) {
  std::string bytes(16, '\0');
  bytes += body;
  int32_t header[4] = {static_cast<int32_t>(bytes.size()), 99, 0, op};
  std::memcpy(bytes.data(), header, sizeof header);
  return bytes;
}

TEST_F(Mongo, BrokenRepliesFailTheCallOnly) {
  Opened c("mongo-broken");
  const std::string kMalformed = "the MongoDB server sent a malformed reply: ";
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;  // a part of the error text
  };
  // Each case is the whole answer to a find. In cut short the header claims 25 bytes but only 20
  // are sent. The two length cases put a bare length into a 16-byte header: 4 is below the
  // header's own size, and 2147483647 is the largest 32-bit value.
  const std::vector<Case> cases{
      {"nothing", "", "Failed to read 4 bytes"},
      {"cut short", message(2013, std::string("\0\0\0\0\0\x0c\0\0\0", 9)).substr(0, 20), "Failed to read"},
      {"unknown opcode", message(9999, std::string(8, '\0')), kMalformed + "a message of unknown opcode 9999"},
      {"compressed", message(2012, std::string(9, '\0')),
       kMalformed + "a compressed message, which the client did not ask for"},
      // the driver itself would read past the message here
      {"body longer than the message", message(2013, std::string("\0\0\0\0\0\x40\0\0\0\x10", 10)),
       kMalformed + "an OP_MSG body section whose document does not fit"},
      {"sequence longer than the message", message(2013, std::string("\0\0\0\0\x01\x40\0\0\0x\0", 11)),
       kMalformed + "an OP_MSG document sequence that does not fit"},
      {"no body", message(2013, std::string(4, '\0')), kMalformed + "an OP_MSG without exactly one body section"},
      {"length below the header", std::string("\x04\0\0\0", 4) + std::string(12, '\0'),
       kMalformed + "a message length of 4 bytes"},
      {"length past the largest message", std::string("\xff\xff\xff\x7f", 4) + std::string(12, '\0'),
       kMalformed + "a message length of 2147483647 bytes"},
  };
  for (const auto& k : cases) {
    fake->reset();
    // answer_raw sends these bytes and then closes, so the client must treat the connection as
    // lost.
    fake->answer_raw("find", k.bytes);
    auto broken = db_query(c.id, "users");
    EXPECT_EQ(broken.kind, 1) << k.what;
    EXPECT_NE(broken.error.find(k.error), std::string::npos) << k.what << ": " << broken.error;
    // The connection recovers for the next call.
    fake->reset();
    fake->answer("find", cursor(R"([{"a": 1}])"));
    EXPECT_EQ(db_query(c.id, "users").rows_json, R"([["1"]])") << k.what;
  }
  // A broken answer to the probe fails the open.
  fake->reset();
  // This is the same body-less message as the "no body" case, now sent as the answer to the open's
  // ping, so the open fails with that text.
  fake->answer_raw("ping", message(2013, std::string(4, '\0')));
  EXPECT_EQ(db_open("mongo-broken-open", args()).payload.s,
            kMalformed + "an OP_MSG without exactly one body section");
}

// A command on a network gone silent fails near keepalive's bound (the
// driver's own keepalive would take minutes), and the next one works once
// the network is back.
TEST_F(Mongo, ASilentNetworkFailsTheWaitingCommand) {
  // ShortKeepalive shortens the keepalive bound for this test; query_through_silence yields the
  // rows of a query made once the network is back.
  ShortKeepalive keepalive;
  Opened c("mongo-silent");
  fake->answer("find", cursor(R"([{"a": 1}])"));
  EXPECT_EQ(query_through_silence(c.id, fake->port(), "users"), R"([["1"]])");
}

TEST_F(Mongo, ResultOverTheMemoryCapFails) {
  Opened c("mongo-cap");
  // 4 MB documents (1000 fields of 4096 characters, each a full cell) in
  // batches of four: 20 of them are past the cap.
  std::string document = "{";
  // Each field is "fN" followed by 4096 x's, with the separator before every field but the first;
  // 1000 such fields make a document of about 4.1 MB.
  for (int i = 0; i < 1000; ++i) document += (i ? ", \"f" : "\"f") + std::to_string(i) + "\": \"" + std::string(4096, 'x') + "\"";
  document += "}";
  std::string batch = "[" + document + ", " + document + ", " + document + ", " + document + "]";
  // The count lives behind a shared pointer, so the copy of the answer the fake holds and every
  // call of it share one counter.
  auto batches = std::make_shared<std::atomic<int>>(0);
  fake->answer("find", cursor(batch, 5));
  fake->answer("getMore", [batch, batches](const FakeMongo::Received&) {
    // getMore calls 1 to 4 keep cursor 5 open and the fifth returns 0, so the cursor could yield
    // 24 documents, about 98 MB, which is past the cap before it ends.
    return cursor(batch, ++*batches < 5 ? 5 : 0, "nextBatch");
  });
  // -1 asks for no row limit, so only the memory cap stops the read, and the cursor left open is
  // then killed once.
  auto result = db_query(c.id, "users", -1);
  EXPECT_EQ(result.error, "the MongoDB result is larger than 64 MiB");
  EXPECT_EQ(sent("killCursors").size(), 1u);

  // A collection listing that pages on without end stops at the cap too.
  std::string names = "[";
  // 4000 names of 4000 characters make a batch of about 16 MB; getMore returns cursor 6 again
  // every time, so the listing never ends by itself.
  for (int i = 0; i < 4000; ++i) names += std::string(i ? ", " : "") + R"({"name": ")" + std::string(4000, 'c') + "\"}";
  names += "]";
  fake->answer("listCollections", cursor(names, 6));
  fake->answer("getMore", cursor(names, 6, "nextBatch"));
  EXPECT_EQ(db_tables(c.id).error, "the MongoDB result is larger than 64 MiB");
  // The listing failed before any count was sent.
  EXPECT_TRUE(sent("count").empty());
}

}  // namespace
}  // namespace korvane::test
