#pragma once

#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/main_loop.h"

namespace vd {

// A timer on the main loop that fires every `interval` milliseconds while it
// is enabled, like the desktop toolkit's timer component: changing the
// interval or enabling it starts the count afresh, and an interval of 0 or
// less stops it from firing. The tick handler runs on the main thread; an
// exception from it is reported by the loop and the timer keeps running.
class PeriodicTimer {
 public:
  PeriodicTimer(MainLoop& loop, std::function<void()> on_tick);
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  // Main thread only.
  void SetInterval(int64_t milliseconds);
  void SetEnabled(bool enabled);
  int64_t interval() const { return interval_; }
  bool enabled() const { return enabled_; }
  // Whether the timer is armed (enabled and a positive interval).
  bool running() const { return enabled_ && interval_ > 0; }

  // From any thread: the change is posted to the main loop.
  void PostInterval(int64_t milliseconds);

 private:
  void Arm();

  MainLoop& loop_;
  asio::steady_timer timer_;
  std::function<void()> on_tick_;
  int64_t interval_ = 0;
  bool enabled_ = false;
  // Bumped on every re-arm so a cancelled wait that still runs its handler
  // does nothing; shared with pending handlers to survive destruction.
  std::shared_ptr<uint64_t> generation_;
};

}  // namespace vd
