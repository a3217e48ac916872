#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/stat_fields.h"
#include "db/db_session.h"
#include "jobs/web_jobs.h"
#include "monitor/device_monitor.h"
#include "platform/metrics_http.h"
#include "platform/process.h"
#include "tftp/tftp_server.h"
#include "traps/trap_counters.h"
#include "traps/trap_listener.h"

namespace vd {

inline constexpr char kDefaultMetricsListen[] = "127.0.0.1:9716";

// What one scrape shows: the fields of the `ctl` items, read without the
// main loop (atomics, and snapshots the loop publishes).
struct MetricsSnapshot {
  StatFields stats;                     // `ctl stats`: the trap counters, then the session's
  StatFields tftp;                      // `ctl tftp`
  std::optional<MonitorStats> monitor;  // `ctl monitor`, once the monitor runs
  std::optional<StatFields> jobs;       // `ctl jobs`, once the web jobs run
  ProcessUsage process;
  std::string version;
};

// The snapshot in the Prometheus text format (0.0.4): every counter of the
// `ctl` items as a metric with # HELP and # TYPE, the build and the
// standard process metrics.
std::string PrometheusText(const MetricsSnapshot& snapshot);

// The service's metrics endpoint (Metrics_listen): reads the trap counters,
// the database session and the TFTP server from its own thread, and the
// device monitor and the web jobs once the main loop attaches them.
class ServiceMetrics {
 public:
  ServiceMetrics(const TrapCounters& traps, const DbSession* db, const TftpServer& tftp);
  ~ServiceMetrics();

  // Serves `listen` ("address:port"; empty: no endpoint). The service log
  // says where, or why not; the service goes on either way.
  void Open(const std::string& listen);
  // The parts made later in start-up; main loop. They stay until the
  // endpoint is closed (the destructor).
  void Attach(const TrapListener* listener, const DeviceMonitor* monitor, const WebJobs* jobs);

  // Any thread.
  MetricsSnapshot Snapshot() const;

 private:
  const TrapCounters& traps_;
  const DbSession* const db_;
  const TftpServer& tftp_;
  mutable std::mutex mutex_;
  const TrapListener* listener_ = nullptr;  // guarded by mutex_
  const DeviceMonitor* monitor_ = nullptr;  // guarded by mutex_
  const WebJobs* jobs_ = nullptr;           // guarded by mutex_
  MetricsHttpServer server_;
};

}  // namespace vd
