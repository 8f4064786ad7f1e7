// The systemd tools: only their reading verbs, and never another host's or
// a container's manager.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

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

constexpr std::array<std::string_view, 2> kSystemdDeniedLongOptions = {"--host", "--machine"};

// An abbreviation of one of `options` down to a single letter after "--",
// as GNU getopt takes it when no other option of the program shares it.
template <size_t N>
bool abbreviates_any(std::string_view arg, const std::array<std::string_view, N>& options) {
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(0, arg.find('='));
  if (name.size() < 3) return false;
  return std::any_of(options.begin(), options.end(), [&](std::string_view o) { return o.starts_with(name); });
}

bool reaches_elsewhere(std::string_view arg) {
  return (is_short_option(arg) && has_any_of(arg, "HM")) || abbreviates_any(arg, kSystemdDeniedLongOptions);
}

}  // namespace

constexpr ProgramRules kJournalctlRules{
    .name = "journalctl",
    // Digits: "-b -1" and "-n -5" give a boot or a count as the next word.
    .short_options = "0123456789hefo:aln::qmb::kD:p:g:c:S:U:t:u:NF:xrM:",
    .long_options = "system user machine= merge directory= file= root= image= namespace= since= until= cursor= "
                    "after-cursor= cursor-file= boot[=] unit= user-unit= identifier= priority= facility= grep= "
                    "case-sensitive[=] dmesg output= output-fields= lines[=] reverse show-cursor utc catalog "
                    "no-hostname no-full full all follow no-tail quiet no-pager pager-end interval= verify-key= "
                    "force setup-keys help version fields field= list-boots disk-usage vacuum-size= "
                    "vacuum-files= vacuum-time= verify sync relinquish-var smart-relinquish-var flush rotate "
                    "header list-catalog dump-catalog update-catalog",
    .refused = kJournalctlRefused,
};

constexpr ProgramRules kSystemctlRules{
    .name = "systemctl",
    .short_options = "ht:p:P:alqfs:H:M:n:o:iTr",
    .long_options = "help version system user host= machine= type= state= failed property= value all full "
                    "recursive reverse with-dependencies job-mode= show-transaction show-types "
                    "check-inhibitors= kill-whom= signal= what= now dry-run quiet wait no-block no-wall "
                    "no-reload legend= no-pager no-ask-password global runtime force preset-mode= root= image= "
                    "lines= output= firmware-setup boot-loader-menu= boot-loader-entry= plain timestamp= "
                    "read-only mkdir marked",
    .refused = kSystemdRefused,
    .check = systemctl_verbs,
};

constexpr ProgramRules kTimedatectlRules{
    .name = "timedatectl",
    .short_options = "hH:M:p:a",
    .long_options = "help version no-pager no-ask-password host= machine= adjust-system-clock monitor property= "
                    "all value",
    .refused = kSystemdRefused,
    .check = timedatectl_verbs,
};

constexpr ProgramRules kHostnamectlRules{
    .name = "hostnamectl",
    .short_options = "hH:M:",
    .long_options = "help version no-ask-password host= machine= transient static pretty json=",
    .refused = kSystemdRefused,
    .check = hostnamectl_verbs,
};

// systemd's tools run ssh to -H's host and enter -M's container; those the
// program table knows are refused there.
constexpr DeniedWords kSystemdRemoteDenials{
    .programs = "loginctl localectl busctl systemd-analyze",
    .argument = reaches_elsewhere,
};

}  // namespace korvane::mcp::rules
