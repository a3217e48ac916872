// Trap load benchmark: blasts well-formed SNMPv2c traps over loopback at set
// rates to the running service (release build, real MariaDB) and reports,
// per rate, whether every trap was stored (rows in traphistory_buf, the
// service's counters, the kernel's UDP receive errors), the throughput, the
// CPU time per trap of the service (and of its main, receive and database
// threads) and of the database server, the statements the server ran and
// the traps per commit, the bytes each wrote to storage per trap, and the
// service's private (anonymous) memory. net-snmp's snmptrapd gets the same
// traffic twice, in its fastest form (-m '' -On) and with the MIBs it finds,
// and our highest sustained rate is printed as a ratio of each.
//
//   trap_load --service PATH --mysql-port PORT [--mysql-pid-file FILE]
//             [--count N] [--rates R1,R2,...] [--prefill ROWS] [--home DIR]
//             [--drop-index] [--mix links|oids] [--burst N]
//             [--snmptrapd PATH] [--trx-commit 0|1|2] [--buffer-pool-mb MB]
//
// --drop-index removes the service's traphistory_buf alarm index after
// start, to measure the statements without it. --trx-commit sets the
// server's innodb_flush_log_at_trx_commit and --buffer-pool-mb its
// innodb_buffer_pool_size for the run (both restored at the end).
//
// Every loop is bounded in count and time; traffic goes to 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/schema.h"
#include "snmp/ber.h"
#include "snmp/snmp_message.h"
#include "traps/trap_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kAlarmCount = 2000;  // distinct trap OIDs, one alarm each

struct Options {
  std::string service;
  int mysql_port = 3319;
  std::string mysql_pid_file;
  int count = 20000;
  std::vector<int> rates = {1000, 2000, 3000, 5000, 7000, 10000, 14000, 20000, 25000, 30000, 40000};
  int prefill = 0;
  std::string home;
  bool drop_index = false;
  // "oids": one trap OID per alarm; "links": linkDown/linkUp of 48
  // interfaces from four senders 127.0.1.1-4, prefill concentrated on
  // linkDown of one host across its 48 locations.
  std::string mix = "links";
  int burst = 0;           // an unpaced burst of this many traps at the end
  std::string snmptrapd;   // path: measure net-snmp's trap daemon side by side
  int trx_commit = -1;     // innodb_flush_log_at_trx_commit for the run; -1: as it is
  int buffer_pool_mb = 0;  // innodb_buffer_pool_size for the run; 0: as it is
};

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "trap_load: %s\n", text.c_str());
  std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("option " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--service") {
      o.service = value();
    } else if (a == "--mysql-port") {
      o.mysql_port = std::atoi(value().c_str());
    } else if (a == "--mysql-pid-file") {
      o.mysql_pid_file = value();
    } else if (a == "--count") {
      o.count = std::atoi(value().c_str());
    } else if (a == "--prefill") {
      o.prefill = std::atoi(value().c_str());
    } else if (a == "--home") {
      o.home = value();
    } else if (a == "--drop-index") {
      o.drop_index = true;
    } else if (a == "--mix") {
      o.mix = value();
    } else if (a == "--burst") {
      o.burst = std::atoi(value().c_str());
    } else if (a == "--snmptrapd") {
      o.snmptrapd = value();
    } else if (a == "--trx-commit") {
      o.trx_commit = std::atoi(value().c_str());
    } else if (a == "--buffer-pool-mb") {
      o.buffer_pool_mb = std::atoi(value().c_str());
    } else if (a == "--rates") {
      o.rates.clear();
      std::stringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) o.rates.push_back(std::atoi(item.c_str()));
    } else {
      Die("unknown option " + a);
    }
  }
  if (o.service.empty()) Die("--service PATH is required");
  if (o.count <= 0 || o.count > 1000000) Die("--count must be 1..1000000");
  if (o.burst < 0 || o.burst > 1000000) Die("--burst must be 0..1000000");
  if (o.mix != "oids" && o.mix != "links") Die("--mix is oids or links");
  if (o.trx_commit < -1 || o.trx_commit > 2) Die("--trx-commit is 0, 1 or 2");
  if (o.buffer_pool_mb < 0 || o.buffer_pool_mb > 65536) Die("--buffer-pool-mb must be 0..65536");
  return o;
}

