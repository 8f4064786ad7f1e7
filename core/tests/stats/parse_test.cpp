// The statistics scripts' outputs as hosts print them, parsed; odd and
// truncated output; the OS probe; the commands sent; CPU use, rates and the
// cache between two samples.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "crypto/base64.h"
#include "system_stats/remote_stats.h"
#include "system_stats/scripts.h"
#include "stats/describe.h"
#include "system_stats/generic.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using ssh::OsKind;
using ssh::OsProbe;
using test::describe;

// Saturated counters and clamped numbers settle at this value.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

using Counters = std::pair<uint64_t, uint64_t>;
// Pairs the two CPU counters so a case can compare both in one expectation.
Counters cpu(const SystemStats& s) { return {s.cpu_total, s.cpu_idle}; }

// Float division times 100, the form the parser's percentages must match exactly. For example,
// 1073741824 of 2147483648 gives 50.
float pct(uint64_t used, uint64_t total) { return static_cast<float>(used) / static_cast<float>(total) * 100.0f; }

// Compares raw bits, because NaN never equals itself under ==. Only this one NaN encoding passes,
// so a NaN with another sign or payload fails.
bool is_default_nan(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits == 0x7FC00000u;
}

// Debian 12, as the Linux script printed it (who printed nothing; the
// listening ports have no line feed before the next marker).
constexpr std::string_view kLinuxOutput = R"(
===UPTIME===
11333.21 43497.66
===CPUSTAT===
cpu  3248622 113694 1300990 4349766 9735 0 24589 0 0 0
===CPUCORES===
8
===MEMORY===
               total        used        free      shared  buff/cache   available
Mem:     25274527744  3473997824 11890425856   308396032 10595356672 21800529920
Swap:              0           0           0
===SWAP===
Swap:     2147479552   104857600  2042621952
===DISK===
/dev/vda       270553174016 29051187200 73694093312  29% /
===NETWORK===
1027523089 9886107
===LOAD===
13.26 17.29 16.78 20/281 21808
===HOSTNAME===
vm
===OS===
Debian GNU/Linux 12 (bookworm)
===KERNEL===
6.1.0-18-amd64
===ARCH===
x86_64
===PROCESSES===
222
===USERS===
alice,root
===USERCOUNT===
3
===CONNECTIONS===
14
===LISTENING===
22,80,443,5432===BOOTTIME===
2024-05-01 07:12
)";

constexpr std::string_view kMacOutput = R"(===UPTIME===
345600
===CPU===
12.5
===CPUCORES===
10
===MEMORY===
Mem: 17179869184 12884901888 1073741824 0 4294967296 4294967296
===SWAP===
Swap: 2147483648 1073741824 1073741824
===DISK===
/dev/disk3s5 994662584320 512000000000 450000000000
===NETWORK===
123456789 98765432
===LOAD===
 2.10 1.95 1.80 
===HOSTNAME===
mini.local
===OS===
macOS 14.4.1
===KERNEL===
23.4.0
===ARCH===
arm64
===PROCCOUNT===
512
===USERS===
alice,bob
===USERCOUNT===
3
===CONNECTIONS===
42
===LISTENING===
22,5000,7000
===BOOTTIME===
2024-04-01 09:30
)";

