#include "monitor/device_monitor.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/log.h"
#include "base/numbers.h"
#include "db/alarm_statements.h"
#include "platform/process.h"

namespace vd {
namespace {

// Write-backs sent together at most (three statements each).
constexpr size_t kWriteBacksPerQuery = 100;
// The session's transaction key of the write-backs.
constexpr int kMonitorTransaction = 2;

}  // namespace

DeviceMonitor::DeviceMonitor(MainLoop& loop, DbSession& db, std::shared_ptr<Pinger> pinger,
                             MonitorSettings settings)
    : loop_(loop), db_(db), settings_(settings), relax_timer_(loop.executor()) {
  shared_ = std::make_shared<MonitorShared>(
      loop, std::move(pinger),
      [this](int32_t id, const std::string& host, MonitorResult result,
             std::function<void()> done) { ApplyResult(id, host, result, std::move(done)); });
  if (settings_.PING_BATCH > 0 && settings_.MAX_THREAD_NUM < settings_.PING_BATCH) {
    WriteLog("Monitor: MAX_THREAD_NUM " + std::to_string(settings_.MAX_THREAD_NUM) +
             " is below PING_BATCH " + std::to_string(settings_.PING_BATCH) + ": at most " +
             std::to_string(std::max(settings_.MAX_THREAD_NUM, 1)) +
             " workers at once, each batch waits for them");
  }
}

DeviceMonitor::~DeviceMonitor() {
  Close();
}

int32_t DeviceMonitor::ThreadCounter() const {
  std::lock_guard lock(ThreadSection);
  return thread_counter_;
}

int32_t DeviceMonitor::SlotsBeforeNextBatch() const {
  return std::min(settings_.PING_BATCH, std::max(settings_.MAX_THREAD_NUM, 1));
}

void DeviceMonitor::TimerMonitorTimer() {
  if (closed_) return;
  const auto now = std::chrono::steady_clock::now();
  if (cycle_running_) {
    ++ticks_skipped_;
    PublishStats();
    if (skipped_in_row_++ == 0) {
      WriteLog(
          "Monitor: cycle still running after " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(now - cycle_start_).count()) +
          " ms, ticks skipped");
    }
    return;
  }
  if (skipped_in_row_ > 0) {
    WriteLog("Monitor: cycles on time again, " + std::to_string(skipped_in_row_) +
             " ticks skipped");
    skipped_in_row_ = 0;
  }
  if (cycle_start_ != std::chrono::steady_clock::time_point{}) {
    period_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - cycle_start_).count();
  }
  cycle_running_ = true;
  scheduling_ = true;
  outstanding_ = 0;
  pending_.clear();
  next_offset_ = 0;
  current_ = MonitorCycleStats{};
  current_.start = LocalTimestamp();
  current_.start_time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  cycle_start_ = now;
  PublishStats();
  {
    std::lock_guard lock(ThreadSection);
    thread_counter_ = std::max(settings_.MAX_THREAD_NUM, 1);
  }
  auto count = std::make_shared<int64_t>(0);
  DbUnit unit;
  unit.run = [count](Connection& db) {
    const auto rows = db.Query(kMonitorCountStatement);
    *count = rows.empty() || rows[0].empty() ? 0 : IntegerOf(rows[0][0]);
  };
  std::weak_ptr<bool> alive = alive_token_;
  unit.done = [this, alive, count](const DbOutcome& outcome) {
    if (alive.lock()) CountDone(outcome, *count);
  };
  db_.Submit(std::move(unit));
}

void DeviceMonitor::CountDone(const DbOutcome& outcome, int64_t count) {
  if (closed_) return;
  if (!outcome.ok()) {
    FinishScheduling();
    return;
  }
  device_count_ = count;
  current_.devices = device_count_;
  if (settings_.PING_BATCH <= 0 || next_offset_ >= device_count_) {
    FinishScheduling();
    return;
  }
  RunBatch();
}

