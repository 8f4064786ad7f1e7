#include "program_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "text_helpers.h"

namespace korvane::mcp::rules {

bool in_list(std::string_view list, std::string_view word) {
  bool found = false;
  for_each_word(list, [&](std::string_view w) { found = found || w == word; });
  return found;
}

std::string spelled(std::string_view name) { return (name.size() == 1 ? "-" : "--") + std::string(name); }

namespace {

enum class Value { None, Required, Optional };

struct LongOption {
  std::string_view name;
  Value value;
};

LongOption long_option(std::string_view spec) {
  if (spec.ends_with("[=]")) return {spec.substr(0, spec.size() - 3), Value::Optional};
  if (spec.ends_with('=')) return {spec.substr(0, spec.size() - 1), Value::Required};
  return {spec, Value::None};
}

const Refusal* refusal_for(const ProgramRules& rules, std::string_view name) {
  for (const Refusal& r : rules.refused) {
    if (in_list(r.options, name)) return &r;
  }
  return nullptr;
}

std::string refused_text(std::string_view name, const Refusal& r) { return spelled(name) + " " + std::string(r.why); }

// The options and operands of `arguments`, as the program's own parser reads
// them, or why they are refused.
class OptionReader {
 public:
  OptionReader(const ProgramRules& rules, std::span<const std::string_view> arguments)
      : rules_(rules), args_(arguments) {}

