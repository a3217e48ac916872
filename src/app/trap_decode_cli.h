#pragma once

// `vadara_dezeva decode --trap --from HOST [--home DIR] [--hex HEX | FILE | -]`:
// runs one datagram through the trap decoder and the classification pass
// against the reference tables of the configured database, and prints what
// the service would do with it: the binding pairs, the device code, trap OID,
// location, flag and params, or the drop and its log line, and the
// statements that would store it. Nothing is written to the database. A
// vendor step that asks the device does ask it.
//
// Exit status: 0 it would be stored, 1 it would be dropped, 2 usage,
// 3 the database could not be read.

#include <iosfwd>
#include <string>
#include <vector>

namespace vd {

// True when `args` (after "decode") ask for the trap pipeline.
bool IsTrapDecodeRequest(const std::vector<std::string>& args);

int RunTrapDecodeCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                         std::ostream& err);

}  // namespace vd
