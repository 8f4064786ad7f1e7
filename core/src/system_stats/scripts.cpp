/*
 * Holds the three sampling scripts as raw strings. Each script prints a "===NAME===" marker and
 * then the output of one or more fallback commands, so a section is the set of lines between two
 * markers. The section names differ between scripts: Linux prints CPUSTAT and PROCESSES, macOS
 * prints CPU and PROCCOUNT, and Windows prints CPUSTAT and PROCCOUNT. Only the two shell scripts
 * print LOAD.
 */
#include "system_stats/scripts.h"

namespace korvane::ssh {

// Both shell scripts run their commands in the C locale: in the language of
// the account's session, free prints "Speicher:" for "Mem:" and who -b
// "Systemstart" for "system boot", and the parser would find no memory.
std::string_view linux_stats_script() {
  // Reads most values from /proc and falls back to uptime, ps or netstat. The NETWORK line is two
  // totals, summed over every interface except lo from columns 2 and 10 of /proc/net/dev.
  // PROCESSES counts the numeric entries in /proc. USERS and LISTENING are comma-joined lists with
  // the last comma removed.
  return R"SCRIPT(
export LC_ALL=C
echo "===UPTIME==="
cat /proc/uptime 2>/dev/null || uptime
echo "===CPUSTAT==="
head -1 /proc/stat 2>/dev/null || echo ""
echo "===CPUCORES==="
nproc 2>/dev/null || grep -c ^processor /proc/cpuinfo 2>/dev/null || echo "1"
echo "===MEMORY==="
free -b 2>/dev/null || vm_stat
echo "===SWAP==="
free -b 2>/dev/null | grep Swap || echo "Swap: 0 0 0"
echo "===DISK==="
df -B1 / 2>/dev/null | tail -1 || df -k / | tail -1
echo "===NETWORK==="
cat /proc/net/dev 2>/dev/null | grep -v -E '^\s*lo:|Inter|face' | awk '{rx+=$2; tx+=$10} END {print rx, tx}'
echo "===LOAD==="
cat /proc/loadavg 2>/dev/null || uptime
echo "===HOSTNAME==="
hostname
echo "===OS==="
cat /etc/os-release 2>/dev/null | grep PRETTY_NAME | cut -d'"' -f2 || uname -s
echo "===KERNEL==="
uname -r
echo "===ARCH==="
uname -m
echo "===PROCESSES==="
p=$(ls /proc 2>/dev/null | grep -c '^[0-9]'); if [ "$p" -gt 0 ]; then echo "$p"; else ps aux 2>/dev/null | wc -l; fi
echo "===USERS==="
who | awk '{print $1}' | sort -u | tr '\n' ',' | sed 's/,$//'
echo "===USERCOUNT==="
who | wc -l
echo "===CONNECTIONS==="
ss -tun 2>/dev/null | tail -n +2 | wc -l || netstat -tun 2>/dev/null | tail -n +3 | wc -l || echo "0"
echo "===LISTENING==="
ss -tlnp 2>/dev/null | awk 'NR>1 {split($4,a,":"); print a[length(a)]}' | sort -nu | tr '\n' ',' | sed 's/,$//' || netstat -tlnp 2>/dev/null | awk 'NR>2 {split($4,a,":"); print a[length(a)]}' | sort -nu | tr '\n' ',' | sed 's/,$//'
echo "===BOOTTIME==="
who -b 2>/dev/null | awk '{print $3, $4}' || uptime -s 2>/dev/null || echo ""
)SCRIPT";
}