  std::optional<std::string> read(Given& given) {
    // Operands after which no option is read any more.
    size_t operands_left = rules_.parsing == Parsing::GetoptInOrder             ? 1
                           : rules_.parsing == Parsing::GetoptAfterFirstOperand ? 2
                                                                                : 0;
    auto rest_are_operands = [&](size_t from) {
      given.operands.insert(given.operands.end(), args_.begin() + static_cast<std::ptrdiff_t>(from), args_.end());
    };
    for (size_t i = 0; i < args_.size(); ++i) {
      std::string_view w = args_[i];
      if (w == "--") {
        rest_are_operands(i + 1);
        break;
      }
      if (w.size() < 2 || w[0] != '-') {
        if (operands_left == 1) {
          rest_are_operands(i);
          break;
        }
        given.operands.push_back(w);
        if (operands_left > 1) --operands_left;
        continue;
      }
      auto refused = w.starts_with("--") ? read_long(w.substr(2), i, given) : read_short(w.substr(1), i, given);
      if (refused) return refused;
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string_view> next_word(size_t& i) {
    if (i + 1 >= args_.size()) return std::nullopt;
    return args_[++i];
  }

  std::optional<std::string> read_long(std::string_view word, size_t& i, Given& given) {
    const size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    // An exact name, or else every name it abbreviates: getopt takes a
    // unique one and fails on several, so any refused one refuses it.
    std::vector<LongOption> matches;
    for_each_word(rules_.long_options, [&](std::string_view spec) {
      LongOption o = long_option(spec);
      if (o.name == name) {
        matches.assign(1, o);
      } else if (o.name.starts_with(name) && rules_.parsing != Parsing::NextWordValues &&
                 !(matches.size() == 1 && matches[0].name == name)) {
        matches.push_back(o);
      }
    });
    // Refused names count even where the list leaves them out.
    for (const Refusal& r : rules_.refused) {
      for_each_word(r.options, [&](std::string_view refused) {
        const bool listed =
            std::any_of(matches.begin(), matches.end(), [&](const LongOption& m) { return m.name == refused; });
        const bool exact = matches.size() == 1 && matches[0].name == name;
        const bool candidate =
            refused == name || (!exact && refused.starts_with(name) && rules_.parsing != Parsing::NextWordValues);
        if (refused.size() > 1 && candidate && !listed) matches.push_back({refused, Value::None});
      });
    }
    if (matches.empty()) return fmt::format("{} is not an option it knows", spelled(name.empty() ? "-" : name));
    for (const LongOption& o : matches) {
      if (const Refusal* r = refusal_for(rules_, o.name)) return refused_text(o.name, *r);
    }
    const LongOption& o = matches.front();
    const bool agree =
        std::all_of(matches.begin(), matches.end(), [&](const LongOption& m) { return m.value == o.value; });
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) {
      value = word.substr(eq + 1);
    } else if (agree && o.value == Value::Required) {
      value = next_word(i);
    }
    given.options.push_back({o.name, value});
    return std::nullopt;
  }

  std::optional<std::string> read_short(std::string_view cluster, size_t& i, Given& given) {
    const std::string_view letters = rules_.short_options;
    for (size_t k = 0; k < cluster.size(); ++k) {
      const char c = cluster[k];
      const std::string_view name = cluster.substr(k, 1);
      if (const Refusal* r = refusal_for(rules_, name)) return refused_text(name, *r);
      const size_t at = c == ':' ? std::string_view::npos : letters.find(c);
      if (at == std::string_view::npos) return fmt::format("-{} is not an option it knows", c);
      const bool takes = at + 1 < letters.size() && letters[at + 1] == ':';
      const bool optional = takes && at + 2 < letters.size() && letters[at + 2] == ':';
      if (!takes) {
        given.options.push_back({name, std::nullopt});
        continue;
      }
      if (rules_.parsing == Parsing::NextWordValues) {
        given.options.push_back({name, next_word(i)});
        continue;
      }
      std::optional<std::string_view> value;
      if (k + 1 < cluster.size()) {
        value = cluster.substr(k + 1);
      } else if (!optional) {
        value = next_word(i);
      }
      given.options.push_back({name, value});
      return std::nullopt;
    }
    return std::nullopt;
  }

  const ProgramRules& rules_;
  std::span<const std::string_view> args_;
};

}  // namespace

const GivenOption* Given::option(std::string_view names) const {
  for (const GivenOption& o : options) {
    if (in_list(names, o.name)) return &o;
  }
  return nullptr;
}


namespace {

// ---- operands, subcommands and values ----

std::optional<std::string> second_operand_is_output(const Given& given) {
  if (given.operands.size() >= 2) return std::string("its second operand is an output file");
  return std::nullopt;
}

std::optional<std::string> date_operands(const Given& given) {
  for (std::string_view operand : given.operands) {
    if (!operand.starts_with('+')) return std::string("an operand other than +FORMAT sets the clock");
  }
  return std::nullopt;
}

std::optional<std::string> hostname_operands(const Given& given) {
  if (!given.operands.empty()) return std::string("an operand sets the host name");
  return std::nullopt;
}

// The verb of a tool with subcommands must be one that only reads; none at
// all is the tool's status or listing.
std::optional<std::string> reading_verb(const Given& given, std::string_view reading, std::string_view tool) {
  if (given.operands.empty() || in_list(reading, given.operands.front())) return std::nullopt;
  return fmt::format("{} is not one of its reading subcommands ({})", given.operands.front(), tool);
}

std::optional<std::string> systemctl_verbs(const Given& given) {
  return reading_verb(given,
                      "status show cat list-units list-sockets list-timers list-jobs list-unit-files "
                      "list-dependencies list-automounts list-paths list-machines is-active is-failed is-enabled "
                      "is-system-running get-default show-environment",
                      "status, show, cat, list-*, is-*, get-default, show-environment");
}

std::optional<std::string> timedatectl_verbs(const Given& given) {
  return reading_verb(given, "status show list-timezones timesync-status show-timesync",
                      "status, show, list-timezones, timesync-status, show-timesync");
}

// hostnamectl's hostname, icon-name, chassis, deployment and location read
// the value without an operand and set it with one.
std::optional<std::string> hostnamectl_verbs(const Given& given) {
  if (auto refused = reading_verb(given, "status hostname icon-name chassis deployment location",
                                  "status, and hostname, icon-name, chassis, deployment, location without a value")) {
    return refused;
  }
  if (given.operands.size() > 1) return fmt::format("{} with a value sets it", given.operands.front());
  return std::nullopt;
}

// tar reads archives here: it lists them (-t), compares them (-d) or
// extracts to standard output (-x with -O); an archive named HOST:PATH is
// reached through a remote shell unless --force-local.
std::optional<std::string> tar_modes(const Given& given) {
  if (given.has("x extract get") && !given.has("O to-stdout")) {
    return std::string("-x without -O writes the archive's files");
  }
  if (!given.has("t list d diff compare x extract get")) {
    return std::string("only listing (-t), comparing (-d) and extracting to standard output (-x -O) read only");
  }
  for (const GivenOption& o : given.options) {
    if (!in_list("f file", o.name) || !o.value || given.has("force-local")) continue;
    const size_t colon = o.value->find(':');
    if (colon != std::string_view::npos && o.value->substr(0, colon).find('/') == std::string_view::npos) {
      return fmt::format("the archive {} is on another host, reached through a remote shell", *o.value);
    }
  }
  return std::nullopt;
}

// The scheme curl reads in `url`, lowercased: letters, digits, "+", "-" and
// "." after a letter, then ":" and one or more slashes ("gopher:/h",
// "FILE:////etc/x"); none when the URL has none ("host:8080/x").
std::optional<std::string> url_scheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(url[0])) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  const bool scheme_bytes = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!scheme_bytes || url.substr(colon + 1, 1) != "/") return std::nullopt;
  return ascii_lower(scheme);
}

