#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vd {

// `vadara_dezeva cmd [--home DIR] [--port N] [--wait MS] [--hex] CODE [BODY]`:
// sends one request to the command port as the web application does (the
// length field made from the body) and prints the answer; it waits up to
// MS (8000) for each part of it. Exit status 0 for "ANS..." (and the "A" of "ATE"), 1 for
// "ERR0000", 2 for no answer or a usage error.
int RunCommandClient(const std::string& home, std::vector<std::string> args, std::ostream& out,
                     std::ostream& err);

// The answer as printed: the status, the data length and the data, bytes
// that are not printable ASCII as \xNN.
std::string FormatCommandAnswer(const std::string& status, const std::string& data);

}  // namespace vd
