// ps: it only reads; its many option styles are taken as they come.
#include <fmt/format.h>

#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

// ps only reads; its many option styles ("aux", "-ef", "--sort=x") are
// taken as they come, its long options by their full names.
std::optional<std::string> ps_words(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  for (std::string_view w : arguments) {
    if (!w.starts_with("--") || w == "--") continue;
    std::string_view name = long_option_name(w);
    if (!classifies(rules, name)) return fmt::format("--{} is not an option it knows", name);
  }
  return std::nullopt;
}

}  // namespace

constexpr ProgramRules kPsRules{
    .name = "ps",
    .long_options = "deselect Group= group= pid= ppid= quick-pid= sid= tty= user= User= forest format= context "
                    "headers no-headers cols= columns= width= rows= lines= sort= cumulative info help version",
    .words = ps_words,
    .help = "--help all",
};

}  // namespace korvane::mcp::rules