// `text` with each %XX escape decoded, as curl decodes a host name; a "%"
// that no two hex digits follow stays as it is.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (is_ascii_digit(c)) return c - '0';
    const char lower = ascii_lower(c);
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// curl may reach web servers; other schemes reach local services that speak
// other protocols (gopher and dict write raw bytes to any port) or write
// files (file with -T). Without a scheme curl guesses one from the first
// label of the host name, after any user name ("u@dict.x" is dict), once it
// has decoded the name's %-escapes ("dict%2ex" is dict too).
std::optional<std::string> curl_urls(const Given& given) {
  auto refused = [](std::string_view url) -> std::optional<std::string> {
    if (const std::optional<std::string> scheme = url_scheme(url)) {
      if (*scheme == "http" || *scheme == "https") return std::nullopt;
      return fmt::format("the URL {} is not http or https", url);
    }
    const std::string authority = ascii_lower(percent_decoded(url.substr(0, url.find_first_of("/?#"))));
    static constexpr std::array<std::string_view, 6> kGuessed = {"ftp.", "dict.", "ldap.", "imap.", "smtp.", "pop3."};
    for (size_t host = 0; host != std::string::npos; host = authority.find('@', host)) {
      if (authority[host] == '@') ++host;
      const std::string_view name = std::string_view(authority).substr(host);
      if (std::any_of(kGuessed.begin(), kGuessed.end(), [&](std::string_view p) { return name.starts_with(p); })) {
        return fmt::format("the URL {} is not http or https", url);
      }
    }
    return std::nullopt;
  };
  for (std::string_view operand : given.operands) {
    if (auto r = refused(operand)) return r;
  }
  for (const GivenOption& o : given.options) {
    if (o.name != "url" || !o.value) continue;
    if (auto r = refused(*o.value)) return r;
  }
  return std::nullopt;
}

// ---- programs whose words follow no option grammar ----

std::optional<std::string> options_then_check(const ProgramRules& rules, std::span<const std::string_view> arguments);

