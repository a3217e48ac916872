#include "tftp/tftp_name.h"

#include <algorithm>

namespace vd {

std::string ReduceTftpFileName(std::string_view requested) {
  std::string name(requested);
  std::replace(name.begin(), name.end(), '/', '\\');
  const size_t cut = name.find_last_of("\\:");
  if (cut != std::string::npos) name.erase(0, cut + 1);
  return name;
}

std::optional<std::string> TftpRootFileName(std::string_view requested) {
  std::string name = ReduceTftpFileName(requested);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

}  // namespace vd
