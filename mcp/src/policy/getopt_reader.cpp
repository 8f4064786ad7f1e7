/*
 * Reads a program's words the way GNU getopt_long would, using the short option string and long
 * names in the program's record, and fills a Given with options and operands. It stops at the
 * first option the record refuses or does not list. refusal sends a record that has its own word
 * check there, and every other record to options_then_check, which runs OptionReader and then the
 * record's check only if reading passed. OptionReader::read walks the words with one shared index:
 * "--" words go to read_long, other dash words to read_short, and either may move the index past a
 * word it takes as a value. The record's Parsing decides when operands end the options, whether
 * long names match by prefix, and where a short option's value comes from.
 */
#include "policy/getopt_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

// How a long option takes its value, as its spec's ending says: nothing, "=" or "[=]".
enum class Value { None, Required, Optional };

struct LongOption {
  std::string_view name;
  Value value;
};

// Strips the value mark from one spec word: "block-size=" gives {"block-size", Required},
// "color[=]" gives {"color", Optional}, "all" gives {"all", None}.
LongOption long_option(std::string_view spec) {
  if (spec.ends_with("[=]")) return {spec.substr(0, spec.size() - 3), Value::Optional};
  if (spec.ends_with('=')) return {spec.substr(0, spec.size() - 1), Value::Required};
  return {spec, Value::None};
}

