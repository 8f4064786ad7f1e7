// The table of the programs the policy knows: a plain record for each
// program its getopt reader reads alone, and in their places the records of
// the programs that have a file of their own (programs.h).
#include <array>

#include "policy/programs.h"
#include "policy/words.h"

namespace korvane::mcp::rules {

namespace {

// Each Refusal names a short letter and a long name that getopt reading matches. Long names also
// match by unique prefix, so "--comp" is refused as compress-program.
constexpr Refusal kSortRefused[] = {
    {"o output", "writes its output to a file"},
    {"compress-program", "runs a program"},
};
// Refusals are checked letter by letter, so "-zo" is refused at o. "-no", however, gives -n the
// value "o" and passes.
constexpr Refusal kShufRefused[] = {{"o output", "writes its output to a file"}};
// "--s" abbreviates only set= among date's long names, so it is refused too.
constexpr Refusal kDateRefused[] = {{"s set", "sets the clock"}};
// -F and --file are refused whether or not a value follows.
constexpr Refusal kHostnameRefused[] = {
    {"F file", "sets the host name from a file"},
    {"b boot", "sets the host name"},
};
// Short letters only. tree reads with NextWordValues, and read_long adds no one-letter refusal as
// a long name.
constexpr Refusal kTreeRefused[] = {
    {"o", "writes its output to a file"},
    {"R", "writes 00Tree.html into every directory"},
};
// "--comp" is refused, since it abbreviates "compile" alone.
constexpr Refusal kFileRefused[] = {
    {"C compile", "writes a compiled magic file"},
    {"p preserve-date", "sets the files' times"},
};
constexpr Refusal kSsRefused[] = {
    {"K kill", "closes sockets"},
    {"D diag", "writes a dump to a file"},
};
// Several options in one group share a reason; here "n" is the short form of console-level.
constexpr Refusal kDmesgRefused[] = {
    {"C clear c read-clear", "clears the kernel's log"},
    {"D console-off E console-on n console-level", "changes what the kernel prints on the console"},
};

// Counts operands, including those after "--": "uniq a" passes and "uniq a b" is refused.
std::optional<std::string> second_operand_is_output(const Given& given) {
  if (given.operands.size() >= 2) return std::string("its second operand is an output file");
  return std::nullopt;
}

// Every operand must start with '+': "date +%s" passes, "date 0101" is refused, and no operands
// passes.
std::optional<std::string> date_operands(const Given& given) {
  for (std::string_view operand : given.operands) {
    if (!operand.starts_with('+')) return std::string("an operand other than +FORMAT sets the clock");
  }
  return std::nullopt;
}

// Any operand at all is refused; the options alone still pass.
std::optional<std::string> hostname_operands(const Given& given) {
  if (!given.operands.empty()) return std::string("an operand sets the host name");
  return std::nullopt;
}

}  // namespace

// The array is a function-local static, so it is built on the first call. The records from other
// files are copied in then, in table order. Fields a record leaves out keep ProgramRules'
// defaults: Getopt parsing, "--help" and "--" as the long mark. Digits in a short option string,
// as in head's or grep's, are plain flags, so "-20" reads as -2 then -0.
std::span<const ProgramRules> all_program_rules() {
  // Built on first use: the records from the other files are copied in,
  // so they must be ready before it.
  static const ProgramRules kPrograms[] = {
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
      kFindRules,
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
      kPsRules,
      {.name = "uptime", .short_options = "hpsV", .long_options = "help pretty since version"},
      {.name = "free",
       .short_options = "bkmgThlLtvc:ws:VC",
       .long_options = "bytes kilo mega giga tera peta kibi mebi gibi tebi pebi human si lohi line total committed "
                       "seconds= count= wide help version"},
      kJournalctlRules,
      kSystemctlRules,
      kGitRules,
      kIpRules,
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
      kCurlRules,
      kSshRules,
      kScpRules,
      kSftpRules,
      kXxdRules,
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
      kTimedatectlRules,
      kHostnamectlRules,
      kTarRules,
  };
  // The span covers the whole static array and stays valid for the life of the program.
  return kPrograms;
}

// Compares names exactly and returns the first record found. A path such as "/bin/ls" or a
// different case finds nothing, and nullptr is returned.
const ProgramRules* program_rules(std::string_view program) {
  for (const ProgramRules& rules : all_program_rules()) {
    if (rules.name == program) return &rules;
  }
  return nullptr;
}

// Returns the first DeniedWords record whose space separated programs list names `program` by
// in_list, or nullptr. The records come from other files, and git's names "git".
const DeniedWords* denied_words(std::string_view program) {
  static constexpr const DeniedWords* kDenials[] = {
      &kTarDenials, &kGitDenials, &kCurlDenials, &kRsyncDenials, &kSystemdRemoteDenials,
  };
  for (const DeniedWords* denied : kDenials) {
    if (in_list(denied->programs, program)) return denied;
  }
  return nullptr;
}

}  // namespace korvane::mcp::rules
