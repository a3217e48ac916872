// TFTP benchmark: the service binary, its TFTP server started by the
// command port's "TFT", and tftpd-hpa's in.tftpd side by side on loopback,
// with real clients (tftp-hpa's tftp at 512-byte blocks, curl at blksize
// 1428). Each server runs in a cgroup of its own, so its CPU time is read
// from the kernel for that server alone (every thread and every forked
// child, also those that have ended), never the harness's or the clients'.
//
// The runs of the two servers are interleaved (the order alternates from
// round to round) in each pinning mode:
//   none   no affinity set
//   same   the server's threads and the client on one CPU (--cpu)
//   split  the server on one CPU, the client on the other
// and each case reports the median, the lowest and the highest of the
// rounds: throughput, the server's CPU time per MiB, and for 32 reads at
// once the server's memory above its idle size (resident, summed over its
// processes; and anonymous, with the pages a forked child shares with its
// parent counted once).
//
//   tftp_bench --service PATH --work DIR --mysql-port N [--tftpd PATH] [--rounds N]
//              [--pin none,same,split] [--cpu N]
//              [--cases read-tftp,read-curl,read-curl-8192,write-tftp,write-curl,concurrent]
//
// DIR holds home/ (the service's home folder, its database prepared); the
// benchmark writes the configuration, the files and the peer's root there.
// Needs root (in.tftpd drops to "nobody") and a writable cgroup2 hierarchy.
// Every loop is bounded in count and time; traffic goes to 127.0.0.1 only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kSmallFileSize = 4u << 20;
constexpr int kConcurrent = 32;
constexpr auto kClientLimit = 120s;

// The servers started and the cgroups made, ended and removed on every
// way out (Cleanup).
std::vector<pid_t> g_servers;
std::vector<std::filesystem::path> g_cgroups;

void Cleanup();

[[noreturn]] void Die(const std::string& text) {
  std::fprintf(stderr, "tftp_bench: %s\n", text.c_str());
  Cleanup();
  std::exit(1);
}

std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

struct Options {
  std::string service;
  fs::path work;
  int mysql_port = 3319;
  std::string tftpd = "/usr/sbin/in.tftpd";
  int rounds = 9;
  std::vector<std::string> pins = {"none", "same"};
  int cpu = -1;  // the CPU of "same" and the server's of "split"; -1: the last one
  std::vector<std::string> cases = {"read-tftp", "read-curl", "concurrent"};
  int size_mib = 16;
};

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
    } else if (a == "--work") {
      o.work = value();
    } else if (a == "--mysql-port") {
      o.mysql_port = std::atoi(value().c_str());
    } else if (a == "--tftpd") {
      o.tftpd = value();
    } else if (a == "--rounds") {
      o.rounds = std::atoi(value().c_str());
    } else if (a == "--pin") {
      o.pins = Split(value());
    } else if (a == "--cpu") {
      o.cpu = std::atoi(value().c_str());
    } else if (a == "--cases") {
      o.cases = Split(value());
    } else if (a == "--size-mib") {
      o.size_mib = std::atoi(value().c_str());
    } else {
      Die("unknown option " + a);
    }
  }
  if (o.service.empty() || o.work.empty()) Die("--service PATH and --work DIR are required");
  if (o.rounds < 1 || o.rounds > 100) Die("--rounds must be 1..100");
  if (o.size_mib < 1 || o.size_mib > 1024) Die("--size-mib must be 1..1024");
  for (const auto& p : o.pins) {
    if (p != "none" && p != "same" && p != "split") Die("--pin takes none, same, split");
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (o.cpu < 0) o.cpu = static_cast<int>(cpus - 1);
  if (o.cpu >= cpus) Die("--cpu " + std::to_string(o.cpu) + ": no such CPU");
  return o;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out.flush());
}

uint16_t FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die(std::string("no free port: ") + std::strerror(errno));
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// A cgroup of its own for one server: its CPU time (every thread, every
// child, also ended ones) and the tasks in it.
class Cgroup {
 public:
  explicit Cgroup(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    fs::create_directories(path_, ec);
    if (ec) Die("cannot create the cgroup " + path_.string() + ": " + ec.message());
    g_cgroups.push_back(path_);
  }
  const fs::path& path() const { return path_; }

