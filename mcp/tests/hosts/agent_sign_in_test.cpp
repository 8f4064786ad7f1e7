// Agent sign-in of inventory hosts through the real korvane-mcp program
// against sshd: keys in a real ssh-agent started here and in the library's
// built-in agent (started in this process, on the socket the program looks
// for), an agent whose keys the host does not take, and no agent at all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/fake_gui.h"
#include "support/mcp_process.h"
#include "support/ssh_agent_process.h"
#include "support/sshd_server.h"

namespace {

namespace fs = std::filesystem;
using korvane::mcp::test::Server;
using korvane::mcp::test::TempHome;
using Json = nlohmann::ordered_json;

const std::string kFailed = "connect failed: SSH authentication failed: ssh-agent authentication failed: ";
const std::string kAdvice = ". Unlock the key in Korvane's Agent Keys, or load it with `ssh-add`";

struct Key {
  fs::path path;
  std::string public_line;
};

// sshd, keys, and two runtime directories: one where the built-in agent
// listens and one where nothing does.
struct Peer {
  korvane::test::SshdServer sshd;
  korvane::test::TempDir keys;
  korvane::test::TempDir builtin_runtime;
  korvane::test::TempDir empty_runtime;
  Key taken, also_taken, stranger;

  Peer() {
    taken = make("taken", true);
    also_taken = make("also-taken", true);
    stranger = make("stranger", false);
  }
  Key make(const std::string& name, bool authorized) {
    auto path = korvane::test::make_key(keys.path(), name, "ed25519");
    if (authorized) sshd.authorize(path);
    std::string pub = korvane::test::read_text(path.string() + ".pub");
    return {path, pub.substr(0, pub.find('\n'))};
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

using SystemAgent = korvane::test::SshAgentProcess;

Json agent_host(const std::string& id, std::optional<std::string> public_key = std::nullopt) {
  Json auth = {{"type", "agent"}};
  if (public_key) auth["public_key"] = *public_key;
  return {{"id", id}, {"hostname", "127.0.0.1"}, {"port", peer().sshd.port()}, {"username", peer().sshd.user()},
          {"auth", auth}};
}

// A server whose environment shows the given agent socket and runtime
// directory, and no service manager.
std::unique_ptr<Server> start(const TempHome& home, const Json& hosts, const std::string& runtime,
                              const std::optional<std::string>& auth_sock) {
  home.write_inventory(Json{{"hosts", hosts}}.dump());
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
  if (auth_sock) env.push_back("SSH_AUTH_SOCK=" + *auth_sock);
  return std::make_unique<Server>(home, false, env);
}

// One tool call: its text and whether it is an error.
std::pair<std::string, bool> tool_call(Server& server, const std::string& tool, const Json& arguments) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                  {"params", {{"name", tool}, {"arguments", arguments}}}};
  server.send(request.dump() + "\n");
  Json reply = Json::parse(server.read_line(std::chrono::seconds(120)), nullptr, false);
  if (!reply.contains("result")) return {reply.dump(), true};
  return {reply["result"]["content"][0]["text"], reply["result"]["isError"]};
}

TEST(AgentSignIn, SystemAgentSignsInPreferringTheNamedKey) {
  SystemAgent agent({peer().stranger.path, peer().taken.path});
  TempHome home;
  auto server = start(home,
                      Json::array({agent_host("plain"), agent_host("prefers", peer().taken.public_line),
                                   agent_host("prefers-missing", peer().also_taken.public_line),
                                   agent_host("unparsable", "ssh-ed25519 !!!")}),
                      peer().empty_runtime.path().string(), agent.path());
  for (const std::string id : {"plain", "prefers", "prefers-missing", "unparsable"}) {
    EXPECT_EQ(tool_call(*server, "ssh_exec", {{"host", id}, {"command", "echo via-agent"}}),
              std::make_pair(std::string("via-agent\n"), false))
        << id;
  }
  auto kept = tool_call(*server, "session_open", {{"host", "plain"}});
  EXPECT_FALSE(kept.second) << kept.first;
  auto finished = server->finish();
  EXPECT_NE(finished.err.find("korvane: authenticated to 127.0.0.1 via OS ssh-agent (fallback)\n"), std::string::npos)
      << finished.err;
}

TEST(AgentSignIn, BuiltInAgentComesFirst) {
  // The built-in agent listens where the program will look for it.
  ::setenv("XDG_RUNTIME_DIR", peer().builtin_runtime.path().c_str(), 1);
  using korvane::test::call;
  const std::string text = korvane::test::read_text(peer().taken.path);
  auto unlocked = call([&](DartPort p) {
    wire_korvane_api_agent_unlock_key(p, korvane::test::wire_text("taken"), korvane::test::wire_text(text), nullptr);
  });
  ASSERT_EQ(unlocked.kind, 0) << unlocked.payload.s;
  auto started = call([&](DartPort p) { wire_korvane_api_start_key_agent(p, korvane::test::wire_texts({"taken"})); });
  ASSERT_EQ(started.kind, 0) << started.payload.s;

  SystemAgent empty({});  // tried only if the built-in agent fails
  TempHome home;
  auto server = start(home, Json::array({agent_host("box")}), peer().builtin_runtime.path().string(), empty.path());
  EXPECT_EQ(tool_call(*server, "ssh_exec", {{"host", "box"}, {"command", "echo built-in"}}),
            std::make_pair(std::string("built-in\n"), false));
  auto finished = server->finish();
  const std::string socket = (peer().builtin_runtime.path() / "korvane" / "ssh-agent.sock").string();
  EXPECT_NE(finished.err.find("korvane: authenticated to 127.0.0.1 via Korvane key-agent (" + socket + ")\n"),
            std::string::npos)
      << finished.err;
}

TEST(AgentSignIn, FailuresExplainWhatEachAgentAndTheServerSaid) {
  SystemAgent stranger_only({peer().stranger.path});
  SystemAgent empty({});
  const std::string missing = peer().empty_runtime.path().string() + "/no-agent.sock";
  struct Case {
    std::optional<std::string> auth_sock;
    std::string summary;
  };
  const Case cases[] = {
      {empty.path(), "no usable key is loaded in any agent. Agents tried: " + empty.path() + ": 0 keys"},
      {stranger_only.path(), "the server did not accept ssh-ed25519 "},
      {missing, "the system ssh-agent could not be reached (" + missing +
                    " (No such file or directory)); no usable key is loaded in any agent"},
      {std::nullopt,
       "no system ssh-agent was found \u2014 SSH_AUTH_SOCK is not set for Korvane and no agent socket was found in "
       "the usual places (a terminal's shell may have its own agent that an app started from the menu doesn't see); "
       "no usable key is loaded in any agent"},
  };
  for (const Case& c : cases) {
    TempHome home;
    auto server = start(home, Json::array({agent_host("box")}), peer().empty_runtime.path().string(), c.auth_sock);
    auto [text, is_error] = tool_call(*server, "ssh_exec", {{"host", "box"}, {"command", "true"}});
    EXPECT_TRUE(is_error);
    EXPECT_TRUE(text.starts_with(kFailed + c.summary)) << text;
    EXPECT_TRUE(text.ends_with(kAdvice)) << text;
    auto finished = server->finish();
    EXPECT_NE(finished.err.find("korvane: agent auth FAILED for 127.0.0.1: " + text.substr(kFailed.size()) + "\n"),
              std::string::npos)
        << finished.err;
  }
}

}  // namespace
