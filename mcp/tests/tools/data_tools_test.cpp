// The data tools through the real korvane-mcp program against a fake of the
// application's end of the GUI control link: the exact requests, the
// answers passed on whole, and the argument rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_gui_link.h"
#include "support/mcp_process.h"

namespace {

using korvane::mcp::test::FakeGuiLink;
using korvane::mcp::test::Server;
using korvane::mcp::test::TempHome;
using Json = nlohmann::ordered_json;

// The tool's text and whether it is an error; a JSON-RPC error as its
// message after "rpc:".
std::pair<std::string, bool> call(Server& server, const std::string& tool, const Json& arguments) {
  // Every call uses id 1 and takes the next reply line, so calls must stay one at a time.
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  // Parsed without exceptions, so a "(no reply) ..." line from a timeout does not throw here.
  Json reply = Json::parse(server.read_line(), nullptr, false);
  if (reply.contains("error")) return {"rpc: " + reply["error"]["message"].get<std::string>(), true};
  // The first content item's text and isError form the tool outcome compared by the tests.
  return {reply["result"]["content"][0]["text"], reply["result"]["isError"]};
}

// The application answers each data request with a result whose keys are
// in an order no writer would choose by itself.
const Json kAnswer = Json::parse(R"({"zeta": [1, {"b": null, "a": "x"}], "alpha": {}})");
// kAnswer dumped with a two-space indent and its keys as given (zeta before alpha, b before a),
// which ordered_json keeps; matching it shows the server passed the answer on without reordering.
const std::string kAnswerText =
    "{\n  \"zeta\": [\n    1,\n    {\n      \"b\": null,\n      \"a\": \"x\"\n    }\n  ],\n  \"alpha\": {}\n}";

// Members are built in declaration order, so the link listens before the server starts, and
// destroyed in reverse, so the server is killed before the link and the home go.
class DataTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written after the server has started; the server finds it at call time, as the rewrite at
    // the call for data_list also shows.
    gui.describe_in(home);
    gui.set_handler([](const Json& request, int) -> std::vector<std::string> {
      // hostId "gone" is how a test gets a link failure, used by the "no such connection" call.
      if (request["params"].value("hostId", "") == "gone") return {FakeGuiLink::failure(request, "no such connection")};
      // data.list gets an empty array, so its tool text is "[]"; every other data method gets
      // kAnswer.
      return {FakeGuiLink::ok(request, request["method"] == "data.list" ? Json::array() : kAnswer)};
    });
  }
  // Calls `tool` and gives its outcome and the params of the one request
  // with `method` that it sent.
  std::pair<std::pair<std::string, bool>, Json> sent(const std::string& tool, const Json& arguments,
                                                     const std::string& method) {
    // Counting before and after the call ignores requests of the same method sent by earlier
    // cases, and requires exactly one new one.
    const size_t before = gui.requests(method).size();
    auto outcome = call(server, tool, arguments);
    auto requests = gui.requests(method);
    EXPECT_EQ(requests.size(), before + 1) << method;
    // A null params when none arrived makes the comparison fail instead of reading past the list.
    return {outcome, requests.size() > before ? requests.back().message["params"] : Json()};
  }

  TempHome home;
  FakeGuiLink gui;
  Server server{home};
};

