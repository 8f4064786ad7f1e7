// The MongoDB console's pieces that need no server: the command line, the
// Extended JSON conversions, the ObjectId coercion, the cell texts and the
// connection string.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "db/mongo/bson_values.h"
#include "db/mongo/mongo.h"
#include "db/mongo/mongo_command.h"

namespace korvane::db::mongo {
namespace {

// A parsed command in one line: its kind, collection and compact JSON values.
std::string describe(const Command& command) {
  struct {
    std::string operator()(const CreateCollection& c) const { return "create " + c.name; }
    std::string operator()(const DropCollection& c) const { return "drop " + c.name; }
    std::string operator()(const InsertOne& c) const { return "insert " + c.collection + " " + c.document.dump(); }
    std::string operator()(const UpdateOne& c) const {
      return "update " + c.collection + " " + c.filter.dump() + " " + c.update.dump();
    }
    std::string operator()(const DeleteOne& c) const { return "delete " + c.collection + " " + c.filter.dump(); }
    std::string operator()(const Aggregate& c) const { return "aggregate " + c.collection + " " + c.pipeline.dump(); }
    std::string operator()(const Find& c) const {
      return "find " + c.collection + (c.filter ? " " + c.filter->dump() : "");
    }
  } visitor;
  return std::visit(visitor, command);
}

std::string parsed(const std::string& line) {
  auto command = parse_command(line);
  return command ? describe(*command) : "error: " + command.error();
}

TEST(MongoCommandLine, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "error: name a collection: `collection {\"field\": value}`"},
      {" \t ", "error: name a collection: `collection {\"field\": value}`"},
      {"users", "find users"},
      {"  users  ", "find users"},
      {"users {\"age\": {\"$gte\": 30}}", "find users {\"age\":{\"$gte\":30}}"},
      // key order stays as typed
      {"users {\"z\": 1, \"a\": 2}", "find users {\"z\":1,\"a\":2}"},
      // any JSON value parses; the query refuses what is no object
      {"users 5", "find users 5"},
      {"users [{\"$match\": {}}, 7]", "aggregate users [{\"$match\":{}},7]"},
      {"users {\"$match\": {}}", "find users {\"$match\":{}}"},
      // an ideographic space separates as well
      {"users\u3000{\"a\": 1}", "find users {\"a\":1}"},
      {"createCollection", "error: createCollection <name>"},
      {"dropCollection", "error: dropCollection <name>"},
      {"createCollection logs 2024", "create logs 2024"},
      {"dropCollection  old ", "drop old"},
      {"users insertOne {\"a\": 1} trailing words", "insert users {\"a\":1}"},
      {"users insertOne {\"a\": \"}\"}", "insert users {\"a\":\"}\"}"},
      {"users insertOne {\"a\": \"\\\"}\"}", "insert users {\"a\":\"\\\"}\"}"},
      {"users insertOne [1]", "error: expected a JSON object"},
      {"users insertOne {\"a\": 1", "error: unterminated JSON object"},
      {"users updateOne {\"_id\": 1} {\"name\": \"x\"} more", "update users {\"_id\":1} {\"name\":\"x\"}"},
      {"users updateOne {\"_id\": 1}", "error: expected a JSON object"},
      {"users updateOne {\"_id\": 1} {", "error: unterminated JSON object"},
      {"users deleteOne {}", "delete users {}"},
      // a verb without arguments is a find with an odd filter
      {"users deleteOne", ""},
      {"users insertOne", ""},
      {"users drop {}", ""},
  };
  for (const auto& [line, expected] : cases) {
    std::string got = parsed(line);
    if (expected.empty()) {
      EXPECT_TRUE(got.starts_with("error: invalid filter JSON: ")) << line << " -> " << got;
    } else {
      EXPECT_EQ(got, expected) << line;
    }
  }
}

