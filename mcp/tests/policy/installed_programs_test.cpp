// Host command policy: the table of programs held to the installed programs
// and their help.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "policy/container_rules.h"
#include "policy/program_rules.h"
#include "policy/words.h"
#include "run_dir.h"

namespace korvane::mcp {
namespace {

// The installed program of that name, or an empty path.
std::string installed(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"}) {
    const std::string path = dir + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The exit status of `command` and what it prints on both of its outputs.
std::pair<int, std::string> run_capturing(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

std::string output_of(const std::string& command) { return run_capturing(command).second; }

// A program of the table that gains an option in an update must not pass
// it unexamined: every long option each installed program's help names is
// one the table classifies as harmless or refused.
TEST(CommandPolicy, TheTableClassifiesEveryOptionTheInstalledProgramsName) {
  size_t checked = 0;
  for (const rules::ProgramRules& program : rules::all_program_rules()) {
    const std::string path = installed(program.name);
    // ssh, scp and sftp have short options only (the next test).
    if (path.empty() || program.long_options.empty()) continue;
    const std::string text = output_of(path + " " + std::string(program.help));
    // "--name" (or "-name" where single dashes mark long options), not
    // inside a word; lower-case first for single dashes, as their one-letter
    // options are clustered letters.
    const std::regex option(program.long_mark == "--" ? R"((?:^|[^\w-])--([A-Za-z0-9][\w.-]*\w))"
                                                     : R"((?:^|[^\w-])-([a-z][a-z0-9_-]*[a-z0-9]))");
    std::set<std::string> unclassified;
    size_t seen = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it) {
      ++seen;
      if (!rules::classifies(program, (*it)[1].str())) unclassified.insert((*it)[1].str());
    }
    EXPECT_GT(seen, 0u) << program.name << ": its help named no option:\n" << text;
    std::string list;
    for (const auto& name : unclassified) list += " " + name;
    EXPECT_TRUE(unclassified.empty()) << program.name << " names options the table does not classify:" << list;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

// The same for ssh, scp and sftp, whose usage lists short options only:
// "[-46Aa]" for letters without a value, "[-c cipher]" for one with a
// value. The table must know each, with a value where the usage gives one.
TEST(CommandPolicy, TheTableKnowsEveryShortOptionTheSshProgramsList) {
  for (std::string_view name : {"ssh", "scp", "sftp"}) {
    const rules::ProgramRules* program = rules::program_rules(name);
    ASSERT_NE(program, nullptr) << name;
    const std::string path = installed(name);
    if (path.empty()) continue;
    const std::string text = output_of(path + " -\\?");  // an unknown option: the usage
    auto takes_value = [&](char letter) -> std::optional<bool> {
      const size_t at = program->short_options.find(letter);
      if (at == std::string_view::npos) return std::nullopt;
      return at + 1 < program->short_options.size() && program->short_options[at + 1] == ':';
    };
    size_t seen = 0;
    const std::regex flags(R"(\[-([0-9A-Za-z]+)\])"), valued(R"(\[-([0-9A-Za-z]) )");
    for (std::sregex_iterator it(text.begin(), text.end(), flags), end; it != end; ++it) {
      for (char letter : (*it)[1].str()) {
        ++seen;
        EXPECT_EQ(takes_value(letter), std::optional<bool>(false)) << name << " -" << letter;
      }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), valued), end; it != end; ++it) {
      ++seen;
      EXPECT_EQ(takes_value((*it)[1].str()[0]), std::optional<bool>(true)) << name << " -" << (*it)[1].str();
    }
    EXPECT_GT(seen, 10u) << name << ": its usage named no option:\n" << text;
  }
}

// Whether the option `name` (a letter or a long name) of a tool's help
// takes a value: docker's and podman's "--format string", kubectl's
// "--output='':" (a flag shows "=false:" or "=true:"), argparse's
// "--file file" and docopt's "--tail=\"all\"" or "--file FILE". A letter
// takes the value of the long name after it ("-n, --last int"). None when
// the help does not name it.
std::optional<bool> listed_with_value(const std::string& help, std::string_view name) {
  const std::string token = (name.size() == 1 ? "-" : "--") + std::string(name);
  // "--last int", "--output='':", "--file FILE": what follows the spelling.
  auto valued = [](const std::string& part) {
    const size_t cut = part.find_first_of(" =");
    const std::string after = cut == std::string::npos ? std::string() : part.substr(cut);
    return !after.empty() && after != "=false:" && after != "=true:";
  };
  size_t at = 0;
  while (at < help.size()) {
    size_t end = help.find('\n', at);
    if (end == std::string::npos) end = help.size();
    const std::string line = help.substr(at, end - at);
    at = end + 1;
    const size_t first = line.find_first_not_of(' ');
    if (first == 0 || first == std::string::npos || line[first] != '-') continue;
    // The option's spellings come before the description, two spaces on.
    std::vector<std::string> parts;
    const std::string head = line.substr(first, line.find("  ", first) - first);
    for (size_t from = 0; from <= head.size();) {
      size_t comma = head.find(", ", from);
      if (comma == std::string::npos) comma = head.size();
      parts.push_back(head.substr(from, comma - from));
      from = comma + 2;
    }
    for (const std::string& part : parts) {
      const bool same = part.starts_with(token) &&
                        (part.size() == token.size() || part[token.size()] == ' ' || part[token.size()] == '=');
      if (!same) continue;
      return valued(part) || (name.size() == 1 && valued(parts.back()));
    }
  }
  return std::nullopt;
}

// Each option of a record's `list`, with a value or as a flag as `help` gives
// it.
void expect_options_listed(const std::string& help, std::string_view list, const std::string& where) {
  rules::for_each_word(list, [&](std::string_view spec) {
    const rules::ListedOption option = rules::listed_option(spec);
    EXPECT_EQ(listed_with_value(help, option.name), std::optional<bool>(option.takes_value))
        << where << " " << rules::spelled(option.name) << (option.takes_value ? " with a value" : " as a flag");
  });
}

// Runs the installed tool with an empty environment and a home of its own,
// so that nothing of the account's configuration is read or written.
struct HelpReader {
  std::string program;
  std::string home;

  std::pair<int, std::string> help(const std::string& words) const {
    return run_capturing("env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=" + home + " XDG_CONFIG_HOME=" + home +
                         " XDG_RUNTIME_DIR=" + home + " " + program + " " + words);
  }
};

// Every verb of a record under each of its names, and each option of it
// with or without a value, as the installed tool's help gives them.
void expect_verbs_match(const HelpReader& tool, const containers::Verb& verb, const std::string& path,
                        const std::string& parent_help, std::string_view plugins) {
  std::string primary;
  std::string help_of_verb;
  rules::for_each_word(verb.names, [&](std::string_view name) {
    const std::string words = path.empty() ? std::string(name) : path + " " + std::string(name);
    const auto [status, text] = tool.help(words + " --help");
    // A plugin the machine does not have: the tool shows its own help.
    if (path.empty() && rules::in_list(plugins, name) && (status != 0 || text == parent_help)) return;
    // A name the tool does not have shows the help of the verb above it.
    EXPECT_EQ(status, 0) << tool.program << " " << words << ":\n" << text;
    EXPECT_NE(text, parent_help) << tool.program << " " << words << " is not a verb it has";
    if (primary.empty()) {
      primary = words;
      help_of_verb = text;
    }
  });
  if (help_of_verb == parent_help || primary.empty()) return;
  expect_options_listed(help_of_verb, verb.options, tool.program + " " + primary);
  for (const containers::Verb& below : verb.verbs) expect_verbs_match(tool, below, primary, help_of_verb, plugins);
}

// The records against the installed tools (those this machine has): a verb
// or an alias the tool lacks, or an option read with a value where the tool
// takes none or the reverse, fails. A value-taking option read as a flag
// would hand the word after it to the tool as an option, a refused one too.
TEST(CommandPolicy, TheContainerRecordsMatchTheInstalledTools) {
  const std::filesystem::path home = test_support::run_dir() / "tools-home";
  std::filesystem::create_directories(home);
  // One tool a thread: each runs its help some hundred times.
  std::vector<std::future<bool>> tools;
  for (std::string_view program : {"docker", "podman", "nerdctl", "kubectl", "docker-compose", "podman-compose"}) {
    tools.push_back(std::async(std::launch::async, [program, &home] {
      const containers::Tool* tool = containers::container_tool(program);
      EXPECT_NE(tool, nullptr) << program;
      const std::string path = installed(program);
      if (tool == nullptr || path.empty()) return false;
      const HelpReader reader{path, home.string()};
      const auto [status, root_help] = reader.help("--help");
      EXPECT_EQ(status, 0) << program << ":\n" << root_help;
      // kubectl lists its global options apart.
      const std::string globals = program == "kubectl" ? reader.help("options").second : root_help;
      for (std::string_view list : {tool->root.options, tool->root.inherited}) {
        expect_options_listed(globals, list, std::string(program));
      }
      for (const containers::Verb& verb : tool->root.verbs) {
        expect_verbs_match(reader, verb, "", root_help, program == "docker" ? "compose buildx" : "");
      }
      return true;
    }));
  }
  size_t checked = 0;
  for (auto& tool : tools) checked += tool.get() ? 1 : 0;
  std::filesystem::remove_all(home);
  if (checked == 0) GTEST_SKIP() << "none of the tools is installed";
}

}  // namespace
}  // namespace korvane::mcp