// utime + stime from a /proc .../stat file, in seconds; `name` gets the
// command name (a thread's name) when given.
double CpuSecondsOf(const std::string& stat_path, std::string* name = nullptr) {
  std::ifstream stat(stat_path);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuSeconds(pid_t pid) {
  return CpuSecondsOf("/proc/" + std::to_string(pid) + "/stat");
}

// CPU seconds of each thread of a process, by thread id, with its name.
struct ThreadCpu {
  std::string name;
  double seconds = 0;
};
std::map<pid_t, ThreadCpu> ThreadCpus(pid_t pid) {
  std::map<pid_t, ThreadCpu> threads;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    ThreadCpu t;
    t.seconds = CpuSecondsOf((entry.path() / "stat").string(), &t.name);
    threads[static_cast<pid_t>(std::atol(entry.path().filename().c_str()))] = t;
  }
  return threads;
}

// CPU seconds each thread used between two readings (threads that ended
// meanwhile are left out).
std::map<pid_t, ThreadCpu> ThreadCpuSpent(const std::map<pid_t, ThreadCpu>& before,
                                          const std::map<pid_t, ThreadCpu>& after) {
  std::map<pid_t, ThreadCpu> spent;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    spent[tid] = ThreadCpu{t.name, t.seconds - (was == before.end() ? 0 : was->second.seconds)};
  }
  return spent;
}

// Bytes a process caused to be written to storage (/proc/PID/io).
long long WriteBytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(io, line)) {
    if (line.rfind("write_bytes:", 0) == 0) return std::atoll(line.c_str() + 12);
  }
  return 0;
}

// The kernel's UDP counters (whole machine): receive-buffer and input errors.
std::map<std::string, long long> UdpCounters() {
  std::ifstream snmp("/proc/net/snmp");
  std::string line, names;
  std::map<std::string, long long> counters;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names.substr(5)), v(line.substr(5));
    std::string name;
    long long value;
    while (n >> name && v >> value) counters[name] = value;
    break;
  }
  return counters;
}

// `ctl stats` over the control socket.
std::map<std::string, unsigned long long> Stats(const std::string& socket_path) {
  std::map<std::string, unsigned long long> stats;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return stats;
  }
  (void)!::write(fd, "stats\n", 6);
  std::string reply;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    reply.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  std::istringstream lines(reply);
  std::string status, name;
  unsigned long long value;
  lines >> status;
  while (lines >> name >> value) stats[name] = value;
  return stats;
}

unsigned long long Handled(std::map<std::string, unsigned long long> s) {
  return s["stored"] + s["store_failed"] + s["ignored_off"] + s["too_long"] + s["queue_full"] +
         s["spool_full"] + s["dropped_not_decodable"] + s["dropped_not_a_trap"] +
         s["dropped_device_gate"] + s["dropped_slot_gate"] + s["dropped_pass_error"];
}

uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Traps of kAlarmCount alarms: trap OID 1.3.6.1.4.1.99.0.K and an interface
// status binding; three of four raise (down), one clears (up).
std::vector<std::string> MakeDatagrams() {
  std::vector<std::string> datagrams;
  for (int k = 0; k < kAlarmCount * 4; ++k) {
    const int alarm = 2 + k % kAlarmCount;
    vd::SnmpMessage m;
    m.version = vd::kSnmpV2c;
    m.pdu_type = vd::kPduTrapV2;
    m.id = k + 1;
    m.AddBinding("1.3.6.1.2.1.1.3.0", std::to_string(100000 + k), vd::kBerTimeTicks);
    m.AddBinding("1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.99.0." + std::to_string(alarm),
                 vd::kBerObjectId);
    m.AddBinding("1.3.6.1.2.1.2.2.1.8." + std::to_string(alarm),
                 (k / kAlarmCount) % 4 == 3 ? "1" : "2", vd::kBerInteger);
    m.AddBinding("1.3.6.1.4.1.99.1.2", "load test", vd::kBerOctetString);
    datagrams.push_back(m.EncodeMessage());
  }
  return datagrams;
}