// PowerShell over SSH ends its lines with CR LF.
std::string windows_output() {
  // Written with plain line feeds; the loop below turns each one into CR LF. The output has no
  // LOAD section.
  std::string text =
      "===UPTIME===\n86461\n===CPUSTAT===\ncpu 123456789 0 23456789 987654321\n===CPUCORES===\n8\n"
      "===MEMORY===\nMem: 34359738368 20000000000 8000000000 0 6000000000 14359738368\n"
      "===SWAP===\nSwap: 5100273664 100273664 5000000000\n"
      "===DISK===\nC: 511101108224 211101108224 300000000000\n===NETWORK===\n9876543210 1234567890\n"
      "===HOSTNAME===\nWIN-SRV01\n===OS===\nWindows Server 2022 Standard\n===KERNEL===\n10.0.20348\n"
      "===ARCH===\nx86_64\n===PROCCOUNT===\n143\n===USERS===\nAdministrator\n===USERCOUNT===\n1\n"
      "===CONNECTIONS===\n17\n===LISTENING===\n135,445,3389,5985\n===BOOTTIME===\n2024-03-30 08:15\n";
  std::string crlf;
  // Every '\n' becomes "\r\n", and every other character is copied unchanged.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

TEST(RemoteStats, LinuxOutput) {
  SystemStats want;
  // Takes the first uptime number, 11333.21, truncated to whole seconds; the second number is
  // ignored.
  want.uptime_secs = 11333;
  // Every counter on the cpu line is added to the total; the zeros add nothing.
  want.cpu_total = 3248622 + 113694 + 1300990 + 4349766 + 9735 + 24589;
  // Idle is the fourth counter plus the fifth: 4349766 + 9735.
  want.cpu_idle = 4349766 + 9735;
  want.cpu_cores = 8;
  want.mem_total = 25274527744;
  want.mem_used = 3473997824;
  want.mem_free = 11890425856;
  // Cached comes from the buff/cache column, and the header line above Mem: is skipped. The zero
  // Swap: line inside MEMORY does not leave swap at zero, as the SWAP figures below show.
  want.mem_cached = 10595356672;
  want.mem_percent = pct(want.mem_used, want.mem_total);
  want.swap_total = 2147479552;
  want.swap_used = 104857600;
  want.swap_percent = pct(want.swap_used, want.swap_total);
  want.disk_total = 270553174016;
  want.disk_used = 29051187200;
  want.disk_free = 73694093312;
  // The percentage is recomputed from used over total, about 10.7 here; the printed 29% is not
  // used.
  want.disk_percent = pct(want.disk_used, want.disk_total);
  want.net_rx_bytes = 1027523089;
  want.net_tx_bytes = 9886107;
  want.load_avg_1 = 13.26f;
  want.load_avg_5 = 17.29f;
  want.load_avg_15 = 16.78f;
  want.hostname = "vm";
  want.os_name = "Debian GNU/Linux 12 (bookworm)";
  want.kernel = "6.1.0-18-amd64";
  want.arch = "x86_64";
  // PROCESSES prints 222 and the parser keeps one less; the odd-output cases show the same, with 0
  // staying 0.
  want.process_count = 221;
  want.users = "alice,root";
  want.user_count = 3;
  want.connection_count = 14;
  // This marker starts in the middle of a line, right after the ports. The ports still end before
  // it, and the boot time after it is still read.
  want.listening_ports = "22,80,443,5432";
  want.boot_time = "2024-05-01 07:12";
  EXPECT_EQ(describe(ssh::parse_remote_stats(kLinuxOutput)), describe(want));
}

// macOS gives CPU use directly as a percentage, so both CPU counters stay zero. The load line's
// leading and trailing blanks are trimmed.
TEST(RemoteStats, MacOutput) {
  SystemStats want;
  want.uptime_secs = 345600;
  want.cpu_percent = 12.5f;
  want.cpu_cores = 10;
  want.mem_total = 17179869184;
  want.mem_used = 12884901888;
  want.mem_free = 1073741824;
  want.mem_cached = 4294967296;
  // 12884901888 of 17179869184 bytes is exactly 75 percent.
  want.mem_percent = 75.0f;
  want.swap_total = 2147483648;
  want.swap_used = 1073741824;
  want.swap_percent = 50.0f;
  want.disk_total = 994662584320;
  want.disk_used = 512000000000;
  want.disk_free = 450000000000;
  want.disk_percent = pct(want.disk_used, want.disk_total);
  want.net_rx_bytes = 123456789;
  want.net_tx_bytes = 98765432;
  want.load_avg_1 = 2.10f;
  want.load_avg_5 = 1.95f;
  want.load_avg_15 = 1.80f;
  want.hostname = "mini.local";
  want.os_name = "macOS 14.4.1";
  want.kernel = "23.4.0";
  want.arch = "arm64";
  // PROCCOUNT is taken as printed, unlike PROCESSES.
  want.process_count = 512;
  want.users = "alice,bob";
  want.user_count = 3;
  want.connection_count = 42;
  want.listening_ports = "22,5000,7000";
  want.boot_time = "2024-04-01 09:30";
  EXPECT_EQ(describe(ssh::parse_remote_stats(kMacOutput)), describe(want));
}

TEST(RemoteStats, WindowsOutputWithCrLfAndNoLoadSection) {
  // The CR before each LF is stripped, so values such as the hostname carry no trailing CR.
  SystemStats got = ssh::parse_remote_stats(windows_output());
  EXPECT_EQ(got.uptime_secs, 86461u);
  // A cpu line of four numbers is summed in full, and the fourth number is the idle counter.
  EXPECT_EQ(got.cpu_total, 123456789u + 23456789u + 987654321u);
  EXPECT_EQ(got.cpu_idle, 987654321u);
  EXPECT_EQ(got.mem_total, 34359738368u);
  EXPECT_EQ(got.mem_cached, 6000000000u);
  EXPECT_EQ(got.swap_used, 100273664u);
  EXPECT_EQ(got.disk_free, 300000000000u);
  EXPECT_EQ(got.net_rx_bytes, 9876543210u);
  EXPECT_EQ(got.hostname, "WIN-SRV01");
  EXPECT_EQ(got.os_name, "Windows Server 2022 Standard");
  EXPECT_EQ(got.kernel, "10.0.20348");
  EXPECT_EQ(got.boot_time, "2024-03-30 08:15");
  EXPECT_EQ(got.listening_ports, "135,445,3389,5985");
  EXPECT_EQ(got.process_count, 143u);
  // With no LOAD section at all, the three load averages stay NaN instead of 0.
  EXPECT_TRUE(is_default_nan(got.load_avg_1) && is_default_nan(got.load_avg_5) && is_default_nan(got.load_avg_15));
}

// Odd, hostile and truncated output: every case parses without failing.
TEST(RemoteStats, OddOutput) {
  struct Case {
    std::string output;
    void (*check)(const SystemStats&);
  };
  // Each case parses one output and checks only the fields it concerns. A Mem: line with five
  // numbers, a DISK line with two and a cpu line with three are ignored. A zero memory total gives
  // percent 0. A count that does not fit in 32 bits, a core count with trailing text and a percent
  // with a % sign all give 0. A repeated section lets the later value win.
  const Case cases[] = {
      {"", [](const SystemStats& s) { EXPECT_TRUE(is_default_nan(s.load_avg_1)); }},
      {"===MEMORY===\nMem: 100 50 50 0 10\n", [](const SystemStats& s) { EXPECT_EQ(s.mem_total, 0u); }},
      {"===MEMORY===\nMem: 100 x 50 0 10 40\nMem: 200 50 50 0 10 40\n",
       [](const SystemStats& s) {
         EXPECT_EQ(s.mem_total, 200u);  // every Mem: line applies; the last wins
         // 50 used of a 200 total gives 25 percent, computed from the last line's figures.
         EXPECT_EQ(s.mem_percent, 25.0f);
       }},
      {"===MEMORY===\nMem: 0 5 1 0 1 1 1\n", [](const SystemStats& s) { EXPECT_EQ(s.mem_percent, 0.0f); }},
      {"===PROCESSES===\n0", [](const SystemStats& s) { EXPECT_EQ(s.process_count, 0u); }},
      {"===PROCESSES===\n57", [](const SystemStats& s) { EXPECT_EQ(s.process_count, 56u); }},
      {"===PROCCOUNT===\n57", [](const SystemStats& s) { EXPECT_EQ(s.process_count, 57u); }},
      {"===PROCCOUNT===\n4294967296", [](const SystemStats& s) { EXPECT_EQ(s.process_count, 0u); }},
      {"===CPUCORES===\n4 cores", [](const SystemStats& s) { EXPECT_EQ(s.cpu_cores, 0u); }},
      {"===CPUCORES===\n4\n===CPUCORES===\n6", [](const SystemStats& s) { EXPECT_EQ(s.cpu_cores, 6u); }},
      {"===CPUSTAT===\ncpu 10 0 10 80",
       [](const SystemStats& s) { EXPECT_EQ(cpu(s), (Counters{100, 80})); }},
      {"===CPUSTAT===\ncpu 10 0 10 70 10 0 0 0 0 0",
       [](const SystemStats& s) { EXPECT_EQ(cpu(s), (Counters{100, 80})); }},
      {"===CPUSTAT===\n7 10 x 0 -1 10 70",  // token 0 never counts; non-numbers are dropped
       [](const SystemStats& s) { EXPECT_EQ(cpu(s), (Counters{90, 70})); }},
      {"===CPUSTAT===\ncpu 1 2 3", [](const SystemStats& s) { EXPECT_EQ(s.cpu_total, 0u); }},
      {"===CPUSTAT===\ncpu 18446744073709551615 5 5 18446744073709551615 9",
       [](const SystemStats& s) { EXPECT_EQ(cpu(s), (Counters{kMax, kMax})); }},
      {"===DISK===\n/ 100 25", [](const SystemStats& s) { EXPECT_EQ(s.disk_total, 0u); }},
      {"===NETWORK===\n12 1e3", [](const SystemStats& s) {
         // "1e3" is not accepted for a byte counter, so only the receive count is taken, although
         // uptime does accept exponents.
         EXPECT_EQ(s.net_rx_bytes, 12u);
         EXPECT_EQ(s.net_tx_bytes, 0u);
       }},
      {"===LOAD===\n0.5 x", [](const SystemStats& s) { EXPECT_EQ(s.load_avg_1, 0.0f); }},
      {"===LOAD===\n0.5 x 2", [](const SystemStats& s) {
         // A three-field load line is read field by field, and the unreadable middle field becomes
         // 0. The two-field line in the case above is dropped whole, losing its 0.5 too.
         EXPECT_EQ(s.load_avg_1, 0.5f);
         EXPECT_EQ(s.load_avg_5, 0.0f);
         EXPECT_EQ(s.load_avg_15, 2.0f);
       }},
      {"===CPU===\n12.5%", [](const SystemStats& s) { EXPECT_EQ(s.cpu_percent, 0.0f); }},
      {"===HOSTNAME===\r\nhost-a\r\nsecond line\r\n", [](const SystemStats& s) { EXPECT_EQ(s.hostname, "host-a"); }},
      {"===HOSTNAME===\n===OS===\nX", [](const SystemStats& s) {
         // An empty section takes nothing from the following line: the next marker starts OS at
         // once.
         EXPECT_EQ(s.hostname, "");
         EXPECT_EQ(s.os_name, "X");
       }},
      // A content that is itself a section name is also taken as one.
      {"===HOSTNAME===\nLOAD\n===KERNEL===\n5.0", [](const SystemStats& s) {
         // The hostname keeps this line's text even though the same line also opens a section.
         EXPECT_EQ(s.hostname, "LOAD");
         EXPECT_EQ(s.load_avg_1, 0.0f);  // a LOAD section was met, so no NaN
         EXPECT_EQ(s.kernel, "5.0");
       }},
      {"===UPTIME===\n100\n===MEMO", [](const SystemStats& s) {
         // "===MEMO" is cut short and opens no section, so memory stays zero while the uptime read
         // before it stands.
         EXPECT_EQ(s.uptime_secs, 100u);
         EXPECT_EQ(s.mem_total, 0u);
       }},
      {"======\n===\n= = =", [](const SystemStats& s) { EXPECT_EQ(s.hostname, ""); }},
      {"===HOSTNAME===\n\xff\xfe bad\n", [](const SystemStats& s) { EXPECT_EQ(s.hostname, "\xff\xfe bad"); }},
      // Unicode white space (no-break space, ideographic space) trims and separates.
      {"===USERCOUNT===\u00a07\u3000", [](const SystemStats& s) { EXPECT_EQ(s.user_count, 7u); }},
      {"===NETWORK===\n5\u20038", [](const SystemStats& s) {
         // U+2003, the em space, separates the two numbers just as a blank would.
         EXPECT_EQ(s.net_rx_bytes, 5u);
         EXPECT_EQ(s.net_tx_bytes, 8u);
       }},
  };
  // SCOPED_TRACE prints the output with any failure, since the checks themselves do not say which
  // case ran.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    c.check(ssh::parse_remote_stats(c.output));
  }
}

