#pragma once

// One check of one monitored device on a thread of its own: ICMP echo
// attempts, the SNMP check for all but Q3 devices, then the write-back on the
// main loop, waited for. The thread frees itself when it ends.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "monitor/monitor_statements.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"

namespace vd {

// The check without the thread: echo attempts until an answer or `MaxCount`
// attempts (only a missing answer, -20, is retried, at once; one attempt when
// MaxCount is 1 or less), then, when the echo was answered and `type` is
// mtSNMP, `snmp_check`. `*attempts` counts the echo requests.
MonitorResult CheckDevice(Pinger& pinger, const std::string& host, MonitorType type,
                          int32_t wait_time, int32_t max_count,
                          const std::function<bool()>& snmp_check, int* attempts = nullptr);

// What the workers of one monitor share with it; lives as long as the last
// of them. Hand-offs to the main loop go through `Post` only while the
// monitor is open, so nothing is posted to a loop that has gone.
class MonitorShared : public std::enable_shared_from_this<MonitorShared> {
 public:
  // Runs on the main loop; calls `done` (on the main loop, now or later)
  // once the result is written or given up.
  using ApplyFn = std::function<void(int32_t id, const std::string& host, MonitorResult result,
                                     std::function<void()> done)>;

  MonitorShared(MainLoop& loop, std::shared_ptr<Pinger> pinger, ApplyFn apply)
      : loop_(loop), pinger_(std::move(pinger)), apply_(std::move(apply)) {}

  Pinger& pinger() { return *pinger_; }

  // Worker side: runs `apply` on the main loop and waits until it reports
  // the result written, or until the monitor closes (then nothing is
  // written).
  void HandOff(int32_t id, const std::string& host, MonitorResult result);

  // Main loop: no hand-off runs or is posted from now on; waiting workers
  // return.
  void Close();
  bool closed() const;

  std::atomic<int32_t> alive{0};  // workers whose thread is running

 private:
  MainLoop& loop_;
  std::shared_ptr<Pinger> pinger_;
  ApplyFn apply_;
  mutable std::mutex mutex_;
  std::condition_variable applied_;
  bool closed_ = false;
};

class MonitorThread {
 public:
  // Stack of each worker, glibc's thread descriptor and static TLS (4.5 KiB)
  // included: 64 KiB, three and a half times the deepest check measured in
  // a release build (18 KiB: a name looked up by DNS, then the SNMP
  // exchange; tests/stack). The sanitizers' instrumentation needs several
  // times more.
  static size_t StackSize();

  explicit MonitorThread(std::shared_ptr<MonitorShared> shared) : shared_(std::move(shared)) {}

  // Fields set by the scheduler before Start.
  int32_t ID = 0;
  MonitorType monitor_type = MonitorType::mtSNMP;
  std::string HostName;
  std::string RComm;
  std::string GWHost;  // carried with the device; not used by the probes
  bool UnstableState = false;
  int32_t WaitTime = 2000;
  int32_t MaxCount = 3;
  uint16_t snmp_port = 161;
  MonitorResult monitor_result = MonitorResult::mrUnknown;

  // Starts the thread (one priority step below normal, small stack), which
  // owns the object from then on and deletes it when it ends. False, with the
  // object deleted, when the thread cannot be created.
  static bool Start(std::unique_ptr<MonitorThread> thread);

  // The thread body: the check, then the write-back.
  void Execute();

 private:
  std::shared_ptr<MonitorShared> shared_;
};

}  // namespace vd
