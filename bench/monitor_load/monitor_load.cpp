// Monitor load: one monitoring cycle over many devices with the test's own
// MariaDB, inside a network namespace the program makes for itself, beside
// fping over the same addresses in the same namespace.
//
//   monitor_load --mysql-port P --answering N [--silent S] [--batch B]
//                [--threads T] [--relax MS] [--timeout MS] [--resend K]
//                [--snmp] [--fping-runs default,1]
//
// Answering devices are 127.1.0.1 upwards (every 127.x address answers on
// Linux); silent ones are 198.18.0.1 upwards (the benchmarking range),
// routed into the loopback device where the kernel drops them. The database
// session's thread is started before the namespace is entered (unshare moves
// only the calling thread), so its connection, and any reconnect, stays on
// the machine's loopback; nothing else leaves the namespace.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/alarm_statements.h"
#include "db/connection.h"
#include "db/db_session.h"
#include "db/schema.h"
#include "monitor/device_monitor.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"
#include "snmp/snmp_client.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
  int mysql_port = 3319;
  int answering = 1000;
  int silent = 0;
  vd::MonitorSettings monitor;
  bool snmp = false;
  std::vector<std::string> fping_runs = {"default", "1"};
};

std::string Address(int i, bool silent) {
  // i from 0; .0 and .255 are skipped so every address is a host address.
  const int host = i % 254 + 1;
  const int net = i / 254;
  if (silent)
    return "198." + std::to_string(18 + net / 256) + "." + std::to_string(net % 256) + "." +
           std::to_string(host);
  return "127." + std::to_string(1 + net / 256) + "." + std::to_string(net % 256) + "." +
         std::to_string(host);
}

long ResidentKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const char* out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* f = std::freopen(out, "w", stdout);
    std::freopen(out, "a", stderr);
    (void)f;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// The monitor's database session on "tarvix" of the benchmark's server,
// started: the loop is polled until it has connected.
std::unique_ptr<vd::DbSession> StartSession(vd::MainLoop& loop, int port) {
  vd::DbSessionSettings settings;
  settings.hosts.push_back(vd::DbHost{"127.0.0.1", port});
  settings.connection.tcp_user_timeout_ms = 10000;  // as the service sets it
  auto session = std::make_unique<vd::DbSession>(loop, settings);
  session->UseDatabase("tarvix");
  bool started = false;
  vd::DbOutcome outcome;
  session->Start([&](const vd::DbOutcome& o) {
    started = true;
    outcome = o;
  });
  for (const auto deadline = Clock::now() + 30s; !started && Clock::now() < deadline;) {
    loop.Poll();
    std::this_thread::sleep_for(1ms);
  }
  if (!started || !outcome.ok()) {
    std::fprintf(stderr, "monitor_load: the database session did not start: %s\n",
                 outcome.error.c_str());
    std::exit(1);
  }
  return session;
}

