#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_env.h"

namespace vd::test {

// tests/integration/tcp_forwarder.py on a free loopback port, relaying to
// `to` ("HOST:PORT"): a path to a server that the test can cut (BlackHole).
class TcpForwarder {
 public:
  explicit TcpForwarder(const std::string& to) : out_("tcp_forwarder") {
    process_.emplace(
        std::vector<std::string>{"/usr/bin/python3",
                                 (SourceDir() / "tests/integration/tcp_forwarder.py").string(),
                                 "--to", to},
        out_.path(), "forwarder");
    std::string first;
    WaitFor(
        [&] {
          std::istringstream in(process_->Stdout());
          return (std::getline(in, first) && !in.eof()) || !process_->running();
        },
        std::chrono::seconds(20));
    if (first.rfind("port ", 0) != 0)
      throw std::runtime_error("tcp forwarder did not start: " + process_->Stderr());
    port_ = static_cast<uint16_t>(std::stoi(first.substr(5)));
  }
  uint16_t port() const { return port_; }

 private:
  TempDir out_;
  std::optional<ChildProcess> process_;
  uint16_t port_ = 0;
};

// Drops every TCP packet to and from one loopback port, with nftables in
// the machine's network namespace: a table of the test's own,
// "inet vd_blackhole_<pid>", whose input and output chains drop
// `tcp dport PORT` and `tcp sport PORT` on lo. Packets vanish; nothing is
// refused. The table goes with the object (and with Lift); tables of this
// name left by a test process that no longer runs are deleted first.
class BlackHole {
 public:
  explicit BlackHole(uint16_t port)
      : port_(port), table_("vd_blackhole_" + std::to_string(::getpid())), out_("blackhole") {
    RemoveStaleTables();
  }
  ~BlackHole() { Lift(); }
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;

  // Empty when nft can make and delete a table here, else why not.
  std::string Usable() {
    if (::access(kNft, X_OK) != 0)
      return std::string(kNft) + " is missing (scripts/deps.sh installs nftables)";
    std::string error;
    if (!Nft({"add", "table", "inet", table_}, &error)) return "nft add table: " + error;
    if (!Nft({"delete", "table", "inet", table_}, &error)) return "nft delete table: " + error;
    return {};
  }

  bool Drop() {
    const auto rules = out_.path() / "rules.nft";
    const std::string port = std::to_string(port_);
    std::ofstream(rules) << "table inet " << table_ << " {\n"
                         << "  chain input {\n"
                         << "    type filter hook input priority filter; policy accept;\n"
                         << "    iifname \"lo\" tcp dport " << port << " drop\n"
                         << "    iifname \"lo\" tcp sport " << port << " drop\n"
                         << "  }\n"
                         << "  chain output {\n"
                         << "    type filter hook output priority filter; policy accept;\n"
                         << "    oifname \"lo\" tcp dport " << port << " drop\n"
                         << "    oifname \"lo\" tcp sport " << port << " drop\n"
                         << "  }\n"
                         << "}\n";
    std::string error;
    installed_ = true;  // Lift tries even when the load failed half way
    return Nft({"-f", rules.string()}, &error);
  }

  // Deletes the table; true when it is gone.
  bool Lift() {
    if (!installed_) return true;
    std::string error;
    if (!Nft({"delete", "table", "inet", table_}, &error)) return false;
    installed_ = false;
    return true;
  }

 private:
  static constexpr char kNft[] = "/usr/sbin/nft";

  bool Nft(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv = {kNft};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess nft(argv, out_.path(), "nft");
    const bool ok = nft.WaitExit(std::chrono::seconds(10)) == 0;
    if (!ok && error) *error = nft.Stderr();
    return ok;
  }

  void RemoveStaleTables() {
    if (::access(kNft, X_OK) != 0) return;
    ChildProcess list({kNft, "list", "tables"}, out_.path(), "nft-list");
    if (list.WaitExit(std::chrono::seconds(10)) != 0) return;
    std::istringstream lines(list.Stdout());
    std::string line;
    const std::string prefix = "table inet vd_blackhole_";
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string pid = line.substr(prefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(std::stoi(pid), 0) == 0 || errno != ESRCH) continue;
      Nft({"delete", "table", "inet", "vd_blackhole_" + pid}, nullptr);
    }
  }

  uint16_t port_;
  std::string table_;
  TempDir out_;
  bool installed_ = false;
};

}  // namespace vd::test