std::string_view macos_stats_script() {
  // The boot second read into b at the start is reused for BOOTTIME, so both must run in one
  // shell. top takes two samples a second apart, and the CPU value is 100 minus the last idle
  // field: 86.66% idle prints 13.3. Memory is printed in free's column order, with available =
  // (free + inactive + speculative) pages × page size. Swap sizes such as 2048.00M become
  // 2147483648 bytes.
  return R"SCRIPT(export LC_ALL=C
echo "===UPTIME==="
b=$(sysctl -n kern.boottime 2>/dev/null | sed -n 's/^{ *sec *= *\([0-9]*\).*/\1/p'); [ -n "$b" ] && echo $(( $(date +%s) - b ))
echo "===CPU==="
top -l 2 -n 0 -s 1 2>/dev/null | awk '/^CPU usage/{i=$7} END{gsub("%","",i); if(i!="") printf "%.1f\n", 100-i}'
echo "===CPUCORES==="
sysctl -n hw.ncpu 2>/dev/null
echo "===MEMORY==="
m=$(sysctl -n hw.memsize 2>/dev/null)
vm_stat 2>/dev/null | awk -v t="$m" 'NR==1{if(match($0,/page size of [0-9]+/)) ps=substr($0,RSTART+13,RLENGTH-13)} /^Pages free:/{f=$3} /^Pages inactive:/{i=$3} /^Pages speculative:/{s=$3} /^File-backed pages:/{c=$3} END{if(ps>0 && t>0){a=(f+i+s)*ps; printf "Mem: %.0f %.0f %.0f 0 %.0f %.0f\n", t, t-a, f*ps, c*ps, a}}'
echo "===SWAP==="
sysctl -n vm.swapusage 2>/dev/null | awk 'function b(x,  s,v){s=substr(x,length(x)); v=x+0; if(s=="G") return v*1073741824; if(s=="M") return v*1048576; if(s=="K") return v*1024; return v} {for(i=1;i<NF;i++){if($i=="total") t=$(i+2); if($i=="used") u=$(i+2); if($i=="free") f=$(i+2)}} END{if(t!="") printf "Swap: %.0f %.0f %.0f\n", b(t), b(u), b(f)}'
echo "===DISK==="
d=/; [ -d /System/Volumes/Data ] && d=/System/Volumes/Data
df -kP "$d" 2>/dev/null | awk 'NR==2{printf "%s %.0f %.0f %.0f\n", $1, $2*1024, $3*1024, $4*1024}'
echo "===NETWORK==="
netstat -ibn 2>/dev/null | awk '$3 ~ /^<Link#/ && $1 !~ /^(lo|gif|stf|utun|awdl|llw|bridge|anpi|ap)[0-9]/ && !seen[$1]++ {rx+=$(NF-4); tx+=$(NF-1)} END{printf "%.0f %.0f\n", rx, tx}'
echo "===LOAD==="
sysctl -n vm.loadavg 2>/dev/null | tr -d '{}'
echo "===HOSTNAME==="
hostname
echo "===OS==="
echo "$(sw_vers -productName 2>/dev/null) $(sw_vers -productVersion 2>/dev/null)"
echo "===KERNEL==="
uname -r
echo "===ARCH==="
uname -m
echo "===PROCCOUNT==="
ps -ax -o pid= 2>/dev/null | wc -l | tr -d ' '
echo "===USERS==="
who | awk '{print $1}' | sort -u | tr '\n' ',' | sed 's/,$//'; echo
echo "===USERCOUNT==="
who | wc -l | tr -d ' '
echo "===CONNECTIONS==="
netstat -an -p tcp 2>/dev/null | grep -c ESTABLISHED
echo "===LISTENING==="
netstat -an -p tcp 2>/dev/null | awk '$6=="LISTEN"{n=split($4,a,"."); print a[n]}' | sort -nu | tr '\n' ',' | sed 's/,$//'; echo
echo "===BOOTTIME==="
[ -n "$b" ] && date -r "$b" '+%Y-%m-%d %H:%M'
)SCRIPT";
}

