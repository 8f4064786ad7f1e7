// ip: its options and objects as ip reads them, and only their reading
// verbs.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

// ip takes a word for a name when the word is a non-empty prefix of it.
bool ip_matches(std::string_view word, std::string_view name) { return !word.empty() && name.starts_with(word); }

// The option ip reads `word` as ("-" and "--" included), as ip 6.1 tries
// them in order: most by any prefix ("-" is -loops), -4 -6 -0 -M -B whole,
// and -color also with "=" and a value ("-=" is -color); none when ip
// refuses it.
std::optional<std::string_view> ip_option(std::string_view word) {
  static constexpr auto kOptions = std::to_array<std::string_view>({
      "-loops",   "-family", "-4",      "-6",   "-0",      "-M",      "-B",       "-human", "-human-readable", "-iec",
      "-stats",   "-statistics", "-details", "-resolve", "-oneline", "-timestamp", "-tshort", "-Version", "-force",
      "-batch",   "-brief",  "-json",   "-pretty", "-rcvbuf", "-color", "-help",   "-netns",  "-Numeric", "-all",
      "-echo"});
  if (word.starts_with("--")) word.remove_prefix(1);
  for (std::string_view option : kOptions) {
    const bool whole_only = option.size() == 2;
    if (whole_only ? word == option
                   : ip_matches(option == "-color" ? word.substr(0, word.find('=')) : word, option)) {
      return option;
    }
  }
  return std::nullopt;
}

// ip [OPTIONS] OBJECT [VERB ARGUMENTS]: options and objects as ip reads
// them; only the reading verbs (or none) pass.
std::optional<std::string> ip_words(const ProgramRules&, std::span<const std::string_view> arguments) {
  size_t i = 0;
  for (; i < arguments.size(); ++i) {
    const std::string_view w = arguments[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (!w.starts_with('-')) break;
    const std::optional<std::string_view> option = ip_option(w);
    if (!option) return fmt::format("{} is not an option it knows", w);
    if (*option == "-force" || *option == "-batch") {
      return fmt::format("{} ({}) runs the commands of a file", w, *option);
    }
    if (in_list("-loops -family -rcvbuf -netns", *option)) ++i;
  }
  if (i >= arguments.size()) return std::nullopt;  // "ip -s": usage
  // The objects in ip's order of matching.
  static constexpr auto kObjects = std::to_array<std::string_view>({
      "address", "addrlabel", "maddress", "route",  "rule",   "neighbor", "neighbour", "ntable", "ntbl",
      "link",    "l2tp",      "fou",      "ila",    "macsec", "tunnel",   "tunl",      "tuntap", "tap",
      "token",   "tcpmetrics", "tcp_metrics", "monitor", "xfrm", "mroute", "mrule",    "netns",  "netconf",
      "vrf",     "sr",        "nexthop",  "mptcp",  "ioam",   "stats",    "help"});
  const std::string_view word = arguments[i];
  auto object =
      std::find_if(kObjects.begin(), kObjects.end(), [&](std::string_view o) { return ip_matches(word, o); });
  if (object == kObjects.end()) return std::nullopt;  // ip refuses it
  if (in_list("xfrm sr mptcp ioam l2tp fou ila macsec", *object)) {
    return fmt::format("{} is not an object whose reading forms it knows", *object);
  }
  // The object alone lists it; the monitor only watches.
  if (i + 1 >= arguments.size() || *object == "monitor") return std::nullopt;
  std::string_view verb = arguments[i + 1];
  const std::string_view reading = *object == "netns" ? "list list-id identify pids" : "show list lst ls get";
  if (in_list(reading, verb)) return std::nullopt;
  return fmt::format("{} {} is not one of its reading forms ({})", *object, verb, reading);
}

}  // namespace

constexpr ProgramRules kIpRules{
    .name = "ip",
    .long_options = "loops family human human-readable iec stats statistics details resolve oneline timestamp "
                    "tshort Version force batch brief json pretty rcvbuf color help netns Numeric all echo",
    .words = ip_words,
    .help = "help",
    .long_mark = "-",
};

}  // namespace korvane::mcp::rules
