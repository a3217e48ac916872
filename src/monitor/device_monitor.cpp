#include "monitor/device_monitor.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/log.h"
#include "base/numbers.h"
#include "platform/process.h"
#include "traps/trap_store.h"

namespace vd {
namespace {

// Write-backs sent together at most (three statements each).
constexpr size_t kWriteBacksPerQuery = 100;

}  // namespace

DeviceMonitor::DeviceMonitor(MainLoop& loop, Connection& db, std::shared_ptr<Pinger> pinger,
                             MonitorSettings settings, std::function<void()> before_database_use)
    : loop_(loop),
      db_(db),
      settings_(settings),
      before_database_use_(std::move(before_database_use)),
      relax_timer_(loop.executor()) {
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
  if (cycle_running_) {
    ++ticks_skipped_;
    return;
  }
  cycle_running_ = true;
  scheduling_ = true;
  outstanding_ = 0;
  pending_.clear();
  next_offset_ = 0;
  current_ = MonitorCycleStats{};
  current_.start = LocalTimestamp();
  cycle_start_ = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(ThreadSection);
    thread_counter_ = std::max(settings_.MAX_THREAD_NUM, 1);
  }
  try {
    before_database_use_();
    db_.EnsureConnected();
    const auto rows = db_.Query(kMonitorCountStatement);
    device_count_ = rows.empty() || rows[0].empty() ? 0 : IntegerOf(rows[0][0]);
    current_.devices = device_count_;
    if (settings_.PING_BATCH <= 0 || next_offset_ >= device_count_) {
      FinishScheduling();
      return;
    }
    RunBatch();
  } catch (...) {
    FinishScheduling();
    throw;
  }
}

void DeviceMonitor::RunBatch() {
  const std::string sql = MonitorBatchStatement(next_offset_, settings_.PING_BATCH);
  WriteLog(sql);
  before_database_use_();
  const auto rows = db_.Query(sql);
  next_offset_ += settings_.PING_BATCH;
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
  try {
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
  } catch (...) {
    pending_.clear();
    FinishScheduling();
    throw;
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
  std::vector<WriteBack> checks;
  const size_t take = std::min(write_queue_.size(), kWriteBacksPerQuery);
  checks.assign(std::make_move_iterator(write_queue_.begin()),
                std::make_move_iterator(write_queue_.begin() + static_cast<long>(take)));
  write_queue_.erase(write_queue_.begin(), write_queue_.begin() + static_cast<long>(take));
  if (!write_queue_.empty()) PostFlush();
  try {
    before_database_use_();
    const auto escape = [this](std::string_view text) { return db_.Escape(text); };
    const std::string dt = LocalTimestamp();
    std::vector<std::string> statements;
    std::vector<size_t> first_of_check;
    for (const auto& c : checks) {
      first_of_check.push_back(statements.size());
      for (auto& sql : ApplyResultStatements(c.id, c.host, c.result, dt, escape))
        statements.push_back(std::move(sql));
    }
    RunWriteBackStatements(statements, first_of_check, checks.size() > 1);
  } catch (const std::exception&) {
    // A failed statement ends a write-back; the slots still come back.
  }
  for (auto& c : checks) {
    if (c.result == MonitorResult::mrOK) ++current_.up;
    if (c.result == MonitorResult::mrError) ++current_.down;
    GiveSlotBack();
    c.done();
  }
}

void DeviceMonitor::RunWriteBackStatements(const std::vector<std::string>& statements,
                                           const std::vector<size_t>& first_of_check,
                                           bool together) {
  if (!together) {
    // One check: its statements one by one; a failure ends them.
    for (const auto& sql : statements) db_.Execute(sql);
    return;
  }
  // Several: in one transaction, sent as one query. A failing statement
  // ends its own check's write-back; the next check's statements follow.
  bool multi = false;
  try {
    db_.SetMultiStatements(true);
    multi = true;
    db_.Execute("START TRANSACTION");
  } catch (const std::exception&) {
  }
  size_t from = 0;
  while (from < statements.size()) {
    const auto outcome =
        db_.ExecuteBatch({statements.begin() + static_cast<long>(from), statements.end()});
    if (!outcome.error) break;
    const size_t failed = from + outcome.succeeded;
    const auto next = std::upper_bound(first_of_check.begin(), first_of_check.end(), failed);
    if (next == first_of_check.end()) break;
    from = *next;
  }
  try {
    db_.Execute("COMMIT");
  } catch (const std::exception&) {
  }
  if (multi) {
    try {
      db_.SetMultiStatements(false);
    } catch (const std::exception&) {
    }
  }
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

std::string DeviceMonitor::Format() const {
  std::string out;
  const auto line = [&out](const char* name, const std::string& value) {
    out += name;
    out += ' ';
    out += value;
    out += '\n';
  };
  line("cycles", std::to_string(cycles_));
  line("running", cycle_running_ ? "1" : "0");
  line("start", last_.start.empty() ? "-" : last_.start);
  line("devices", std::to_string(last_.devices));
  line("up", std::to_string(last_.up));
  line("down", std::to_string(last_.down));
  line("duration_ms", std::to_string(last_.duration_ms));
  line("threads_max", std::to_string(last_.threads_max));
  line("slots_max", std::to_string(last_.slots_max));
  line("threads_failed", std::to_string(last_.threads_failed));
  line("ticks_skipped", std::to_string(ticks_skipped_));
  return out;
}

}  // namespace vd
