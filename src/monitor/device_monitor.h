#pragma once

// The monitoring cycle on the main loop: counts the monitored devices
// (online above 128), reads them in batches of PING_BATCH, starts one
// MonitorThread per device within MAX_THREAD_NUM slots, and writes each
// result back when its worker hands it over. The wait between batches is a
// chain of PING_RELAX_TIME timers, so traps, timers, command-port work and
// worker results go on between batches.

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/stat_fields.h"
#include "db/db_session.h"
#include "monitor/monitor_settings.h"
#include "monitor/monitor_thread.h"
#include "platform/icmp.h"
#include "platform/main_loop.h"

namespace vd {

// The last finished cycle, for `ctl monitor`.
struct MonitorCycleStats {
  std::string start;        // local time "yyyy-mm-dd hh:nn:ss", empty before the first
  double start_time = 0;    // the same instant in seconds since the epoch
  int64_t devices = 0;      // the count statement's result
  int64_t up = 0;           // written 129
  int64_t down = 0;         // written 130
  int64_t duration_ms = 0;  // from the tick until the last worker gave its slot back
  int32_t threads_max = 0;  // workers alive at most at once
  // Slots of the budget taken at most at once. A worker gives its slot back
  // a moment before its thread ends, so threads_max may pass the budget
  // briefly; this never does.
  int32_t slots_max = 0;
  int64_t threads_failed = 0;  // workers whose thread could not be created
};

// What `ctl monitor` shows: the counters of the cycles and the last one.
struct MonitorStats {
  int64_t cycles = 0;
  bool running = false;
  MonitorCycleStats last;
  int64_t ticks_skipped = 0;
  int64_t period_ms = 0;  // between the starts of the last two cycles

  // Each by its name in `ctl monitor`.
  StatFields Fields() const;
};

class DeviceMonitor {
 public:
  // Statements go through the database session `db`.
  DeviceMonitor(MainLoop& loop, DbSession& db, std::shared_ptr<Pinger> pinger,
                MonitorSettings settings);
  ~DeviceMonitor();
  DeviceMonitor(const DeviceMonitor&) = delete;
  DeviceMonitor& operator=(const DeviceMonitor&) = delete;

  // The timer handler: one monitoring cycle. A tick while the previous cycle
  // still runs (until its last worker has given its slot back) is skipped
  // and counted (logged when skipping starts and when cycles are on time
  // again). When the count or a batch statement fails (the database session
  // has counted and logged it), the cycle ends and the next tick starts
  // afresh.
  void TimerMonitorTimer();

  // Main loop. Stops the wait chain; no write-back runs from now on, workers
  // waiting to hand over their result return at once.
  void Close();
  // Waits up to `limit` for the workers to end; false when some still run
  // (they end on their own and write nothing).
  bool WaitForWorkers(std::chrono::milliseconds limit) const;

  bool cycle_running() const { return cycle_running_; }
  int64_t cycles() const { return cycles_; }
  int64_t ticks_skipped() const { return ticks_skipped_; }
  int32_t workers_alive() const { return shared_->alive; }
  const MonitorCycleStats& last_cycle() const { return last_; }
  // The counters as the main loop last published them (at each tick and at
  // the end of each cycle); any thread.
  MonitorStats Stats() const;
  // `name value` lines for `ctl monitor`.
  std::string Format() const { return FormatStatFields(Stats().Fields()); }

  // Free worker slots of the running cycle.
  int32_t ThreadCounter() const;

 private:
  struct Device {
    int32_t id = 0;
    std::string host, community, protocol, gateway;
  };

  void CountDone(const DbOutcome& outcome, int64_t count);
  void RunBatch();
  void BatchDone(const DbOutcome& outcome, const std::vector<Connection::Row>& rows);
  void StartPendingDevices();
  void StartWorker(const Device& device);
  void ArmRelax();
  void RelaxTimerTimer();
  void FinishScheduling();
  void CheckCycleDone();
  void ApplyResult(int32_t id, const std::string& host, MonitorResult result,
                   std::function<void()> done);
  // Queues one FlushWriteBacks on the main loop.
  void PostFlush();
  void FlushWriteBacks();
  void GiveSlotBack();
  // Slots that must be free before the next batch: PING_BATCH, or the whole
  // budget when it is smaller.
  int32_t SlotsBeforeNextBatch() const;
  // Copies the counters for Stats(); main loop.
  void PublishStats();

  MainLoop& loop_;
  DbSession& db_;
  MonitorSettings settings_;
  std::shared_ptr<MonitorShared> shared_;
  asio::steady_timer relax_timer_;
  std::shared_ptr<bool> alive_token_ = std::make_shared<bool>(true);

  mutable std::mutex ThreadSection;
  int32_t thread_counter_ = 0;  // guarded by ThreadSection

  bool closed_ = false;
  bool cycle_running_ = false;
  bool scheduling_ = false;  // batches still to read or wait for
  int64_t device_count_ = 0;
  int64_t next_offset_ = 0;
  int64_t outstanding_ = 0;  // workers of this cycle that hold a slot
  std::deque<Device> pending_;
  struct WriteBack {
    int32_t id;
    std::string host;
    MonitorResult result;
    std::function<void()> done;
  };
  std::vector<WriteBack> write_queue_;  // results handed over, not yet written
  bool flush_posted_ = false;
  std::chrono::steady_clock::time_point cycle_start_;
  MonitorCycleStats current_;
  MonitorCycleStats last_;
  int64_t cycles_ = 0;
  int64_t ticks_skipped_ = 0;
  int64_t skipped_in_row_ = 0;  // ticks skipped since the last cycle started
  int64_t period_ms_ = 0;       // between the starts of the last two cycles

  mutable std::mutex stats_mutex_;
  MonitorStats published_;  // guarded by stats_mutex_
};

}  // namespace vd
