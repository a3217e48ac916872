#include "platform/process.h"

#include <malloc.h>

#include <filesystem>

namespace vd {

void TrimWorkingSet() { ::malloc_trim(0); }

std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path().string();
  return exe.parent_path().string();
}

}  // namespace vd