TEST(MongoCommandLine, ParserDescriptions) {
  EXPECT_EQ(parsed("users foo"),
            "error: invalid filter JSON: parse error at line 1, column 2: syntax error while parsing value - invalid "
            "literal; last read: 'fo'");
  EXPECT_EQ(parsed("users {\"a\":1} x"),
            "error: invalid filter JSON: parse error at line 1, column 9: syntax error while parsing value - invalid "
            "literal; last read: '1} x'; expected end of input");
  EXPECT_TRUE(parsed("users [1,").starts_with("error: invalid pipeline JSON: parse error"));
  EXPECT_TRUE(parsed("users insertOne {\"a\" 1}").starts_with("error: invalid JSON: parse error"));
  // Nesting is bounded before anything walks the value.
  std::string deep = std::string(101, '[') + std::string(101, ']');
  EXPECT_EQ(parsed("users " + deep), "error: invalid pipeline JSON: nested deeper than 100 levels");
  std::string fits = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parsed("users " + fits).starts_with("aggregate users [[[")) << parsed("users " + fits);
  EXPECT_EQ(parsed("users insertOne {\"a\": " + deep + "}"), "error: invalid JSON: nested deeper than 100 levels");
}

std::string canonical(const bson_t& doc) {
  char* text = bson_as_canonical_extended_json(&doc, nullptr);
  std::string out = Json::parse(text).dump();
  bson_free(text);
  return out;
}

std::string document(const std::string& json) {
  auto converted = json_to_document(Json::parse(json));
  return converted ? canonical(**converted) : "error: " + converted.error();
}

TEST(MongoExtendedJson, ConvertsByTheExtendedJsonRules) {
  EXPECT_EQ(document(R"({"a":1,"b":2147483648,"c":-2147483649,"d":1.5,"e":1.0,"f":"x","g":null,"h":[true]})"),
            R"({"a":{"$numberInt":"1"},"b":{"$numberLong":"2147483648"},"c":{"$numberLong":"-2147483649"},)"
            R"("d":{"$numberDouble":"1.5"},"e":{"$numberDouble":"1.0"},"f":"x","g":null,"h":[true]})");
  EXPECT_EQ(document(R"({"_id":{"$oid":"0123456789abcdef01234567"},"at":{"$date":"2024-01-02T03:04:05.123Z"}})"),
            R"({"_id":{"$oid":"0123456789abcdef01234567"},"at":{"$date":{"$numberLong":"1704164645123"}}})");
  EXPECT_EQ(document(R"({"n":{"$numberLong":"5"},"age":{"$gte":30}})"),
            R"({"n":{"$numberLong":"5"},"age":{"$gte":{"$numberInt":"30"}}})");
  // What the converter cannot say is its own description.
  EXPECT_EQ(document(R"({"_id":{"$oid":1}})"), R"(error: Unexpected integer 1 in type "objectid")");
  EXPECT_EQ(document(R"({"big":18446744073709551615})"), R"(error: Number "18446744073709551615" is out of range)");
  // Only objects are documents, also after conversion.
  EXPECT_EQ(document("[1]"), "error: expected a JSON object");
  EXPECT_EQ(document("7"), "error: expected a JSON object");
  EXPECT_EQ(document(R"({"$oid":"0123456789abcdef01234567"})"), "error: expected a JSON object");
}