constexpr char kLinkDown[] = "1.3.6.1.6.3.1.1.5.3";
constexpr char kLinkUp[] = "1.3.6.1.6.3.1.1.5.4";
constexpr int kSenders = 4;
constexpr int kInterfaces = 48;

// What a storm of a few switches sends: sender k % 4 reports interface
// 1 + (k / 4) % 48 down, and on the next round up again (linkDown/linkUp
// with ifIndex, ifAdminStatus and ifOperStatus, as SNMPv2-MIB defines them).
std::vector<std::string> MakeLinkDatagrams() {
  std::vector<std::string> datagrams;
  const int round = kSenders * kInterfaces;
  for (int k = 0; k < 2 * round; ++k) {
    const int interface = 1 + (k / kSenders) % kInterfaces;
    const bool down = k < round;
    const std::string index = std::to_string(interface);
    vd::SnmpMessage m;
    m.version = vd::kSnmpV2c;
    m.pdu_type = vd::kPduTrapV2;
    m.id = k + 1;
    m.AddBinding("1.3.6.1.2.1.1.3.0", std::to_string(100000 + k), vd::kBerTimeTicks);
    m.AddBinding("1.3.6.1.6.3.1.1.4.1.0", down ? kLinkDown : kLinkUp, vd::kBerObjectId);
    m.AddBinding("1.3.6.1.2.1.2.2.1.1." + index, index, vd::kBerInteger);
    m.AddBinding("1.3.6.1.2.1.2.2.1.7." + index, "1", vd::kBerInteger);
    m.AddBinding("1.3.6.1.2.1.2.2.1.8." + index, down ? "2" : "1", vd::kBerInteger);
    datagrams.push_back(m.EncodeMessage());
  }
  return datagrams;
}

// Inserts `rows` rows into traphistory_buf, 1,000 per statement; `values`
// gives the "(...)" of row i.
void InsertRows(vd::Connection& db, int rows, const std::function<std::string(int)>& values) {
  const int chunk = 1000;
  for (int done = 0; done < rows; done += chunk) {
    std::string sql =
        "INSERT INTO traphistory_buf (dt, host, pdutype, trapid, device, oid, uptime, location, "
        "params, flag, ndevice) VALUES ";
    for (int i = done; i < std::min(rows, done + chunk); ++i)
      sql += (i > done ? "," : "") + values(i);
    db.Execute(sql);
  }
}

// Rows of a long storm not yet moved by the backup job: one host, linkDown,
// its 48 interfaces; nearly all cleared, a few superseded.
void PrefillConcentrated(vd::Connection& db, int rows) {
  InsertRows(db, rows, [](int i) {
    return "(NOW(), '127.0.0.1', 7, " + std::to_string(i) + ", 70, '" + kLinkDown + "', 0, 'if" +
           std::to_string(1 + i % kInterfaces) + "', 'prefill', " + (i % 50 ? "5" : "13") + ", -1)";
  });
}

// Resident memory of a process, in KiB.
long ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Private anonymous memory of a process (heap, stacks, the queue), in KiB:
// "Anonymous" of /proc/PID/smaps_rollup.
long AnonymousKib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.rfind("Anonymous:", 0) == 0) return std::atol(line.c_str() + 10);
  }
  return 0;
}

// The lines net-snmp's trap daemon wrote for traps so far, read on from
// where the last call stopped (the whole file each time would take the CPU
// the daemon needs).
class TrapLineCounter {
 public:
  explicit TrapLineCounter(std::string path) : path_(std::move(path)) {}
  unsigned long long Count() {
    std::ifstream log(path_);
    log.seekg(static_cast<std::streamoff>(offset_));
    std::string line;
    while (std::getline(log, line)) {
      if (log.eof()) break;  // a line still being written: read it whole next time
      offset_ += line.size() + 1;
      // The trap OID binding, numeric or by its MIB name.
      if (line.find("3.6.1.6.3.1.1.4.1.0") != std::string::npos ||
          line.find("snmpTrapOID.0") != std::string::npos)
        ++lines_;
    }
    return lines_;
  }
  bool Contains(const std::string& text) {
    std::ifstream log(path_);
    const std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return all.find(text) != std::string::npos;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  unsigned long long lines_ = 0;
};

// Counters of the database server (SHOW GLOBAL STATUS): statements run and
// commits.
struct ServerCounters {
  unsigned long long questions = 0;
  unsigned long long commits = 0;
};
ServerCounters ReadServerCounters(vd::Connection& db) {
  ServerCounters c;
  for (const auto& row :
       db.Query("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', 'Com_commit')")) {
    (row[0] == "Questions" ? c.questions : c.commits) = std::stoull(row[1]);
  }
  return c;
}

void Prefill(vd::Connection& db, int rows) {
  InsertRows(db, rows, [](int i) {
    const int flags[] = {1, 7, 5, 0};
    return "(NOW(), '10.1." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) +
           "', 7, " + std::to_string(i) + ", 50, '1.3.6.1.4.1.99.0." +
           std::to_string(2 + i % kAlarmCount) + "', 0, 'if." + std::to_string(i % 48) +
           "', 'prefill', " + std::to_string(flags[i % 4]) + ", -1)";
  });
}

