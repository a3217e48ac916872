// Runs the monitor worker's check of each host named on the command line,
// compiled as the release build compiles the worker (no sanitizers, -O2),
// and reports how much stack it took.
//
//   vd_monitor_stack_probe [--measure] --snmp-port N HOST...
//
// Without --measure each check runs on a real worker: MonitorThread::Start
// with MonitorThread::StackSize(); a check that overflows it ends the
// process on the guard page. Output: "HOST result R" (1 up, 2 down) per
// host, then "stack S" (the worker stack size).
//
// With --measure each check runs on a thread whose stack (1 MiB) the probe
// gives it, filled with a pattern first; once the thread has ended, the
// lowest byte that changed is the high-water mark. Glibc puts a thread's
// descriptor and static TLS at the top of a stack it is given, as in the
// stacks it allocates itself, so the figure counted from the top is what
// the stack size has to hold. Output: "HOST result R used U tls T" (bytes
// from the top; T of them taken before the thread's body starts).
//
// The checks run one after the other in the order given, so the first host
// that is a name runs the process's first name lookup (the resolver's
// set-up) on a worker, as in the service, whose main thread looks no name
// up. Everything the check sends goes to the namespace the probe runs in.

#include <pthread.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "monitor/monitor_thread.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kMeasuredStack = 1 << 20;
constexpr unsigned char kPattern = 0xA5;

struct Probe {
  vd::MainLoop loop;
  std::map<int32_t, vd::MonitorResult> results;
  std::shared_ptr<vd::MonitorShared> shared;
  uint16_t snmp_port = 161;

  Probe() {
    shared = std::make_shared<vd::MonitorShared>(
        loop, std::make_shared<vd::IcmpEndpoint>(),
        [this](int32_t id, const std::string&, vd::MonitorResult result,
               std::function<void()> done) {
          results[id] = result;
          done();
        });
  }

  std::unique_ptr<vd::MonitorThread> Worker(int32_t id, const std::string& host) {
    auto worker = std::make_unique<vd::MonitorThread>(shared);
    worker->ID = id;
    worker->monitor_type = vd::MonitorType::mtSNMP;
    worker->HostName = host;
    worker->RComm = "public";
    worker->WaitTime = 2000;
    worker->MaxCount = 1;
    worker->snmp_port = snmp_port;
    return worker;
  }

  // Runs the loop until the worker of `id` has handed its result over and
  // ended; false after 30 s.
  bool WaitForResult(int32_t id) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!results.count(id) || shared->alive > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.Poll();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

struct Measured {
  vd::MonitorThread* worker = nullptr;
  const unsigned char* entry = nullptr;  // a local of the thread's first frame
};

void* MeasuredBody(void* arg) {
  auto* m = static_cast<Measured*>(arg);
  unsigned char here = 0;
  m->entry = &here;
  m->worker->Execute();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bool measure = false;
  Probe probe;
  std::vector<std::string> hosts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--measure") {
      measure = true;
    } else if (arg == "--snmp-port" && i + 1 < argc) {
      probe.snmp_port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else {
      hosts.push_back(arg);
    }
  }
  if (hosts.empty()) {
    std::fprintf(stderr, "usage: %s [--measure] --snmp-port N HOST...\n", argv[0]);
    return 2;
  }

  int32_t id = 0;
  for (const std::string& host : hosts) {
    ++id;
    if (!measure) {
      if (!vd::MonitorThread::Start(probe.Worker(id, host))) {
        std::fprintf(stderr, "%s: no thread\n", host.c_str());
        return 1;
      }
      if (!probe.WaitForResult(id)) return 1;
      std::printf("%s result %d\n", host.c_str(), static_cast<int>(probe.results[id]));
      continue;
    }
    void* stack = ::mmap(nullptr, kMeasuredStack, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return 1;
    std::memset(stack, kPattern, kMeasuredStack);
    auto worker = probe.Worker(id, host);
    Measured measured{worker.get()};
    ++probe.shared->alive;  // as Start counts it; Execute counts it off
    pthread_attr_t attr;
    pthread_t thread;
    if (::pthread_attr_init(&attr) != 0 ||
        ::pthread_attr_setstack(&attr, stack, kMeasuredStack) != 0 ||
        ::pthread_create(&thread, &attr, MeasuredBody, &measured) != 0) {
      std::fprintf(stderr, "%s: no thread\n", host.c_str());
      return 1;
    }
    ::pthread_attr_destroy(&attr);
    if (!probe.WaitForResult(id)) return 1;
    ::pthread_join(thread, nullptr);
    const auto* bottom = static_cast<const unsigned char*>(stack);
    const unsigned char* top = bottom + kMeasuredStack;
    const unsigned char* lowest = bottom;
    while (lowest < top && *lowest == kPattern) ++lowest;
    std::printf("%s result %d used %zu tls %zu\n", host.c_str(),
                static_cast<int>(probe.results[id]), static_cast<size_t>(top - lowest),
                static_cast<size_t>(top - measured.entry));
    ::munmap(stack, kMeasuredStack);
  }
  std::printf("stack %zu\n", vd::MonitorThread::StackSize());
  return 0;
}