TEST(MongoExtendedJson, HeldValues) {
  auto array = to_bson_value(Json::parse(R"([{"$match":{}},7])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(held_type(**array), BSON_TYPE_ARRAY);
  EXPECT_EQ(canonical(*held_document(**array)), R"({"0":{"$match":{}},"1":{"$numberInt":"7"}})");
  auto number = to_bson_value(Json(5));
  ASSERT_TRUE(number);
  EXPECT_EQ(held_type(**number), BSON_TYPE_INT32);
  EXPECT_EQ(canonical(*held_document(**number)), "{}");
}

TEST(MongoExtendedJson, ObjectIdCoercion) {
  const std::vector<std::pair<std::string, std::string>> cases{
      // either case; the field keeps its place
      {R"({"a":1,"_id":"0123456789ABCDEF01234567","b":2})",
       R"({"a":{"$numberInt":"1"},"_id":{"$oid":"0123456789abcdef01234567"},"b":{"$numberInt":"2"}})"},
      {R"({"_id":"0123456789abcdef0123456"})", R"({"_id":"0123456789abcdef0123456"})"},
      {R"({"_id":"0123456789abcdef012345678"})", R"({"_id":"0123456789abcdef012345678"})"},
      {R"({"_id":"0123456789abcdef0123456g"})", R"({"_id":"0123456789abcdef0123456g"})"},
      {R"({"_id":123})", R"({"_id":{"$numberInt":"123"}})"},
      {R"({"id":"0123456789abcdef01234567"})", R"({"id":"0123456789abcdef01234567"})"},
  };
  for (const auto& [json, expected] : cases) {
    auto doc = json_to_document(Json::parse(json));
    ASSERT_TRUE(doc) << json;
    coerce_object_id(*doc);
    EXPECT_EQ(canonical(**doc), expected) << json;
  }
}

// The cell of field "v" of a document given as canonical Extended JSON.
std::optional<std::string> cell(const std::string& json) {
  bson_error_t error;
  Bson doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error));
  EXPECT_TRUE(doc.get()) << json << ": " << error.message;
  bson_iter_t iter;
  EXPECT_TRUE(bson_iter_init_find(&iter, doc.get(), "v")) << json;
  return bson_to_cell(iter);
}

TEST(MongoCells, TextOfEachType) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({"v":{"$numberDouble":"1.5"}})", "1.5"},
      {R"({"v":{"$numberDouble":"1.0"}})", "1"},
      {R"({"v":{"$numberDouble":"-0.1"}})", "-0.1"},
      {R"({"v":{"$numberDouble":"NaN"}})", "NaN"},
      {R"({"v":{"$numberInt":"-7"}})", "-7"},
      {R"({"v":{"$numberLong":"9007199254740993"}})", "9007199254740993"},
      {R"({"v":"text"})", "text"},
      {R"({"v":true})", "true"},
      {R"({"v":null})", std::nullopt},
      {R"({"v":{"$undefined":true}})", std::nullopt},
      {R"({"v":{"$oid":"0123456789ABCDEF01234567"}})", "0123456789abcdef01234567"},
      {R"({"v":{"$date":{"$numberLong":"1704164645123"}}})", "2024-01-02T03:04:05.123+00:00"},
      {R"({"v":{"$date":{"$numberLong":"0"}}})", "1970-01-01T00:00:00+00:00"},
      {R"({"v":{"$date":{"$numberLong":"-1"}}})", "1969-12-31T23:59:59.999+00:00"},
      {R"({"v":{"$date":{"$numberLong":"-62167219200000"}}})", "0000-01-01T00:00:00+00:00"},
      {R"({"v":{"$date":{"$numberLong":"253402300799999"}}})", "9999-12-31T23:59:59.999+00:00"},
      // outside RFC 3339's years: the driver's own form
      {R"({"v":{"$date":{"$numberLong":"-62167219200001"}}})", R"({"$date":{"$numberLong":"-62167219200001"}})"},
      {R"({"v":{"$date":{"$numberLong":"253402300800000"}}})", R"({"$date":"10000-01-01T00:00:00Z"})"},
      {R"({"v":{"$numberDecimal":"1.50"}})", "1.50"},
      {R"({"v":{"d":{"$date":{"$numberLong":"1704164645123"}},"n":{"$numberDouble":"0.1"},"i":{"$numberLong":"5"}}})",
       R"({"d":{"$date":"2024-01-02T03:04:05.123Z"},"n":0.1,"i":5})"},
      {R"({"v":[1,"a",{"b":null}]})", R"([1,"a",{"b":null}])"},
      {R"({"v":{"$regularExpression":{"pattern":"^a","options":"i"}}})",
       R"({"$regularExpression":{"pattern":"^a","options":"i"}})"},
      {R"({"v":{"$binary":{"base64":"YWI=","subType":"00"}}})", R"({"$binary":{"base64":"YWI=","subType":"00"}})"},
      {R"({"v":{"$timestamp":{"t":1,"i":2}}})", R"({"$timestamp":{"t":1,"i":2}})"},
      {R"({"v":{"$minKey":1}})", R"({"$minKey":1})"},
      {R"({"v":{"$code":"x=1"}})", R"({"$code":"x=1"})"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(cell(json), expected) << json;
}