struct Service {
  pid_t pid = -1;
  std::string stdout_path;
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100; ++i) {
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(100ms);
      }
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }
};

// Senders: one for the "oids" mix, four on 127.0.1.1-4 for "links".
std::vector<int> OpenSenders(const std::string& mix, uint16_t port) {
  std::vector<int> fds;
  const int count = mix == "links" ? kSenders : 1;
  for (int s = 0; s < count; ++s) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(mix == "links" ? (0x7F000100u + 1 + s) : INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) Die("bind sender");
    int buffer = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) Die("connect");
    fds.push_back(fd);
  }
  return fds;
}

struct RateRun {
  int sent = 0;
  unsigned long long handled = 0;
  double seconds = 0;
};

// Sends `count` datagrams at `rate` (0: as fast as the socket takes them)
// and waits until `handled()` has grown by as many, or has not moved for
// 5 s. `during` runs every few milliseconds meanwhile.
RateRun SendAndWait(const std::vector<int>& fds, const std::vector<std::string>& datagrams,
                    size_t& next, int count, int rate,
                    const std::function<unsigned long long()>& handled,
                    const std::function<void()>& during) {
  RateRun run;
  const unsigned long long before = handled();
  const auto t0 = Clock::now();
  while (run.sent < count && Clock::now() - t0 < 600s) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const int due = rate ? std::min(count, static_cast<int>(elapsed * rate) + 1) : count;
    for (; run.sent < due; ++run.sent) {
      const std::string& d = datagrams[next % datagrams.size()];
      const int fd = fds[next % fds.size()];
      ++next;
      while (::send(fd, d.data(), d.size(), 0) < 0 && errno == ENOBUFS) {
        std::this_thread::sleep_for(50us);
      }
      if (!rate && run.sent % 1000 == 0) during();
    }
    during();
    if (rate) std::this_thread::sleep_for(500us);
  }
  auto last_progress = Clock::now();
  unsigned long long last = 0;
  auto done_at = Clock::now();
  for (;;) {
    const unsigned long long now_handled = handled() - before;
    done_at = Clock::now();
    run.handled = now_handled;
    if (now_handled >= static_cast<unsigned long long>(run.sent)) break;
    if (now_handled != last) {
      last = now_handled;
      last_progress = done_at;
    }
    if (done_at - last_progress > 5s || done_at - t0 > 900s) break;
    during();
    std::this_thread::sleep_for(5ms);
  }
  run.seconds = std::chrono::duration<double>(done_at - t0).count();
  return run;
}

// What a run of net-snmp's trap daemon gave: its highest sustained rate and
// its CPU per trap there.
struct PeerResult {
  int best = 0;
  double cpu_us = 0;
};

