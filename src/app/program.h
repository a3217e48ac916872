#pragma once

namespace vd {

// The program's command line:
//   vadara_dezeva [--home DIR] [L0|L1|L2]...   run the service in the foreground
//   vadara_dezeva ctl [--home DIR] ITEM        operator control of a running service
//   vadara_dezeva --version
int RunProgram(int argc, char** argv);

}  // namespace vd