TEST(MongoCells, LongAndUnwritableValues) {
  std::string x5000(5000, 'x');
  EXPECT_EQ(cell(R"({"v":")" + x5000 + "\"}"), std::string(4096, 'x') + "…");
  auto nested = cell(R"({"v":{"s":")" + x5000 + "\"}}");
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "{\"s\":\"" + std::string(4096 - 6, 'x') + "…");
  // Text that is not UTF-8: shown with U+FFFD at the top level; a document
  // holding it cannot be written as Extended JSON and shows as empty text.
  Bson doc = new_document();
  bson_append_utf8(doc.get(), "v", 1, "a\xff", 2);
  bson_t inner;
  bson_append_document_begin(doc.get(), "d", 1, &inner);
  bson_append_utf8(&inner, "s", 1, "a\xff", 2);
  bson_append_document_end(doc.get(), &inner);
  bson_iter_t iter;
  ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "v"));
  EXPECT_EQ(bson_to_cell(iter), "a\uFFFD");
  ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "d"));
  EXPECT_EQ(bson_to_cell(iter), "");
}

TEST(MongoConnectionString, Forms) {
  struct Case {
    std::string user, password, database, ssl_mode, expected;
  };
  const std::vector<Case> cases{
      {"", "", "", "disable", "mongodb://db1:27017/"},
      {"", "", "", "", "mongodb://db1:27017/"},
      {"", "", "", "prefer", "mongodb://db1:27017/"},
      {"ad min", "s3cret pw/@:", "app", "require",
       "mongodb://ad%20min:s3cret%20pw%2F%40%3A@db1:27017/?tls=true&authSource=app"},
      // no user: no credentials even with a password, and no authSource
      {"", "pw", "app", "disable", "mongodb://db1:27017/"},
      {"u", "", "", "disable", "mongodb://u:@db1:27017/"},
      {"u", "p", "my db", "disable", "mongodb://u:p@db1:27017/?authSource=my%20db"},
      // the verify modes verify (the driver checks certificate and host name)
      {"", "", "", "verify-full", "mongodb://db1:27017/?tls=true"},
      {"", "", "", "verify-ca", "mongodb://db1:27017/?tls=true"},
      {"", "", "", "verify_full", "error: unknown TLS mode: verify_full"},
      {"", "", "", "REQUIRE", "error: unknown TLS mode: REQUIRE"},
  };
  for (const auto& c : cases) {
    ConnectionSettings s{.engine = "mongodb", .host = "db1", .port = 27017, .database = c.database,
                         .user = c.user, .password = c.password, .ssl_mode = c.ssl_mode};
    auto text = connection_string(s);
    EXPECT_EQ(text ? *text : "error: " + text.error(), c.expected) << c.user << "/" << c.ssl_mode;
  }
  // The driver reads an IPv6 host only in brackets, typed with them or not.
  for (const std::string host : {"::1", "[::1]"}) {
    ConnectionSettings s{.engine = "mongodb", .host = host, .port = 27017, .database = "", .user = "", .password = "",
                         .ssl_mode = "disable"};
    auto text = connection_string(s);
    EXPECT_EQ(text ? *text : "error: " + text.error(), "mongodb://[::1]:27017/") << host;
  }
}

}  // namespace
}  // namespace korvane::db::mongo
