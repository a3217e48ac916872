#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "db/connection.h"

namespace vd::devimport {

inline constexpr int kConnectAttempts = 11;
inline constexpr std::chrono::milliseconds kConnectGap{1000};

// Connects, trying `attempts` times `gap` apart; each failed attempt but the
// last is noted on `err`. False with the client's error text in `*error`.
bool ConnectWithRetries(Connection& db, int attempts, std::chrono::milliseconds gap,
                        std::ostream& err, std::string* error);

// The whole program: `args` without the program name. Messages for the
// operator go to `out` and `err` in UTF-8. Returns the exit status.
int RunDevImport(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace vd::devimport
