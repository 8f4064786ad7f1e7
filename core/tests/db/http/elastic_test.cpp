// Elasticsearch connections against a fake of its REST API that records
// every request, through the exports.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <map>

#include "crypto/base64.h"
#include "db/db_calls.h"
#include "db/servers.h"
#include "db/http/http_fake.h"

namespace korvane::test {
namespace {

using Lines = std::vector<std::string>;
using HttpExchange = FakeHttpRequest;
using HttpAnswer = FakeHttpReply;

// A scripted server that hands over what it received so far.
class HttpFake : public FakeHttpServer {
 public:
  using FakeHttpServer::FakeHttpServer;
  // Returns the requests recorded so far and then forgets them, so each call sees only what
  // arrived since the previous one; the tests rely on this to count requests per step.
  std::vector<FakeHttpRequest> take_received() {
    auto seen = requests();
    forget_requests();
    return seen;
  }
};

std::string basic_authorization(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // EVP_EncodeBlock writes 4 characters for every 3 input bytes, padded, and adds a terminating
  // NUL. For "elastic:pä ss" the input is 14 bytes, since ä takes two in UTF-8. The buffer is then
  // 4*((14+2)/3)+1 = 21 bytes, and n comes back as 20.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // Shrinking to n drops the NUL, so the header value ends with the last base64 character.
  encoded.resize(static_cast<size_t>(n));
  return "Basic " + encoded;
}

// Answers by "METHOD target"; anything else is an empty object.
HttpFake::Handler answers(std::map<std::string, HttpAnswer> table) {
  // try_emplace leaves a scripted "GET /" answer alone and only adds this default when the test
  // gave none. The probe that db_open sends is a GET /, and db_databases reads the cluster_name
  // from the same reply.
  table.try_emplace("GET /", HttpAnswer{200, R"({"cluster_name":"logs-cluster","version":{"number":"8.11.0"}})"});
  return [table = std::move(table)](const HttpExchange& e) {
    // The key is the method, a space and the full target including any query string, so scripted
    // keys must match exactly, e.g. "GET /_cat/indices?format=json&h=index,docs.count".
    auto it = table.find(e.method + " " + e.target);
    // An unscripted request gets 200 with an empty object, which is enough for the write commands
    // to count as done.
    return it == table.end() ? HttpAnswer{200, "{}"} : it->second;
  };
}

// An open connection to a fake, the probe's request already taken.
struct Connected {
  // fake is declared before id and so is built first; its port is therefore ready when the
  // OpenArgs are filled in.
  explicit Connected(const std::string& name, std::map<std::string, HttpAnswer> table = {}, std::string user = "",
                     std::string password = "")
      : fake(answers(std::move(table))), id(name) {
    OpenArgs a{.engine = "elasticsearch", .port = fake.port(), .user = user, .password = password};
    auto reply = db_open(id, a);
    EXPECT_EQ(reply.kind, 0) << reply.payload.s;
    auto probe = fake.take_received();
    // Exactly one request, the probe, is expected at open; taking it here means requests() starts
    // empty in every test.
    EXPECT_EQ(probe.size(), 1u);
  }
  // The destructor body runs before the members are destroyed, so the handle is closed while the
  // fake server is still listening.
  ~Connected() { db_close(id); }
  // The requests since the last call, as "METHOD target body".
  Lines requests() {
    Lines out;
    // A space and the body are appended only when there is a body. DELETE and PUT lines therefore
    // end right after the target.
    for (const auto& e : fake.take_received()) out.push_back(e.method + " " + e.target + (e.body.empty() ? "" : " " + e.body));
    return out;
  }
  HttpFake fake;
  std::string id;
};

TEST(Elastic, OpenSignsInOnlyWithAUserName) {
  HttpFake fake(answers({}));
  OpenArgs a{.engine = "elasticsearch", .port = fake.port()};
  ASSERT_EQ(db_open("es-anonymous", a).kind, 0);
  auto seen = fake.take_received();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /");
  EXPECT_EQ(seen[0].header("authorization"), "<none>");
  a.user = "elastic";
  // The password is sent as its raw UTF-8 bytes, space included, inside Basic credentials.
  a.password = "pä ss";
  ASSERT_EQ(db_open("es-user", a).kind, 0);
  EXPECT_EQ(fake.take_received().at(0).header("authorization"), basic_authorization("elastic", "pä ss"));
  db_close("es-anonymous");
  db_close("es-user");

  // With every request refused, the open's error text is the reply's error.reason.
  fake.set_handler([](const HttpExchange&) { return HttpAnswer{401, R"({"error":{"reason":"unable to authenticate"}})"}; });
  EXPECT_EQ(db_open("es-refused", a).payload.s, "unable to authenticate");
  // The refused open left no handle behind under that name.
  EXPECT_EQ(db_query("es-refused", "orders").error, "database connection not found");
}

TEST(Elastic, SearchesSendTheRowLimitAsSize) {
  const std::string hits =
      R"({"hits":{"total":{"value":250,"relation":"eq"},"hits":[)"
      R"({"_id":"1","_source":{"name":"a","n":1,"tags":["x"]}},)"
      R"({"_id":"2","_source":{"n":null,"extra":{"deep":true}}},)"
      R"({"_source":{"name":")" + std::string(5000, 'y') + R"("}}]}})";
  // The target holds a comma-separated index list with a wildcard, passed through as written.
  Connected c("es-search", {{"POST /logs-*,metrics/_search", {200, hits}}});
  auto result = db_query(c.id, R"(logs-*,metrics {"query":{"term":{"a":1}},"size":5})", 100);
  ASSERT_EQ(result.error, "");
  // The body's own "size":5 is replaced by the row limit 100; the rest of the body is kept in
  // order.
  EXPECT_EQ(c.requests(), Lines{R"(POST /logs-*,metrics/_search {"query":{"term":{"a":1}},"size":100})"});
  EXPECT_EQ(c.fake.take_received().size(), 0u);
  // Columns are _id followed by the _source keys in the order they first appear: name, n and tags
  // from the first hit, extra from the second.
  EXPECT_EQ(result.columns, (Lines{"_id", "name", "n", "tags", "extra"}));
  EXPECT_EQ(result.column_types, (Lines{"", "", "", "", ""}));
  // Every non-null value becomes a JSON string of its text: 1 becomes "1" and ["x"] becomes
  // "[\"x\"]". Missing keys and JSON null both give null. The 5000-character string is cut to 4096
  // characters plus an ellipsis.
  EXPECT_EQ(result.rows_json, R"([["1","a","1","[\"x\"]",null],["2",null,null,null,"{\"deep\":true}"],)"
                              R"([null,")" + std::string(4096, 'y') + R"(…",null,null,null]])");
  // truncated compares the reported total with the limit: 250 is greater than 100.
  EXPECT_TRUE(result.truncated);  // 250 hits, 100 asked for
  EXPECT_EQ(result.rows_affected, 0);

