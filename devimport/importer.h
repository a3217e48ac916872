#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/db_hosts.h"

namespace vd::devimport {

inline constexpr int kConnectAttempts = 11;
inline constexpr std::chrono::milliseconds kConnectGap{1000};

// Connects to the first of `hosts` that answers, with the other settings of
// `base`: up to `attempts` rounds over the list, in order, `gap` apart; each
// failed round but the last is noted on `err`. Null with the client's error
// text in `*error` (with several hosts, each host's, named).
std::unique_ptr<Connection> ConnectWithRetries(const DbSettings& base,
                                               const std::vector<DbHost>& hosts, int attempts,
                                               std::chrono::milliseconds gap, std::ostream& err,
                                               std::string* error);

// Which of the program's outputs are terminals. The progress of an import
// goes to `err` only when it is one.
struct Terminals {
  bool out = false;
  bool err = false;
};

// The whole program: `args` without the program name. Messages for the
// operator go to `out` and `err` in UTF-8. Returns the exit status.
int RunDevImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 Terminals terminals = {});

}  // namespace vd::devimport
