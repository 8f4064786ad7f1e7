// tar: it only lists, compares and extracts to standard output; its first
// word may be a cluster of options without "-".
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "policy/getopt_reader.h"
#include "policy/programs.h"
#include "policy/words.h"
#include "text_helpers.h"

namespace korvane::mcp::rules {

namespace {

constexpr Refusal kTarRefused[] = {
    {"c create r append u update A catenate concatenate delete", "writes an archive"},
    {"F info-script new-volume-script to-command I use-compress-program rsh-command rmt-command "
     "checkpoint-action",
     "runs a program"},
    {"index-file volno-file g listed-incremental", "writes a file"},
    {"remove-files", "removes files"},
    {"M multi-volume w interactive confirmation", "asks on the terminal"},
};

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

bool is_ascii_letters(std::string_view word) {
  return std::all_of(word.begin(), word.end(), [](char c) { return is_ascii_alpha(c); });
}

// tar's old-style first argument is a cluster of options without "-".
std::optional<std::string> old_style_runs_a_program(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return std::nullopt;
  std::string_view first = arguments.front();
  if (!first.starts_with('-') && is_ascii_letters(first) && has_any_of(first, "IF")) {
    return fmt::format("`tar`: {} runs a program", first);
  }
  return std::nullopt;
}

bool runs_a_program(std::string_view arg) { return is_short_option(arg) && has_any_of(arg, "IF"); }

}  // namespace

constexpr ProgramRules kTarRules{
    .name = "tar",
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
    .words = tar_words,
};

constexpr DeniedWords kTarDenials{
    .programs = "tar",
    .arguments = old_style_runs_a_program,
    .argument = runs_a_program,
};

}  // namespace korvane::mcp::rules