  // Moves the calling process (the forked child before exec).
  bool Join() const {
    const std::string pid = std::to_string(::getpid());
    const int fd = ::open((path_ / "cgroup.procs").c_str(), O_WRONLY);
    const bool ok =
        fd >= 0 && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    if (fd >= 0) ::close(fd);
    return ok;
  }
  uint64_t CpuMicros() const {
    std::istringstream in(ReadText(path_ / "cpu.stat"));
    std::string name;
    uint64_t value = 0;
    while (in >> name >> value) {
      if (name == "usage_usec") return value;
    }
    Die("no usage_usec in " + (path_ / "cpu.stat").string());
  }
  std::vector<pid_t> Ids(const char* file) const {
    std::istringstream in(ReadText(path_ / file));
    std::vector<pid_t> ids;
    for (pid_t id; in >> id;) ids.push_back(id);
    return ids;
  }
  std::vector<pid_t> Threads() const { return Ids("cgroup.threads"); }
  std::vector<pid_t> Processes() const { return Ids("cgroup.procs"); }

 private:
  fs::path path_;
};

// The cgroup2 hierarchy: /sys/fs/cgroup itself, or "unified" beside the
// version 1 controllers.
fs::path Cgroup2Root() {
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (fs::exists(fs::path(root) / "cgroup.procs") &&
        fs::exists(fs::path(root) / "cgroup.threads"))
      return root;
  }
  Die("no cgroup2 hierarchy (/sys/fs/cgroup or /sys/fs/cgroup/unified)");
}

struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// Forks `argv`, optionally into a cgroup and onto a set of CPUs, with its
// output into `log`.
Child Spawn(const std::vector<std::string>& argv, const fs::path& log,
            const Cgroup* cgroup = nullptr, const cpu_set_t* cpus = nullptr) {
  const pid_t pid = ::fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    if (cgroup && !cgroup->Join()) ::_exit(126);
    if (cpus && ::sched_setaffinity(0, sizeof *cpus, cpus) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  Child child{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (child.pidfd < 0) Die(std::string("pidfd_open: ") + std::strerror(errno));
  return child;
}

// The exit status, or nothing when it did not end by `deadline` (then it
// is killed and reaped).
std::optional<int> WaitChild(Child& child, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd fd{child.pidfd, POLLIN, 0};
  const bool ended = ::poll(&fd, 1, static_cast<int>(std::max<long>(0, left))) == 1;
  if (!ended) ::kill(child.pid, SIGKILL);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(child.pidfd);
  child.pidfd = -1;
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends the servers (SIGTERM, up to 10 s, then SIGKILL), then removes the
// cgroups, innermost first.
void Cleanup() {
  for (const pid_t pid : g_servers) {
    Child child{pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (child.pidfd < 0) continue;
    ::kill(pid, SIGTERM);
    if (!WaitChild(child, Clock::now() + 10s)) std::fprintf(stderr, "server %d killed\n", pid);
  }
  g_servers.clear();
  for (auto it = g_cgroups.rbegin(); it != g_cgroups.rend(); ++it) {
    // Empty once its processes are gone: a bounded wait for the last exits.
    for (int i = 0; i < 100 && ::rmdir(it->c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  g_cgroups.clear();
}

// Whether a TFTP server answers on the port: a read request of a missing
// file gets an ERROR.
bool Answers(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = std::string("\0\1", 2) + "vd-no-such-file" + '\0' + "octet" + '\0';
  ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  char reply[600];
  const bool answered = ::poll(&p, 1, 200) == 1 && ::recv(fd, reply, sizeof reply, 0) >= 4 &&
                        reply[0] == 0 && reply[1] == 5;
  ::close(fd);
  return answered;
}

struct Memory {
  long rss_kb = 0;       // resident, summed over the processes
  long anon_pss_kb = 0;  // anonymous, each page once (a forked child's shared pages split)
};

// From the page tables (smaps_rollup): exact, where VmRSS of a threaded
// process lags by the counters its threads have not folded in yet. The
// proportional share of anonymous pages only: file pages such as libc's
// are shared with the clients, whose number would change the figure.
Memory MemoryOf(const Cgroup& cgroup) {
  Memory m;
  for (const pid_t pid : cgroup.Processes()) {
    std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Rss:", 0) == 0) m.rss_kb += std::atol(line.c_str() + 4);
      if (line.rfind("Pss_Anon:", 0) == 0) m.anon_pss_kb += std::atol(line.c_str() + 9);
    }
  }
  return m;
}

cpu_set_t CpuSet(std::optional<int> cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu) {
    CPU_SET(*cpu, &set);
  } else {
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
  }
  return set;
}

struct Server {
  std::string name;
  uint16_t port = 0;
  fs::path root;  // the files it serves
  std::unique_ptr<Cgroup> cgroup;
  Child process;
  size_t idle_threads = 0;

  // Every thread, so that threads started later inherit the affinity from
  // the one that starts them (the request thread; a forked child from its
  // parent).
  void Pin(const cpu_set_t& cpus) const {
    for (const pid_t tid : cgroup->Threads()) {
      if (::sched_setaffinity(tid, sizeof cpus, &cpus) != 0 && errno != ESRCH) {
        Die(name + ": sched_setaffinity: " + std::strerror(errno));
      }
    }
  }
  // Back to its idle threads: the transfers have ended (a forked child has
  // exited, a transfer thread has ended). False after 20 s.
  bool WaitIdle() const {
    for (int i = 0; i < 2000; ++i) {
      if (cgroup->Threads().size() <= idle_threads) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

struct Case {
  std::string name;
  std::string client;  // "tftp-hpa" or "curl"
  int blksize = 512;
  bool upload = false;
  bool concurrent = false;
};

const Case* FindCase(const std::string& name) {
  static const Case cases[] = {
      {"read-tftp", "tftp-hpa", 512, false, false},   {"read-curl", "curl", 1428, false, false},
      {"read-curl-8192", "curl", 8192, false, false}, {"write-tftp", "tftp-hpa", 512, true, false},
      {"write-curl", "curl", 1428, true, false},      {"concurrent", "curl", 1428, false, true},
  };
  for (const auto& c : cases) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> ClientArgs(const Case& c, uint16_t port, const std::string& remote,
                                    const std::string& local) {
  if (c.client == "tftp-hpa") {
    // Literal names (-l), 512-byte blocks: tftp-hpa asks for no options.
    return {"/usr/bin/tftp",
            "-4",
            "-l",
            "-m",
            "binary",
            "127.0.0.1",
            std::to_string(port),
            "-c",
            c.upload ? "put" : "get",
            c.upload ? local : remote,
            c.upload ? remote : local};
  }
  const std::string url = "tftp://127.0.0.1:" + std::to_string(port) + "/" + remote;
  std::vector<std::string> args = {
      "/usr/bin/curl", "--silent", "--show-error",   "--fail",
      "--max-time",    "100",      "--tftp-blksize", std::to_string(c.blksize)};
  if (c.upload) {
    args.insert(args.end(), {"-T", local, url});
  } else {
    args.insert(args.end(), {"-o", local, url});
  }
  return args;
}

struct Sample {
  double mb_per_s = 0;
  double cpu_ms_per_mib = 0;         // the server's
  double client_cpu_ms_per_mib = 0;  // its clients'
  Memory extra;                      // concurrent reads with the memory sampled
};

// The CPU time of the children this process has reaped: the clients.
uint64_t ClientCpuMicros() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<uint64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 +
         static_cast<uint64_t>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o), file_size_(static_cast<size_t>(o.size_mib) << 20) {}

  int Run();

 private:
  void MakeFiles();
  void StartService();
  void StartTftpd();
  std::optional<Sample> Transfer(Server& s, const Case& c, const cpu_set_t* client_cpus, int round);
  std::optional<Sample> Concurrent(Server& s, const cpu_set_t* client_cpus, int round,
                                   bool sample_memory);
  bool SameAs(const fs::path& path, const std::string& expected, const std::string& what);
  // Each server's samples by round; a failed run's is missing.
  using Rounds = std::vector<std::optional<Sample>>;
  void Report(const std::string& pin, const Case& c, const Rounds& ours, const Rounds& peer,
              const Memory (&memory)[2]);

  Options o_;
  size_t file_size_;
  std::string image_, small_;
  fs::path out_;
  std::unique_ptr<Cgroup> group_root_;
  Server ours_, peer_;
  int failures_ = 0;
  std::string summary_;
};

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}

void Bench::MakeFiles() {
  image_ = RandomBytes(file_size_, 2463534242u);
  small_ = RandomBytes(kSmallFileSize, 88675123u);
  out_ = o_.work / "out";
  peer_.root = o_.work / "peer-root";
  ours_.root = o_.work / "home" / "tftp";
  for (const auto& dir : {out_, peer_.root, ours_.root}) fs::create_directories(dir);
  // in.tftpd runs as "nobody": it must read the files and create uploads.
  for (const auto& dir : {o_.work, out_, peer_.root}) fs::permissions(dir, fs::perms::all);
  for (const auto& root : {peer_.root, ours_.root}) {
    if (!WriteText(root / "image.img", image_) || !WriteText(root / "small.img", small_))
      Die("cannot write the files into " + root.string());
    fs::permissions(root / "image.img",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(root / "small.img",
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
}

void Bench::StartService() {
  const fs::path home = o_.work / "home";
  ours_.name = "vadara";
  ours_.port = FreePort(SOCK_DGRAM);
  std::string ini = "[Trap-server]\r\nCommand_port = " + std::to_string(FreePort(SOCK_STREAM)) +
                    "\r\nTrap_port = " + std::to_string(FreePort(SOCK_DGRAM)) +
                    "\r\nTFTP_port = " + std::to_string(ours_.port) +
                    "\r\nTFTP_max_transfers = " + std::to_string(kConcurrent) +
                    // Every client is 127.0.0.1; tftpd-hpa has no limit per client.
                    "\r\nTFTP_max_per_client = " + std::to_string(kConcurrent) +
                    "\r\nMetrics_listen =\r\n[MySQL]\r\nMYSQL_HOST = 127.0.0.1\r\nMYSQL_PORT = " +
                    std::to_string(o_.mysql_port) + "\r\n";
  if (!WriteText(home / "vadara_dezeva.ini", ini)) Die("cannot write the configuration");
  ours_.cgroup = std::make_unique<Cgroup>(group_root_->path() / "vadara");
  const fs::path log = o_.work / "service.log";
  ours_.process = Spawn({o_.service, "--home", home.string(), "L0"}, log, ours_.cgroup.get());
  g_servers.push_back(ours_.process.pid);
  const auto started = Clock::now();
  while (ReadText(log).find("Initialization... OK") == std::string::npos) {
    if (Clock::now() - started > 120s) Die("the service did not start: " + ReadText(log));
    std::this_thread::sleep_for(50ms);
  }
  Child cmd = Spawn({o_.service, "cmd", "--home", home.string(), "TFT"}, o_.work / "cmd.log");
  if (WaitChild(cmd, Clock::now() + 20s) != 0) Die("TFT failed: " + ReadText(o_.work / "cmd.log"));
}

void Bench::StartTftpd() {
  peer_.name = "tftpd-hpa";
  peer_.port = FreePort(SOCK_DGRAM);
  peer_.cgroup = std::make_unique<Cgroup>(group_root_->path() / "tftpd-hpa");
  peer_.process = Spawn({o_.tftpd, "-L", "-a", "127.0.0.1:" + std::to_string(peer_.port), "-c",
                         "-s", "-u", "nobody", peer_.root.string()},
                        o_.work / "tftpd.log", peer_.cgroup.get());
  g_servers.push_back(peer_.process.pid);
}

bool Bench::SameAs(const fs::path& path, const std::string& expected, const std::string& what) {
  const std::string got = ReadText(path);
  if (got == expected) return true;
  std::fprintf(stderr, "%s: %zu bytes, not the %zu expected or other bytes\n", what.c_str(),
               got.size(), expected.size());
  ++failures_;
  return false;
}

std::optional<Sample> Bench::Transfer(Server& s, const Case& c, const cpu_set_t* client_cpus,
                                      int round) {
  const std::string what = c.name + " " + s.name + " round " + std::to_string(round);
  if (!s.WaitIdle()) Die(s.name + " did not become idle before " + what);
  const fs::path local = out_ / ("local-" + s.name);
  const std::string remote = c.upload ? "upload.img" : "image.img";
  if (c.upload) {
    if (!WriteText(local, image_)) Die("cannot write " + local.string());
  } else {
    fs::remove(local);
  }
  const uint64_t cpu_before = s.cgroup->CpuMicros();
  const uint64_t client_cpu_before = ClientCpuMicros();
  const auto start = Clock::now();
  Child client = Spawn(ClientArgs(c, s.port, remote, local.string()), out_ / "client.log", nullptr,
                       client_cpus);
  const auto status = WaitChild(client, start + kClientLimit);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The server's last packet may come after the client's end: its ACK
  // of the last block (a write), its reading of the last ACK (a read).
  if (!s.WaitIdle()) Die(s.name + " did not become idle after " + what);
  const uint64_t cpu_us = s.cgroup->CpuMicros() - cpu_before;
  const uint64_t client_cpu_us = ClientCpuMicros() - client_cpu_before;
  if (status != 0) {
    std::fprintf(stderr, "%s: client status %d: %s\n", what.c_str(), status.value_or(-1),
                 ReadText(out_ / "client.log").c_str());
    ++failures_;
    return std::nullopt;
  }
  if (!SameAs(c.upload ? s.root / remote : local, image_, what)) return std::nullopt;
  const double mib = static_cast<double>(file_size_) / (1 << 20);
  return Sample{static_cast<double>(file_size_) / seconds / 1e6,
                static_cast<double>(cpu_us) / 1000.0 / mib,
                static_cast<double>(client_cpu_us) / 1000.0 / mib,
                {}};
}

// 32 reads at once. With `sample_memory` the server's memory is read every
// 10 ms meanwhile: that costs the harness CPU time on the shared cores, in
// proportion to the server's processes, so such a run is not timed.
std::optional<Sample> Bench::Concurrent(Server& s, const cpu_set_t* client_cpus, int round,
                                        bool sample_memory) {
  const std::string what = "concurrent " + s.name + " round " + std::to_string(round);
  if (!s.WaitIdle()) Die(s.name + " did not become idle before " + what);
  const Case& c = *FindCase("concurrent");
  const Memory idle = MemoryOf(*s.cgroup);
  Memory peak = idle;
  std::atomic<bool> done{false};
  // Sampled every 10 ms while the clients run (at most the clients' limit).
  std::thread sampler([&] {
    for (int i = 0; sample_memory && !done && i < 12000; ++i) {
      const Memory m = MemoryOf(*s.cgroup);
      peak.rss_kb = std::max(peak.rss_kb, m.rss_kb);
      peak.anon_pss_kb = std::max(peak.anon_pss_kb, m.anon_pss_kb);
      std::this_thread::sleep_for(10ms);
    }
  });
  const uint64_t cpu_before = s.cgroup->CpuMicros();
  const uint64_t client_cpu_before = ClientCpuMicros();
  const auto start = Clock::now();
  std::vector<Child> clients;
  for (int i = 0; i < kConcurrent; ++i) {
    const fs::path local = out_ / (s.name + "-" + std::to_string(i));
    fs::remove(local);
    clients.push_back(Spawn(ClientArgs(c, s.port, "small.img", local.string()),
                            out_ / ("client-" + std::to_string(i) + ".log"), nullptr, client_cpus));
  }
  int failed = 0;
  for (auto& client : clients) failed += WaitChild(client, start + kClientLimit) != 0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool idle_again = s.WaitIdle();
  done = true;
  sampler.join();
  if (!idle_again) Die(s.name + " did not become idle after " + what);
  const uint64_t cpu_us = s.cgroup->CpuMicros() - cpu_before;
  const uint64_t client_cpu_us = ClientCpuMicros() - client_cpu_before;
  for (int i = 0; i < kConcurrent; ++i) {
    if (!SameAs(out_ / (s.name + "-" + std::to_string(i)), small_, what)) ++failed;
  }
  if (failed) {
    std::fprintf(stderr, "%s: %d of %d clients failed\n", what.c_str(), failed, kConcurrent);
    ++failures_;
    return std::nullopt;
  }
  const double mib = static_cast<double>(kConcurrent) * kSmallFileSize / (1 << 20);
  return Sample{mib * (1 << 20) / seconds / 1e6,
                static_cast<double>(cpu_us) / 1000.0 / mib,
                static_cast<double>(client_cpu_us) / 1000.0 / mib,
                {peak.rss_kb - idle.rss_kb, peak.anon_pss_kb - idle.anon_pss_kb}};
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Of the rounds where `get` has a value.
template <typename Get>
Spread SpreadOf(size_t rounds, Get get) {
  std::vector<double> values;
  for (size_t i = 0; i < rounds; ++i) {
    if (const std::optional<double> v = get(i)) values.push_back(*v);
  }
  return SpreadOf(values);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Cell(const Spread& s, int decimals) {
  return Format("%.*f (%.*f–%.*f)", decimals, s.median, decimals, s.low, decimals, s.high);
}

void Bench::Report(const std::string& pin, const Case& c, const Rounds& ours, const Rounds& peer,
                   const Memory (&memory)[2]) {
  const size_t n = ours.size();
  auto of = [](const Rounds& r, double Sample::*field) {
    return [&r, field](size_t i) { return r[i] ? std::optional(*r[i].*field) : std::nullopt; };
  };
  // A ratio of the two runs of one round, which met the same load on the
  // shared cores: ours over the peer's for throughput, the peer's over
  // ours for CPU, so that above 1 is in our favour for both.
  auto ratio = [&](double Sample::*field, bool ours_over_peer) {
    return [&, field, ours_over_peer](size_t i) -> std::optional<double> {
      if (!ours[i] || !peer[i]) return std::nullopt;
      const double a = *ours[i].*field, b = *peer[i].*field;
      return ours_over_peer ? a / b : b / a;
    };
  };
  const Spread mb_ratio = SpreadOf(n, ratio(&Sample::mb_per_s, true));
  const Spread cpu_ratio = SpreadOf(n, ratio(&Sample::cpu_ms_per_mib, false));
  if (mb_ratio.median == 0) {
    summary_ += "| " + c.name + " | " + pin + " | failed | | | | | | | |\n";
    return;
  }
  summary_ += Format(
      "| %s | %s | %s | %s | **%.2f×** (%.2f–%.2f) | %s | %s | **%.2f×** (%.2f–%.2f) | %.2f / %.2f "
      "|",
      c.name.c_str(), pin.c_str(), Cell(SpreadOf(n, of(ours, &Sample::mb_per_s)), 1).c_str(),
      Cell(SpreadOf(n, of(peer, &Sample::mb_per_s)), 1).c_str(), mb_ratio.median, mb_ratio.low,
      mb_ratio.high, Cell(SpreadOf(n, of(ours, &Sample::cpu_ms_per_mib)), 2).c_str(),
      Cell(SpreadOf(n, of(peer, &Sample::cpu_ms_per_mib)), 2).c_str(), cpu_ratio.median,
      cpu_ratio.low, cpu_ratio.high, SpreadOf(n, of(ours, &Sample::client_cpu_ms_per_mib)).median,
      SpreadOf(n, of(peer, &Sample::client_cpu_ms_per_mib)).median);
  if (c.concurrent) {
    summary_ += Format(" vadara +%.1f (+%.1f), tftpd-hpa +%.1f (+%.1f) |",
                       memory[0].rss_kb / 1024.0, memory[0].anon_pss_kb / 1024.0,
                       memory[1].rss_kb / 1024.0, memory[1].anon_pss_kb / 1024.0);
  } else {
    summary_ += " – |";
  }
  summary_ += "\n";
}

int Bench::Run() {
  if (::access(o_.tftpd.c_str(), X_OK) != 0) Die(o_.tftpd + " missing: apt-get install tftpd-hpa");
  std::vector<const Case*> cases;
  for (const auto& name : o_.cases) {
    const Case* c = FindCase(name);
    if (!c) Die("unknown case " + name);
    cases.push_back(c);
  }
  MakeFiles();
  group_root_ =
      std::make_unique<Cgroup>(Cgroup2Root() / ("vd_tftp_bench_" + std::to_string(::getpid())));
  StartService();
  StartTftpd();
  for (Server* s : {&ours_, &peer_}) {
    bool up = false;
    for (int i = 0; i < 50 && !(up = Answers(s->port)); ++i) std::this_thread::sleep_for(100ms);
    if (!up) Die(s->name + " does not answer on 127.0.0.1:" + std::to_string(s->port));
  }
  // Settled: the probe's transfer has ended, each is at its idle threads.
  std::this_thread::sleep_for(300ms);
  ours_.idle_threads = ours_.cgroup->Threads().size();
  peer_.idle_threads = 1;
  if (!peer_.WaitIdle()) Die("tftpd-hpa did not become idle");

  // Idle CPU of each server, the background its figures include.
  const uint64_t idle0[] = {ours_.cgroup->CpuMicros(), peer_.cgroup->CpuMicros()};
  std::this_thread::sleep_for(2s);
  const uint64_t idle1[] = {ours_.cgroup->CpuMicros(), peer_.cgroup->CpuMicros()};
  std::printf("idle CPU over 2 s: vadara %.1f ms (%zu threads), tftpd-hpa %.1f ms\n",
              (idle1[0] - idle0[0]) / 1000.0, ours_.idle_threads, (idle1[1] - idle0[1]) / 1000.0);
  std::printf("file %d MiB, concurrent %d x %zu MiB, %d rounds, pinned CPU %d\n", o_.size_mib,
              kConcurrent, kSmallFileSize >> 20, o_.rounds, o_.cpu);
  std::printf("run: pin case server round MB/s server_cpu_ms_per_MiB client_cpu_ms_per_MiB\n");
  std::fflush(stdout);

  const cpu_set_t all = CpuSet(std::nullopt);
  const cpu_set_t one = CpuSet(o_.cpu);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const cpu_set_t other = CpuSet(cpus > 1 ? (o_.cpu + 1) % cpus : o_.cpu);
  for (const auto& pin : o_.pins) {
    const cpu_set_t& server_cpus = pin == "none" ? all : one;
    const cpu_set_t* client_cpus = pin == "none" ? nullptr : pin == "same" ? &one : &other;
    ours_.Pin(server_cpus);
    peer_.Pin(server_cpus);
    for (const Case* c : cases) {
      Rounds samples[2] = {Rounds(o_.rounds), Rounds(o_.rounds)};
      Memory memory[2];
      if (c->concurrent) {
        // One run each for the memory, before the timed ones: the first
        // concurrent run of the pinning mode (the first one of all finds
        // the server at its smallest).
        for (Server* s : {&ours_, &peer_}) {
          if (const auto sample = Concurrent(*s, client_cpus, -1, true)) {
            memory[s == &peer_] = sample->extra;
            std::printf("memory: %s %s +%ld KiB resident, +%ld KiB anonymous\n", pin.c_str(),
                        s->name.c_str(), sample->extra.rss_kb, sample->extra.anon_pss_kb);
          }
        }
      }
      for (int round = 0; round < o_.rounds; ++round) {
        // The order alternates, so neither server always runs first.
        Server* order[] = {&ours_, &peer_};
        if (round % 2) std::swap(order[0], order[1]);
        for (Server* s : order) {
          const auto sample = c->concurrent ? Concurrent(*s, client_cpus, round, false)
                                            : Transfer(*s, *c, client_cpus, round);
          if (!sample) continue;
          samples[s == &peer_][round] = sample;
          std::printf("run: %s %s %s %d %.1f %.3f %.3f\n", pin.c_str(), c->name.c_str(),
                      s->name.c_str(), round, sample->mb_per_s, sample->cpu_ms_per_mib,
                      sample->client_cpu_ms_per_mib);
          std::fflush(stdout);
        }
      }
      Report(pin, *c, samples[0], samples[1], memory);
    }
  }
  ours_.Pin(all);
  peer_.Pin(all);

  Child ctl = Spawn({o_.service, "ctl", "--home", (o_.work / "home").string(), "tftp"},
                    o_.work / "ctl.log");
  WaitChild(ctl, Clock::now() + 10s);
  std::printf("\nvadara ctl tftp:\n%s\n", ReadText(o_.work / "ctl.log").c_str());
  std::printf(
      "Medians of %d rounds (lowest–highest); MB/s = 10^6 bytes/s; CPU = the server's own "
      "(its cgroup), ms per MiB; ratios of the two runs of each round: vadara's MB/s ÷ "
      "tftpd-hpa's, tftpd-hpa's CPU ÷ vadara's (above 1: in vadara's favour)\n\n",
      o_.rounds);
  std::printf(
      "| case | pin | vadara MB/s | tftpd-hpa MB/s | ratio | vadara CPU ms/MiB | tftpd-hpa CPU "
      "ms/MiB | CPU ratio | clients' CPU ms/MiB, vadara's / tftpd-hpa's | memory above idle, "
      "MiB: resident (anonymous) |\n|---|---|---|---|---|---|---|---|---|---|\n%s",
      summary_.c_str());
  Cleanup();
  if (failures_) std::printf("\n%d runs failed (above)\n", failures_);
  return failures_ ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  Bench bench(options);
  return bench.Run();
}
