#include "base/start_progress.h"

#include "base/log.h"
#include "platform/service_notify.h"

namespace vd {

void ReportStartProgress(std::string_view line) {
  WriteLog(line);
  NotifyStatus(line);
}

StartProgressWatch::StartProgressWatch(std::function<ProgressSample()> sample,
                                       ProgressWatchSettings settings)
    : sample_(std::move(sample)), settings_(settings) {
  thread_ = std::thread([this] { Run(); });
}

StartProgressWatch::~StartProgressWatch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  NotifyStatus("");
}

void StartProgressWatch::Run() {
  using Clock = std::chrono::steady_clock;
  const auto extension =
      std::chrono::duration_cast<std::chrono::microseconds>(settings_.period * 3);
  const auto stall_s = std::chrono::duration_cast<std::chrono::seconds>(settings_.stall_limit);
  // The start of the watch counts as progress: the step has just begun.
  Clock::time_point last_growth = Clock::now();
  uint64_t last_work = 0;
  bool first = true;
  bool stalled = false;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const ProgressSample sample = sample_();
    const Clock::time_point now = Clock::now();
    if (first || sample.work != last_work) {
      last_growth = now;
      last_work = sample.work;
      stalled = false;
    }
    first = false;
    if (now - last_growth < settings_.stall_limit) {
      NotifyExtendTimeout(extension);
    } else if (!stalled) {
      stalled = true;
      WriteLog(sample.line + ": no progress for " + std::to_string(stall_s.count()) +
               " s, the start time-out is no longer extended");
    }
    ReportStartProgress(sample.line);
    lock.lock();
    wake_.wait_until(lock, now + settings_.period, [this] { return stop_; });
  }
}

}  // namespace vd
