#pragma once

#include <cstdint>
#include <string>

namespace vd {

// Returns memory the allocator holds but does not use to the system; the
// trap handler calls it before each datagram.
void TrimWorkingSet();

// The folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

// What the kernel counts for this process (/proc), as the standard process
// metrics name it; zero where a file cannot be read.
struct ProcessUsage {
  double start_time_seconds = 0;  // since the epoch
  double cpu_seconds = 0;         // user and system time
  uint64_t resident_bytes = 0;
};
ProcessUsage ReadProcessUsage();

}  // namespace vd