bool EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return false;
  }
  return std::system("ip link set lo up") == 0 &&
         std::system("ip route add 198.18.0.0/15 dev lo") == 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: monitor_load --mysql-port P --answering N [--silent S] [--batch B] "
               "[--threads T] [--relax MS] [--timeout MS] [--resend K] [--snmp] "
               "[--fping-runs default,1|none]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--mysql-port")
      o.mysql_port = std::stoi(next());
    else if (a == "--answering")
      o.answering = std::stoi(next());
    else if (a == "--silent")
      o.silent = std::stoi(next());
    else if (a == "--batch")
      o.monitor.PING_BATCH = std::stoi(next());
    else if (a == "--threads")
      o.monitor.MAX_THREAD_NUM = std::stoi(next());
    else if (a == "--relax")
      o.monitor.PING_RELAX_TIME = std::stoi(next());
    else if (a == "--timeout")
      o.monitor.PING_TIMEOUT = std::stoi(next());
    else if (a == "--resend")
      o.monitor.MAX_PING_RESEND = std::stoi(next());
    else if (a == "--snmp")
      o.snmp = true;
    else if (a == "--fping-runs") {
      o.fping_runs.clear();
      std::stringstream list(next());
      for (std::string item; std::getline(list, item, ',');)
        if (item != "none") o.fping_runs.push_back(item);
    } else {
      Usage();
      return 2;
    }
  }
  const int total = o.answering + o.silent;

  vd::DbSettings db_settings;
  db_settings.port = o.mysql_port;
  vd::Connection db(db_settings);
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  db.Execute("USE tarvix");
  vd::CreateTables(db);
  vd::EnsureTrapBufferIndex(db);  // as the service does at start
  db.Execute("DELETE FROM devices");
  db.Execute("DELETE FROM traphistory_buf");
  std::vector<std::string> addresses;
  for (int i = 0; i < o.answering; ++i) addresses.push_back(Address(i, false));
  for (int i = 0; i < o.silent; ++i) addresses.push_back(Address(i, true));
  const std::string protocol = o.snmp ? "SNMP" : "Q3";
  for (int start = 0; start < total; start += 1000) {
    std::string sql =
        "INSERT INTO devices (n, name, ip, read_com, protocol, online, isgroup, parentnum) VALUES ";
    for (int i = start; i < std::min(total, start + 1000); ++i) {
      if (i > start) sql += ",";
      sql.append("(").append(std::to_string(i + 1)).append(",'d','").append(addresses[i]);
      sql.append("','public','").append(protocol).append("',129,0,0)");
    }
    db.Execute(sql);
  }

  vd::MainLoop loop;
  const auto session = StartSession(loop, o.mysql_port);
  if (!EnterPrivateNetwork()) return 1;
  const std::string dir = "/tmp/monitor_load_" + std::to_string(::getpid());
  std::system(("mkdir -p " + dir).c_str());

  pid_t agent = -1;
  if (o.snmp) {
    // net-snmp's agent on every address of the namespace, isolated from the
    // host's configuration.
    o.monitor.SNMP_port = 16161;
    std::ofstream(dir + "/snmpd.conf") << "rocommunity public\nsysDescr monitor load agent\n";
    ::setenv("MIBS", "", 1);
    ::setenv("SNMPCONFPATH", dir.c_str(), 1);
    ::setenv("SNMP_PERSISTENT_DIR", dir.c_str(), 1);
    agent = Spawn({"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c", dir + "/snmpd.conf", "-p",
                   dir + "/snmpd.pid", "udp:0.0.0.0:16161"},
                  (dir + "/snmpd.log").c_str());
    for (int tries = 0; tries < 100; ++tries) {
      std::string oid = "1.3.6.1.2.1.1.1", value;
      if (vd::SnmpGetNextValue(&oid, "public", "127.0.0.1", &value, o.monitor.SNMP_port)) break;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The monitor.
  auto pinger = std::make_shared<vd::IcmpEndpoint>();
  vd::DeviceMonitor monitor(loop, *session, pinger, o.monitor);
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak resident size
  const long rss_before = ResidentKib("VmRSS:");
  const auto start = Clock::now();
  monitor.TimerMonitorTimer();
  while (monitor.cycles() == 0 && Clock::now() - start < 600s) {
    loop.Poll();
    std::this_thread::sleep_for(1ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long rss_peak = ResidentKib("VmHWM:");
  const auto& last = monitor.last_cycle();
  const int batches =
      o.monitor.PING_BATCH > 0 ? (total + o.monitor.PING_BATCH - 1) / o.monitor.PING_BATCH : 0;
  const int64_t statements = 1 + batches + 3 * total;
  const double pacing = batches * o.monitor.PING_RELAX_TIME / 1000.0;
  std::printf(
      "| vadara_dezeva | %d+%d%s | B %d, T %d | %.2f s (pacing %.2f s) | up %lld down %lld | "
      "threads %d | RSS %.1f MiB (%.1f before) | %.0f stmt/s | %s |\n",
      o.answering, o.silent, o.snmp ? " snmp" : "", o.monitor.PING_BATCH, o.monitor.MAX_THREAD_NUM,
      seconds, pacing, static_cast<long long>(last.up), static_cast<long long>(last.down),
      last.threads_max, rss_peak / 1024.0, rss_before / 1024.0, statements / seconds,
      vd::IcmpEndpoint::KindName(pinger->kind()));
  std::fflush(stdout);
  monitor.Close();
  pinger->Shutdown();
  session->Close(std::chrono::milliseconds(30000));  // the write-backs still queued

  // fping over the same addresses, in the same namespace.
  {
    std::ofstream list(dir + "/targets");
    for (const auto& a : addresses) list << a << "\n";
  }
  for (const auto& interval : o.fping_runs) {
    std::vector<std::string> args = {"fping", "-q", "-f", dir + "/targets"};
    if (interval != "default") args.insert(args.begin() + 1, {"-i", interval});
    const auto t0 = Clock::now();
    const pid_t pid = Spawn(args, (dir + "/fping.out").c_str());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("| fping %s | %d+%d | | %.2f s | exit %d | | RSS %.1f MiB | | |\n",
                interval == "default" ? "(default -i)" : ("-i " + interval).c_str(), o.answering,
                o.silent, s, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                usage.ru_maxrss / 1024.0);
    std::fflush(stdout);
  }
  if (agent > 0) {
    ::kill(agent, SIGTERM);
    ::waitpid(agent, nullptr, 0);
  }
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
