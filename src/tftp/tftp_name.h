#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vd {

// The file name a request names, reduced to one component of the flat root:
// every slash becomes a backslash, and the text after the last backslash or
// colon is kept ("cfg/dev1.cfg", "..\..\dev1.cfg" and "C:\x\dev1.cfg" all
// give "dev1.cfg").
std::string ReduceTftpFileName(std::string_view requested);

// The reduced name when it can stand for a file of the root; nothing for
// "", "." and "..", which name no file there.
std::optional<std::string> TftpRootFileName(std::string_view requested);

}  // namespace vd