std::string_view windows_stats_script() {
  // Silences errors and progress output, forces UTF-8 output without a byte-order mark, and limits
  // each CIM query to 3 seconds. CPUSTAT mimics the /proc/stat cpu line (user, 0, privileged,
  // idle) from raw counters, so the same change-based CPU calculation applies. Memory and swap
  // follow free's columns, converted from KiB. USERCOUNT counts every quser row, while USERS lists
  // each name once.
  return R"SCRIPT($ErrorActionPreference='SilentlyContinue'
$ProgressPreference='SilentlyContinue'
try{[Console]::OutputEncoding=[Text.UTF8Encoding]::new($false)}catch{}
$o=@{OperationTimeoutSec=3;ErrorAction='SilentlyContinue'}
$os=Get-CimInstance Win32_OperatingSystem @o
'===UPTIME==='
if($os.LastBootUpTime){[uint64][math]::Floor(((Get-Date)-$os.LastBootUpTime).TotalSeconds)}
'===CPUSTAT==='
$c=Get-CimInstance Win32_PerfRawData_PerfOS_Processor -Filter "Name='_Total'" @o
if($c){'cpu '+[uint64]$c.PercentUserTime+' 0 '+[uint64]$c.PercentPrivilegedTime+' '+[uint64]$c.PercentIdleTime}
'===CPUCORES==='
[Environment]::ProcessorCount
'===MEMORY==='
if($os){$t=[uint64]$os.TotalVisibleMemorySize*1024;$a=[uint64]$os.FreePhysicalMemory*1024;$f=$a;$k=0
$m=Get-CimInstance Win32_PerfRawData_PerfOS_Memory @o
if($m){$f=[uint64]$m.FreeAndZeroPageListBytes;$k=[uint64]$m.StandbyCacheCoreBytes+[uint64]$m.StandbyCacheNormalPriorityBytes+[uint64]$m.StandbyCacheReserveBytes+[uint64]$m.ModifiedPageListBytes}
"Mem: $t $($t-$a) $f 0 $k $a"
'===SWAP==='
$st=[uint64]$os.SizeStoredInPagingFiles*1024;$sf=[uint64]$os.FreeSpaceInPagingFiles*1024;"Swap: $st $($st-$sf) $sf"}
'===DISK==='
$sd=$os.SystemDrive;if(!$sd){$sd=$env:SystemDrive}
$d=[IO.DriveInfo]::new($sd)
if($d.TotalSize -gt 0){"$sd $($d.TotalSize) $($d.TotalSize-$d.TotalFreeSpace) $($d.AvailableFreeSpace)"}
'===NETWORK==='
$rx=[uint64]0;$tx=[uint64]0
foreach($i in [Net.NetworkInformation.NetworkInterface]::GetAllNetworkInterfaces()){if($i.NetworkInterfaceType -ne 'Loopback' -and $i.NetworkInterfaceType -ne 'Tunnel'){$s=$i.GetIPStatistics();$rx+=$s.BytesReceived;$tx+=$s.BytesSent}}
"$rx $tx"
'===HOSTNAME==='
[Environment]::MachineName
'===OS==='
if($os.Caption){($os.Caption -replace '^Microsoft\s+','').Trim()}
'===KERNEL==='
$os.Version
'===ARCH==='
switch($env:PROCESSOR_ARCHITECTURE){'AMD64'{'x86_64'}'ARM64'{'arm64'}default{$env:PROCESSOR_ARCHITECTURE}}
'===PROCCOUNT==='
[Diagnostics.Process]::GetProcesses().Count
'===USERS==='
$q=@(quser.exe 2>$null|Select-Object -Skip 1|ForEach-Object{($_.Trim() -replace '^>','' -split '\s+')[0]}|Where-Object{$_})
($q|Sort-Object -Unique) -join ','
'===USERCOUNT==='
$q.Count
$ip=[Net.NetworkInformation.IPGlobalProperties]::GetIPGlobalProperties()
'===CONNECTIONS==='
$ip.GetActiveTcpConnections().Count
'===LISTENING==='
($ip.GetActiveTcpListeners()|ForEach-Object{$_.Port}|Sort-Object -Unique) -join ','
'===BOOTTIME==='
if($os.LastBootUpTime){$os.LastBootUpTime.ToString('yyyy-MM-dd HH:mm')}
)SCRIPT";
}

}  // namespace korvane::ssh
