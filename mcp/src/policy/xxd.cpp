// xxd: its own option spellings, and no second operand (the file it
// writes).
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "policy/programs.h"

namespace korvane::mcp::rules {

namespace {

// xxd reads options up to its first operand, each letter with its long
// spellings ("-c 8", "-c8", "-cols 8", "-capitalize"); its second operand is
// the file it writes.
std::optional<std::string> xxd_words(const ProgramRules&, std::span<const std::string_view> arguments) {
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    std::string_view w = arguments[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    if (w.starts_with("--")) w.remove_prefix(1);
    const char letter = w[1];
    static constexpr std::array<std::string_view, 6> kWithValue = {"-cols", "-groupsize", "-len", "-name", "-offset",
                                                                   "-seek"};
    if (std::string_view("cglnos").find(letter) != std::string_view::npos) {
      const bool capitalize = letter == 'c' && w.size() > 2 && std::string_view("-capitalize").starts_with(w);
      const bool spelled_out = std::find(kWithValue.begin(), kWithValue.end(), w) != kWithValue.end();
      if (!capitalize && (w.size() == 2 || spelled_out)) ++i;  // the next word is the value
      continue;
    }
    if (std::string_view("abCEehiprduv").find(letter) == std::string_view::npos) {
      return fmt::format("{} is not an option it knows", arguments[i]);
    }
  }
  if (arguments.size() - std::min(i, arguments.size()) >= 2) return std::string("its second operand is an output file");
  return std::nullopt;
}

}  // namespace

constexpr ProgramRules kXxdRules{
    .name = "xxd",
    .long_options = "ps postscript plain autoskip bits capitalize cols EBCDIC groupsize help include len name "
                    "offset revert seek uppercase version decimal",
    .words = xxd_words,
    .help = "-h",
    .long_mark = "-",
};

}  // namespace korvane::mcp::rules