// The uptime's number: a float, truncated and clamped to the counter. A
// text that is no number leaves the earlier section's 42.
TEST(RemoteStats, UptimeNumbers) {
  // Each text is read as a floating-point number, truncated toward zero and clamped to 0..kMax. So
  // "-3", "nan", ".5" and "1e-400" give 0, while "inf" and "1e400" give kMax. Only the first
  // blank-separated token counts, so "12.9 5" gives 12. Hex, a bare exponent, a doubled sign or a
  // clock time are refused and leave 42. 2^64 clamps to kMax, while 18446744073709549568, the
  // largest double below 2^64, comes through exactly.
  const std::pair<const char*, uint64_t> cases[] = {
      {"12.9 5", 12},   {"+7", 7},         {"-3", 0},      {"1e3", 1000}, {".5", 0},   {"5.", 5},
      {"nan", 0},       {"inf", kMax},     {"1e400", kMax}, {"1e-400", 0}, {"abc", 42}, {"", 42},
      {"0x10", 42},     {"1e", 42},        {"--1", 42},     {"10:00:01 up 3 days", 42},
      {"18446744073709551616", kMax},      {"18446744073709549568", 18446744073709549568u},
  };
  for (auto [text, want] : cases) {
    SCOPED_TRACE(text);
    // The first UPTIME section sets 42. The second replaces it only when its text reads as a
    // number.
    SystemStats s = ssh::parse_remote_stats(std::string("===UPTIME===\n42\n===UPTIME===\n") + text + "\n");
    EXPECT_EQ(s.uptime_secs, want);
  }
}

