// TFTP transfers on loopback with real clients (tftp-hpa's tftp, curl):
// the server in this process, and, side by side where it is installed,
// tftpd-hpa's in.tftpd on the same files. Reported per case: throughput,
// the server's CPU time per MiB (clients not counted) and, for concurrent
// transfers, the server's resident memory above its idle size.
//
//   build/bench/bench/tftp_bench [--benchmark_filter=...]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tftp/tftp_server.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileSize = 16u << 20;
constexpr size_t kSmallFileSize = 4u << 20;
constexpr int kConcurrent = 32;

struct Server {
  std::string name;
  uint16_t port = 0;
  pid_t pid = 0;  // 0: the server in this process
};

fs::path g_root;
fs::path g_out;

uint16_t FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string>& argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double TicksToSeconds(long long ticks) {
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// utime + stime of a process in clock ticks and its parent; -1 when gone.
long long ProcTicks(pid_t pid, pid_t* ppid = nullptr) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return -1;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 4 && ppid) *ppid = static_cast<pid_t>(std::stol(field));
    if (i >= 14) ticks += std::stoll(field);
  }
  return ticks;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t ppid = 0;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (ProcTicks(pid, &ppid) >= 0 && ppid == parent) children.push_back(pid);
  }
  return children;
}

long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

double OwnCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The server's CPU time and peak resident memory while a case runs. This
// process: getrusage covers the transfer threads. tftpd-hpa forks a child
// per transfer whose time is seen only while it lives, so its children are
// sampled every 5 ms (the last few ms of each may be missed).
class ServerMeter {
 public:
  ServerMeter(const Server& s, bool sample_memory) : s_(s) {
    if (s_.pid == 0) {
      cpu_start_ = OwnCpuSeconds();
      if (!sample_memory) return;
    } else {
      daemon_start_ = ProcTicks(s_.pid);
    }
    idle_rss_ = peak_rss_ = Rss();
    sampler_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(s_.pid ? 5 : 20));
      }
    });
  }
  ~ServerMeter() { Stop(); }

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (s_.pid == 0) {
      cpu_ = OwnCpuSeconds() - cpu_start_;
    } else {
      long long ticks = ProcTicks(s_.pid) - daemon_start_;
      for (const auto& [pid, t] : child_ticks_) ticks += t;
      cpu_ = TicksToSeconds(ticks);
    }
  }
  double cpu_seconds() const { return cpu_; }
  long extra_rss_kb() const { return peak_rss_ - idle_rss_; }

 private:
  long Rss() {
    if (s_.pid == 0) return RssKb(0);
    long total = RssKb(s_.pid);
    for (const pid_t child : ChildrenOf(s_.pid)) total += RssKb(child);
    return total;
  }
  void Sample() {
    if (s_.pid) {
      for (const pid_t child : ChildrenOf(s_.pid)) {
        const long long t = ProcTicks(child);
        if (t >= 0) child_ticks_[child] = t;
      }
    }
    peak_rss_ = std::max(peak_rss_, Rss());
  }

  Server s_;
  std::atomic<bool> stop_{false};
  bool stopped_ = false;
  std::thread sampler_;
  double cpu_start_ = 0, cpu_ = 0;
  long long daemon_start_ = 0;
  std::map<pid_t, long long> child_ticks_;
  long idle_rss_ = 0, peak_rss_ = 0;
};

vd::TftpServer* g_own = nullptr;