  // Without a body every document matches; the limit is the size.
  auto all = db_query(c.id, "  orders  ", 300);
  ASSERT_EQ(all.error, "");
  // Surrounding spaces are trimmed from the index name, and a missing body becomes match_all.
  EXPECT_EQ(c.requests(), Lines{R"(POST /orders/_search {"query":{"match_all":{}},"size":300})"});
  // With no hits, the only column is _id.
  EXPECT_EQ(all.columns, Lines{"_id"});
  EXPECT_EQ(all.rows_json, "[]");
  EXPECT_FALSE(all.truncated);
}

TEST(Elastic, ANegativeRowLimitAsksForTheServersResultWindow) {
  auto total = [](int n) { return R"({"hits":{"total":{"value":)" + std::to_string(n) + R"(},"hits":[]}})"; };
  Connected c("es-window", {{"POST /big/_search", {200, total(20000)}}, {"POST /small/_search", {200, total(3)}}});
  // A limit of -1 sends size 10000. The big index reports 20000 hits, more than that, so its
  // result is truncated. The small index reports 3 hits, so its result is not.
  auto big = db_query(c.id, R"(big {"query":{"match_all":{}}})", -1);
  ASSERT_EQ(big.error, "");
  EXPECT_TRUE(big.truncated);
  auto small = db_query(c.id, "small", -1);
  ASSERT_EQ(small.error, "");
  EXPECT_FALSE(small.truncated);
  EXPECT_EQ(c.requests(), (Lines{R"(POST /big/_search {"query":{"match_all":{}},"size":10000})",
                                 R"(POST /small/_search {"query":{"match_all":{}},"size":10000})"}));
}

TEST(Elastic, DocumentCommandsAndTheirRequests) {
  Connected c("es-write");
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(orders insert {"a":1,"b":{"c":"}"}} trailing)", R"(POST /orders/_doc?refresh=true {"a":1,"b":{"c":"}"}})"},
      {R"(orders update a/b {"state":"paid"})", R"(POST /orders/_update/a%2Fb?refresh=true {"doc":{"state":"paid"}})"},
      {"orders delete 7 8", "DELETE /orders/_doc/7%208?refresh=true"},
      {"create-index é", "PUT /%C3%A9"},
      {"create-index logs:2024+x~y", "PUT /logs:2024+x~y"},
  };
  for (const auto& [line, request] : cases) {
    auto result = db_query(c.id, line);
    EXPECT_EQ(result.error, "") << line;
    // Each command that succeeds counts one affected row and returns no rows.
    EXPECT_EQ(result.rows_affected, 1) << line;
    EXPECT_EQ(result.rows_json, "[]") << line;
    EXPECT_EQ(c.requests(), Lines{request}) << line;
  }
}

