#include "policy/container_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace korvane::mcp::containers {

namespace {

// ---- reading a tool's words ----

// An option as a verb's record spells it.
struct Known {
  std::string_view name;
  bool takes_value = false;
  const rules::Refusal* refused = nullptr;
  size_t level = 0;  // the verb of the path whose record holds it
};

// The verbs read so far, the tool's root first, and what each was given.
class Path {
 public:
  Path(const Tool& tool) : tool_(tool) { push(tool.root); }

  void push(const Verb& verb) {
    verbs_.push_back(&verb);
    given_.emplace_back();
  }
  size_t size() const { return verbs_.size(); }
  const Verb& verb(size_t level) const { return *verbs_[level]; }
  const Verb& last() const { return *verbs_.back(); }
  rules::Given& given(size_t level) { return given_[level]; }

  // "system prune": the verbs read so far after the tool's name, and `word`.
  std::string named(std::string_view word) const {
    std::string text;
    for (size_t i = 1; i < verbs_.size(); ++i) text += std::string(first_name(*verbs_[i])) + " ";
    return text + std::string(word);
  }

  // The options `name` reaches from the last verb: its own, then those its
  // verbs above it pass on, nearest first. Cobra takes the exact name only;
  // Python's parsers also a unique prefix, and a prefix of a refused name
  // reaches it (the parser would take it, or fail on its ambiguity).
  std::vector<Known> reach(std::string_view name) const {
    std::vector<Known> found;
    for (size_t level = verbs_.size(); level-- > 0;) {
      const Verb& verb = *verbs_[level];
      const bool last = level + 1 == verbs_.size();
      if (!last && verb.inherited.empty()) continue;
      auto consider = [&](std::string_view spec, const rules::Refusal* refused) {
        const rules::ListedOption option = rules::listed_option(spec);
        const bool abbreviated = tool_.grammar == Grammar::Python && name.size() > 1 && option.name.size() > 1 &&
                                 option.name.starts_with(name);
        if (option.name != name && !abbreviated) return;
        found.push_back({option.name, option.takes_value, refused, level});
      };
      for (const rules::Refusal& r : verb.refused) {
        rules::for_each_word(r.options, [&](std::string_view o) { consider(o, &r); });
      }
      if (last) {
        rules::for_each_word(verb.options, [&](std::string_view o) { consider(o, nullptr); });
        rules::for_each_word(tool_.everywhere, [&](std::string_view o) { consider(o, nullptr); });
      }
      rules::for_each_word(verb.inherited, [&](std::string_view o) { consider(o, nullptr); });
      // An exact name of the nearest verb that knows it hides the others.
      for (const Known& k : found) {
        if (k.name == name) return {k};
      }
    }
    return found;
  }

 private:
  static std::string_view first_name(const Verb& verb) { return verb.names.substr(0, verb.names.find(' ')); }

  const Tool& tool_;
  std::vector<const Verb*> verbs_;
  std::vector<rules::Given> given_;
};

class Reader {
 public:
  Reader(const Tool& tool, std::span<const std::string_view> arguments) : tool_(tool), args_(arguments), path_(tool) {}

  std::optional<std::string> read() {
    bool options_ended = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string_view w = args_[i];
      if (!options_ended && w == "--") {
        options_ended = true;
        continue;
      }
      if (options_ended || w.size() < 2 || w[0] != '-') {
        if (auto refused = operand(w, options_ended)) return refused;
        options_ended = options_ended || path_.last().operands_end_options;
        continue;
      }
      auto refused = w.starts_with("--") ? long_option(w.substr(2), i) : short_options(w.substr(1), i);
      if (refused) return refused;
    }
    for (size_t level = 0; level < path_.size(); ++level) {
      const Verb& verb = path_.verb(level);
      if (!verb.check) continue;
      if (auto refused = verb.check(path_.given(level))) return refused;
    }
    return std::nullopt;
  }