void DeviceMonitor::RunBatch() {
  const std::string sql = MonitorBatchStatement(next_offset_, settings_.PING_BATCH);
  WriteLog(sql);
  next_offset_ += settings_.PING_BATCH;
  auto rows = std::make_shared<std::vector<Connection::Row>>();
  DbUnit unit;
  unit.run = [rows, sql](Connection& db) { *rows = db.Query(sql); };
  std::weak_ptr<bool> alive = alive_token_;
  unit.done = [this, alive, rows](const DbOutcome& outcome) {
    if (alive.lock()) BatchDone(outcome, *rows);
  };
  db_.Submit(std::move(unit));
}

void DeviceMonitor::BatchDone(const DbOutcome& outcome, const std::vector<Connection::Row>& rows) {
  if (closed_) return;
  if (!outcome.ok()) {
    pending_.clear();
    FinishScheduling();
    return;
  }
  for (const auto& row : rows) {
    if (row.size() < 7) continue;
    Device d;
    d.id = IntegerOf(row[0]);
    d.host = row[1];
    d.community = row[3];
    d.protocol = row[4];
    d.gateway = row[5];
    pending_.push_back(std::move(d));
  }
  StartPendingDevices();
  ArmRelax();
}

void DeviceMonitor::StartPendingDevices() {
  // With the budget at least PING_BATCH a whole batch starts at once; a
  // smaller budget starts the batch as slots come free.
  while (!pending_.empty() && ThreadCounter() > 0) {
    StartWorker(pending_.front());
    pending_.pop_front();
  }
}

void DeviceMonitor::StartWorker(const Device& device) {
  {
    std::lock_guard lock(ThreadSection);
    --thread_counter_;
    current_.slots_max =
        std::max(current_.slots_max, std::max(settings_.MAX_THREAD_NUM, 1) - thread_counter_);
  }
  auto worker = std::make_unique<MonitorThread>(shared_);
  worker->ID = device.id;
  worker->HostName = device.host;
  worker->RComm = device.community;
  worker->monitor_type = MonitorTypeOfProtocol(device.protocol);
  worker->GWHost = device.gateway;
  worker->WaitTime = settings_.PING_TIMEOUT;
  worker->MaxCount = settings_.MAX_PING_RESEND;
  worker->snmp_port = settings_.SNMP_port;
  if (MonitorThread::Start(std::move(worker))) {
    ++outstanding_;
    current_.threads_max = std::max(current_.threads_max, shared_->alive.load());
  } else {
    // No thread: its slot comes back at once.
    ++current_.threads_failed;
    std::lock_guard lock(ThreadSection);
    ++thread_counter_;
  }
}

void DeviceMonitor::ArmRelax() {
  relax_timer_.expires_after(std::chrono::milliseconds(std::max(settings_.PING_RELAX_TIME, 1)));
  std::weak_ptr<bool> alive = alive_token_;
  relax_timer_.async_wait([this, alive](const std::error_code& ec) {
    if (ec || !alive.lock() || closed_) return;
    RelaxTimerTimer();
  });
}

void DeviceMonitor::RelaxTimerTimer() {
  StartPendingDevices();
  if (!pending_.empty() || ThreadCounter() < SlotsBeforeNextBatch()) {
    ArmRelax();
    return;
  }
  if (next_offset_ < device_count_) {
    RunBatch();
  } else {
    FinishScheduling();
  }
}

void DeviceMonitor::FinishScheduling() {
  scheduling_ = false;
  TrimWorkingSet();
  CheckCycleDone();
}

void DeviceMonitor::CheckCycleDone() {
  if (!cycle_running_ || scheduling_ || outstanding_ > 0) return;
  current_.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - cycle_start_)
                             .count();
  last_ = current_;
  ++cycles_;
  cycle_running_ = false;
  PublishStats();
}

void DeviceMonitor::PublishStats() {
  std::lock_guard lock(stats_mutex_);
  published_.cycles = cycles_;
  published_.running = cycle_running_;
  published_.last = last_;
  published_.ticks_skipped = ticks_skipped_;
  published_.period_ms = period_ms_;
}

MonitorStats DeviceMonitor::Stats() const {
  std::lock_guard lock(stats_mutex_);
  return published_;
}

void DeviceMonitor::ApplyResult(int32_t id, const std::string& host, MonitorResult result,
                                std::function<void()> done) {
  if (closed_) {
    done();
    return;
  }
  // Results handed over while the loop was busy are written together: one
  // round trip and one transaction for all of them.
  write_queue_.push_back({id, host, result, std::move(done)});
  if (!flush_posted_) PostFlush();
}