TEST(Elastic, UsageAndJsonFaultsSendNothing) {
  Connected c("es-usage");
  const std::vector<std::pair<std::string, std::string>> cases{
      {"   ", R"(name an index: `myindex {"query": {"match_all": {}}}`)"},
      {"create-index", "create-index <name>"},
      {"orders insert [1]", "expected a JSON object"},
      {"orders insert", "expected a JSON object"},
      {R"(orders insert {"a":"}")", "unterminated JSON object"},
      {"orders update 7", "update <id> {partial-doc}"},
      {"orders update 7 [1]", "expected a JSON object"},
      {"orders delete", "delete <id>"},
      {R"(orders [{"a":1}])", "the search body must be a JSON object"},
  };
  // Each usage error is reported with its own text.
  for (const auto& [line, error] : cases) EXPECT_EQ(db_query(c.id, line).error, error) << line;
  // "orders frobnicate" is not a command word, so it is taken as a search body and fails as JSON.
  // The parser's message varies, so only its prefix is checked.
  for (const auto& line : {"orders {bad", "orders frobnicate", R"(orders insert {"a":tru})"}) {
    std::string error = db_query(c.id, line).error;
    EXPECT_TRUE(error.starts_with("invalid search JSON: ") || error.starts_with("invalid JSON: ")) << line << ": " << error;
  }
  // None of the faulty lines produced a request.
  EXPECT_EQ(c.requests(), Lines{});
}

TEST(Elastic, ServerRefusals) {
  Connected c("es-refusal", {{"POST /missing/_search", {404, R"({"error":{"reason":"no such index [missing]"},"status":404})"}},
                             {"POST /plain/_search", {500, "boom\r\nmore"}},
                             {"POST /odd/_search", {400, R"({"error":"text only"})"}},
                             {"POST /junk/_search", {200, "not json"}}});
  // A JSON error body gives its error.reason as the message.
  EXPECT_EQ(db_query(c.id, "missing").error, "no such index [missing]");
  // A non-JSON body gives "HTTP <status>: " followed by its first line only; the text after \r\n
  // is dropped.
  EXPECT_EQ(db_query(c.id, "plain").error, "HTTP 500: boom");
  // When "error" is a string rather than an object, the whole body follows the status.
  EXPECT_EQ(db_query(c.id, "odd").error, R"(HTTP 400: {"error":"text only"})");
  // A 200 reply that is not JSON surfaces as a parser error.
  EXPECT_NE(db_query(c.id, "junk").error.find("parse error"), std::string::npos);
}

TEST(Elastic, AReplyPastTheCapIsRefused) {
  // (64 << 20) + 1 is 67,108,865 bytes, one byte past 64 MiB.
  Connected c("es-huge", {{"POST /huge/_search", {200, std::string((64u << 20) + 1, ' ')}}});
  EXPECT_EQ(db_query(c.id, "huge").error, "the server's reply is larger than 64 MiB");
}

