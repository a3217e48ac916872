#include "monitor/monitor_thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "snmp/snmp_client.h"

namespace vd {
namespace {

constexpr char kSystemDescrOid[] = "1.3.6.1.2.1.1.1";
constexpr size_t kWorkerStack = 64 * 1024;

void* RunThread(void* arg) {
  std::unique_ptr<MonitorThread> self(static_cast<MonitorThread*>(arg));
  self->Execute();
  return nullptr;
}

}  // namespace

MonitorResult CheckDevice(Pinger& pinger, const std::string& host, MonitorType type,
                          int32_t wait_time, int32_t max_count,
                          const std::function<bool()>& snmp_check, int* attempts) {
  MonitorResult result = MonitorResult::mrUnknown;
  int count = 0;
  for (;;) {
    ++count;
    const int32_t r = pinger.PingHost(host, wait_time);
    if (r >= 0) {
      result = MonitorResult::mrOK;
      if (type == MonitorType::mtSNMP) {
        result = snmp_check() ? MonitorResult::mrOK : MonitorResult::mrError;
      }
      break;
    }
    result = MonitorResult::mrError;
    if (r != kPingNoAnswer || count >= max_count) break;
  }
  if (attempts) *attempts = count;
  return result;
}

void MonitorShared::HandOff(int32_t id, const std::string& host, MonitorResult result) {
  auto done = std::make_shared<bool>(false);
  std::unique_lock lock(mutex_);
  if (closed_) return;
  loop_.Post([self = shared_from_this(), done, id, host, result] {
    auto finish = [self, done] {
      std::lock_guard done_lock(self->mutex_);
      *done = true;
      self->applied_.notify_all();
    };
    // On the main loop: Close runs there too, so this test is exact.
    try {
      if (!self->closed()) {
        self->apply_(id, host, result, finish);
        return;
      }
    } catch (...) {
      // The write-back handles its own errors; nothing may keep the worker
      // waiting.
    }
    finish();
  });
  applied_.wait(lock, [&] { return *done || closed_; });
}

void MonitorShared::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  applied_.notify_all();
}

bool MonitorShared::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

size_t MonitorThread::StackSize() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return kWorkerStack * 8;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return kWorkerStack * 8;
#else
  return kWorkerStack;
#endif
#else
  return kWorkerStack;
#endif
}

bool MonitorThread::Start(std::unique_ptr<MonitorThread> thread) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, StackSize());
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  std::shared_ptr<MonitorShared> shared = thread->shared_;
  ++shared->alive;
  MonitorThread* raw = thread.release();
  pthread_t id;
  const int rc = ::pthread_create(&id, &attr, RunThread, raw);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    --shared->alive;
    delete raw;
    return false;
  }
  return true;
}

void MonitorThread::Execute() {
  // One step below normal priority: a nice value one higher for this thread.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())) + 1);
  monitor_result = CheckDevice(shared_->pinger(), HostName, monitor_type, WaitTime, MaxCount, [&] {
    std::string oid = kSystemDescrOid;
    std::string value;
    return SnmpGetNextValue(&oid, RComm, HostName, &value, snmp_port);
  });
  shared_->HandOff(ID, HostName, monitor_result);
  --shared_->alive;
}

}  // namespace vd
