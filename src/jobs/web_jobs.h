#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/stat_fields.h"

namespace vd {

// The periodic jobs of the web application, triggered by HTTP GET requests
// to its utility page. The two tick handlers run on the main loop and only
// queue requests; one worker thread sends them in order, each after the
// previous one's answer, so a slow web server never holds up the loop.
struct WebJobsSettings {
  // Base address of the web application; the paths below are appended.
  std::string base_url = "http://127.0.0.1";
  // Period of TimerShed; tests shorten it, the service keeps 30 s.
  int64_t shed_period_ms = 30000;
  long connect_timeout_s = 5;
  // Whole-request limit, the original HTTP client's default.
  long request_timeout_s = 90;
};

inline constexpr int32_t kShedCounterWrap = 86400;

// The random part of the scheduler request: two numbers drawn uniformly
// from [0, 1), each written as "%.15f" with "." as the decimal separator.
std::string RandomPart(std::mt19937_64& rng);

// One TimerShed tick: the paths to request, in order, advancing
// `shed_counter` (0 .. 86,400, then wrapping to 0 and on to 1).
std::vector<std::string> TimerShedPaths(int32_t& shed_counter, std::mt19937_64& rng);

inline constexpr char kUdpTrapPath[] = "/utilsrv.php?srv=udp_trap";

// The outcome of one GET: status 0 when no answer came (refused, time-out).
struct HttpOutcome {
  bool answered = false;
  long status = 0;
};

class WebJobs {
 public:
  enum Job { kShed = 0, kTrap = 1 };

  explicit WebJobs(WebJobsSettings settings);
  ~WebJobs();
  WebJobs(const WebJobs&) = delete;
  WebJobs& operator=(const WebJobs&) = delete;

  // Tick handlers (main loop). A tick whose job still has requests queued
  // or running is skipped and counted; a skipped TimerShed tick leaves
  // ShedCounter as it is.
  void TimerShedTimer();
  void TimerTrapTimer();

  // Stops the worker: queued requests are dropped, a running one is
  // aborted. Safe to call more than once.
  void Close();

  const WebJobsSettings& settings() const { return settings_; }
  int32_t shed_counter() const { return shed_counter_; }

  struct JobCounters {
    uint64_t ticks = 0;
    uint64_t skipped = 0;
    uint64_t sent = 0;
    uint64_t failed = 0;  // no answer, or an HTTP status of 400 or above
    long last_status = 0;
  };
  JobCounters counters(Job job) const;
  // `ctl jobs`: every counter of each job by its name there; any thread.
  StatFields Fields() const;
  // One "name value" line per field.
  std::string Format() const { return FormatStatFields(Fields()); }

 private:
  struct Request {
    Job job;
    std::string url;
  };
  // Counts a tick; false when the job's previous requests are outstanding.
  bool TakeTick(Job job);
  void Enqueue(Job job, const std::vector<std::string>& paths);
  void Run();
  HttpOutcome Get(const std::string& url);

  WebJobsSettings settings_;
  int32_t shed_counter_ = 0;  // ShedCounter; written on the main loop under mutex_
  std::mt19937_64 rng_;       // seeded once; main loop only

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Request> queue_;
  size_t outstanding_[2] = {0, 0};  // queued or running, per job
  JobCounters counters_[2];
  bool stopping_ = false;
  std::atomic<bool> abort_{false};
  std::thread worker_;
};

}  // namespace vd