std::string base64(const std::string& text) {
  return crypto::base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(Elastic, ReadOnlyRunsSearchesOnly) {
  const std::string kScriptQuery = R"({"script":{"script":{"source":"doc['a'].value > 0"}}})";
  // Hits here carry no total, which is why the read-only search below is not truncated.
  Connected c("es-readonly", {{"POST /orders/_search", {200, R"({"hits":{"hits":[{"_id":"1","_source":{"a":1}}]}})"}}});
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"(orders insert {"a":1})", "read-only mode runs searches only (`index {\"query\": …}`)"},
      {"orders delete 1", "read-only mode runs searches only (`index {\"query\": …}`)"},
      {"create-index x", "read-only mode runs searches only (`index {\"query\": …}`)"},
      {R"(a..b {"query":{"match_all":{}}})", "`a..b` is not an index name read-only mode accepts"},
      {R"(_internal)", "`_internal` is not an index name read-only mode accepts"},
      {R"(orders {"query":{"bool":{"must":[{"script":{"script":"ctx"}}]}}})",
       "`script` runs a script — not allowed in read-only mode"},
      // A wrapper query carries its query as base64 of its JSON: the server
      // runs what it decodes, so that is what is checked, also in a rescore.
      {R"(orders {"query":{"wrapper":{"query":")" + base64(kScriptQuery) + R"("}}})",
       "`script` runs a script — not allowed in read-only mode"},
      {R"(orders {"rescore":{"query":{"rescore_query":{"wrapper":{"query":")" + base64(kScriptQuery) + R"("}}}}})",
       "`script` runs a script — not allowed in read-only mode"},
      {R"(orders {"query":{"wrapper":{"query":"e30"}}})",
       "`wrapper` holds no base64 of a JSON query — not allowed in read-only mode"},
      // A phrase suggester's collate query is a template the server renders
      // and runs: its parameters spell the script query's keys.
      {R"(orders {"suggest":{"s":{"text":"x","phrase":{"field":"a","collate":{"query":{"source":)"
       R"({"{{k}}":{"{{k}}":{"source":"doc['a'].value > 0"}}}},"params":{"k":"script"}}}}}})",
       "`collate` runs a script — not allowed in read-only mode"},
  };
  for (const auto& [line, error] : refused) EXPECT_EQ(db_query_read_only(c.id, line).error, error) << line;
  // Every refusal was decided locally; the server saw no request.
  EXPECT_EQ(c.requests(), Lines{});  // nothing reached the server
  auto search = db_query_read_only(c.id, "orders", 10);
  ASSERT_EQ(search.error, "");
  // The row holds _id and then the value of a, both as strings.
  EXPECT_EQ(search.rows_json, R"([["1","1"]])");
  EXPECT_FALSE(search.truncated);
  const std::string wrapped = base64(R"({"term":{"a":1}})");
  // A wrapper with an ordinary query passes the check and is sent unchanged, with only size added.
  ASSERT_EQ(db_query_read_only(c.id, R"(orders {"query":{"wrapper":{"query":")" + wrapped + R"("}}})", 10).error, "");
  EXPECT_EQ(c.requests(),
            (Lines{R"(POST /orders/_search {"query":{"match_all":{}},"size":10})",
                   R"(POST /orders/_search {"query":{"wrapper":{"query":")" + wrapped + R"("}},"size":10})"}));
}