// The first Refusal whose space separated options name `name` by in_list, for a short letter and a
// long name alike; nullptr when none does.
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
  // Keeps references only, so the record and the words must outlive the reader, and the words must
  // also outlive the Given it fills, which stores views into them.
  OptionReader(const ProgramRules& rules, std::span<const std::string_view> arguments)
      : rules_(rules), args_(arguments) {}

  // Returns the first refusal met, with `given` holding what was read up to it. operands_left is 0
  // when options may follow any operand, 1 when the next operand ends them, and 2 when one operand
  // passes first. So for GetoptAfterFirstOperand, "-a host -b cmd -c" (flags a, b, c) reads -a,
  // takes host, reads -b, then makes cmd and -c operands.
  std::optional<std::string> read(Given& given) {
    // Operands after which no option is read any more.
    size_t operands_left = rules_.parsing == Parsing::GetoptInOrder             ? 1
                           : rules_.parsing == Parsing::GetoptAfterFirstOperand ? 2
                                                                                : 0;
    // Appends every word from `from` to the end as operands; `from` equal to the size appends
    // nothing.
    auto rest_are_operands = [&](size_t from) {
      given.operands.insert(given.operands.end(), args_.begin() + static_cast<std::ptrdiff_t>(from), args_.end());
    };
    for (size_t i = 0; i < args_.size(); ++i) {
      std::string_view w = args_[i];
      // Words after "--" are operands even when they start with a dash.
      if (w == "--") {
        rest_are_operands(i + 1);
        break;
      }
      // A lone "-" is an operand here, as is any word without a leading dash.
      if (w.size() < 2 || w[0] != '-') {
        if (operands_left == 1) {
          rest_are_operands(i);
          break;
        }
        given.operands.push_back(w);
        if (operands_left > 1) --operands_left;
        continue;
      }
      // i is passed by reference so a value taken from the next word is skipped by the loop's ++i.
      auto refused = w.starts_with("--") ? read_long(w.substr(2), i, given) : read_short(w.substr(1), i, given);
      if (refused) return refused;
    }
    return std::nullopt;
  }

 private:
  // At the last word it returns none and leaves i alone, so a trailing "-n" is recorded without a
  // value instead of being refused.
  std::optional<std::string_view> next_word(size_t& i) {
    if (i + 1 >= args_.size()) return std::nullopt;
    return args_[++i];
  }

  // `word` has its two dashes removed; with no "=" the whole word is the name.
  std::optional<std::string> read_long(std::string_view word, size_t& i, Given& given) {
    const size_t eq = word.find('=');
    const std::string_view name = word.substr(0, eq);
    // An exact name, or else every name it abbreviates: getopt takes a
    // unique one and fails on several, so any refused one refuses it.
    std::vector<LongOption> matches;
    // An exact name replaces any earlier matches and blocks later prefix ones. For ls,
    // "--dereference-command-line" keeps only itself although
    // "dereference-command-line-symlink-to-dir" starts with it. NextWordValues takes exact names
    // only.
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
        // One-letter refusals are short letters and are never added as long names.
        if (refused.size() > 1 && candidate && !listed) matches.push_back({refused, Value::None});
      });
    }
    // An empty name ("--=x") is shown as "-".
    if (matches.empty()) return fmt::format("{} is not an option it knows", spelled(name.empty() ? "-" : name));
    // Any refused candidate refuses the word, even when the prefix matches several names.
    for (const LongOption& o : matches) {
      if (const Refusal* r = refusal_for(rules_, o.name)) return refused_text(o.name, *r);
    }
    // Several matches are not refused here, and the first is recorded. A next word is taken only
    // when every match requires one. For ls "--i" matches ignore-backups, ignore=,
    // indicator-style= and inode; these disagree, so it is recorded as ignore-backups with no
    // value.
    const LongOption& o = matches.front();
    const bool agree =
        std::all_of(matches.begin(), matches.end(), [&](const LongOption& m) { return m.value == o.value; });
    std::optional<std::string_view> value;
    // A value after "=" is kept for any match, including one that takes none; an Optional value
    // comes only this way.
    if (eq != std::string_view::npos) {
      value = word.substr(eq + 1);
    } else if (agree && o.value == Value::Required) {
      value = next_word(i);
    }
    given.options.push_back({o.name, value});
    return std::nullopt;
  }

  // Letters run left to right until one takes a value, which ends the cluster.
  std::optional<std::string> read_short(std::string_view cluster, size_t& i, Given& given) {
    const std::string_view letters = rules_.short_options;
    for (size_t k = 0; k < cluster.size(); ++k) {
      const char c = cluster[k];
      const std::string_view name = cluster.substr(k, 1);
      // The refusal is checked before the option string, so a refused letter the string lacks is
      // still refused.
      if (const Refusal* r = refusal_for(rules_, name)) return refused_text(name, *r);
      // ':' only marks values in the option string, so it is never taken as a letter.
      const size_t at = c == ':' ? std::string_view::npos : letters.find(c);
      if (at == std::string_view::npos) return fmt::format("-{} is not an option it knows", c);
      // One ':' after the letter means it takes a value; "::" means the value may only be attached
      // (date's "I::").
      const bool takes = at + 1 < letters.size() && letters[at + 1] == ':';
      const bool optional = takes && at + 2 < letters.size() && letters[at + 2] == ':';
      if (!takes) {
        given.options.push_back({name, std::nullopt});
        continue;
      }
      // The value comes from the next word and the cluster goes on. For tree, "-LP 2 x" gives 2 to
      // -L and x to -P.
      if (rules_.parsing == Parsing::NextWordValues) {
        given.options.push_back({name, next_word(i)});
        continue;
      }
      // The rest of the cluster is the value ("-n5" gives n=5); otherwise a required value is the
      // next word and an optional one is none.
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

// Returns the earliest option given under any of the space separated names, or nullptr.
const GivenOption* Given::option(std::string_view names) const {
  for (const GivenOption& o : options) {
    if (in_list(names, o.name)) return &o;
  }
  return nullptr;
}

// The record's check sees only words that passed reading; a record with no check passes them.
std::optional<std::string> options_then_check(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  Given given;
  if (auto refused = OptionReader(rules, arguments).read(given)) return refused;
  return rules.check ? rules.check(given) : std::nullopt;
}

// A record with its own word check skips getopt reading and the check entirely.
std::optional<std::string> refusal(const ProgramRules& rules, std::span<const std::string_view> arguments) {
  return rules.words ? rules.words(rules, arguments) : options_then_check(rules, arguments);
}

// Programs that read their own grammar (ip) take options by any prefix, so
// their help may show a word shortened.
bool classifies(const ProgramRules& rules, std::string_view option) {
  // For records with their own word check, any non-empty prefix of a long name counts, so for ip
  // "stat" classifies as "stats". Refused names count even when the long list leaves them out.
  bool found = false;
  for_each_word(rules.long_options, [&](std::string_view spec) {
    const std::string_view name = long_option(spec).name;
    found = found || name == option || (rules.words && !option.empty() && name.starts_with(option));
  });
  return found || refusal_for(rules, option) != nullptr;
}

}  // namespace korvane::mcp::rules
