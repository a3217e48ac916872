#include <iostream>
#include <string>
#include <vector>

#include "devimport/importer.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vd::devimport::RunDevImport(args, std::cout, std::cerr);
}
