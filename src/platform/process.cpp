#include "platform/process.h"

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vd {

void TrimWorkingSet() { ::malloc_trim(0); }

std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path().string();
  return exe.parent_path().string();
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage usage;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold
  // blanks: the state is field 3, utime 14, stime 15, starttime 22.
  const size_t name_end = stat.rfind(')');
  if (name_end != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    uint64_t utime = 0, stime = 0, starttime = 0;
    for (int n = 3; n <= 22 && fields >> field; ++n) {
      if (n == 14) utime = std::stoull(field);
      if (n == 15) stime = std::stoull(field);
      if (n == 22) starttime = std::stoull(field);
    }
    usage.cpu_seconds = static_cast<double>(utime + stime) / ticks;
    // starttime counts from the boot, whose time /proc/stat gives.
    std::ifstream system_stat("/proc/stat");
    std::string key;
    uint64_t value = 0;
    while (system_stat >> key) {
      if (key == "btime" && system_stat >> value) {
        usage.start_time_seconds = static_cast<double>(value) + starttime / ticks;
        break;
      }
      system_stat.ignore(1 << 20, '\n');
    }
  }
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (statm >> size >> resident) {
    usage.resident_bytes = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  return usage;
}

}  // namespace vd