 private:
  // A verb's name where one is expected, else one of its operands.
  std::optional<std::string> operand(std::string_view w, bool after_dashes) {
    const Verb& at = path_.last();
    if (at.verbs.empty()) {
      path_.given(path_.size() - 1).operands.push_back(w);
      return std::nullopt;
    }
    const auto sub =
        std::find_if(at.verbs.begin(), at.verbs.end(), [&](const Verb& v) { return rules::in_list(v.names, w); });
    // After "--" the tool no longer looks for a verb.
    if (sub == at.verbs.end() || after_dashes) return fmt::format("{} is not one of its reading verbs", path_.named(w));
    path_.push(*sub);
    return std::nullopt;
  }

  // The option `name` as written (`as_given`), with the text after it in its
  // word (`rest`: an attached value, or more letters of a cluster). Sets
  // `took_rest` when its value was that text.
  std::optional<std::string> option(const std::string& name, std::string_view as_given, bool short_form,
                                    std::optional<std::string_view> rest, bool in_cluster, size_t& i,
                                    bool& took_rest) {
    const std::vector<Known> found = path_.reach(name);
    for (const Known& k : found) {
      if (k.refused) return fmt::format("{} {}", rules::spelled(k.name), k.refused->why);
    }
    const bool long_letter = !short_form && found.size() == 1 && rules::in_list(tool_.one_letter_long, found[0].name);
    if (found.size() != 1 || (short_form != (found[0].name.size() == 1) && !long_letter)) {
      return fmt::format("{} is not an option the policy knows", path_.named(as_given));
    }
    const Known& k = found[0];
    std::optional<std::string_view> value;
    if (rest && (k.takes_value || !short_form)) {
      // A flag's too ("--all=false"): pflag reads it, argparse and docopt fail.
      value = rest;
      took_rest = true;
    } else if (k.takes_value) {
      // Before the last verb, cobra looks for the verb past a value only
      // after a lone option ("-n x"): in "-an x" it would take x as the verb.
      if (in_cluster && !path_.last().verbs.empty()) {
        return fmt::format("-{} at the end of a cluster before the verb takes the next word, which the tool reads as "
                           "its verb",
                           k.name);
      }
      if (i + 1 < args_.size()) value = args_[++i];
    }
    path_.given(k.level).options.push_back({k.name, value});
    return std::nullopt;
  }

  std::optional<std::string> long_option(std::string_view word, size_t& i) {
    const size_t eq = word.find('=');
    std::string name(word.substr(0, eq));
    if (tool_.underscores_are_dashes) std::replace(name.begin(), name.end(), '_', '-');
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = word.substr(eq + 1);
    bool took = false;
    return option(name, "--" + std::string(word.substr(0, eq)), false, value, false, i, took);
  }

  // "-aq", "-n5", "-n=5", "-n 5".
  std::optional<std::string> short_options(std::string_view cluster, size_t& i) {
    for (size_t k = 0; k < cluster.size(); ++k) {
      const std::string name(1, cluster[k]);
      std::optional<std::string_view> rest;
      if (k + 1 < cluster.size()) rest = cluster.substr(cluster[k + 1] == '=' ? k + 2 : k + 1);
      bool took = false;
      if (auto refused = option(name, "-" + name, true, rest, k > 0, i, took)) return refused;
      if (took) break;
    }
    return std::nullopt;
  }

  const Tool& tool_;
  std::span<const std::string_view> args_;
  Path path_;
};

}  // namespace

std::optional<std::string> refusal(const Tool& tool, std::span<const std::string_view> arguments) {
  if (auto refused = Reader(tool, arguments).read()) return refused;
  for (std::string_view word : arguments) {
    if (rules::in_list(tool.never, word)) {
      return fmt::format("{} is refused wherever it stands: the verb runs programs in containers", word);
    }
  }
  return std::nullopt;
}

}  // namespace korvane::mcp::containers