// A megabyte of markers and of noise: linear work and no failure.
TEST(RemoteStats, LargeHostileOutput) {
  // A megabyte of '=' never forms a marker with a name, so no field is set.
  std::string markers(1 << 20, '=');
  std::string noise;
  // The bytes are computed from the index, so they are the same on every run. The real section
  // appended after them must still be found.
  for (uint32_t i = 0; i < (1u << 20); ++i) noise += static_cast<char>(i * 7919u % 256);
  SystemStats a = ssh::parse_remote_stats(markers);
  SystemStats b = ssh::parse_remote_stats(noise + "===HOSTNAME===\nh\n");
  EXPECT_EQ(a.hostname, "");
  EXPECT_EQ(b.hostname, "h");
}

// Each case feeds one probe output to classify_os_probe. A known name anywhere outranks an unknown
// name before it, so FreeBSD then Darwin gives macOS. An unknown name is kept as other_name, and
// the first one wins (SunOS). Names compare case-sensitively, so "linux" is Other. Shell error
// text, a long run of capitals and empty output give Unknown. An expanded os= value or a
// PowerShell version-table value marks Windows.
TEST(OsProbe, Classification) {
  const struct {
    const char* output;
    OsProbe::Answer answer;
    const char* other;
    OsKind kind;
  } cases[] = {
      {"os=%OS%\nLinux\nps=\n", OsProbe::Answer::Linux, "", OsKind::Linux},
      {"os=%OS%\nDarwin\nps=\n", OsProbe::Answer::MacOs, "", OsKind::MacOs},
      {"os=Windows_NT; uname -s; echo ps=$PSVersionTable\r\n", OsProbe::Answer::Windows, "", OsKind::Windows},
      {"os=%OS%\r\nps=System.Management.Automation.PSVersionHashTable\r\n", OsProbe::Answer::Windows, "",
       OsKind::Windows},
      {"os=%OS%\nFreeBSD\nps=\n", OsProbe::Answer::Other, "FreeBSD", OsKind::Linux},
      {"os=%OS%\nSunOS\nOpenBSD\n", OsProbe::Answer::Other, "SunOS", OsKind::Linux},
      {"  Linux  \n", OsProbe::Answer::Linux, "", OsKind::Linux},
      {"os=%OS%\nsh: uname: not found\nps=\n", OsProbe::Answer::Unknown, "", OsKind::Linux},
      {"os=%OS%\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\nps=\n", OsProbe::Answer::Unknown, "", OsKind::Linux},
      {"os=%OS%\nFreeBSD\nDarwin\n", OsProbe::Answer::MacOs, "", OsKind::MacOs},
      {"", OsProbe::Answer::Unknown, "", OsKind::Linux},
      {"ps=   \nlinux\n", OsProbe::Answer::Other, "linux", OsKind::Linux},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    OsProbe probe = ssh::classify_os_probe(c.output);
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.other_name, c.other);
    // os_kind_of maps Other and Unknown to Linux.
    EXPECT_EQ(ssh::os_kind_of(probe), c.kind);
  }
}

