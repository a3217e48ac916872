#pragma once

#include <string>
#include <vector>

namespace vd {

// The program's command line:
//   vadara_dezeva [--home DIR] [L0|L1|L2]...   run the service in the foreground
//   vadara_dezeva ctl [--home DIR] ITEM        operator control of a running service
//   vadara_dezeva cmd [--home DIR] CODE [BODY] one request to the command port
//   vadara_dezeva decode | snmpget | snmpgetnext ...
//   vadara_dezeva --version | --help
// "--home DIR" may stand before or after a subcommand's name.
int RunProgram(int argc, char** argv);

// The arguments with a "--home DIR" (or "--home=DIR") that stands before a
// subcommand's name moved behind that name; anything else unchanged.
std::vector<std::string> HomeAfterSubcommand(std::vector<std::string> args);

}  // namespace vd