// net-snmp's trap daemon writing every trap to a plain file, under the same
// traffic: the highest paced rate it keeps up with without loss. `numeric`:
// its fastest form, no MIBs and numeric OIDs (-m '' -On); otherwise it
// loads the MIBs it finds and prints names where they know them.
PeerResult MeasureSnmptrapd(const Options& options, const std::filesystem::path& home,
                            const std::vector<std::string>& datagrams, bool numeric) {
  const std::filesystem::path folder = home / (numeric ? "snmptrapd-numeric" : "snmptrapd-mibs");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "snmptrapd.conf") << "disableAuthorization yes\n";
  const std::string log = (folder / "traps.log").string();
  const uint16_t port = FreeUdpPort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("MIBS");  // the default MIB list, or none with -m ''
    ::setenv("SNMPCONFPATH", folder.c_str(), 1);
    // Apart from the configuration: the daemon rewrites its persistent file.
    ::setenv("SNMP_PERSISTENT_DIR", (folder / "persist").c_str(), 1);
    const int out = ::open((folder / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string conf = (folder / "snmptrapd.conf").string();
    const std::string address = "udp:127.0.0.1:" + std::to_string(port);
    // One line per trap on stdout, line-buffered into the plain file (its
    // own -Lf file log would hold the last lines back in a stdio buffer).
    const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(file, 1);
    std::vector<const char*> args = {"stdbuf", "-oL", options.snmptrapd.c_str(), "-f", "-n", "-C"};
    if (numeric) args.insert(args.end(), {"-m", "", "-On"});
    args.insert(args.end(), {"-c", conf.c_str(), "-Lo", "-F", "%a %v\n", address.c_str(), nullptr});
    ::execvp("stdbuf", const_cast<char* const*>(args.data()));
    ::_exit(127);
  }
  TrapLineCounter lines(log);
  // It has read its MIBs and listens once it has logged its version.
  const auto started = Clock::now();
  while (!lines.Contains("NET-SNMP version") && Clock::now() - started < 60s)
    std::this_thread::sleep_for(50ms);
  const std::vector<int> fds = OpenSenders(options.mix, port);
  size_t next = 0;
  PeerResult result;
  std::printf("snmptrapd %s, writing a plain file:\n%8s %8s %8s %6s %10s %11s  %s\n",
              numeric ? "-m '' -On" : "with MIBs", "rate/s", "sent", "lines", "lost", "achieved/s",
              "cpu_us/trap", "verdict");
  for (const int rate : options.rates) {
    const double cpu_before = CpuSeconds(pid);
    const RateRun run = SendAndWait(
        fds, datagrams, next, options.count, rate, [&] { return lines.Count(); }, [] {});
    const double cpu = CpuSeconds(pid) - cpu_before;
    const double achieved = run.seconds > 0 ? run.sent / run.seconds : 0;
    const long long lost = run.sent - static_cast<long long>(run.handled);
    const bool sustained = lost == 0 && achieved >= 0.95 * rate;
    const double cpu_us = run.sent ? cpu * 1e6 / run.sent : 0;
    if (sustained) result = PeerResult{rate, cpu_us};
    std::printf("%8d %8d %8llu %6lld %10.0f %11.1f  %s\n", rate, run.sent, run.handled, lost,
                achieved, cpu_us, sustained ? "sustained" : (lost ? "LOSS" : "behind"));
    std::fflush(stdout);
    if (!sustained) break;
  }
  for (int fd : fds) ::close(fd);
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  return result;
}

// The server settings a run asks for, restored when it ends.
class ServerSettings {
 public:
  ServerSettings(vd::Connection& db, const Options& options) : db_(db) {
    if (options.trx_commit >= 0) {
      trx_commit_ = Global("innodb_flush_log_at_trx_commit");
      db_.Execute("SET GLOBAL innodb_flush_log_at_trx_commit = " +
                  std::to_string(options.trx_commit));
    }
    if (options.buffer_pool_mb > 0) {
      buffer_pool_ = Global("innodb_buffer_pool_size");
      ResizeBufferPool(std::to_string(static_cast<long long>(options.buffer_pool_mb) << 20));
    }
  }
  ~ServerSettings() {
    try {
      if (!trx_commit_.empty())
        db_.Execute("SET GLOBAL innodb_flush_log_at_trx_commit = " + trx_commit_);
      if (!buffer_pool_.empty()) ResizeBufferPool(buffer_pool_);
    } catch (const vd::DbError& e) {
      std::fprintf(stderr, "trap_load: server settings not restored: %s\n", e.what());
    }
  }
  std::string Describe() {
    return "innodb_flush_log_at_trx_commit " + Global("innodb_flush_log_at_trx_commit") +
           ", innodb_buffer_pool_size " +
           std::to_string(std::stoll(Global("innodb_buffer_pool_size")) >> 20) + " MiB";
  }

