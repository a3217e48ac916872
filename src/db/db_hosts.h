#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vd {

// One database server of MYSQL_HOST.
struct DbHost {
  std::string host;
  int32_t port = 3306;
  // "host:port"; an IPv6 address in brackets: "[::1]:3306".
  std::string Text() const;
};

// MYSQL_HOST as a comma-separated list, each `host`, `host:port` or
// `[IPv6]:port`; the port defaults to `default_port`. Throws
// std::invalid_argument naming a bad entry.
std::vector<DbHost> ParseDbHosts(std::string_view text, int32_t default_port);

}  // namespace vd
