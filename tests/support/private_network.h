#pragma once

// A network namespace of the test's own: the calling thread (and every
// thread and process it starts afterwards) leaves the machine's network for
// one with only a loopback. Nothing sent from there reaches another host,
// and a name lookup finds no route to a name server.

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vd::test {

// 198.18.0.0/15 (the benchmarking range) is routed into the loopback
// device, where the kernel drops it: no address there is local and
// forwarding is off. Probes to these addresses get no answer.
inline constexpr char kSilentAddress[] = "198.18.0.7";

// Moves the calling thread into a fresh network namespace with lo up and the
// silent range routed. Empty on success, else why not (it needs root, or
// CAP_SYS_ADMIN and CAP_NET_ADMIN).
inline std::string EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  const char* commands[] = {
      "ip link set lo up",
      "ip route add 198.18.0.0/15 dev lo",
  };
  for (const char* c : commands) {
    if (std::system(c) != 0) return std::string("failed: ") + c;
  }
  return {};
}

// Lets every group open ping sockets in the current namespace (the
// namespace's own sysctl).
inline bool AllowPingSockets(bool allow) {
  std::ofstream out("/proc/sys/net/ipv4/ping_group_range");
  out << (allow ? "0 2147483647" : "1 0");
  return static_cast<bool>(out.flush());
}

// A named network namespace of the test's own ("ip netns add"), for
// programs started in it with `Exec`: "ip netns exec" puts the files given
// here (/etc/netns/NAME/FILE) in place of /etc/FILE for them, so a
// resolv.conf here sends their name lookups to a server inside the
// namespace. The namespace and its files go with the object.
class NamedNetwork {
 public:
  // `name` gets the process id added. With `loopback` false even lo stays
  // down: the namespace has no route at all.
  NamedNetwork(const std::string& name, bool loopback,
               const std::map<std::string, std::string>& etc_files)
      : name_(name + "_" + std::to_string(::getpid())),
        etc_(std::filesystem::path("/etc/netns") / name_) {
    std::error_code ec;
    std::filesystem::create_directories(etc_, ec);
    for (const auto& [file, text] : etc_files) std::ofstream(etc_ / file) << text;
    const std::string add = "ip netns add " + name_;
    if (ec || std::system(add.c_str()) != 0) {
      error_ = "failed: " + add;
    } else if (loopback && std::system(("ip -n " + name_ + " link set lo up").c_str()) != 0) {
      error_ = "failed: ip -n " + name_ + " link set lo up";
    }
  }
  ~NamedNetwork() {
    std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
    std::error_code ec;
    std::filesystem::remove_all(etc_, ec);
  }
  NamedNetwork(const NamedNetwork&) = delete;
  NamedNetwork& operator=(const NamedNetwork&) = delete;

  // Empty when the namespace is there, else why not (it needs root).
  const std::string& error() const { return error_; }
  // The command line that runs `argv` inside the namespace.
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> line = {"/usr/sbin/ip", "netns", "exec", name_};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
  }

 private:
  std::string name_;
  std::filesystem::path etc_;
  std::string error_;
};

}  // namespace vd::test