TEST(Elastic, Listings) {
  Connected c("es-listings",
              {{"GET /_cat/indices?format=json&h=index,docs.count",
                {200, R"([{"index":"orders","docs.count":"12"},{"index":"Zeta","docs.count":null},)"
                      R"({"docs.count":"3"},{"index":""},{"index":"logs-a","docs.count":"x1"},)"
                      R"({"index":"logs","docs.count":"-2"}])"}},
               {"GET /orders/_mapping",
                {200, R"({"orders":{"mappings":{"properties":{"name":{"type":"text","fields":{"raw":{"type":"keyword"}}},)"
                      R"("customer":{"properties":{"id":{"type":"long"}}},"odd":{}}}},"other":{"mappings":{}}})"}},
               {"GET /logs-*/_mapping", {200, "[]"}}});
  // The database list is the cluster_name from the reply to GET /.
  EXPECT_EQ(db_databases(c.id).items, Lines{"logs-cluster"});
  // Entries with no index or an empty index are dropped. A null or non-numeric docs.count ("x1")
  // gives -1, and "-2" is kept. Names are sorted by bytes, so "Zeta" comes before the lower-case
  // names.
  EXPECT_EQ(db_tables(c.id).items, (Lines{"|Zeta|table|-1", "|logs|table|-2", "|logs-a|table|-1", "|orders|table|12"}));
  // Only the asked index's top-level properties are listed. A field with sub-properties is typed
  // object, and a field without a type gets an empty type. The "raw" subfield, the nested "id" and
  // the index "other" are not listed.
  EXPECT_EQ(db_columns(c.id, "", "", "orders").items,
            (Lines{"name|text|null||-", "customer|object|null||-", "odd||null||-"}));
  // A mapping reply that is not an object gives an empty list, not an error.
  EXPECT_EQ(db_columns(c.id, "", "", "logs-*").items, Lines{});
  EXPECT_EQ(db_table_overview(c.id, "", "", "orders").payload.s,
            R"({"columns":[{"name":"name","type":"text","nullable":true,"pk":false,"default":null},)"
            R"({"name":"customer","type":"object","nullable":true,"pk":false,"default":null},)"
            R"({"name":"odd","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[],"foreign_keys":[],"grants":[]})");
  // Drains the listing requests so the checks below start fresh.
  c.requests();

  c.fake.set_handler([](const HttpExchange&) { return HttpAnswer{200, R"({"tagline":"no name"})"}; });
  // With no cluster_name in the reply, the database name falls back to "elasticsearch".
  EXPECT_EQ(db_databases(c.id).items, Lines{"elasticsearch"});
  c.fake.set_handler([](const HttpExchange&) { return HttpAnswer{200, R"({"not":"an array"})"}; });
  EXPECT_EQ(db_tables(c.id).items, Lines{});
  c.fake.set_handler([](const HttpExchange&) { return HttpAnswer{404, R"({"error":{"reason":"no such index [x]"}})"}; });
  // An error reason fails db_columns; db_table_overview carries the same text in its payload.
  EXPECT_EQ(db_columns(c.id, "", "", "x").error, "no such index [x]");
  EXPECT_EQ(db_table_overview(c.id, "", "", "x").payload.s, "no such index [x]");
}

TEST(Elastic, TlsModes) {
  TempDir dir;
  make_test_certificates(dir.path(), "IP:127.0.0.1");
  HttpFake fake(answers({}), FakeHttpServer::Transport::Tls, (dir.path() / "server.pem").string(),
                (dir.path() / "server.key").string());
  OpenArgs a{.engine = "elasticsearch", .port = fake.port(), .ssl_mode = "require"};
  // "require" encrypts without checking whose certificate it is.
  EXPECT_EQ(db_open("es-tls", a).kind, 0);
  EXPECT_EQ(fake.take_received().size(), 1u);
  db_close("es-tls");
  // The verifying modes refuse a certificate no trusted authority signed
  // and never fall back to plain HTTP; with the authority trusted they
  // check the host name too.
  a.ssl_mode = "verify-full";
  auto verified = db_open("es-verified", a);
  EXPECT_EQ(verified.kind, 1);
  EXPECT_NE(verified.payload.s.find("certificate"), std::string::npos) << verified.payload.s;
  // SSL_CERT_FILE points the client at the test authority, so the same certificate now verifies.
  setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  EXPECT_EQ(db_open("es-verified", a).kind, 0);
  a.host = "localhost";
  EXPECT_NE(db_open("es-verified", a).payload.s.find("certificate"), std::string::npos);
  unsetenv("SSL_CERT_FILE");
  db_close("es-verified");
  // Of the three verifying opens, only the successful one delivered its probe.
  EXPECT_EQ(fake.take_received().size(), 1u);
  a.host = "127.0.0.1";
  a.ssl_mode = "prefer";  // plain HTTP to a TLS port fails
  EXPECT_EQ(db_open("es-plain", a).kind, 1);
  // TLS mode names are case-sensitive: "Require" is not "require".
  a.ssl_mode = "Require";
  EXPECT_EQ(db_open("es-unknown", a).payload.s, "unknown TLS mode: Require");
  // Neither the plain-HTTP attempt nor the unknown mode delivered a request.
  EXPECT_EQ(fake.take_received().size(), 0u);
}

}  // namespace
}  // namespace korvane::test
