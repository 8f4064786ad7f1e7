// What the command policy knows of the programs admins allow to look around
// with: for each, every option it takes and every form of its operands and
// subcommands, and which of them write or truncate a file, run another
// program, reach another host or change the system. An option a program's
// record does not name is refused, so a program that gains an option is
// refused it until its record says what it does.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mcp::rules {

// How a program reads its words.
enum class Parsing {
  // GNU getopt_long: short options clustered ("-la"), a value attached
  // ("-n5") or the next word; long options by any unique prefix, a value
  // after "=" or as the next word; options anywhere among the operands; "--"
  // ends them.
  Getopt,
  // The same, but the first operand ends the options (git's global options,
  // scp, sftp).
  GetoptInOrder,
  // As GetoptInOrder, but options are read once more after the first
  // operand, unless "--" came before it (ssh: options, destination,
  // options, then the command).
  GetoptAfterFirstOperand,
  // As Getopt, but a short option that takes a value takes the next word
  // even inside a cluster ("-Lo 2 f": 2 for -L, f for -o), and long options
  // only by their full name.
  NextWordValues,
};

// Options a program refuses and why: short letters and long names, space
// separated ("o output"), and what they do.
struct Refusal {
  std::string_view options;
  std::string_view why;
};

// An option as the command gave it: its letter or long name as the record
// spells it, and its value when it took one.
struct GivenOption {
  std::string_view name;
  std::optional<std::string_view> value;
};

// What a command gave a program once its options were read.
struct Given {
  std::vector<GivenOption> options;
  std::vector<std::string_view> operands;

  // The first option given under any of `names` (space separated).
  const GivenOption* option(std::string_view names) const;
  bool has(std::string_view names) const { return option(names) != nullptr; }
};

// Why operands, subcommands or values are refused, or none. Runs once the
// options have passed.
using Check = std::optional<std::string> (*)(const Given& given);

struct ProgramRules;

// Why a program's words are refused when they follow no option grammar
// (ip, find, xxd, ps); none when they pass.
using WordCheck = std::optional<std::string> (*)(const ProgramRules& rules,
                                                 std::span<const std::string_view> arguments);

struct ProgramRules {
  std::string_view name = {};
  // getopt's option string: a letter, ':' after one that takes a value, '::'
  // after one whose value may only be attached.
  std::string_view short_options = {};
  // Long names, space separated: "name" takes no value, "name=" takes one
  // (after "=" or as the next word), "name[=]" only after "=".
  std::string_view long_options = {};
  std::span<const Refusal> refused = {};
  Check check = nullptr;
  Parsing parsing = Parsing::Getopt;
  // For programs whose words follow no option grammar: replaces all of the above.
  WordCheck words = nullptr;
  // How its help lists its options, for the test that holds this record to
  // the installed program ("--help", or "--help all"), and what marks a long
  // option there ("--", or "-" for find and xxd).
  std::string_view help = "--help";
  std::string_view long_mark = "--";
};

// The record of a program the policy knows, by exact name; none for others.
const ProgramRules* program_rules(std::string_view program);

// Every record, for the README and the tests.
std::span<const ProgramRules> all_program_rules();

// Whether the policy classifies `option` (a long name without its dashes)
// for `program`: one of its long options, or a word its rules name.
bool classifies(const ProgramRules& rules, std::string_view option);

// Why `arguments` are refused for the program of `rules`: "-o writes its
// output to a file", "its second operand is an output file"; none when they
// pass.
std::optional<std::string> refusal(const ProgramRules& rules, std::span<const std::string_view> arguments);

}  // namespace korvane::mcp::rules
