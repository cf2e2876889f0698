/*
 * Reads this process's CPU time, memory sizes, start time and descriptor counts from /proc and the
 * resource limits. ReadProcessStats gathers all of them or returns nothing when any required read
 * or parse fails. WriteProcess then emits each value as its own family with one unlabelled sample
 * into an Exposition.
 */
#include "metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vost::metrics {

namespace {

// The "btime" line of /proc/stat holds the system boot time in Unix seconds, which is needed to
// turn starttime into an absolute time.
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return std::strtod(line.c_str() + 6, nullptr);
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields are counted after the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // close + 2 skips the ")" and the space that follows it.
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  for (std::string word; fields >> word;) f.push_back(word);
  // At least 22 words are needed, that is, fields 3 through 24 (rss).
  if (f.size() < 22) return std::nullopt;
  auto boot = boot_time();
  long ticks = ::sysconf(_SC_CLK_TCK), page = ::sysconf(_SC_PAGESIZE);
  if (!boot || ticks <= 0 || page <= 0) return std::nullopt;
  ProcessStats s;
  try {
    // utime, stime and starttime are in clock ticks, and starttime counts from boot, hence the
    // division by ticks and the added boot time.
    s.CPUSeconds = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);  // utime, stime
    s.StartTime = *boot + std::stod(f[19]) / static_cast<double>(ticks);                // starttime
    s.VirtualBytes = std::stod(f[20]);                                                   // vsize
    s.ResidentBytes = std::stod(f[21]) * static_cast<double>(page);                      // rss in pages
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  // Every entry in /proc/self/fd counts as one open descriptor. An iteration error discards all
  // the stats.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    s.OpenFDs += 1;
  if (ec) return std::nullopt;
  struct rlimit limit {};
  // The soft limit is reported; if getrlimit fails, MaxFDs stays 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) s.MaxFDs = static_cast<double>(limit.rlim_cur);
  return s;
}

void WriteProcess(Exposition& out, const ProcessStats& s) {
  struct Family {
    std::string_view name, type, help;
    double value;
  };
  const Family families[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", s.CPUSeconds},
      {"process_open_fds", "gauge", "Number of open file descriptors.", s.OpenFDs},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors.", s.MaxFDs},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", s.ResidentBytes},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", s.VirtualBytes},
      {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.", s.StartTime},
  };
  for (const auto& f : families) {
    out.Family(f.name, f.type, f.help);
    out.Sample(f.name, {}, f.value);
  }
}

}  // namespace vost::metrics
