#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace vd {

// One database server of the configured list.
struct DbHost {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  int32_t port = 3306;

  // "host:port"; an IPv6 address in brackets: "[::1]:3306".
  std::string Text() const;
  bool operator==(const DbHost&) const = default;
};

// Reads a comma-separated list of database servers (MYSQL_HOST). Each entry
// is `host`, `host:port`, `[IPv6]:port`, `[IPv6]`, or an IPv6 address
// without brackets and without port (an entry with two colons or more);
// blanks around an entry are dropped and empty entries skipped. Without its
// own port an entry takes `default_port`, as it is. An empty text gives an
// empty list. Throws std::invalid_argument, its text naming the entry, for a
// port that is not a decimal number from 1 to 65535, a bracket not closed or
// followed by something other than ":port", or an empty host.
std::vector<DbHost> ParseDbHosts(std::string_view text, int32_t default_port);

// Connects to the first of `hosts` that answers, in order, with the other
// settings of `base` (user, password, database, time-outs). `on_failure`,
// when given, hears each host that did not answer and its error. Throws the
// DbError of the last host when none answers, and std::invalid_argument for
// an empty list. The connection is used by the calling thread.
std::unique_ptr<Connection> ConnectFirstHost(
    const DbSettings& base, const std::vector<DbHost>& hosts,
    const std::function<void(const DbHost&, const DbError&)>& on_failure = {});

}  // namespace vd
