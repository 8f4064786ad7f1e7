// Host command policy: the table of programs held to the installed programs
// and their help.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "policy/program_rules.h"

namespace korvane::mcp {
namespace {

// The installed program of that name, or an empty path.
std::string installed(std::string_view name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
    const std::string path = dir + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// What `command` prints on both of its outputs.
std::string output_of(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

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

}  // namespace
}  // namespace korvane::mcp