TEST_F(DataTools, RequestsCarryTheirKeysInOrderAndAnswersPassOnWhole) {
  struct Case {
    std::string tool;
    Json arguments;
    std::string method;
    Json params;
  };
  // Params always go in the order hostId, table, schema, database, query, maxRows as each tool has
  // them, whatever order the arguments came in. Unknown arguments such as "ignored" and a
  // non-string schema such as 7 are dropped, while empty strings and zero, negative or the largest
  // signed 64-bit maxRows are sent as they are.
  const Case cases[] = {
      {"data_list", {{"ignored", 1}}, "data.list", Json::object()},
      {"data_tables", {{"hostId", "pg"}}, "data.tables", {{"hostId", "pg"}}},
      {"data_tables", {{"database", "app"}, {"hostId", "pg"}}, "data.tables", {{"hostId", "pg"}, {"database", "app"}}},
      {"data_schema", {{"hostId", "pg"}, {"table", "users"}, {"schema", 7}}, "data.schema",
       {{"hostId", "pg"}, {"table", "users"}}},
      {"data_schema", {{"database", "d"}, {"schema", "s"}, {"table", "t"}, {"hostId", "pg"}}, "data.schema",
       {{"hostId", "pg"}, {"table", "t"}, {"schema", "s"}, {"database", "d"}}},
      {"data_query", {{"hostId", "pg"}, {"query", "select 1"}}, "data.query", {{"hostId", "pg"}, {"query", "select 1"}}},
      {"data_query", {{"maxRows", 50}, {"database", "d"}, {"query", " q "}, {"hostId", ""}}, "data.query",
       {{"hostId", ""}, {"query", " q "}, {"database", "d"}, {"maxRows", 50}}},
      {"data_query", {{"hostId", "pg"}, {"query", ""}, {"maxRows", 0}}, "data.query",
       {{"hostId", "pg"}, {"query", ""}, {"maxRows", 0}}},
      {"data_query", {{"hostId", "pg"}, {"query", "q"}, {"maxRows", -5}}, "data.query",
       {{"hostId", "pg"}, {"query", "q"}, {"maxRows", -5}}},
      {"data_query", {{"hostId", "pg"}, {"query", "q"}, {"maxRows", 9223372036854775807LL}}, "data.query",
       {{"hostId", "pg"}, {"query", "q"}, {"maxRows", 9223372036854775807LL}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto [outcome, params] = sent(c.tool, c.arguments, c.method);
    EXPECT_EQ(outcome, std::make_pair(c.method == "data.list" ? std::string("[]") : kAnswerText, false));
    // Comparing dumps also checks key order, which is what the cases pin down.
    EXPECT_EQ(params.dump(), c.params.dump());
  }
  // maxRows that is not a JSON integer within 64 signed bits is not sent.
  for (const Json& rows : {Json(50.5), Json::parse("50.0"), Json("50"), Json(nullptr), Json::parse("9223372036854775808"),
                           Json::parse("5e1")}) {
    SCOPED_TRACE(rows.dump());
    // 50.5, 50.0 and 5e1 are floating point, "50" a string, and 9223372036854775808 one past the
    // signed 64-bit range; each is dropped while the call still succeeds.
    auto [outcome, params] = sent("data_query", {{"hostId", "pg"}, {"query", "q"}, {"maxRows", rows}}, "data.query");
    EXPECT_FALSE(outcome.second);
    EXPECT_EQ(params.dump(), (Json{{"hostId", "pg"}, {"query", "q"}}).dump());
  }
}

TEST_F(DataTools, MissingArgumentsAreToolFailuresAndLinkFailuresPassOn) {
  // A hostId that is a number or null counts as missing, just as an absent one does.
  const std::pair<std::string, Json> missing[] = {
      {"data_tables", {{"hostId", 12}}},
      {"data_schema", Json::object()},
      {"data_schema", {{"table", "t"}}},
      {"data_query", {{"query", "q"}, {"hostId", nullptr}}},
  };
  for (const auto& [tool, arguments] : missing) {
    EXPECT_EQ(call(server, tool, arguments), std::make_pair(std::string("hostId is required"), true)) << tool;
  }
  EXPECT_EQ(call(server, "data_schema", {{"hostId", "pg"}, {"table", 1}}),
            std::make_pair(std::string("table is required"), true));
  EXPECT_EQ(call(server, "data_query", {{"hostId", "pg"}}), std::make_pair(std::string("query is required"), true));
  // received() also holds greetings, so an empty list shows refused calls never even opened a
  // connection.
  EXPECT_TRUE(gui.received().empty()) << "a refused call reached the application";

  // The link's error value is passed on as the tool's error text.
  EXPECT_EQ(call(server, "data_query", {{"hostId", "gone"}, {"query", "q"}}),
            std::make_pair(std::string("no such connection"), true));
  // "{}" lacks port, and the server's parse error for the file is passed on as the tool's text.
  home.write_file(".korvane/gui_control.json", "{}");
  EXPECT_EQ(call(server, "data_list", Json::object()),
            std::make_pair(std::string("missing field `port` at line 1 column 2"), true));
  // An application that cannot be reached is said of its data connections.
  std::filesystem::remove(home.path() / ".korvane" / "gui_control.json");
  // With the file gone, data_list and data_tables both give the same message about the app's data
  // connections.
  for (const std::string tool : {"data_list", "data_tables"}) {
    EXPECT_EQ(call(server, tool, {{"hostId", "pg"}}),
              std::make_pair(std::string("Korvane's data connections aren't reachable. Open the Korvane app and enable "
                                         "Settings \u2192 Security \u2192 \u201cAgent in Terminal\u201d, which lets the "
                                         "agent reach the app's saved data connections too."),
                             true))
        << tool;
  }
}

}  // namespace