// Undoes powershell_encoded_command: it strips the fixed prefix, base64-decodes the rest and reads
// the bytes as UTF-16LE. Every second byte must be zero, so each unit is one ASCII character. An
// odd trailing byte is ignored because of the i + 1 bound.
std::string decode_powershell(const std::string& command) {
  const std::string prefix = "powershell.exe -NoProfile -NonInteractive -EncodedCommand ";
  EXPECT_TRUE(command.starts_with(prefix)) << command.substr(0, 80);
  auto bytes = crypto::base64_decode(command.substr(prefix.size()));
  EXPECT_TRUE(bytes.ok());
  std::string ascii;
  for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
    EXPECT_EQ((*bytes)[i + 1], 0) << "ASCII only in this script";
    ascii += static_cast<char>((*bytes)[i]);
  }
  return ascii;
}

TEST(StatsCommands, ScriptPerSystem) {
  // Linux and macOS get their scripts as plain text. Windows gets its script wrapped in an encoded
  // PowerShell command.
  EXPECT_EQ(ssh::stats_script_for_os(OsKind::Linux), ssh::linux_stats_script());
  EXPECT_EQ(ssh::stats_script_for_os(OsKind::MacOs), ssh::macos_stats_script());
  EXPECT_EQ(decode_powershell(ssh::stats_script_for_os(OsKind::Windows)), ssh::windows_stats_script());
  // An OsKind value outside the enumerators falls back to the Windows command.
  EXPECT_EQ(ssh::stats_script_for_os(static_cast<OsKind>(7)), ssh::stats_script_for_os(OsKind::Windows));
  // The texts hosts are sent, byte for byte.
  EXPECT_EQ(ssh::linux_stats_script().size(), 1540u);
  // These sizes pin each script byte for byte, so any edit to a script must update its count here.
  EXPECT_EQ(ssh::macos_stats_script().size(), 2223u);
  EXPECT_EQ(ssh::windows_stats_script().size(), 2480u);
  EXPECT_EQ(system_stats::generic_script().size(), 1652u);
  // Both shell scripts run their commands in the C locale.
  EXPECT_TRUE(ssh::linux_stats_script().starts_with("\nexport LC_ALL=C\necho \"===UPTIME===\"\n"));
  EXPECT_TRUE(ssh::macos_stats_script().starts_with("export LC_ALL=C\n"));
  EXPECT_TRUE(ssh::windows_stats_script().ends_with("ToString('yyyy-MM-dd HH:mm')}\n"));
}

