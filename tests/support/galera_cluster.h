#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "db/connection.h"
#include "test_env.h"

namespace vd::test {

// The three-node Galera cluster of scripts/galera.sh on loopback: node N
// (1-3) answers on base_port()+N-1, root without password. Its base port is
// VD_TEST_GALERA_PORT, 3331 by default.
class GaleraCluster {
 public:
  // Whether this machine can run it: the package galera-4 and root, which
  // the script needs to run the nodes as the mysql user.
  static bool Available() {
    return std::filesystem::exists("/usr/lib/galera/libgalera_smm.so") && ::geteuid() == 0;
  }

  static int32_t base_port() {
    const char* port = std::getenv("VD_TEST_GALERA_PORT");
    return port ? std::atoi(port) : 3331;
  }

  static DbSettings NodeSettings(int node) {
    DbSettings s;
    s.host = "127.0.0.1";
    s.port = base_port() + node - 1;
    s.user = "root";
    return s;
  }

  // Runs `scripts/galera.sh ARGS... BASE` and returns its exit status; its
  // output is kept in `output()`.
  int Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/bash", (SourceDir() / "scripts" / "galera.sh").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(std::to_string(base_port()));
    ChildProcess script(argv, dir_.path(), "galera" + std::to_string(runs_++));
    // Bounded: a node that takes the whole state from a donor may be slow
    // on shared cores; the script bounds each wait itself as well.
    const int status = script.WaitExit(std::chrono::minutes(6)).value_or(-1);
    output_ = script.Stdout() + script.Stderr();
    return status;
  }

  int Start() { return Run({"start"}); }
  int Stop() { return Run({"stop"}); }
  int Kill(int node) { return Run({"kill", std::to_string(node)}); }
  int StartNode(int node) { return Run({"start-node", std::to_string(node)}); }
  const std::string& output() const { return output_; }

 private:
  TempDir dir_{"vd_galera"};
  int runs_ = 0;
  std::string output_;
};

}  // namespace vd::test
