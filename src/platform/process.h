#pragma once

#include <string>

namespace vd {

// Returns memory the allocator holds but does not use to the system; the
// trap handler calls it before each datagram.
void TrimWorkingSet();

// The folder of the running executable, without a trailing separator.
std::string ExecutableFolder();

}  // namespace vd