TEST(StatsCommands, PowershellEncodingIsUtf16LeBase64) {
  const std::string prefix = "powershell.exe -NoProfile -NonInteractive -EncodedCommand ";
  // Each ASCII letter is followed by a zero byte before base64 encoding. An empty command leaves
  // only the prefix.
  EXPECT_EQ(ssh::powershell_encoded_command("dir"), prefix + "ZABpAHIA");
  EXPECT_EQ(ssh::powershell_encoded_command(""), prefix);
  // é is one unit; U+1F600 a surrogate pair.
  EXPECT_EQ(ssh::powershell_encoded_command("\u00e9\U0001F600"), prefix + "6QA92ADe");
}

// ---- CPU use, rates and the cache between samples ----

using Clock = ssh::StatsClock;

// Builds a sample holding only the counters that compute_stats_rates reads.
SystemStats counters(uint64_t cpu_total, uint64_t cpu_idle, uint64_t rx, uint64_t tx) {
  SystemStats s;
  s.cpu_total = cpu_total;
  s.cpu_idle = cpu_idle;
  s.net_rx_bytes = rx;
  s.net_tx_bytes = tx;
  return s;
}

TEST(StatsRates, CpuAndNetworkFromTwoSamples) {
  ssh::StatsState state;
  auto t0 = Clock::now();
  SystemStats first = counters(1000, 800, 1000, 500);
  // The first sample has no predecessor, so its percent and rates stay 0 and its counters become
  // the base.
  ssh::compute_stats_rates(state, first, t0);
  EXPECT_EQ(first.cpu_percent, 0.0f);
  EXPECT_EQ(first.net_rx_rate, 0u);

  SystemStats second = counters(1100, 850, 4000, 400);
  ssh::compute_stats_rates(state, second, t0 + 1s);
  // Over one second the total rose 100 and idle rose 50, so the CPU was 50 percent busy. Receive
  // rose 3000 bytes in 1 s.
  EXPECT_EQ(second.cpu_percent, 50.0f);
  EXPECT_EQ(second.net_rx_rate, 3000u);
  EXPECT_EQ(second.net_tx_rate, 0u) << "a counter that went down gives no rate";

  SystemStats third = counters(1200, 800, 5000, 1400);  // idle counter went down: all busy
  ssh::compute_stats_rates(state, third, t0 + 1500ms);
  // Idle fell, so its change counts as 0 and the whole rise of 100 is busy time. Receive rose 1000
  // and transmit rose 1000 (from the 400 that the falling second sample still stored) over 0.5 s,
  // giving 2000 each.
  EXPECT_EQ(third.cpu_percent, 100.0f);
  EXPECT_EQ(third.net_rx_rate, 2000u);
  EXPECT_EQ(third.net_tx_rate, 2000u);

  SystemStats same_time = counters(1200, 800, 9000, 1400);
  ssh::compute_stats_rates(state, same_time, t0 + 1500ms);
  // Zero elapsed time gives a rate of 0 instead of a division by zero.
  EXPECT_EQ(same_time.net_rx_rate, 0u) << "no time passed: no rate";
  EXPECT_EQ(same_time.cpu_percent, 0.0f) << "total unchanged: nothing computed";
}

