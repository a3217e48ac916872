#include "app/program.h"

int main(int argc, char** argv) { return vd::RunProgram(argc, argv); }
