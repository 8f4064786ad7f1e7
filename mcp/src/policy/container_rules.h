// What the command policy lets container engines and cluster tools do:
// docker, podman, nerdctl, docker-compose, podman-compose and kubectl. Their
// verbs are open (aliases, plugins on PATH or in the user's plugin folders,
// new verbs in every release), so each tool's record names the verbs and
// sub-verbs that only read, with every option each takes, and anything else
// is refused: another verb, an option the record does not name, and the
// global options that choose another daemon, cluster, context,
// configuration, runtime, helper program or credentials.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "policy/program_rules.h"
#include "policy/words.h"

namespace korvane::mcp::containers {

// How a tool reads its words.
enum class Grammar {
  // Go's cobra and pflag: long options by their full name only, a value
  // after "=" or as the next word; short options clustered, a value
  // attached, after "=" or as the next word; options anywhere among the
  // operands; "--" ends them.
  Cobra,
  // Python's argparse (podman-compose) and docopt (docker-compose): the same,
  // but long options also by any unique prefix.
  Python,
};

// A verb and what it takes. A tool's record is its root verb.
struct Verb {
  // Its name and aliases, space separated ("ls list ps").
  std::string_view names;
  // Its options, as in program_rules.h: "a all f= filter=" (a letter is a
  // short option, "=" after a name that takes a value).
  std::string_view options = {};
  // Options it passes on to every verb below it (cobra's persistent flags).
  std::string_view inherited = {};
  // Options refused here; refusals of a verb with `inherited` options hold
  // below it too.
  std::span<const rules::Refusal> refused = {};
  // The verbs below it. A word where one is expected must name one of them.
  std::span<const Verb> verbs = {};
  // Why the operands and option values read at this verb are refused.
  rules::Check check = nullptr;
  // Its first operand ends its options: the rest belong to another program
  // (docker top's ps options).
  bool operands_end_options = false;
};

struct Tool {
  std::string_view program;
  Grammar grammar;
  // kubectl reads "_" in a long option's name as "-".
  bool underscores_are_dashes;
  // Options every verb takes (its help).
  std::string_view everywhere;
  const Verb& root;
  // Words refused wherever they stand, also as an operand or a value: the
  // verbs that run a program in a container or a pod.
  std::string_view never = {};
  // Options of one letter that are also long names ("--v=6" as "-v=6":
  // kubectl's klog flags, which pflag takes either way).
  std::string_view one_letter_long = {};
};

// The record of a container or cluster tool, by exact program name; none
// for other programs.
const Tool* container_tool(std::string_view program);

// Why `arguments` of `tool` are refused: the verb that is not one of its
// reading verbs, the option that reaches another daemon or writes a file,
// the option it does not know; none when they only read.
std::optional<std::string> refusal(const Tool& tool, std::span<const std::string_view> arguments);

}  // namespace korvane::mcp::containers
