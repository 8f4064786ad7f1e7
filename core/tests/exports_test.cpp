// The shared library exports exactly what korvane_core.h declares.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

std::set<std::string> declared_exports() {
  std::ifstream in(KORVANE_PUBLIC_HEADER);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::set<std::string> names;
  // Group 1 captures any name with one of these prefixes directly followed by an opening
  // parenthesis, so each declaration counts once whatever its return type.
  std::regex decl(R"(\b((?:wire_korvane_|store_dart_post_cobject|korvane_release_)\w*)\s*\()");
  for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

std::set<std::string> exported_symbols() {
  std::string cmd = std::string("nm -D --defined-only ") + KORVANE_SHARED_LIBRARY;
  std::set<std::string> names;
  FILE* pipe = popen(cmd.c_str(), "r");
  char line[1024];
  // Each nm line reads address, type letter, name; only T, D and B symbols count. If popen fails,
  // nothing is read and every declared name is reported missing.
  while (pipe && fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string addr, type, name;
    if (fields >> addr >> type >> name && (type == "T" || type == "D" || type == "B")) names.insert(name);
  }
  if (pipe) pclose(pipe);
  return names;
}

// Needs 20 or more names from the header; with fewer (an unreadable header yields none), the test
// stops here rather than reporting every export as stray.
TEST(Exports, SharedLibraryExportsExactlyThePublicHeader) {
  auto declared = declared_exports();
  auto exported = exported_symbols();
  ASSERT_GT(declared.size(), 20u);
  for (const auto& name : declared) EXPECT_TRUE(exported.count(name)) << "missing export " << name;
  for (const auto& name : exported) {
    // The toolchain's own section markers are not ours.
    if (name.starts_with("_init") || name.starts_with("_fini") || name.starts_with("_edata") ||
        name.starts_with("_end") || name.starts_with("__bss"))
      continue;
    EXPECT_TRUE(declared.count(name)) << "stray export " << name;
  }
}

}  // namespace
