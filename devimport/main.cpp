#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "devimport/importer.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const vd::devimport::Terminals terminals{::isatty(STDOUT_FILENO) == 1,
                                           ::isatty(STDERR_FILENO) == 1};
  return vd::devimport::RunDevImport(args, std::cout, std::cerr, terminals);
}