TEST(StatsRates, SampleWithoutCpuCountersKeepsItsPercentage) {
  ssh::StatsState state;
  auto t0 = Clock::now();
  SystemStats first = counters(1000, 800, 0, 0);
  ssh::compute_stats_rates(state, first, t0);
  SystemStats mac = counters(0, 0, 0, 0);
  mac.cpu_percent = 12.5f;
  // A sample whose two counters are both zero keeps the percentage its script printed and leaves
  // the stored base untouched.
  ssh::compute_stats_rates(state, mac, t0 + 1s);
  EXPECT_EQ(mac.cpu_percent, 12.5f);
  EXPECT_EQ(state.prev_cpu_total, 1000u);
  EXPECT_EQ(state.prev_cpu_idle, 800u);
  SystemStats reset = counters(500, 400, 0, 0);  // counters restarted: no percentage, new base
  ssh::compute_stats_rates(state, reset, t0 + 2s);
  EXPECT_EQ(reset.cpu_percent, 0.0f);
  // A nonzero total below the base counts as a restart: the percent is 0 and these counters become
  // the new base.
  EXPECT_EQ(state.prev_cpu_total, 500u);
}

TEST(StatsRates, HugeRateSaturates) {
  ssh::StatsState state;
  auto t0 = Clock::now();
  SystemStats first = counters(0, 0, 0, 0);
  ssh::compute_stats_rates(state, first, t0);
  SystemStats second = counters(0, 0, kMax, 0);
  // kMax bytes in one nanosecond would overflow, so the rate saturates at kMax.
  ssh::compute_stats_rates(state, second, t0 + 1ns);
  EXPECT_EQ(second.net_rx_rate, kMax);
}

TEST(StatsCache, FirstSampleIsNeverServedAndLaterOnesLiveTheirLifetime) {
  const struct {
    OsKind kind;
    std::chrono::milliseconds lifetime;
  } kinds[] = {{OsKind::Linux, 5s}, {OsKind::MacOs, 5s}, {OsKind::Windows, 15s}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    ssh::StatsState state;
    state.os_kind = k.kind;
    auto t0 = Clock::now();
    SystemStats first;
    first.hostname = "first";
    // The first stored sample is not served, even at its own store time.
    ssh::store_stats(state, first, t0);
    EXPECT_FALSE(ssh::cached_stats(state, t0));

    SystemStats second;
    second.hostname = "second";
    ssh::store_stats(state, second, t0 + 100ms);
    // A stored sample is served until its lifetime has passed: 5 s for Linux and macOS, 15 s for
    // Windows. At exactly the lifetime it has expired.
    auto hit = ssh::cached_stats(state, t0 + 100ms + k.lifetime - 1ms);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->hostname, "second");
    EXPECT_FALSE(ssh::cached_stats(state, t0 + 100ms + k.lifetime));
  }
  ssh::StatsState unknown;
  auto t0 = Clock::now();
  // A default StatsState has no known system, so even a second sample is not served.
  ssh::store_stats(unknown, SystemStats{}, t0);
  ssh::store_stats(unknown, SystemStats{}, t0);
  EXPECT_FALSE(ssh::cached_stats(unknown, t0)) << "no cache before the system is known";
}

// ---- the generic script's parser ----

