// find: its leading options, paths and an expression of primaries that
// neither run programs nor write files.
#include <fmt/format.h>

#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

constexpr Refusal kFindRefused[] = {
    {"exec execdir ok okdir", "runs a program"},
    {"delete", "removes files"},
    {"fprint fprint0 fprintf fls", "writes a file"},
};

// find: leading -H -L -P -D X -On, then paths, then an expression whose
// primaries each take a known number of words.
std::optional<std::string> find_words(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  size_t i = 0;
  while (i < arguments.size()) {
    std::string_view w = arguments[i];
    if (w == "-H" || w == "-L" || w == "-P" || (w.starts_with("-O") && w.size() > 2)) {
      ++i;
    } else if (w == "-D") {
      i += 2;
    } else {
      break;
    }
  }
  static constexpr std::string_view kOneValue =
      "-amin -anewer -atime -cmin -cnewer -context -ctime -fstype -gid -group -ilname -iname -inum -ipath -iregex "
      "-iwholename -links -lname -mmin -mtime -name -newer -path -perm -regex -samefile -size -type -uid -used -user "
      "-wholename -xtype -maxdepth -mindepth -regextype -files0-from -printf";
  for (; i < arguments.size(); ++i) {
    std::string_view w = arguments[i];
    if (w.size() < 2 || w[0] != '-') continue;  // a path, an operator or a stray word find rejects
    const std::string_view name = w.substr(w.starts_with("--") ? 2 : 1);
    for (const Refusal& r : rules.refused) {
      if (in_list(r.options, name)) return fmt::format("{} {}", w, r.why);
    }
    // -newerXY compares with another file's time: one value.
    const bool newer_xy = name.size() == 7 && name.starts_with("newer") &&
                          std::string_view("aBcmt").find(name[5]) != std::string_view::npos &&
                          std::string_view("aBcmt").find(name[6]) != std::string_view::npos;
    if (newer_xy || in_list(kOneValue, w)) {
      ++i;
    } else if (!classifies(rules, name)) {
      return fmt::format("{} is not a primary it knows", w);
    }
  }
  return std::nullopt;
}

}  // namespace

constexpr ProgramRules kFindRules{
    .name = "find",
    .long_options = "H L P D O help version daystart follow nowarn regextype warn depth files0-from maxdepth "
                    "mindepth mount noleaf xdev ignore_readdir_race noignore_readdir_race amin anewer atime cmin "
                    "cnewer context ctime empty false fstype gid group ilname iname inum ipath iregex iwholename "
                    "links lname mmin mtime name newer nouser nogroup path perm regex readable writable "
                    "executable wholename samefile size true type uid used user xtype print print0 printf ls "
                    "prune quit a o and or not d",
    .refused = kFindRefused,
    .words = find_words,
    .long_mark = "-",
};

}  // namespace korvane::mcp::rules
