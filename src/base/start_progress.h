#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vd {

// Writes `line` to the service log and shows it as the service's status to
// the service manager ("STATUS=").
void ReportStartProgress(std::string_view line);

// What a long step of the start-up is at: the line to show, and a count of
// work done that grows while the step gets on.
struct ProgressSample {
  std::string line;
  uint64_t work = 0;
};

struct ProgressWatchSettings {
  // How often the line is reported and the start time-out extended.
  std::chrono::milliseconds period{10000};
  // Without growth of the work for this long, the time-out is no longer
  // extended: a step that hangs runs into the manager's time-out.
  std::chrono::milliseconds stall_limit{600000};
};

// A thread that watches a long step of the start-up from construction to
// destruction. Every period, the first at once, it samples the step and
// reports its line (ReportStartProgress); while the work has grown within
// the stall limit it also extends the manager's start time-out by three
// periods ("EXTEND_TIMEOUT_USEC"), so a message is due well before the
// extension runs out. When the stall limit passes it logs that once. The
// destructor ends the thread and clears the status.
class StartProgressWatch {
 public:
  StartProgressWatch(std::function<ProgressSample()> sample, ProgressWatchSettings settings = {});
  ~StartProgressWatch();
  StartProgressWatch(const StartProgressWatch&) = delete;
  StartProgressWatch& operator=(const StartProgressWatch&) = delete;

 private:
  void Run();

  std::function<ProgressSample()> sample_;
  ProgressWatchSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace vd