// Waits until the server has no transfer left (a write waits a time-out
// for a repeated last block before it ends), so each case starts idle.
void WaitIdle(const Server& s) {
  for (int i = 0; i < 1500; ++i) {
    if (s.pid == 0 ? g_own->Stats().transfers == 0 : ChildrenOf(s.pid).empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ClientArgs(const std::string& client, int blksize, const Server& s,
                                    const std::string& remote, const std::string& local,
                                    bool upload) {
  const std::string port = std::to_string(s.port);
  if (client == "tftp-hpa") {
    return {"/usr/bin/tftp",
            "-4",
            "-l",
            "-m",
            "binary",
            "127.0.0.1",
            port,
            "-c",
            upload ? "put" : "get",
            upload ? local : remote,
            upload ? remote : local};
  }
  const std::string url = "tftp://127.0.0.1:" + port + "/" + remote;
  std::vector<std::string> args = {"/usr/bin/curl", "--silent", "--fail", "--max-time", "300"};
  if (blksize != 512) {
    args.push_back("--tftp-blksize");
    args.push_back(std::to_string(blksize));
  }
  if (upload) {
    args.insert(args.end(), {"-T", local, url});
  } else {
    args.insert(args.end(), {"-o", local, url});
  }
  return args;
}

void Transfer(benchmark::State& state, const Server& s, const std::string& client, int blksize,
              bool upload) {
  const std::string local = (g_out / ("local-" + s.name)).string();
  const std::string remote = upload ? "up-" + s.name + ".img" : "image.img";
  if (upload) fs::copy_file(g_root / "image.img", local, fs::copy_options::overwrite_existing);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WaitIdle(s);
    state.ResumeTiming();
    ServerMeter meter(s, false);
    const int status = WaitChild(Spawn(ClientArgs(client, blksize, s, remote, local, upload)));
    meter.Stop();
    cpu += meter.cpu_seconds();
    if (status != 0) state.SkipWithError("client failed");
  }
  const double mib = static_cast<double>(state.iterations()) * kFileSize / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  state.counters["server_cpu_ms_per_MiB"] = cpu * 1000 / mib;
}

void Concurrent(benchmark::State& state, const Server& s) {
  double cpu = 0;
  long extra_rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WaitIdle(s);
    state.ResumeTiming();
    ServerMeter meter(s, true);
    std::vector<pid_t> clients;
    for (int i = 0; i < kConcurrent; ++i) {
      std::string file = s.name;
      file += '-';
      file += std::to_string(i);
      clients.push_back(
          Spawn(ClientArgs("curl", 1428, s, "small.img", (g_out / file).string(), false)));
    }
    int failures = 0;
    for (const pid_t c : clients) failures += WaitChild(c) != 0;
    meter.Stop();
    cpu += meter.cpu_seconds();
    extra_rss = std::max(extra_rss, meter.extra_rss_kb());
    if (failures) state.SkipWithError("a client failed");
  }
  const double bytes = static_cast<double>(state.iterations()) * kConcurrent * kSmallFileSize;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["server_cpu_ms_per_MiB"] = cpu * 1000 / (bytes / (1 << 20));
  state.counters["server_extra_RSS_KiB"] = static_cast<double>(extra_rss);
}

void WriteRandomFile(const fs::path& path, size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = fs::temp_directory_path() / ("vd_tftp_bench_" + std::to_string(::getpid()));
  g_root = base / "root";
  g_out = base / "out";
  fs::create_directories(g_root);
  fs::create_directories(g_out);
  // tftpd-hpa drops to "nobody": it must read the files and create uploads.
  fs::permissions(base, fs::perms::all);
  fs::permissions(g_root, fs::perms::all);
  WriteRandomFile(g_root / "image.img", kFileSize);
  WriteRandomFile(g_root / "small.img", kSmallFileSize);

  vd::TftpServer own;
  g_own = &own;
  vd::TftpSettings settings;
  settings.root = g_root.string();
  settings.bind_address = "127.0.0.1";
  settings.port = 0;
  settings.max_transfers = kConcurrent;
  settings.max_per_client = kConcurrent;  // every client is 127.0.0.1, as for tftpd-hpa
  own.Configure(settings);
  if (!own.Start()) {
    std::fprintf(stderr, "cannot start the server: %s\n", own.last_error().c_str());
    return 1;
  }
  std::vector<Server> servers = {{"vadara", own.Stats().port, 0}};
  pid_t tftpd = 0;
  if (::access("/usr/sbin/in.tftpd", X_OK) == 0) {
    const uint16_t port = FreeUdpPort();
    tftpd = Spawn({"/usr/sbin/in.tftpd", "--foreground", "--listen", "--address",
                   "127.0.0.1:" + std::to_string(port), "--create", "--secure", "--user", "nobody",
                   g_root.string()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    servers.push_back({"tftpd-hpa", port, tftpd});
  }

  const struct {
    const char* client;
    int blksize;
    bool upload;
  } cases[] = {{"tftp-hpa", 512, false}, {"curl", 512, false}, {"curl", 1428, false},
               {"curl", 8192, false},    {"curl", 1428, true}, {"tftp-hpa", 512, true}};
  for (const auto& c : cases) {
    for (const auto& s : servers) {
      const std::string name = std::string(c.upload ? "Write" : "Read") + "16MiB/" + c.client +
                               "/blksize:" + std::to_string(c.blksize) + "/" + s.name;
      benchmark::RegisterBenchmark(
          name.c_str(),
          [s, c](benchmark::State& state) { Transfer(state, s, c.client, c.blksize, c.upload); })
          ->Iterations(3)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  for (const auto& s : servers) {
    const std::string name =
        "Read4MiBx" + std::to_string(kConcurrent) + "/curl/blksize:1428/" + s.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [s](benchmark::State& state) { Concurrent(state, s); })
        ->Iterations(2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("vadara server counters:\n%s", own.Stats().Format().c_str());
  own.Shutdown();
  if (tftpd) {
    ::kill(tftpd, SIGTERM);
    WaitChild(tftpd);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
