#include "platform/periodic_timer.h"

#include <chrono>

namespace vd {

PeriodicTimer::PeriodicTimer(MainLoop& loop, std::function<void()> on_tick)
    : loop_(loop),
      timer_(loop.executor()),
      on_tick_(std::move(on_tick)),
      generation_(std::make_shared<uint64_t>(0)) {}

PeriodicTimer::~PeriodicTimer() {
  ++*generation_;
  timer_.cancel();
}

void PeriodicTimer::SetInterval(int64_t milliseconds) {
  interval_ = milliseconds;
  Arm();
}

void PeriodicTimer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Arm();
}

void PeriodicTimer::PostInterval(int64_t milliseconds) {
  std::weak_ptr<uint64_t> alive = generation_;
  loop_.Post([this, alive, milliseconds] {
    if (alive.lock()) SetInterval(milliseconds);
  });
}

void PeriodicTimer::Arm() {
  uint64_t generation = ++*generation_;
  timer_.cancel();
  if (!running()) return;
  timer_.expires_after(std::chrono::milliseconds(interval_));
  std::weak_ptr<uint64_t> alive = generation_;
  timer_.async_wait([this, alive, generation](const std::error_code& ec) {
    auto current = alive.lock();
    if (ec || !current || *current != generation) return;
    // Re-arm before the handler runs so that a handler which throws, or
    // changes the interval itself, leaves the timer in a defined state.
    Arm();
    on_tick_();
  });
}

}  // namespace vd