void DeviceMonitor::PostFlush() {
  flush_posted_ = true;
  std::weak_ptr<bool> alive = alive_token_;
  loop_.Post([this, alive] {
    if (alive.lock()) FlushWriteBacks();
  });
}

void DeviceMonitor::FlushWriteBacks() {
  flush_posted_ = false;
  if (closed_ || write_queue_.empty()) return;
  auto checks = std::make_shared<std::vector<WriteBack>>();
  const size_t take = std::min(write_queue_.size(), kWriteBacksPerQuery);
  checks->assign(std::make_move_iterator(write_queue_.begin()),
                 std::make_move_iterator(write_queue_.begin() + static_cast<long>(take)));
  write_queue_.erase(write_queue_.begin(), write_queue_.begin() + static_cast<long>(take));
  if (!write_queue_.empty()) PostFlush();
  struct Check {
    int32_t id;
    std::string host;
    MonitorResult result;
  };
  auto work = std::make_shared<std::vector<Check>>();
  for (const auto& c : *checks) work->push_back({c.id, c.host, c.result});
  DbUnit unit;
  // The results handed over together go in one transaction, sent as one
  // query; a failing statement ends its own check's write-back and the next
  // check's statements follow.
  unit.transaction = kMonitorTransaction;
  unit.commit = true;
  unit.multi_statements = true;
  unit.run = [work, dt = LocalTimestamp()](Connection& db) {
    const auto escape = [&db](std::string_view text) { return db.Escape(text); };
    std::vector<std::string> statements;
    std::vector<size_t> first_of_check;
    for (const auto& c : *work) {
      first_of_check.push_back(statements.size());
      for (auto& sql : ApplyResultStatements(c.id, c.host, c.result, dt, escape))
        statements.push_back(std::move(sql));
    }
    size_t from = 0;
    while (from < statements.size()) {
      const auto outcome =
          db.ExecuteBatch({statements.begin() + static_cast<long>(from), statements.end()});
      if (!outcome.error) break;
      RethrowSessionError(*outcome.error);
      const size_t failed = from + outcome.succeeded;
      const auto next = std::upper_bound(first_of_check.begin(), first_of_check.end(), failed);
      if (next == first_of_check.end()) break;
      from = *next;
    }
  };
  std::weak_ptr<bool> alive = alive_token_;
  unit.done = [this, alive, checks](const DbOutcome&) {
    if (!alive.lock()) return;
    // Written or given up: the slots come back either way.
    for (auto& c : *checks) {
      if (c.result == MonitorResult::mrOK) ++current_.up;
      if (c.result == MonitorResult::mrError) ++current_.down;
      GiveSlotBack();
      c.done();
    }
  };
  db_.Submit(std::move(unit));
}

void DeviceMonitor::GiveSlotBack() {
  {
    std::lock_guard lock(ThreadSection);
    ++thread_counter_;
  }
  if (outstanding_ > 0) --outstanding_;
  CheckCycleDone();
}

void DeviceMonitor::Close() {
  if (closed_) return;
  closed_ = true;
  alive_token_.reset();
  relax_timer_.cancel();
  pending_.clear();
  // Waiting workers return without their write-back.
  for (auto& c : write_queue_) c.done();
  write_queue_.clear();
  shared_->Close();
}

bool DeviceMonitor::WaitForWorkers(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (shared_->alive > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

StatFields MonitorStats::Fields() const {
  return {{"cycles", cycles},
          {"running", uint64_t{running ? 1u : 0u}},
          {"start", last.start.empty() ? std::string("-") : last.start},
          {"devices", last.devices},
          {"up", last.up},
          {"down", last.down},
          {"duration_ms", last.duration_ms},
          {"threads_max", int64_t{last.threads_max}},
          {"slots_max", int64_t{last.slots_max}},
          {"threads_failed", last.threads_failed},
          {"ticks_skipped", ticks_skipped},
          // The real period: between the starts of the last two cycles.
          {"period_ms", period_ms}};
}

}  // namespace vd