// tar's first word without "-" is a cluster of options whose values are the
// words after it, in order ("tvf a.tar"): read as "-t -v -f a.tar".
std::optional<std::string> tar_words(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  if (arguments.empty() || arguments.front().starts_with('-')) return options_then_check(rules, arguments);
  std::vector<std::string> letters;
  const std::string_view cluster = arguments.front();
  size_t next = 1;
  letters.reserve(cluster.size());
  for (char c : cluster) letters.push_back(std::string("-") + c);
  std::vector<std::string_view> rewritten;
  for (size_t k = 0; k < cluster.size(); ++k) {
    rewritten.push_back(letters[k]);
    const size_t at = cluster[k] == ':' ? std::string_view::npos : rules.short_options.find(cluster[k]);
    const bool takes = at != std::string_view::npos && at + 1 < rules.short_options.size() &&
                       rules.short_options[at + 1] == ':';
    if (takes && next < arguments.size()) rewritten.push_back(arguments[next++]);
  }
  rewritten.insert(rewritten.end(), arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return options_then_check(rules, rewritten);
}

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

// ps only reads; its many option styles ("aux", "-ef", "--sort=x") are
// taken as they come, its long options by their full names.
std::optional<std::string> ps_words(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  for (std::string_view w : arguments) {
    if (!w.starts_with("--") || w == "--") continue;
    std::string_view name = w.substr(2, w.find('=') == std::string_view::npos ? w.npos : w.find('=') - 2);
    if (!classifies(rules, name)) return fmt::format("--{} is not an option it knows", name);
  }
  return std::nullopt;
}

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

std::optional<std::string> options_then_check(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  Given given;
  if (auto refused = OptionReader(rules, arguments).read(given)) return refused;
  return rules.check ? rules.check(given) : std::nullopt;
}

// ---- the table ----

constexpr Refusal kSortRefused[] = {
    {"o output", "writes its output to a file"},
    {"compress-program", "runs a program"},
};
constexpr Refusal kShufRefused[] = {{"o output", "writes its output to a file"}};
constexpr Refusal kDateRefused[] = {{"s set", "sets the clock"}};
constexpr Refusal kHostnameRefused[] = {
    {"F file", "sets the host name from a file"},
    {"b boot", "sets the host name"},
};
constexpr Refusal kTreeRefused[] = {
    {"o", "writes its output to a file"},
    {"R", "writes 00Tree.html into every directory"},
};
constexpr Refusal kFileRefused[] = {
    {"C compile", "writes a compiled magic file"},
    {"p preserve-date", "sets the files' times"},
};
constexpr Refusal kSsRefused[] = {
    {"K kill", "closes sockets"},
    {"D diag", "writes a dump to a file"},
};
constexpr Refusal kDmesgRefused[] = {
    {"C clear c read-clear", "clears the kernel's log"},
    {"D console-off E console-on n console-level", "changes what the kernel prints on the console"},
};
constexpr Refusal kJournalctlRefused[] = {
    {"M machine", "reaches a container"},
    {"cursor-file", "writes the cursor to a file"},
    {"vacuum-size vacuum-files vacuum-time rotate flush sync relinquish-var smart-relinquish-var",
     "changes the journal's files"},
    {"setup-keys", "writes sealing keys"},
    {"update-catalog", "writes the message catalogue"},
};
constexpr Refusal kSystemdRefused[] = {
    {"H host", "reaches another host through ssh"},
    {"M machine", "reaches a container"},
};
constexpr Refusal kTarRefused[] = {
    {"c create r append u update A catenate concatenate delete", "writes an archive"},
    {"F info-script new-volume-script to-command I use-compress-program rsh-command rmt-command "
     "checkpoint-action",
     "runs a program"},
    {"index-file volno-file g listed-incremental", "writes a file"},
    {"remove-files", "removes files"},
    {"M multi-volume w interactive confirmation", "asks on the terminal"},
};
constexpr Refusal kCurlRefused[] = {
    {"o output O remote-name remote-name-all output-dir create-dirs D dump-header c cookie-jar trace trace-ascii "
     "stderr libcurl etag-save hsts alt-svc",
     "writes a file"},
    {"T upload-file", "uploads a file, which a file:// URL writes"},
    {"K config", "reads options from a file"},
    {"engine", "loads a crypto engine's code"},
    {"unix-socket abstract-unix-socket", "reaches a local socket"},
    {"proto-default", "makes URLs without a scheme reach other protocols than http"},
    {"proto-redir", "lets followed redirects reach other protocols than http"},
};
// ssh, scp and sftp pass ssh's options on: -o sets any of them (ProxyCommand,
// LocalCommand, KnownHostsCommand, Match exec and PKCS11Provider run or load
// programs) and -F reads them from a file. scp and sftp run ssh, and the
// server at the other end, as programs they can be told.
constexpr Refusal kSetsSshOptions{"o", "sets ssh options, which can name programs to run"};
constexpr Refusal kReadsSshOptions{"F", "reads ssh options from a file, which can name programs to run"};
constexpr Refusal kNamesItsSsh{"S", "runs the program it names in place of ssh"};
constexpr Refusal kNamesItsServer{"D", "runs the program it names as the server"};
constexpr Refusal kForwardsTheAgent{"A", "forwards the agent, whose keys then sign for the other host"};
constexpr Refusal kSshRefused[] = {
    kSetsSshOptions,
    kReadsSshOptions,
    {"I", "loads a PKCS#11 library, which runs its code"},
    {"E", "appends its log to a file"},
    {"L R D w W", "opens a forward (a listening port, a tunnel device or a connection from the host)"},
    kForwardsTheAgent,
    {"X Y", "forwards the X display"},
    {"M S O", "makes or commands a shared connection's control socket"},
};
constexpr Refusal kScpRefused[] = {kSetsSshOptions, kReadsSshOptions, kNamesItsSsh, kNamesItsServer,
                                   kForwardsTheAgent};
constexpr Refusal kSftpRefused[] = {
    kSetsSshOptions,
    kReadsSshOptions,
    kNamesItsSsh,
    kNamesItsServer,
    kForwardsTheAgent,
    {"b", "runs the commands of a file, whose ! runs programs"},
};
constexpr Refusal kGitRefused[] = {
    {"c config-env", "sets configuration, which can run programs"},
    {"exec-path", "chooses the programs git runs"},
    {"help", "opens the manual in a viewer"},
};
constexpr Refusal kFindRefused[] = {
    {"exec execdir ok okdir", "runs a program"},
    {"delete", "removes files"},
    {"fprint fprint0 fprintf fls", "writes a file"},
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
    const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? arg.npos : arg.find('=') - 2);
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
      const std::string_view name = arg.substr(0, arg.find('='));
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

constexpr ProgramRules kPrograms[] = {
    {.name = "ls",
     .short_options = "abcdfghiklmnopqrstuvw:xABCDFGHI:LNQRST:UXZ1",
     .long_options = "all almost-all author block-size= classify[=] color[=] context dereference "
                     "dereference-command-line dereference-command-line-symlink-to-dir directory dired escape "
                     "file-type format= full-time group-directories-first help hide-control-chars hide= "
                     "human-readable hyperlink[=] ignore-backups ignore= indicator-style= inode kibibytes literal "
                     "no-group numeric-uid-gid quote-name quoting-style= recursive reverse show-control-chars si "
                     "size sort= tabsize= time= time-style= version width= zero"},
    {.name = "cat",
     .short_options = "benstuvAET",
     .long_options = "number-nonblank number squeeze-blank show-nonprinting show-ends show-tabs show-all help "
                     "version"},
    {.name = "head",
     .short_options = "c:n:qvz0123456789",
     .long_options = "bytes= lines= quiet silent verbose zero-terminated presume-input-pipe help version"},
    {.name = "tail",
     .short_options = "c:n:fFqs:vz0123456789",
     .long_options = "bytes= follow[=] retry lines= max-unchanged-stats= pid= quiet silent sleep-interval= "
                     "verbose zero-terminated presume-input-pipe debug help version"},
    {.name = "grep",
     .short_options = "0123456789A:B:C:D:EFGHILPTUVX:Zabcd:e:f:hilm:noqRrsuvwxyz",
     .long_options = "after-context= before-context= context= basic-regexp extended-regexp fixed-strings "
                     "perl-regexp regexp= file= ignore-case no-ignore-case word-regexp line-regexp null-data "
                     "no-messages invert-match version help max-count= byte-offset line-number line-buffered "
                     "with-filename no-filename label= only-matching quiet silent binary-files= text "
                     "directories= devices= recursive dereference-recursive include= exclude= exclude-from= "
                     "exclude-dir= files-without-match files-with-matches count initial-tab null "
                     "group-separator= no-group-separator color[=] colour[=] binary"},
    {.name = "find",
     .long_options = "H L P D O help version daystart follow nowarn regextype warn depth files0-from maxdepth "
                     "mindepth mount noleaf xdev ignore_readdir_race noignore_readdir_race amin anewer atime cmin "
                     "cnewer context ctime empty false fstype gid group ilname iname inum ipath iregex iwholename "
                     "links lname mmin mtime name newer nouser nogroup path perm regex readable writable "
                     "executable wholename samefile size true type uid used user xtype print print0 printf ls "
                     "prune quit a o and or not d",
     .refused = kFindRefused,
     .words = find_words,
     .long_mark = "-"},
    {.name = "wc",
     .short_options = "clLmw",
     .long_options = "bytes chars lines files0-from= max-line-length words help version"},
    {.name = "df",
     .short_options = "aB:iF:hHklmPTt:vx:",
     .long_options = "all block-size= inodes human-readable si local no-sync output[=] portability print-type "
                     "sync total type= exclude-type= help version"},
    {.name = "du",
     .short_options = "0abd:chHklmst:xB:DLPSX:",
     .long_options = "files0-from= null all apparent-size block-size= bytes total dereference-args max-depth= "
                     "summarize human-readable inodes dereference count-links no-dereference separate-dirs si "
                     "threshold= time[=] time-style= exclude-from= exclude= one-file-system help version"},
    {.name = "ps",
     .long_options = "deselect Group= group= pid= ppid= quick-pid= sid= tty= user= User= forest format= context "
                     "headers no-headers cols= columns= width= rows= lines= sort= cumulative info help version",
     .words = ps_words,
     .help = "--help all"},
    {.name = "uptime", .short_options = "hpsV", .long_options = "help pretty since version"},
    {.name = "free",
     .short_options = "bkmgThlLtvc:ws:VC",
     .long_options = "bytes kilo mega giga tera peta kibi mebi gibi tebi pebi human si lohi line total committed "
                     "seconds= count= wide help version"},
    {.name = "journalctl",
     // Digits: "-b -1" and "-n -5" give a boot or a count as the next word.
     .short_options = "0123456789hefo:aln::qmb::kD:p:g:c:S:U:t:u:NF:xrM:",
     .long_options = "system user machine= merge directory= file= root= image= namespace= since= until= cursor= "
                     "after-cursor= cursor-file= boot[=] unit= user-unit= identifier= priority= facility= grep= "
                     "case-sensitive[=] dmesg output= output-fields= lines[=] reverse show-cursor utc catalog "
                     "no-hostname no-full full all follow no-tail quiet no-pager pager-end interval= verify-key= "
                     "force setup-keys help version fields field= list-boots disk-usage vacuum-size= "
                     "vacuum-files= vacuum-time= verify sync relinquish-var smart-relinquish-var flush rotate "
                     "header list-catalog dump-catalog update-catalog",
     .refused = kJournalctlRefused},
    {.name = "systemctl",
     .short_options = "ht:p:P:alqfs:H:M:n:o:iTr",
     .long_options = "help version system user host= machine= type= state= failed property= value all full "
                     "recursive reverse with-dependencies job-mode= show-transaction show-types "
                     "check-inhibitors= kill-whom= signal= what= now dry-run quiet wait no-block no-wall "
                     "no-reload legend= no-pager no-ask-password global runtime force preset-mode= root= image= "
                     "lines= output= firmware-setup boot-loader-menu= boot-loader-entry= plain timestamp= "
                     "read-only mkdir marked",
     .refused = kSystemdRefused,
     .check = systemctl_verbs},
    {.name = "git",
     .short_options = "C:c:pP",
     .long_options = "bare config-env= exec-path[=] git-dir= work-tree= namespace= super-prefix= html-path "
                     "info-path man-path no-pager paginate no-replace-objects literal-pathspecs glob-pathspecs "
                     "noglob-pathspecs icase-pathspecs no-optional-locks list-cmds= version help",
     .refused = kGitRefused,
     .check = git_subcommand,
     .parsing = Parsing::GetoptInOrder},
    {.name = "ip",
     .long_options = "loops family human human-readable iec stats statistics details resolve oneline timestamp "
                     "tshort Version force batch brief json pretty rcvbuf color help netns Numeric all echo",
     .words = ip_words,
     .help = "help",
     .long_mark = "-"},
    {.name = "ss",
     .short_options = "dhaletuwxnro460spTbEf:mMiA:D:F:vVzZN:KHSO",
     .long_options = "help version numeric resolve all listening options extended memory processes threads info "
                     "tipcinfo summary tos cgroup bpf events context contexts net= ipv4 ipv6 packet tcp mptcp "
                     "sctp udp dccp raw unix tipc vsock xdp family= kill no-header oneline inet-sockopt query= "
                     "socket= diag= filter=",
     .refused = kSsRefused},
    {.name = "date",
     .short_options = "d:f:I::r:Rs:u",
     .long_options = "date= debug file= iso-8601[=] resolution rfc-email rfc-3339= reference= set= universal utc "
                     "uct help version",
     .refused = kDateRefused,
     .check = date_operands},
    {.name = "hostname",
     .short_options = "aAbdfF:hiIlnsvVy",
     .long_options = "alias all-fqdns all-ip-addresses boot domain fqdn long file= ip-address short yp nis "
                     "verbose version help",
     .refused = kHostnameRefused,
     .check = hostname_operands},
    {.name = "id",
     .short_options = "agnruzGZ",
     .long_options = "context group groups name real user zero help version"},
    {.name = "stat",
     .short_options = "c:fLt",
     .long_options = "dereference file-system cached= format= printf= terse help version"},
    {.name = "file",
     .short_options = "bcCde:Ef:F:hiklLm:nNpP:rsSvzZ0",
     .long_options = "help version magic-file= uncompress uncompress-noreport brief checking-printout exclude= "
                     "exclude-quiet= files-from= separator= mime mime-type mime-encoding apple extension "
                     "keep-going list dereference no-dereference no-buffer no-pad print0 preserve-date "
                     "parameter= raw special-files no-sandbox compile debug",
     .refused = kFileRefused},
    {.name = "sort",
     .short_options = "bcCdfghik:mMno:rRsS:t:T:uVz",
     .long_options = "batch-size= buffer-size= check[=] compress-program= debug dictionary-order "
                     "field-separator= files0-from= general-numeric-sort human-numeric-sort ignore-case "
                     "ignore-leading-blanks ignore-nonprinting key= merge month-sort numeric-sort output= "
                     "parallel= random-sort random-source= reverse sort= stable temporary-directory= unique "
                     "version-sort zero-terminated help version",
     .refused = kSortRefused},
    {.name = "uniq",
     .short_options = "0123456789cdDf:is:uw:z",
     .long_options = "count repeated all-repeated[=] skip-fields= group[=] ignore-case skip-chars= unique "
                     "zero-terminated check-chars= help version",
     .check = second_operand_is_output},
    {.name = "cut",
     .short_options = "b:c:d:f:nsz",
     .long_options = "bytes= characters= delimiter= fields= complement only-delimited output-delimiter= "
                     "zero-terminated help version"},
    {.name = "tree",
     .short_options = "adlfxL:RP:I:qNQpugshDFvtcUriASnCXJH:T:o:",
     .long_options = "gitignore gitfile= matchdirs metafirst ignore-case nolinks hintro= houtro= inodes device "
                     "sort= dirsfirst filesfirst filelimit= si du prune charset= timefmt= fromfile fflinks info "
                     "infofile= noreport version help",
     .refused = kTreeRefused,
     .parsing = Parsing::NextWordValues},
    {.name = "curl",
     .short_options = "012346#aA:b:Bc:C:d:D:e:E:fF:gGhH:iIjJkK:lLm:MnNo:OpP:qQ:r:RsSt:T:u:U:vVw:x:X:Y:y:z:Z",
     .long_options =
         "abstract-unix-socket= alt-svc= anyauth append aws-sigv4= basic cacert= capath= cert= cert-status "
         "cert-type= ciphers= compressed compressed-ssh config= connect-timeout= connect-to= continue-at= cookie= "
         "cookie-jar= create-dirs create-file-mode= crlf crlfile= curves= data= data-ascii= data-binary= "
         "data-raw= data-urlencode= delegation= digest disable disable-eprt disable-epsv "
         "disallow-username-in-url dns-interface= dns-ipv4-addr= dns-ipv6-addr= dns-servers= doh-cert-status "
         "doh-insecure doh-url= dump-header= egd-file= engine= etag-compare= etag-save= expect100-timeout= fail "
         "fail-early fail-with-body false-start form= form-escape form-string= ftp-account= "
         "ftp-alternative-to-user= ftp-create-dirs ftp-method= ftp-pasv ftp-port= ftp-pret ftp-skip-pasv-ip "
         "ftp-ssl-ccc ftp-ssl-ccc-mode= ftp-ssl-control get globoff happy-eyeballs-timeout-ms= haproxy-protocol "
         "head header= help hostpubmd5= hostpubsha256= hsts= http0.9 http1.0 http1.1 http2 "
         "http2-prior-knowledge http3 http3-only ignore-content-length include insecure interface= ipv4 ipv6 "
         "json= junk-session-cookies keepalive-time= key= key-type= krb= libcurl= limit-rate= list-only "
         "local-port= location location-trusted login-options= mail-auth= mail-from= mail-rcpt= "
         "mail-rcpt-allowfails manual max-filesize= max-redirs= max-time= metalink negotiate netrc netrc-file= "
         "netrc-optional next no-alpn no-buffer no-clobber no-keepalive no-npn no-progress-meter no-sessionid "
         "noproxy= ntlm ntlm-wb oauth2-bearer= output= output-dir= parallel parallel-immediate parallel-max= "
         "pass= path-as-is pinnedpubkey= post301 post302 post303 preproxy= progress-bar proto= proto-default= "
         "proto-redir= proxy= proxy-anyauth proxy-basic proxy-cacert= proxy-capath= proxy-cert= "
         "proxy-cert-type= proxy-ciphers= proxy-crlfile= proxy-digest proxy-header= proxy-insecure proxy-key= "
         "proxy-key-type= proxy-negotiate proxy-ntlm proxy-pass= proxy-pinnedpubkey= proxy-service-name= "
         "proxy-ssl-allow-beast proxy-ssl-auto-client-cert proxy-tls13-ciphers= proxy-tlsauthtype= "
         "proxy-tlspassword= proxy-tlsuser= proxy-tlsv1 proxy-user= proxy1.0 proxytunnel pubkey= quote= "
         "random-file= range= rate= raw referer= remote-header-name remote-name remote-name-all remote-time "
         "remove-on-error request= request-target= resolve= retry= retry-all-errors retry-connrefused "
         "retry-delay= retry-max-time= sasl-authzid= sasl-ir service-name= show-error silent socks4= socks4a= "
         "socks5= socks5-basic socks5-gssapi socks5-gssapi-nec socks5-gssapi-service= socks5-hostname= "
         "speed-limit= speed-time= ssl ssl-allow-beast ssl-auto-client-cert ssl-no-revoke ssl-reqd "
         "ssl-revoke-best-effort sslv2 sslv3 stderr= styled-output suppress-connect-headers tcp-fastopen "
         "tcp-nodelay telnet-option= tftp-blksize= tftp-no-options time-cond= tls-max= tls13-ciphers= "
         "tlsauthtype= tlspassword= tlsuser= tlsv1 tlsv1.0 tlsv1.1 tlsv1.2 tlsv1.3 tr-encoding trace= "
         "trace-ascii= trace-time unix-socket= upload-file= url= url-query= use-ascii user= user-agent= verbose "
         "version write-out= xattr",
     .refused = kCurlRefused,
     .check = curl_urls,
     .help = "--help all"},
    // Their options as their usage lists them, read by BSD getopt: the
    // first operand ends them, but ssh reads them again after the
    // destination ("ssh h -o X"), and its command follows.
    {.name = "ssh",
     .short_options = "46AaCfGgKkMNnPqsTtVvXxYyB:b:c:D:E:e:F:I:i:J:L:l:m:O:o:p:Q:R:S:W:w:",
     .refused = kSshRefused,
     .parsing = Parsing::GetoptAfterFirstOperand},
    {.name = "scp",
     .short_options = "346ABCOpqRrsTvc:D:F:i:J:l:o:P:S:X:",
     .refused = kScpRefused,
     .parsing = Parsing::GetoptInOrder},
    {.name = "sftp",
     .short_options = "46AaCfhNpqrvB:b:c:D:F:i:J:l:o:P:R:S:s:X:",
     .refused = kSftpRefused,
     .parsing = Parsing::GetoptInOrder},
    {.name = "xxd",
     .long_options = "ps postscript plain autoskip bits capitalize cols EBCDIC groupsize help include len name "
                     "offset revert seek uppercase version decimal",
     .words = xxd_words,
     .help = "-h",
     .long_mark = "-"},
    {.name = "shuf",
     .short_options = "ei:n:o:rz",
     .long_options = "echo input-range= head-count= output= random-source= repeat zero-terminated help version",
     .refused = kShufRefused},
    {.name = "dmesg",
     .short_options = "CcDdEeF:f:HhJkL::l:n:iPprSs:TtuVWwx",
     .long_options = "clear read-clear console-off console-on file= facility= human json kernel color[=] level= "
                     "console-level= nopager force-prefix raw noescape syslog buffer-size= userspace follow "
                     "follow-new decode show-delta reltime ctime notime time-format= since= until= help version",
     .refused = kDmesgRefused},
    {.name = "lsblk",
     .short_options = "AabdDE:e:fhJlnmMo:OpPiI:rstVw:x:yzT::",
     .long_options = "noempty discard dedup= include= json merge output-all pairs scsi tree[=] all bytes nodeps "
                     "exclude= fs ascii list perms noheadings output= paths raw inverse topology width= sort= "
                     "shell zoned sysroot= help version"},
    {.name = "uname",
     .short_options = "asnrvmpio",
     .long_options = "all kernel-name nodename kernel-release kernel-version machine processor hardware-platform "
                     "operating-system help version"},
    {.name = "whoami", .long_options = "help version"},
    {.name = "w",
     .short_options = "hiusfoV",
     .long_options = "no-header no-current short from old-style ip-addr help version"},
    {.name = "last",
     .short_options = "0123456789adf:Fin:Rs:t:p:wxhV",
     .long_options = "hostlast dns file= fulltimes ip limit= nohostname since= until= present= fullnames system "
                     "time-format= help version"},
    {.name = "timedatectl",
     .short_options = "hH:M:p:a",
     .long_options = "help version no-pager no-ask-password host= machine= adjust-system-clock monitor property= "
                     "all value",
     .refused = kSystemdRefused,
     .check = timedatectl_verbs},
    {.name = "hostnamectl",
     .short_options = "hH:M:",
     .long_options = "help version no-ask-password host= machine= transient static pretty json=",
     .refused = kSystemdRefused,
     .check = hostnamectl_verbs},
    {.name = "tar",
     .short_options = "Ab:BcC:df:F:g:GhiI:jJkK:lL:mMN:oOpPrRsStT:uUvV:wWxX:zZ",
     .long_options =
         "absolute-names acls add-file= after-date= anchored append atime-preserve[=] auto-compress backup[=] "
         "block-number blocking-factor= bzip2 catenate check-device check-links checkpoint[=] "
         "checkpoint-action= clamp-mtime compare compress concatenate confirmation create "
         "delay-directory-restore delete dereference diff directory= exclude= exclude-backups exclude-caches "
         "exclude-caches-all exclude-caches-under exclude-from= exclude-ignore= exclude-ignore-recursive= "
         "exclude-tag= exclude-tag-all= exclude-tag-under= exclude-vcs exclude-vcs-ignores extract file= "
         "files-from= force-local format= full-time get group= group-map= gunzip gzip hard-dereference help "
         "hole-detection= ignore-case ignore-command-error ignore-failed-read ignore-zeros incremental "
         "index-file= info-script= interactive keep-directory-symlink keep-newer-files keep-old-files label= "
         "level= list listed-incremental= lzip lzma lzop mode= mtime= multi-volume new-volume-script= newer= "
         "newer-mtime= no-acls no-anchored no-auto-compress no-check-device no-delay-directory-restore "
         "no-ignore-case no-ignore-command-error no-null no-overwrite-dir no-quote-chars= no-recursion "
         "no-same-owner no-same-permissions no-seek no-selinux no-unquote no-verbatim-files-from no-wildcards "
         "no-wildcards-match-slash no-xattrs null numeric-owner occurrence[=] old-archive one-file-system "
         "one-top-level[=] overwrite overwrite-dir owner= owner-map= pax-option= portability posix "
         "preserve-order preserve-permissions quote-chars= quoting-style= read-full-records record-size= "
         "recursion recursive-unlink remove-files restrict rmt-command= rsh-command= same-order same-owner "
         "same-permissions seek selinux show-defaults show-omitted-dirs show-snapshot-field-ranges "
         "show-stored-names show-transformed-names skip-old-files sort= sparse sparse-version= starting-file= "
         "strip-components= suffix= tape-length= test-label to-command= to-stdout totals[=] touch transform= "
         "uncompress ungzip unlink-first unquote update usage use-compress-program= utc verbatim-files-from "
         "verbose verify version volno-file= warning= wildcards wildcards-match-slash xattrs xattrs-exclude= "
         "xattrs-include= xform= xz zstd",
     .refused = kTarRefused,
     .check = tar_modes,
     .words = tar_words},
};

}  // namespace

std::optional<std::string> refusal(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  return rules.words ? rules.words(rules, arguments) : options_then_check(rules, arguments);
}

// Programs that read their own grammar (ip) take options by any prefix, so
// their help may show a word shortened.
bool classifies(const ProgramRules& rules, std::string_view option) {
  bool found = false;
  for_each_word(rules.long_options, [&](std::string_view spec) {
    const std::string_view name = long_option(spec).name;
    found = found || name == option || (rules.words && !option.empty() && name.starts_with(option));
  });
  return found || refusal_for(rules, option) != nullptr;
}

const ProgramRules* program_rules(std::string_view program) {
  for (const ProgramRules& rules : kPrograms) {
    if (rules.name == program) return &rules;
  }
  return nullptr;
}

std::span<const ProgramRules> all_program_rules() { return kPrograms; }

}  // namespace korvane::mcp::rules