 private:
  std::string Global(const std::string& name) { return db_.Query("SELECT @@GLOBAL." + name)[0][0]; }
  // The server resizes the pool in the background: waits (at most 120 s)
  // until it says it is done.
  void ResizeBufferPool(const std::string& bytes) {
    db_.Execute("SET GLOBAL innodb_buffer_pool_size = " + bytes);
    const auto started = Clock::now();
    while (Clock::now() - started < 120s) {
      const auto status = db_.Query("SHOW STATUS LIKE 'Innodb_buffer_pool_resize_status'");
      if (status.empty() || status[0][1].empty() ||
          status[0][1].find("ompleted") != std::string::npos)
        return;
      std::this_thread::sleep_for(200ms);
    }
  }

  vd::Connection& db_;
  std::string trx_commit_;
  std::string buffer_pool_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  const std::filesystem::path home =
      options.home.empty()
          ? std::filesystem::temp_directory_path() / ("vd_trap_load_" + std::to_string(::getpid()))
          : std::filesystem::path(options.home);
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);

  vd::DbSettings settings;
  settings.port = options.mysql_port;
  vd::Connection db(settings);
  db.Connect();
  db.Execute("CREATE DATABASE IF NOT EXISTS tarvix");
  db.Execute("USE tarvix");
  vd::CreateTables(db);
  // TRUNCATE, not DELETE: purging the deleted rows of an earlier run would
  // load the database server during the measurement.
  for (const char* table : {"traphistory_buf", "traplist", "trapdevices", "devices", "settings2"}) {
    db.Execute(std::string("TRUNCATE TABLE ") + table);
  }
  // Before the prefill, so a larger buffer pool holds the rows it makes.
  ServerSettings server_settings(db, options);
  db.Execute(
      "INSERT INTO devices (name, ip, isgroup, parentnum, trap_en, slots) VALUES ('load', "
      "'127.0.0.1', 0, 0, 1, '0')");
  const bool links = options.mix == "links";
  db.Execute(links ? "INSERT INTO trapdevices (devcode, devname, devoid) VALUES (70, 'links', "
                     "'1.3.6.1.6.3.1.1.5')"
                   : "INSERT INTO trapdevices (devcode, devname, devoid) VALUES (50, 'load', "
                     "'1.3.6.1.4.1.99')");
  if (options.prefill > 0) {
    if (links) {
      PrefillConcentrated(db, options.prefill);
    } else {
      Prefill(db, options.prefill);
    }
  }
  const long long prefilled = std::stoll(db.Query("SELECT COUNT(*) FROM traphistory_buf")[0][0]);
  const std::vector<std::string> datagrams = links ? MakeLinkDatagrams() : MakeDatagrams();

  const uint16_t trap_port = FreeUdpPort();
  std::ofstream(home / "vadara_dezeva.ini", std::ios::binary)
      << "[Trap-server]\r\nCommand_port = 0\r\nTrap_port = " << trap_port
      << "\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = " << options.mysql_port << "\r\n";

  Service service;
  service.stdout_path = (home / "service.stdout").string();
  service.pid = ::fork();
  if (service.pid == 0) {
    const int out = ::open(service.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(options.service.c_str(), options.service.c_str(), "--home", home.c_str(), "L0",
            nullptr);
    ::_exit(127);
  }
  const auto started = Clock::now();
  for (;;) {
    std::ifstream out(service.stdout_path);
    std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    if (text.find("Initialization... OK") != std::string::npos) break;
    if (Clock::now() - started > 30s) Die("the service did not start: " + text);
    std::this_thread::sleep_for(50ms);
  }
  const std::string control = (home / "run" / "vadara_dezeva.sock").string();
  if (options.drop_index) {
    db.Execute(std::string("DROP INDEX IF EXISTS ") + vd::kTrapBufferIndexName +
               " ON traphistory_buf");
  }
  const bool indexed = !db.Query(std::string("SHOW INDEX FROM traphistory_buf WHERE Key_name = '") +
                                 vd::kTrapBufferIndexName + "'")
                            .empty();

  pid_t mysql_pid = -1;
  if (!options.mysql_pid_file.empty()) {
    std::ifstream pid_file(options.mysql_pid_file);
    pid_file >> mysql_pid;
  }
  const std::vector<int> fds = OpenSenders(options.mix, trap_port);

  // The machine's statement round trip, for comparing runs.
  const auto rtt_start = Clock::now();
  for (int i = 0; i < 2000; ++i) db.Query("SELECT 1");
  const double rtt_us =
      std::chrono::duration<double, std::micro>(Clock::now() - rtt_start).count() / 2000;
  std::this_thread::sleep_for(1s);
  std::printf(
      "service: %s\nmix: %s, prefilled rows: %lld, traps per rate: %d, alarm index: %s, statement "
      "round trip: %.0f us\nserver: %s\nidle memory of the service: %ld KiB private "
      "(anonymous), %ld KiB resident\n",
      options.service.c_str(), options.mix.c_str(), prefilled, options.count,
      indexed ? "yes" : "no", rtt_us, server_settings.Describe().c_str(), AnonymousKib(service.pid),
      ResidentKib(service.pid));
  std::printf(
      "(per trap: svc_us = the service's CPU, of it main_us on the main thread, recv_us on the "
      "receive thread, dbth_us on the database thread; db_us = mariadbd's CPU; stmt = statements "
      "mariadbd ran; svc_B and db_B = bytes each process wrote to storage; tr/cmt = traps per "
      "commit; anon_KiB = the service's peak private memory)\n");
  std::printf("%8s %8s %8s %8s %6s %10s %10s %7s %7s %7s %7s %7s %5s %6s %6s %6s %8s  %s\n",
              "rate/s", "sent", "stored", "rows", "lost", "rcvbuf_err", "achieved/s", "svc_us",
              "main_us", "recv_us", "dbth_us", "db_us", "stmt", "tr/cmt", "svc_B", "db_B",
              "anon_KiB", "verdict");
  auto handled = [&] { return Handled(Stats(control)); };
  struct Measured {
    bool sustained = false;
    double svc_us = 0, db_us = 0;
    long peak_anon_kib = 0;
  };
  size_t next = 0;
  auto measure = [&](int rate, int count) {
    const auto stats_before = Stats(control);
    const auto udp_before = UdpCounters();
    const long long rows_before =
        std::stoll(db.Query("SELECT COUNT(*) FROM traphistory_buf")[0][0]);
    const ServerCounters server_before = ReadServerCounters(db);
    const double cpu_before = CpuSeconds(service.pid);
    const double db_cpu_before = mysql_pid > 0 ? CpuSeconds(mysql_pid) : 0;
    const auto threads_before = ThreadCpus(service.pid);
    const long long written_before = WriteBytes(service.pid);
    const long long db_written_before = mysql_pid > 0 ? WriteBytes(mysql_pid) : 0;
    long peak_kib = AnonymousKib(service.pid);
    auto sampled = Clock::now();
    const RateRun run = SendAndWait(fds, datagrams, next, count, rate, handled, [&] {
      // Reading smaps_rollup walks the page tables: every 20 ms is enough.
      if (Clock::now() - sampled < 20ms) return;
      sampled = Clock::now();
      peak_kib = std::max(peak_kib, AnonymousKib(service.pid));
    });
    std::this_thread::sleep_for(100ms);  // the last commit
    const auto stats_after = Stats(control);
    const auto udp_after = UdpCounters();
    const long long rows =
        std::stoll(db.Query("SELECT COUNT(*) FROM traphistory_buf")[0][0]) - rows_before;
    const double cpu = CpuSeconds(service.pid) - cpu_before;
    const double db_cpu = mysql_pid > 0 ? CpuSeconds(mysql_pid) - db_cpu_before : 0;
    const ServerCounters server_after = ReadServerCounters(db);
    const long long written = WriteBytes(service.pid) - written_before;
    const long long db_written = mysql_pid > 0 ? WriteBytes(mysql_pid) - db_written_before : 0;
    // The service names its receive and database threads; in a build that
    // does not, the receive thread is the busiest one besides the main
    // thread (the others wait).
    double main_cpu = 0, receive_cpu = 0, db_thread_cpu = 0, busiest_other = 0;
    bool named = false;
    for (const auto& [tid, t] : ThreadCpuSpent(threads_before, ThreadCpus(service.pid))) {
      if (tid == service.pid) {
        main_cpu = t.seconds;
      } else if (t.name == "vd-trap-recv") {
        receive_cpu = t.seconds;
        named = true;
      } else if (t.name == "vd-db") {
        db_thread_cpu = t.seconds;
      } else {
        busiest_other = std::max(busiest_other, t.seconds);
      }
    }
    if (!named) receive_cpu = busiest_other;
    const unsigned long long stored = stats_after.at("stored") - stats_before.at("stored");
    const long long rcvbuf = (udp_after.at("RcvbufErrors") - udp_before.at("RcvbufErrors")) +
                             (udp_after.at("InErrors") - udp_before.at("InErrors"));
    const double achieved = run.seconds > 0 ? run.sent / run.seconds : 0;
    const long long lost = run.sent - rows;
    Measured m;
    m.sustained = lost == 0 && rcvbuf == 0 && (rate == 0 || achieved >= 0.95 * rate);
    const auto per_trap = [&](double value) { return run.sent ? value / run.sent : 0.0; };
    m.svc_us = per_trap(cpu * 1e6);
    m.db_us = per_trap(db_cpu * 1e6);
    m.peak_anon_kib = peak_kib;
    // (The benchmark's own statements, a few per rate, count too.)
    const double statements =
        per_trap(static_cast<double>(server_after.questions - server_before.questions));
    const unsigned long long commits = server_after.commits - server_before.commits;
    std::printf(
        "%8s %8d %8llu %8lld %6lld %10lld %10.0f %7.1f %7.1f %7.1f %7.1f %7.1f %5.2f %6.0f %6.0f "
        "%6.0f %8ld  %s\n",
        rate ? std::to_string(rate).c_str() : "burst", run.sent, stored, rows, lost, rcvbuf,
        achieved, m.svc_us, per_trap(main_cpu * 1e6), per_trap(receive_cpu * 1e6),
        per_trap(db_thread_cpu * 1e6), m.db_us, statements,
        commits ? static_cast<double>(run.sent) / static_cast<double>(commits) : 0.0,
        per_trap(static_cast<double>(written)), per_trap(static_cast<double>(db_written)), peak_kib,
        m.sustained ? (rate ? "sustained" : "whole") : (lost ? "LOSS" : "behind"));
    std::fflush(stdout);
    return m;
  };
  int best = 0;
  Measured at_best;
  for (const int rate : options.rates) {
    const Measured m = measure(rate, options.count);
    if (m.sustained && rate > best) {
      best = rate;
      at_best = m;
    }
    if (!m.sustained) break;  // higher rates only fall further behind
  }
  std::printf(
      "highest sustained rate: %d traps/s (prefilled rows: %lld); per trap there: service %.1f us, "
      "mariadbd %.1f us of CPU\n",
      best, prefilled, at_best.svc_us, at_best.db_us);
  if (options.burst > 0) {
    const Measured m = measure(0, options.burst);
    std::printf("burst of %d: %s, peak private memory of the service %ld KiB\n", options.burst,
                m.sustained ? "every trap stored" : "NOT every trap stored", m.peak_anon_kib);
  }
  std::this_thread::sleep_for(2s);
  std::printf(
      "memory of the service after the run: %ld KiB private (anonymous), %ld KiB "
      "resident\n",
      AnonymousKib(service.pid), ResidentKib(service.pid));
  for (int fd : fds) ::close(fd);
  if (!options.snmptrapd.empty()) {
    for (const bool numeric : {true, false}) {
      const PeerResult peer = MeasureSnmptrapd(options, home, datagrams, numeric);
      std::printf(
          "ratio to snmptrapd %s: ours %d traps/s, its %d traps/s = %.2f; CPU per trap at those "
          "rates: ours %.1f us (service) + %.1f us (mariadbd), its %.1f us\n",
          numeric ? "-m '' -On" : "with MIBs", best, peer.best,
          peer.best ? static_cast<double>(best) / peer.best : 0.0, at_best.svc_us, at_best.db_us,
          peer.cpu_us);
      std::fflush(stdout);
    }
  }
  if (options.home.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  return 0;
}