TEST(GenericStats, OutputOfTheScriptOnAHostWithProc) {
  // This script prints MEMORY and DISK as total and used only. Free, cached and swap therefore
  // stay at their defaults, and the percentages come from the two numbers.
  constexpr std::string_view output =
      "\n===UPTIME===\n11335.30\n===CPU===\n51.1\n===MEMORY===\n25274527744 3700670464\n"
      "===DISK===\n270553174016 29172441088\n===NETWORK===\n1027523089 9886107\n===LOAD===\n13.88 17.35 16.80\n"
      "===HOSTNAME===\nvm\n===OS===\nDebian GNU/Linux 12 (bookworm)\n";
  SystemStats want;
  want.uptime_secs = 11335;
  want.cpu_percent = 51.1f;
  want.mem_total = 25274527744;
  want.mem_used = 3700670464;
  want.mem_percent = pct(want.mem_used, want.mem_total);
  want.disk_total = 270553174016;
  want.disk_used = 29172441088;
  want.disk_percent = pct(want.disk_used, want.disk_total);
  want.net_rx_bytes = 1027523089;
  want.net_tx_bytes = 9886107;
  want.load_avg_1 = 13.88f;
  want.load_avg_5 = 17.35f;
  want.load_avg_15 = 16.80f;
  want.hostname = "vm";
  want.os_name = "Debian GNU/Linux 12 (bookworm)";
  EXPECT_EQ(describe(system_stats::parse_stats_output(output)), describe(want));
}

TEST(GenericStats, OddOutput) {
  struct Case {
    std::string output;
    void (*check)(const SystemStats&);
  };
  // This parser differs from parse_remote_stats. Empty output leaves load at 0 rather than NaN,
  // and the last HOSTNAME line wins. OS lines are trimmed and joined with single blanks, and blank
  // lines are dropped. Text before the first marker, a marker with no closing =, a marker with no
  // name and a KERNEL section are all ignored. Extra = around a name are accepted.
  const Case cases[] = {
      {"", [](const SystemStats& s) { EXPECT_EQ(s.load_avg_1, 0.0f) << "no NaN here"; }},
      {"===OS===\nmacOS\n14.4\n\n  Sonoma  \n", [](const SystemStats& s) { EXPECT_EQ(s.os_name, "macOS 14.4 Sonoma"); }},
      {"===HOSTNAME===\na\nb\n", [](const SystemStats& s) { EXPECT_EQ(s.hostname, "b"); }},
      {"hostname-before-any-section\n===HOSTNAME", [](const SystemStats& s) { EXPECT_EQ(s.hostname, ""); }},
      {"=====HOSTNAME=====\nx\n", [](const SystemStats& s) { EXPECT_EQ(s.hostname, "x"); }},
      {"===\nfoo\n", [](const SystemStats& s) { EXPECT_EQ(describe(s), describe(SystemStats{})); }},
      {"===KERNEL===\n6.1\n", [](const SystemStats& s) { EXPECT_EQ(s.kernel, "") << "no rule: ignored"; }},
      {"===MEMORY===\n100\n", [](const SystemStats& s) { EXPECT_EQ(s.mem_total, 0u); }},
      {"===MEMORY===\n0 100\n", [](const SystemStats& s) {
         // With a zero total, used is still stored and the percentage stays 0 instead of dividing
         // by zero.
         EXPECT_EQ(s.mem_used, 100u);
         EXPECT_EQ(s.mem_percent, 0.0f);
       }},
      {"===DISK===\n400 100 extra\n", [](const SystemStats& s) { EXPECT_EQ(s.disk_percent, 25.0f); }},
      {"===UPTIME===\n1e400\n===CPU===\nbusy\n", [](const SystemStats& s) {
         // 1e400 clamps to kMax as in the other parser, and a CPU value that is no number gives 0.
         EXPECT_EQ(s.uptime_secs, kMax);
         EXPECT_EQ(s.cpu_percent, 0.0f);
       }},
      {"===LOAD===\n1 2\n===LOAD===\n1 b 3\n", [](const SystemStats& s) {
         // The later LOAD section decides all three values, and its unreadable middle field
         // becomes 0.
         EXPECT_EQ(s.load_avg_1, 1.0f);
         EXPECT_EQ(s.load_avg_5, 0.0f);
         EXPECT_EQ(s.load_avg_15, 3.0f);
       }},
      {"===NETWORK===\r\n7 8\r\n", [](const SystemStats& s) { EXPECT_EQ(s.net_tx_bytes, 8u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    c.check(system_stats::parse_stats_output(c.output));
  }
}

}  // namespace
}  // namespace korvane
