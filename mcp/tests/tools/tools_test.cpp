// The tool frame: argument readers, dispatch by name and the catalogue's shape.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "tools/tools.h"

namespace korvane::mcp {
namespace {

// Runs tools::call to completion on a private io_context with a fresh SessionStore and CallStop,
// so every test call starts from empty session state; io.run() returns once the coroutine ends,
// and the reply is taken from the optional it filled.
ToolResult call(const std::string& name, Json arguments = Json::object(), const Inventory& inventory = {}) {
  boost::asio::io_context io;
  SessionStore store;
  CallStop stop(io.get_executor());
  std::optional<ToolResult> result;
  auto run = [&]() -> boost::asio::awaitable<void> {
    result.emplace(co_await tools::call(name, std::move(arguments), inventory, store, stop));
  };
  boost::asio::co_spawn(io, run, boost::asio::detached);
  io.run();
  return std::move(*result);
}

// Only a JSON string under the exact key counts, and an empty string is still a value; null
// arguments, arrays, numbers, JSON null, a key differing only in case and a missing key all give
// InvalidArgs with the same message.
TEST(ToolArguments, StringsAreRequiredAndOnlyStringsCount) {
  EXPECT_EQ(*arg_str(Json{{"host", "web"}}, "host"), "web");
  EXPECT_EQ(*arg_str(Json{{"host", ""}}, "host"), "");
  for (const Json& args : {Json(nullptr), Json::array({"host"}), Json{{"host", 42}}, Json{{"host", nullptr}},
                           Json{{"Host", "web"}}, Json::object()}) {
    auto r = arg_str(args, "host");
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().kind, ToolError::Kind::InvalidArgs);
    EXPECT_EQ(r.error().message, "missing 'host'");
  }
}

TEST(ToolArguments, UuidsInEveryAcceptedForm) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // Lower case, upper case, braces, undashed hex and a lower-case urn:uuid: prefix (whose id may
  // mix cases) all parse to the same lower-case dashed form.
  for (const std::string form : {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                 "{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "6f9619ff8b86d011b42d00c04fc964ff",
                                 "urn:uuid:6F9619FF-8b86-d011-b42d-00c04fc964ff"}) {
    auto id = arg_uuid(Json{{"session", form}}, "session");
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(boost::uuids::to_string(*id), canonical);
  }
  // Rejected: a leading space, 31 digits, a non-hex digit, a misplaced dash, braces around
  // undashed hex, an upper-case URN prefix, a URN with undashed hex, empty and free text; a string
  // that fails to parse reports "not a valid session id", while a non-string reports "missing".
  for (const std::string bad : {" 6f9619ff-8b86-d011-b42d-00c04fc964ff", "6f9619ff-8b86-d011-b42d-00c04fc964f",
                                "6f9619ff-8b86-d011-b42d-00c04fc964fg", "6f9619ff8-b86-d011-b42d-00c04fc964ff",
                                "{6f9619ff8b86d011b42d00c04fc964ff}", "URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff",
                                "urn:uuid:6f9619ff8b86d011b42d00c04fc964ff", "", "not a uuid"}) {
    auto id = arg_uuid(Json{{"tunnel", bad}}, "tunnel");
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().message, "'tunnel' is not a valid session id");
  }
  EXPECT_EQ(arg_uuid(Json{{"session", 1}}, "session").error().message, "missing 'session'");
}

TEST(ToolArguments, RunTimeoutIsTruncatedAndBounded) {
  // Absent, non-numeric or non-object arguments give 120; numbers are truncated toward zero and
  // clamped into 5..3600, so 7.9 gives 7, 2 and -10 give 5, and 10000 and 1e300 give 3600.
  const std::pair<Json, uint64_t> cases[] = {
      {Json::object(), 120}, {Json{{"timeoutSeconds", 2}}, 5},      {Json{{"timeoutSeconds", 7.9}}, 7},
      {Json{{"timeoutSeconds", -10}}, 5}, {Json{{"timeoutSeconds", 10000}}, 3600}, {Json{{"timeoutSeconds", "60"}}, 120},
      {Json{{"timeoutSeconds", 1e300}}, 3600}, {Json(nullptr), 120},
  };
  for (const auto& [args, seconds] : cases) EXPECT_EQ(run_timeout(args), seconds) << args.dump();
}

TEST(Tools, DispatchIsByExactName) {
  // A case difference, a trailing space, the empty name and a protocol method name all miss.
  for (const std::string name : {"Session_list", "hosts_list ", "", "tools/list"}) {
    auto r = call(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ToolError::Kind::NoSuchTool) << name;
  }
  // Unknown arguments are ignored, and an empty inventory lists no hosts, printed with two-space
  // indentation.
  EXPECT_EQ(*call("hosts_list", Json{{"ignored", 1}}), "{\n  \"hosts\": []\n}");
  auto password = call("generate_password", Json{{"length", 12}});
  ASSERT_TRUE(password);
  // The reply is the empty-password object with exactly 12 characters inside the string, so its
  // size is that object's size plus 12.
  EXPECT_EQ(password->size(), std::string("{\n  \"password\": \"\"\n}").size() + 12);
}

// Checks that the catalogue has 22 entries with distinct names, that every name dispatches, that
// every schema forbids additional properties with its keys in a fixed order, and that two listings
// compare equal.
TEST(Tools, CatalogueNamesTwentyTwoDistinctCallableTools) {
  // The listing tools read gui_control.json: never the user's own.
  setenv("HOME", "/nonexistent/korvane-test-home", 1);
  Json tools = tools::list();
  ASSERT_EQ(tools.size(), 22u);
  std::set<std::string> names;
  for (const auto& tool : tools) {
    std::string name = tool["name"];
    names.insert(name);
    // Every listed name is dispatched: none answers "no such tool".
    auto r = call(name, Json::object());
    EXPECT_TRUE(r || r.error().kind != ToolError::Kind::NoSuchTool) << name;

    const Json& schema = tool["inputSchema"];
    std::vector<std::string> keys;
    for (auto it = schema.begin(); it != schema.end(); ++it) keys.push_back(it.key());
    // Without properties the keys are exactly type, properties, additionalProperties; with
    // required, required sits just before additionalProperties; a schema with properties but no
    // required is checked only for additionalProperties.
    if (schema["properties"].empty()) {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "additionalProperties"})) << name;
    } else if (schema.contains("required")) {
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required", "additionalProperties"})) << name;
    }
    EXPECT_EQ(schema["additionalProperties"], false);
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(tools::list(), tools);
}

TEST(Tools, HostsListHidesSecrets) {
  // SECRET is placed in every sensitive field of password, key and agent hosts and in an
  // allowlist; none of it may reach the output, while all three hosts are still listed.
  auto inventory = Inventory::parse(R"({"hosts": [
    {"id": "a", "hostname": "h", "username": "u", "auth": {"type": "password", "password": "SECRET"},
     "cmd_policy": "allowlist", "cmd_allow": ["SECRET"]},
    {"id": "b", "hostname": "h", "username": "u", "auth": {"type": "key", "key_path": "/SECRET", "passphrase": "SECRET"}},
    {"id": "c", "hostname": "h", "username": "u", "auth": {"type": "agent", "public_key": "SECRET"}}]})");
  ASSERT_TRUE(inventory);
  auto text = call("hosts_list", Json::object(), *inventory);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("SECRET"), std::string::npos);
  EXPECT_EQ(Json::parse(*text)["hosts"].size(), 3u);
}

}  // namespace
}  // namespace korvane::mcp
