// git: its global options, then only the subcommands that read, and none of
// the words that set configuration or start other programs.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "policy/programs.h"
#include "policy/words.h"
#include "text_helpers.h"

namespace korvane::mcp::rules {

namespace {

constexpr Refusal kGitRefused[] = {
    {"c config-env", "sets configuration, which can run programs"},
    {"exec-path", "chooses the programs git runs"},
    {"help", "opens the manual in a viewer"},
    // With safe.bareRepository set to explicit, git uses a bare repository
    // (and runs the programs its configuration names) only when one of
    // these names it.
    {"git-dir bare", "uses the repository it names even when bare, whose configuration can run programs"},
};

// git: the subcommands that only read, and what refuses their arguments.
std::optional<std::string> git_subcommand(const Given& given) {
  if (given.operands.empty()) return std::nullopt;
  const std::string_view command = given.operands.front();
  const std::span<const std::string_view> args(given.operands.begin() + 1, given.operands.end());
  static constexpr std::string_view kReading =
      "status log show diff shortlog describe rev-parse rev-list ls-files ls-tree cat-file blame annotate grep "
      "whatchanged count-objects for-each-ref show-ref show-branch name-rev merge-base cherry version var "
      "check-ignore check-attr diff-tree diff-files diff-index branch tag remote reflog stash";
  if (!in_list(kReading, command)) return fmt::format("{} is not one of the subcommands that only read", command);
  // git turns "SUBCOMMAND --help" into "help SUBCOMMAND", which runs a manual
  // viewer (or the browser help.format names).
  if (!args.empty() && args.front() == "--help") return fmt::format("{} --help opens the manual in a viewer", command);
  // Long options of these subcommands that write a file or run a program,
  // in every abbreviation and extension git takes.
  static constexpr std::array<Refusal, 4> kRefusedLong = {{
      {"output", "writes a file"},
      {"output-directory", "writes files"},
      {"ext-diff", "runs a program"},
      {"open-files-in-pager", "runs a program"},
  }};
  for (std::string_view arg : args) {
    if (!arg.starts_with("--") || arg == "--") continue;
    const std::string_view name = long_option_name(arg);
    for (const Refusal& refused : kRefusedLong) {
      if (!name.empty() && (refused.options.starts_with(name) || name.starts_with(refused.options))) {
        return fmt::format("{} --{} {}", command, refused.options, refused.why);
      }
    }
  }
  // branch and tag list with -l and otherwise take a name to make. Their
  // options that take a value take the next word when no "=" gives one
  // ("--sort -l NAME" sorts by "-l" and makes NAME), and the ref options
  // take it too unless they are last.
  auto only_options = [&](std::string_view allowed) -> std::optional<std::string> {
    static constexpr std::string_view kTakesNext = "--sort --format --contains --no-contains --merged --no-merged "
                                                   "--points-at";
    bool list = false;
    std::vector<std::string_view> names;
    for (size_t k = 0; k < args.size(); ++k) {
      const std::string_view arg = args[k];
      if (!arg.starts_with('-')) {
        names.push_back(arg);
        continue;
      }
      std::string_view name = arg.substr(0, arg.find('='));
      // tag's -n takes its line count attached ("-n5").
      if (name.size() > 2 && name.starts_with("-n") && std::all_of(name.begin() + 2, name.end(), is_ascii_digit)) {
        name = "-n";
      }
      if (!in_list(allowed, name)) {
        return fmt::format("{} {} changes the repository or is not an option it knows", command, arg);
      }
      list = list || name == "-l" || name == "--list";
      if (in_list(kTakesNext, name) && name.size() == arg.size()) ++k;
    }
    if (!list && !names.empty()) return fmt::format("{} with a name changes the repository (list with -l)", command);
    return std::nullopt;
  };
  if (command == "branch") {
    return only_options(
        "-a --all -r --remotes -v -vv --verbose -l --list --contains --no-contains --merged --no-merged --points-at "
        "--sort --format --color --no-color --column --no-column --show-current --abbrev --no-abbrev -i "
        "--ignore-case -q --quiet");
  }
  if (command == "tag") {
    return only_options(
        "-l --list -n --contains --no-contains --merged --no-merged --points-at --sort --format --color --column "
        "--no-column -i --ignore-case");
  }
  const std::string_view first = args.empty() ? std::string_view() : args.front();
  // git remote takes -v, --verbose and --no-verbose (by any prefix, "-vv"
  // too) before its subcommand; "remote show" asks the remote itself.
  if (command == "remote") {
    auto verbosity = [](std::string_view arg) {
      if (arg.size() > 1 && arg[0] == '-' && arg.find_first_not_of('v', 1) == std::string_view::npos) return true;
      const std::string_view name = arg.substr(std::min<size_t>(2, arg.size()));
      return arg.starts_with("--") && !name.empty() &&
             (std::string_view("verbose").starts_with(name) || std::string_view("no-verbose").starts_with(name));
    };
    auto subcommand = std::find_if_not(args.begin(), args.end(), verbosity);
    if (subcommand != args.end() && *subcommand != "get-url") {
      return fmt::format("remote {} changes the repository's remotes or reaches them", *subcommand);
    }
  }
  if (command == "reflog" && (first == "expire" || first == "delete")) {
    return fmt::format("reflog {} removes entries", first);
  }
  if (command == "stash" && first != "list" && first != "show") {
    return std::string("stash other than list and show changes the work tree");
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 14> kGitDeniedWords = {
    "-c",   "-x",         "config",     "bisect",    "daemon",      "difftool",     "instaweb",
    "mergetool", "submodule", "credential", "send-email", "filter-repo", "web--browse", "filter-branch",
};
constexpr std::array<std::string_view, 3> kGitDeniedPrefixes = {"--open-files-in-pager", "--extcmd", "--tool"};

// git grep's -O runs the program named after it on the matching files,
// also at the end of a cluster ("-iOrm"); log's -O only reads a file, but
// the two are not told apart here.
bool denied(std::string_view arg) {
  return contains(kGitDeniedWords, arg) || starts_with_any(arg, kGitDeniedPrefixes) ||
         (is_short_option(arg) && has_any_of(arg, "O"));
}

}  // namespace

constexpr ProgramRules kGitRules{
    .name = "git",
    .short_options = "C:c:pP",
    .long_options = "bare config-env= exec-path[=] git-dir= work-tree= namespace= super-prefix= html-path "
                    "info-path man-path no-pager paginate no-replace-objects literal-pathspecs glob-pathspecs "
                    "noglob-pathspecs icase-pathspecs no-optional-locks list-cmds= version help",
    .refused = kGitRefused,
    .check = git_subcommand,
    .parsing = Parsing::GetoptInOrder,
};

constexpr DeniedWords kGitDenials{.programs = "git", .argument = denied};

}  // namespace korvane::mcp::rules
